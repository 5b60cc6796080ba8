#include "fakes/http_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace bridge::fakes {
namespace {

constexpr int kPollMillis = 50;

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of the first header line of that (lower-case) name in a header block, if any.
std::optional<std::string> headerValue(std::string_view block, std::string_view lowerName) {
  size_t from = block.find("\r\n");
  while (from != std::string_view::npos && from + 2 < block.size()) {
    const size_t begin = from + 2;
    const size_t end = block.find("\r\n", begin);
    const std::string_view line = block.substr(begin, end - begin);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && lowerText(line.substr(0, colon)) == lowerName) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    from = end;
  }
  return std::nullopt;
}

// The length of the first complete request in `buffer`, or 0 while it is incomplete.
size_t completeRequestLength(std::string_view buffer) {
  const size_t headerEnd = buffer.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return 0;
  size_t bodyLength = 0;
  if (auto length = headerValue(buffer.substr(0, headerEnd + 2), "content-length")) {
    bodyLength = std::strtoul(length->c_str(), nullptr, 10);
  }
  const size_t total = headerEnd + 4 + bodyLength;
  return buffer.size() >= total ? total : 0;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool closesAfter(std::string_view response) {
  const size_t headerEnd = response.find("\r\n\r\n");
  const std::string_view block =
      response.substr(0, headerEnd == std::string_view::npos ? response.size() : headerEnd + 2);
  const auto connection = headerValue(block, "connection");
  return (connection && lowerText(*connection) == "close") || !headerValue(block, "content-length");
}

}  // namespace

HttpRecorder::HttpRecorder() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpRecorder::~HttpRecorder() {
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  // No new connection thread starts once the accepting thread has ended.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connectionThreads_);
  }
  for (std::thread& thread : threads) thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string HttpRecorder::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void HttpRecorder::setResponse(std::string rawResponse) { setResponses({std::move(rawResponse)}); }

void HttpRecorder::setResponses(std::vector<std::string> rawResponses) {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_ = std::move(rawResponses);
  if (responses_.empty()) responses_.emplace_back(kDefaultResponse);
  answered_ = 0;
}

void HttpRecorder::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

std::vector<std::string> HttpRecorder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpRecorder::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::string HttpRecorder::nextResponse() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent_) return {};
  const size_t index = std::min(answered_, responses_.size() - 1);
  ++answered_;
  return responses_[index];
}

void HttpRecorder::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void HttpRecorder::serveConnection(int fd) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open && !stopping_) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
    const ssize_t received = ::recv(fd, chunk, sizeof(chunk), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    buffer.append(chunk, static_cast<size_t>(received));
    while (size_t length = completeRequestLength(buffer)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(buffer.substr(0, length));
      }
      arrived_.notify_all();
      buffer.erase(0, length);
      const std::string response = nextResponse();
      if (response.empty()) continue;
      if (!sendAll(fd, response) || closesAfter(response)) {
        open = false;
        break;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace bridge::fakes
