// FakeOpqClient: an in-memory OpqClient for unit tests. It speaks the same wire protocol as the
// real client (the request bodies OPQ would receive, the replies OPQ would send are read by the
// same code), without a socket:
//
//   FakeOpqClient opq;
//   opq.setReply("GetGroupLists", R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{...}})");
//   opq.queueReply("MessageSvc.PbSendMsg", FakeOpqReply::failure(OpqFailure::kTimeout));
//   ... run the code under test with `opq` ...
//   EXPECT_EQ(opq.calls("SsoGroup.Op").at(0).body, R"({"CgiCmd":"SsoGroup.Op",...})");
//
// A call is answered by the first of: a queued reply for its CgiCmd (each used once, in order),
// the handler, the canned reply of its CgiCmd, kOkReply. Every call is recorded before it is
// answered. The handler runs outside the fake's lock, so it may block (a FakeGate) to hold a
// call while a test looks at what else runs. Log lines of failed calls are kept.
//
// Threads: every member may be called from any thread at once.
#ifndef BRIDGE_OPQ_TESTING_FAKE_OPQ_CLIENT_H_
#define BRIDGE_OPQ_TESTING_FAKE_OPQ_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "opq/opq_cgi_client.h"

namespace bridge {

struct FakeOpqCall {
  OpqEndpoint endpoint = OpqEndpoint::kCommand;
  std::string cgiCmd;                    // kLoginQrKey for the QR
  std::string body;                      // UTF-8, as OPQ would receive it
  std::chrono::milliseconds timeout{0};  // the call's own time-out; 0: the client's
  // The body parsed (local text), for reading single fields.
  JsonDocument request() const;
};

struct FakeOpqReply {
  OpqExchange exchange;

  static FakeOpqReply json(std::string body);  // HTTP 200 with this body
  static FakeOpqReply failure(OpqFailure transportFailure);
  static FakeOpqReply httpStatus(int status, std::string body = {});
  // {"CgiBaseResponse":{"Ret":ret,"ErrMsg":errMsg}} (UTF-8 errMsg)
  static FakeOpqReply refused(int64_t ret, std::string_view errMsg = {});
  // Ret 0 with this ResponseData (a JSON text)
  static FakeOpqReply data(std::string_view responseDataJson);
};

// Holds calls until opened: the handler calls wait(); the test sees how many wait and opens.
class FakeGate {
 public:
  void wait();
  void open();
  // True once at least n callers are waiting (or have waited) in wait().
  bool waitForWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mu_
  int waiters_ = 0;    // guarded by mu_
};

class FakeOpqClient : public OpqCgiClient {
 public:
  static constexpr std::string_view kOkReply =
      R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{}})";
  using Handler = std::function<FakeOpqReply(const FakeOpqCall& call)>;

  // `observe` is the client's call observer (see opq/opq_cgi_client.h).
  explicit FakeOpqClient(OpqCallObserver observe = {});

  void setReply(std::string_view cgiCmd, std::string body);
  void setReply(std::string_view cgiCmd, FakeOpqReply reply);
  void queueReply(std::string_view cgiCmd, FakeOpqReply reply);
  void queueReply(std::string_view cgiCmd, std::string body);
  // Answers every call without a queued reply; empty removes it.
  void setHandler(Handler handler);

  std::vector<FakeOpqCall> calls() const;
  std::vector<FakeOpqCall> calls(std::string_view cgiCmd) const;
  size_t callCount() const;
  // True once at least n calls have been recorded.
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void clearCalls();
  std::vector<std::string> logLines() const;

 protected:
  OpqExchange exchange(OpqEndpoint endpoint, std::string_view cgiCmd, std::string_view body,
                       const OpqCallOptions& options) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable called_;
  // Guarded by mu_:
  std::vector<FakeOpqCall> calls_;
  std::map<std::string, FakeOpqReply, std::less<>> replies_;
  std::map<std::string, std::deque<FakeOpqReply>, std::less<>> queued_;
  Handler handler_;
  std::vector<std::string> logLines_;
};

}  // namespace bridge

#endif  // BRIDGE_OPQ_TESTING_FAKE_OPQ_CLIENT_H_
