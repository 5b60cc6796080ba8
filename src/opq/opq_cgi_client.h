// OpqCgiClient: OpqClient spoken as OPQ's wire protocol over an exchange routine that its
// subclasses provide (libcurl for the real OPQ, a scripted table for tests).
//
// Every call is one request body {"CgiCmd": name, "CgiRequest": {...}} (UTF-8 JSON) and one
// reply {"CgiBaseResponse": {"Ret", "ErrMsg"}, "ResponseData": ...}. This class builds the
// bodies, classifies the outcome (transport failure, HTTP status, not JSON, Ret), reads the
// typed results out of ResponseData and logs every failed call once, with what failed, through
// the log routine it is given. The body builders and the reply reader are pure functions, shown
// below so that tests can check them directly.
//
// Threads: as OpqClient; subclasses' exchange() must be callable from several threads at once.
#ifndef BRIDGE_OPQ_OPQ_CGI_CLIENT_H_
#define BRIDGE_OPQ_OPQ_CGI_CLIENT_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "json/document.h"
#include "opq/opq_client.h"

namespace bridge {

// Where a call goes: the command endpoint (LuaApiCaller), the upload endpoint, the login QR,
// the cluster info.
enum class OpqEndpoint { kCommand, kUpload, kLoginQr, kClusterInfo };

// The CgiCmd keys of the GET calls, which have no CgiCmd of their own (for fakes and logs).
inline constexpr std::string_view kLoginQrKey = "LoginQr";
inline constexpr std::string_view kClusterInfoKey = "ClusterInfo";

// What the transport made of one request. failure is a transport failure only (kNone, kConnect,
// kTimeout, kNoAnswer, kTooLarge); httpStatus and body are the response's when one came.
struct OpqExchange {
  OpqFailure failure = OpqFailure::kNone;
  int httpStatus = 200;
  std::string body;    // UTF-8
  std::string detail;  // the transport's description of a failure
};

// One console line (local text).
using OpqLogRoutine = std::function<void(std::string_view line)>;

// Told of every call once it is over: its CgiCmd (kLoginQrKey, kClusterInfoKey for the GET
// calls), how long the exchange with OPQ took, and the verdict. Runs on the calling thread, so
// it must be quick (the metrics count into atomics).
using OpqCallObserver = std::function<void(
    std::string_view cgiCmd, std::chrono::steady_clock::duration elapsed, const OpqStatus& status)>;

class OpqCgiClient : public OpqClient {
 public:
  // log receives one line per failed call, observe every call; either may be empty.
  explicit OpqCgiClient(OpqLogRoutine log, OpqCallObserver observe = {});

  OpqResult<OpqSendReceipt> sendMessage(const OpqSendRequest& request) override;
  OpqResult<OpqUploaded> upload(const OpqUploadRequest& request) override;
  OpqResult<OpqGroupPage> groupListPage(std::string_view lastBuffer) override;
  OpqResult<OpqMemberPage> memberPage(int64_t group, std::string_view lastBuffer) override;
  OpqResult<OpqNothing> groupOp(const OpqGroupOpRequest& request) override;
  OpqResult<OpqNothing> revokeGroupMessage(const OpqRevokeRequest& request) override;
  OpqResult<OpqFriendPage> friendListPage(int64_t lastUin) override;
  OpqResult<OpqUserProfile> queryUinByUid(std::string_view uid,
                                          const OpqCallOptions& options = {}) override;
  OpqResult<OpqNothing> answerFriendRequest(const OpqFriendRequestAnswer& answer) override;
  OpqResult<OpqNothing> answerGroupRequest(const OpqGroupRequestAnswer& answer) override;
  OpqResult<std::string> loginQrImage() override;
  OpqResult<OpqClusterInfo> clusterInfo() override;

 protected:
  // Sends body (UTF-8; empty for the GET calls) to endpoint and returns what came back.
  // cgiCmd names the call (kLoginQrKey, kClusterInfoKey for the GET calls).
  // options.timeout, when not zero, bounds the whole exchange.
  virtual OpqExchange exchange(OpqEndpoint endpoint, std::string_view cgiCmd, std::string_view body,
                               const OpqCallOptions& options) = 0;

 private:
  // One call: the exchange, its verdict (reply parsed into `reply`, local text) and the log line.
  OpqStatus call(OpqEndpoint endpoint, std::string_view cgiCmd, std::string_view body,
                 JsonDocument& reply, const OpqCallOptions& options = {});

  OpqLogRoutine log_;
  OpqCallObserver observe_;
};

// The verdict on one exchange; on success and on a refusal `reply` holds the parsed reply.
// requireRet: a reply without CgiBaseResponse.Ret is a refusal (every command; not the GET
// calls).
OpqStatus opqStatusOf(const OpqExchange& exchange, bool requireRet, JsonDocument& reply);

// The request bodies, UTF-8 JSON. Texts are converted from local text with localToUtf8, so
// each reaches OPQ exactly as the application wrote it (line breaks included).
std::string sendMessageBody(const OpqSendRequest& request);
std::string uploadBody(const OpqUploadRequest& request);
std::string groupListBody(std::string_view lastBuffer);
std::string memberPageBody(int64_t group, std::string_view lastBuffer);
std::string groupOpBody(const OpqGroupOpRequest& request);
std::string revokeBody(const OpqRevokeRequest& request);
std::string friendListBody(int64_t lastUin);
std::string queryUinByUidBody(std::string_view uid);
std::string friendRequestBody(const OpqFriendRequestAnswer& answer);
std::string groupRequestBody(const OpqGroupRequestAnswer& answer);

}  // namespace bridge

#endif  // BRIDGE_OPQ_OPQ_CGI_CLIENT_H_
