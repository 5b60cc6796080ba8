#include "fakes/fake_opq.h"

#include <cctype>

namespace bridge::fakes {

FakeOpq::FakeOpq(uint16_t port) : peer_("/ws", port) {
  peer_.setHttpHandler([this](const RecordedRequest& request) { return answer(request); });
}

RecordedRequest FakeOpq::upgradeRequest() const {
  std::vector<RecordedRequest> all = peer_.upgradeRequests();
  return all.empty() ? RecordedRequest{} : all.back();
}

void FakeOpq::setHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeOpq::setReply(std::string_view cgiCmdOrPath, std::string body) {
  std::lock_guard lock(mu_);
  replies_[std::string(cgiCmdOrPath)] = std::move(body);
}

std::vector<RecordedRequest> FakeOpq::requestsFor(std::string_view cgiCmdOrPath) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : peer_.httpRequests()) {
    if (keyOf(request) == cgiCmdOrPath) matching.push_back(std::move(request));
  }
  return matching;
}

std::optional<RecordedRequest> FakeOpq::waitForRequest(std::string_view cgiCmdOrPath,
                                                       Milliseconds timeout) {
  return peer_.waitForHttpRequest(
      [&](const RecordedRequest& request) { return keyOf(request) == cgiCmdOrPath; }, timeout);
}

std::string FakeOpq::cgiCmdOf(const RecordedRequest& request) {
  constexpr std::string_view kName = "\"CgiCmd\"";
  const std::string& body = request.body;
  size_t at = body.find(kName);
  if (at == std::string::npos) return {};
  at += kName.size();
  auto skipBlanks = [&] {
    while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
  };
  skipBlanks();
  if (at >= body.size() || body[at] != ':') return {};
  ++at;
  skipBlanks();
  if (at >= body.size() || body[at] != '"') return {};
  const size_t end = body.find('"', ++at);
  if (end == std::string::npos) return {};
  return body.substr(at, end - at);
}

std::string FakeOpq::keyOf(const RecordedRequest& request) {
  std::string cgiCmd = cgiCmdOf(request);
  return cgiCmd.empty() ? request.path() : cgiCmd;
}

FakeHttpResponse FakeOpq::answer(const RecordedRequest& request) {
  HttpHandler handler;
  std::string body{kDefaultReply};
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    if (auto reply = replies_.find(keyOf(request)); reply != replies_.end()) body = reply->second;
  }
  if (handler) return handler(request);
  FakeHttpResponse response;
  response.body = std::move(body);
  return response;
}

}  // namespace bridge::fakes
