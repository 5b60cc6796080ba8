#include "sim/simulator.h"

namespace bridge::sim {

Simulator::Simulator(SimulatorOptions options) : server_(std::string(kEventPath), options.port) {
  server_.setRecording(options.recordRequests);
  server_.setHttpHandler([this](const RecordedRequest& request) { return answer(request); });
}

Simulator::~Simulator() = default;

void Simulator::setHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void Simulator::setCannedReply(std::string_view commandKey, std::string body) {
  std::lock_guard lock(mu_);
  cannedReplies_[std::string(commandKey)] = std::move(body);
}

HttpReply Simulator::answer(const RecordedRequest& request) {
  HttpHandler handler;
  std::string body{kEmptySuccess};
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    if (auto reply = cannedReplies_.find(commandKeyOf(request)); reply != cannedReplies_.end()) {
      body = reply->second;
    }
  }
  if (handler) return handler(request);
  HttpReply reply;
  reply.body = std::move(body);
  return reply;
}

}  // namespace bridge::sim
