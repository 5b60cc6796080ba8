#include "opq/testing/fake_opq_client.h"

#include <utility>

#include "json/text_templates.h"

namespace bridge {

JsonDocument FakeOpqCall::request() const {
  JsonDocument document;
  document.parse(utf8JsonToLocal(body));
  return document;
}

FakeOpqReply FakeOpqReply::json(std::string body) {
  FakeOpqReply reply;
  reply.exchange.body = std::move(body);
  return reply;
}

FakeOpqReply FakeOpqReply::failure(OpqFailure transportFailure) {
  FakeOpqReply reply;
  reply.exchange.failure = transportFailure;
  reply.exchange.detail = "scripted failure";
  return reply;
}

FakeOpqReply FakeOpqReply::httpStatus(int status, std::string body) {
  FakeOpqReply reply;
  reply.exchange.httpStatus = status;
  reply.exchange.body = std::move(body);
  return reply;
}

FakeOpqReply FakeOpqReply::refused(int64_t ret, std::string_view errMsg) {
  return json(R"({"CgiBaseResponse":{"Ret":)" + std::to_string(ret) + R"(,"ErrMsg":")" +
              std::string(errMsg) + "\"}}");
}

FakeOpqReply FakeOpqReply::data(std::string_view responseDataJson) {
  return json(R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":)" +
              std::string(responseDataJson) + "}");
}

void FakeGate::wait() {
  std::unique_lock lock(mu_);
  ++waiters_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

void FakeGate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  changed_.notify_all();
}

bool FakeGate::waitForWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return waiters_ >= n; });
}

FakeOpqClient::FakeOpqClient(OpqCallObserver observe)
    : OpqCgiClient(
          [this](std::string_view line) {
            std::lock_guard lock(mu_);
            logLines_.emplace_back(line);
          },
          std::move(observe)) {}

void FakeOpqClient::setReply(std::string_view cgiCmd, std::string body) {
  setReply(cgiCmd, FakeOpqReply::json(std::move(body)));
}

void FakeOpqClient::setReply(std::string_view cgiCmd, FakeOpqReply reply) {
  std::lock_guard lock(mu_);
  replies_.insert_or_assign(std::string(cgiCmd), std::move(reply));
}

void FakeOpqClient::queueReply(std::string_view cgiCmd, FakeOpqReply reply) {
  std::lock_guard lock(mu_);
  queued_[std::string(cgiCmd)].push_back(std::move(reply));
}

void FakeOpqClient::queueReply(std::string_view cgiCmd, std::string body) {
  queueReply(cgiCmd, FakeOpqReply::json(std::move(body)));
}

void FakeOpqClient::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeOpqCall> FakeOpqClient::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeOpqCall> FakeOpqClient::calls(std::string_view cgiCmd) const {
  std::lock_guard lock(mu_);
  std::vector<FakeOpqCall> matching;
  for (const FakeOpqCall& call : calls_) {
    if (call.cgiCmd == cgiCmd) matching.push_back(call);
  }
  return matching;
}

size_t FakeOpqClient::callCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

bool FakeOpqClient::waitForCalls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return called_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void FakeOpqClient::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  logLines_.clear();
}

std::vector<std::string> FakeOpqClient::logLines() const {
  std::lock_guard lock(mu_);
  return logLines_;
}

OpqExchange FakeOpqClient::exchange(OpqEndpoint endpoint, std::string_view cgiCmd,
                                    std::string_view body, const OpqCallOptions& options) {
  FakeOpqCall call{endpoint, std::string(cgiCmd), std::string(body), options.timeout};
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    called_.notify_all();
    if (auto queued = queued_.find(cgiCmd); queued != queued_.end() && !queued->second.empty()) {
      OpqExchange reply = std::move(queued->second.front().exchange);
      queued->second.pop_front();
      return reply;
    }
    handler = handler_;
    if (!handler) {
      auto canned = replies_.find(cgiCmd);
      if (canned != replies_.end()) return canned->second.exchange;
      return FakeOpqReply::json(std::string(kOkReply)).exchange;
    }
  }
  return handler(call).exchange;
}

}  // namespace bridge
