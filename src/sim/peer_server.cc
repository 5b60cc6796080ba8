#include "sim/peer_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace bridge::sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr uint64_t kBodyLimit = 256 * 1024 * 1024;    // room for Base64 uploads
constexpr size_t kWsMessageLimit = 64 * 1024 * 1024;  // images sent from the chat page

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

RecordedRequest recordOf(const http::request<http::string_body>& request) {
  RecordedRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  for (const auto& field : request) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  record.body = request.body();
  record.arrived = std::chrono::steady_clock::now();
  return record;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoreCase(headerName, name)) return value;
  }
  return {};
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::queryValue(std::string_view name) const {
  const size_t question = target.find('?');
  if (question == std::string::npos) return {};
  std::string_view query = std::string_view(target).substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : std::string(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

uint16_t unusedPort() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return 0;
  return acceptor.local_endpoint(ec).port();
}

class WsSession;

class PeerServer::Impl {
 public:
  Impl(std::string wsPath, uint16_t port) : acceptor_(ioc_), wsPath_(std::move(wsPath)) {
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint(ec).port();
    doAccept();
    for (int i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~Impl();

  bool isPrimary(const std::string& path) const { return wsPath_.empty() || path == wsPath_; }

  // Whether an upgrade at `path` is taken, and the callbacks its connection gets.
  // A routed path other than the primary one is not primary, even when every path is.
  bool routeFor(const std::string& path, WsRoute* route, bool* primary) const {
    std::lock_guard lock(mu_);
    *primary = path == wsPath_;
    if (auto found = routes_.find(path); found != routes_.end()) {
      *route = found->second;
      return true;
    }
    *primary = isPrimary(path);
    return *primary;
  }

  WsClientId addSession(const std::shared_ptr<WsSession>& session, const std::string& path,
                        bool primary, RecordedRequest upgrade) {
    std::lock_guard lock(mu_);
    const WsClientId id = nextClientId_++;
    byId_[id] = {session, path, primary};
    if (primary) {
      sessions_.push_back(session);
      upgrades_.push_back(std::move(upgrade));
    }
    changed_.notify_all();
    return id;
  }

  void removeSession(WsClientId id) {
    std::lock_guard lock(mu_);
    byId_.erase(id);
    changed_.notify_all();
  }

  void addFrame(WsFrame frame) {
    std::lock_guard lock(mu_);
    if (recording_) frames_.push_back(std::move(frame));
    changed_.notify_all();
  }

  HttpReply handleHttp(const RecordedRequest& request) {
    HttpHandler handler;
    {
      std::lock_guard lock(mu_);
      if (recording_) httpRequests_.push_back(request);
      handler = handler_;
      changed_.notify_all();
    }
    if (!handler) return HttpReply{404, "", "text/plain", {}, false};
    return handler(request);
  }

  std::shared_ptr<WsSession> newestSession() const {
    std::lock_guard lock(mu_);
    return sessions_.empty() ? nullptr : sessions_.back().lock();
  }

  std::vector<std::shared_ptr<WsSession>> sessionsAt(std::string_view path) const {
    std::vector<std::shared_ptr<WsSession>> found;
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : byId_) {
      if (path.empty() ? !entry.primary : entry.path != path) continue;
      if (auto session = entry.session.lock()) found.push_back(std::move(session));
    }
    return found;
  }

  std::shared_ptr<WsSession> sessionById(WsClientId id) const {
    std::lock_guard lock(mu_);
    auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second.session.lock();
  }

  std::vector<std::shared_ptr<WsSession>> allSessions() const {
    std::vector<std::shared_ptr<WsSession>> found;
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : byId_) {
      if (auto session = entry.session.lock()) found.push_back(std::move(session));
    }
    return found;
  }

  std::atomic<bool> readingPaused_{false};

  struct SessionEntry {
    std::weak_ptr<WsSession> session;
    std::string path;
    bool primary = false;
  };

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  const std::string wsPath_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  bool recording_ = true;
  std::vector<std::weak_ptr<WsSession>> sessions_;  // primary path, oldest first
  std::vector<RecordedRequest> upgrades_;
  std::vector<WsFrame> frames_;
  size_t framesTaken_ = 0;
  std::vector<RecordedRequest> httpRequests_;
  HttpHandler handler_;
  std::map<std::string, WsRoute, std::less<>> routes_;
  std::map<WsClientId, SessionEntry> byId_;  // open connections, every path
  WsClientId nextClientId_ = 1;

 private:
  void doAccept();
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, PeerServer::Impl* owner, std::string path, bool primary,
            WsRoute route)
      : ws_(std::move(socket)),
        owner_(owner),
        path_(std::move(path)),
        primary_(primary),
        route_(std::move(route)) {}

  void run(http::request<http::string_body> request, RecordedRequest upgrade) {
    request_ = std::move(request);
    upgrade_ = std::move(upgrade);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kWsMessageLimit);
    ws_.async_accept(request_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  bool isOpen() const { return open_; }

  void send(WsFrame frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1) self->doWrite();
    });
  }

  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->open_) return;
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
    });
  }

  void drop() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->ws_).close();
      self->markClosed();
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return;
    open_ = true;
    RecordedRequest upgrade = upgrade_;
    id_ = owner_->addSession(shared_from_this(), path_, primary_, std::move(upgrade_));
    if (route_.onOpen) route_.onOpen(id_, upgrade);
    doRead();
  }

  void doRead() {
    if (owner_->readingPaused_) {
      // No read holds the session now; it holds itself until the read resumes.
      readParked_ = true;
      parkedSelf_ = shared_from_this();
      return;
    }
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }

 public:
  void resumeReading() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->readParked_) return;
      self->readParked_ = false;
      self->parkedSelf_.reset();
      self->doRead();
    });
  }

  // With the server's threads stopped: a parked session lets go of itself.
  void releaseParked() { parkedSelf_.reset(); }

 private:
  void onRead(beast::error_code ec, size_t) {
    if (ec) return markClosed();
    WsFrame frame{ws_.got_binary(), beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    if (route_.onFrame) route_.onFrame(id_, frame);
    if (primary_) owner_->addFrame(std::move(frame));
    doRead();
  }

  void doWrite() {
    ws_.binary(queue_.front().binary);
    ws_.async_write(net::buffer(queue_.front().data),
                    beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) {
      queue_.clear();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) doWrite();
  }

  void markClosed() {
    if (!open_.exchange(false)) return;
    owner_->removeSession(id_);
    if (route_.onClose) route_.onClose(id_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  PeerServer::Impl* const owner_;
  const std::string path_;
  const bool primary_;
  const WsRoute route_;
  WsClientId id_ = 0;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  RecordedRequest upgrade_;
  std::deque<WsFrame> queue_;  // on the strand only
  bool readParked_ = false;    // on the strand only: no read is pending because of a pause
  std::shared_ptr<WsSession> parkedSelf_;  // on the strand only: set while parked
  std::atomic<bool> open_{false};
};

PeerServer::Impl::~Impl() {
  ioc_.stop();
  for (std::thread& thread : threads_) thread.join();
  for (const auto& session : allSessions()) session->releaseParked();
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, PeerServer::Impl* owner)
      : stream_(std::move(socket)), owner_(owner) {}

  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::doRead, shared_from_this()));
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
  }

  // libcurl sends "Expect: 100-continue" with larger bodies and waits a while for the go-ahead.
  void onHeader(beast::error_code ec, size_t) {
    if (ec) return closeSocket();
    const auto& header = parser_->get();
    if (!beast::iequals(header[http::field::expect], "100-continue")) return readBody();
    auto goAhead = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      header.version());
    http::async_write(stream_, *goAhead,
                      [self = shared_from_this(), goAhead](beast::error_code ec, size_t) {
                        if (ec) return self->closeSocket();
                        self->readBody();
                      });
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return closeSocket();
    request_ = parser_->release();
    RecordedRequest record = recordOf(request_);
    WsRoute route;
    bool primary = false;
    if (websocket::is_upgrade(request_) && owner_->routeFor(record.path(), &route, &primary)) {
      std::string path = record.path();
      std::make_shared<WsSession>(stream_.release_socket(), owner_, std::move(path), primary,
                                  std::move(route))
          ->run(std::move(request_), std::move(record));
      return;
    }
    const HttpReply answer = owner_->handleHttp(record);
    if (answer.dropConnection) return closeSocket();
    if (answer.hang) return awaitClose();
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(answer.status));
    response->version(request_.version());
    response->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) response->insert(name, value);
    response->body() = answer.body;
    response->keep_alive(request_.keep_alive());
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, size_t) {
                        if (ec || !response->keep_alive()) return self->closeSocket();
                        self->doRead();
                      });
  }

  // Reads and discards until the client closes; holds no server thread meanwhile.
  void awaitClose() {
    stream_.expires_never();
    stream_.async_read_some(net::buffer(discarded_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->closeSocket();
                              self->awaitClose();
                            });
  }

  void closeSocket() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  PeerServer::Impl* const owner_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  std::array<char, 512> discarded_{};
};

void PeerServer::Impl::doAccept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<HttpSession>(std::move(socket), this)->run();
    if (acceptor_.is_open()) doAccept();
  });
}

PeerServer::PeerServer(std::string wsPath, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(wsPath), port)) {}

PeerServer::~PeerServer() = default;

bool PeerServer::listening() const { return impl_->port_ != 0; }

uint16_t PeerServer::port() const { return impl_->port_; }

void PeerServer::setRecording(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->recording_ = on;
}

int PeerServer::connectionCount() const {
  std::lock_guard lock(impl_->mu_);
  return static_cast<int>(impl_->upgrades_.size());
}

bool PeerServer::isConnected() const {
  const auto session = impl_->newestSession();
  return session != nullptr && session->isOpen();
}

int PeerServer::openConnectionCount() const {
  int open = 0;
  for (const auto& session : impl_->sessionsAt("")) open += session->isOpen() ? 1 : 0;
  return open;
}

bool PeerServer::waitForConnections(int count, Milliseconds timeout) {
  std::unique_lock lock(impl_->mu_);
  return impl_->changed_.wait_for(
      lock, timeout, [&] { return static_cast<int>(impl_->upgrades_.size()) >= count; });
}

bool PeerServer::waitForDisconnect(Milliseconds timeout) {
  std::unique_lock lock(impl_->mu_);
  return impl_->changed_.wait_for(lock, timeout, [&] {
    if (impl_->sessions_.empty()) return true;
    const auto session = impl_->sessions_.back().lock();
    return session == nullptr || !session->isOpen();
  });
}

std::vector<RecordedRequest> PeerServer::upgradeRequests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->upgrades_;
}

std::optional<WsFrame> PeerServer::nextFrame(Milliseconds timeout) {
  std::unique_lock lock(impl_->mu_);
  if (!impl_->changed_.wait_for(lock, timeout,
                                [&] { return impl_->framesTaken_ < impl_->frames_.size(); })) {
    return std::nullopt;
  }
  return impl_->frames_[impl_->framesTaken_++];
}

std::optional<std::string> PeerServer::nextTextContaining(std::string_view substring,
                                                          Milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu_);
  while (true) {
    while (impl_->framesTaken_ < impl_->frames_.size()) {
      const WsFrame& frame = impl_->frames_[impl_->framesTaken_++];
      if (!frame.binary && frame.data.find(substring) != std::string::npos) return frame.data;
    }
    if (impl_->changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        impl_->framesTaken_ >= impl_->frames_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<WsFrame> PeerServer::frames() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->frames_;
}

bool PeerServer::sendFrame(WsFrame frame) {
  const auto session = impl_->newestSession();
  if (session == nullptr || !session->isOpen()) return false;
  session->send(std::move(frame));
  return true;
}

int PeerServer::broadcastFrame(const WsFrame& frame) { return broadcast("", frame); }

void PeerServer::closeClient() {
  if (const auto session = impl_->newestSession()) session->close();
}

void PeerServer::pauseReading() { impl_->readingPaused_ = true; }

void PeerServer::resumeReading() {
  impl_->readingPaused_ = false;
  for (const auto& session : impl_->allSessions()) session->resumeReading();
}

void PeerServer::dropClient() {
  if (const auto session = impl_->newestSession()) session->drop();
}

void PeerServer::setWsRoute(std::string path, WsRoute route) {
  std::lock_guard lock(impl_->mu_);
  impl_->routes_[std::move(path)] = std::move(route);
}

bool PeerServer::sendTo(WsClientId client, WsFrame frame) {
  const auto session = impl_->sessionById(client);
  if (session == nullptr || !session->isOpen()) return false;
  session->send(std::move(frame));
  return true;
}

int PeerServer::broadcast(std::string_view path, const WsFrame& frame) {
  int reached = 0;
  for (const auto& session : impl_->sessionsAt(path)) {
    if (!session->isOpen()) continue;
    session->send(frame);
    ++reached;
  }
  return reached;
}

void PeerServer::setHttpHandler(HttpHandler handler) {
  std::lock_guard lock(impl_->mu_);
  impl_->handler_ = std::move(handler);
}

std::vector<RecordedRequest> PeerServer::httpRequests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->httpRequests_;
}

int PeerServer::httpRequestCount() const {
  std::lock_guard lock(impl_->mu_);
  return static_cast<int>(impl_->httpRequests_.size());
}

bool PeerServer::waitForHttpRequestCount(int count, Milliseconds timeout) {
  std::unique_lock lock(impl_->mu_);
  return impl_->changed_.wait_for(
      lock, timeout, [&] { return static_cast<int>(impl_->httpRequests_.size()) >= count; });
}

std::optional<RecordedRequest> PeerServer::waitForHttpRequest(
    const std::function<bool(const RecordedRequest&)>& match, Milliseconds timeout) {
  std::unique_lock lock(impl_->mu_);
  std::optional<RecordedRequest> found;
  impl_->changed_.wait_for(lock, timeout, [&] {
    for (const RecordedRequest& request : impl_->httpRequests_) {
      if (match(request)) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace bridge::sim
