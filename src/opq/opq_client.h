// OpqClient: everything the bridge asks of OPQ's HTTP API, as typed calls with typed results.
//
// One interface stands between the bridge and OPQ so that actions, the login and the events can
// be tested against an in-memory client (src/opq/testing/fake_opq_client.h) and run against the
// real one (libcurl_opq_client.h). Every call is one OPQ command ("CgiCmd") or one upload;
// paging helpers below loop over the page calls.
//
// Texts in requests and results are local text (code page 936 with the bridge's \uXXXX escapes),
// like every text inside the bridge; the client converts to and from OPQ's UTF-8.
//
// Failure is a value: every call returns an OpqResult whose status says whether OPQ did the work
// and, when not, what failed (connect, time-out, HTTP status, reply too large, not JSON, refused
// with Ret N). Nothing throws.
//
// Threads: every call may be made from any thread, also at the same time; each blocks its
// caller until OPQ has answered or the call has failed.
#ifndef BRIDGE_OPQ_OPQ_CLIENT_H_
#define BRIDGE_OPQ_OPQ_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// What went wrong with one OPQ call.
enum class OpqFailure {
  kNone,        // OPQ answered with Ret 0
  kConnect,     // OPQ could not be connected to
  kTimeout,     // no complete answer in time
  kNoAnswer,    // the connection ended without an answer (dropped, empty, broken)
  kHttpStatus,  // an HTTP status other than 2xx
  kTooLarge,    // the reply passed the size cap
  kNotJson,     // the reply is no JSON object
  kRefused,     // CgiBaseResponse.Ret is not 0, or there is no CgiBaseResponse.Ret at all
};

struct OpqStatus {
  OpqFailure failure = OpqFailure::kNone;
  int httpStatus = 0;       // kHttpStatus: the status
  int64_t ret = 0;          // kRefused: OPQ's Ret
  bool retMissing = false;  // kRefused: the reply had no CgiBaseResponse.Ret at all
  std::string errMsg;       // OPQ's CgiBaseResponse.ErrMsg when it sent one (local text)
  std::string detail;       // transport failures: the transport's own description

  bool ok() const { return failure == OpqFailure::kNone; }
  // The failure for a log line or a failed reply (local text): "could not connect to OPQ",
  // "OPQ did not answer in time", "OPQ did not answer", "OPQ answered HTTP status 500",
  // "OPQ's reply was too large", "OPQ's reply is not JSON", and for a refusal OPQ's ErrMsg when
  // it gave one, else "OPQ refused the request (Ret N)" / "OPQ gave no result". Empty when ok.
  std::string describe() const;
  // The short name of the failure kind for the log: "connect", "time-out", "no answer",
  // "HTTP status N", "reply too large", "not JSON", "refused with Ret N"; empty when ok.
  std::string kindText() const;
  // Whether OPQ may have done the work although the call failed: it did not answer in time, the
  // connection ended without an answer, or OPQ's own answer says it timed out (an ErrMsg with
  // "timeout", "time out", "timed out" or "超时"; OPQ answers so when sends come too fast, and
  // they went out all the same). No call is ever made again for such a failure.
  bool mayHaveTakenEffect() const;
};

template <class T>
struct OpqResult {
  OpqStatus status;
  T value{};  // meaningful only when status.ok()
  bool ok() const { return status.ok(); }
};

struct OpqNothing {};

// What one call may change of the client's defaults.
struct OpqCallOptions {
  // The longest the whole call may take; zero: the client's own time-out for its kind of call.
  std::chrono::milliseconds timeout{0};
};

// --- MessageSvc.PbSendMsg ---------------------------------------------------------------------

enum OpqToType : int { kOpqToFriend = 1, kOpqToGroup = 2, kOpqToTemporary = 3 };

struct OpqAt {
  int64_t uin = 0;  // 0 mentions everyone
  std::string nick;
};

// An uploaded image as a send request names it (values from an upload's reply).
struct OpqImage {
  int64_t fileId = 0;
  std::string fileMd5;
  int64_t fileSize = 0;
  int width = 0;  // 0: not known, not sent
  int height = 0;
};

struct OpqVoice {
  std::string fileMd5;
  int64_t fileSize = 0;
  std::string fileToken;
};

// The quoted message of a reply (values from its MsgHead).
struct OpqReplyTo {
  int64_t msgSeq = 0;
  int64_t msgTime = 0;
  int64_t msgUid = 0;
};

struct OpqSendRequest {
  int toType = kOpqToGroup;
  int64_t toUin = 0;      // friend or user (ToType 1, 3), group (ToType 2)
  int64_t groupCode = 0;  // ToType 3: the group the temporary chat started in
  std::string content;    // text; XML or JSON with subMsgType 12 / 51
  std::vector<OpqAt> atUinLists;
  std::vector<OpqImage> images;
  std::optional<OpqVoice> voice;
  std::optional<OpqReplyTo> replyTo;
  int subMsgType = 0;  // 0: not sent
};

struct OpqSendReceipt {
  int64_t msgSeq = 0;  // 0 when OPQ gave none (friend sends)
  int64_t msgTime = 0;
};

// --- PicUp.DataUp ----------------------------------------------------------------------------

enum OpqUploadCommand : int {
  kUploadFriendImage = 1,
  kUploadGroupImage = 2,
  kUploadFriendVoice = 26,
  kUploadGroupVoice = 29,
};

// Exactly one source: a URL OPQ downloads, or the bytes as plain Base64 (local files are read by
// the bridge and sent this way: OPQ may run on another file system).
struct OpqUploadRequest {
  int commandId = kUploadGroupImage;
  std::string fileUrl;
  std::string base64Buf;
};

struct OpqUploaded {
  int64_t fileId = 0;  // images
  std::string fileMd5;
  int64_t fileSize = 0;
  std::string fileToken;  // voices
};

// --- Lists and look-ups ----------------------------------------------------------------------

struct OpqGroup {
  int64_t groupCode = 0;
  std::string groupName;
  int64_t memberCount = 0;     // MemberCnt
  int64_t maxMemberCount = 0;  // GroupCnt
  int64_t createTime = 0;
};

struct OpqGroupPage {
  std::vector<OpqGroup> groups;
  std::string lastBuffer;  // empty on the last page
};

struct OpqMember {
  int64_t uin = 0;
  std::string uid;
  std::string nick;
  // GroupCard, which only the old API's pages carry; the current ones have none, and the member
  // cache fills it from the member's group messages.
  std::string card;
  int memberFlag = 0;  // 1 owner, 2 admin, anything else a member
  int64_t level = 0;
  int64_t creditLevel = 0;
  int64_t joinTime = 0;
  int64_t lastSpeakTime = 0;
  std::string title;  // SpecialTitle (old API only); empty when OPQ sends none
};

struct OpqMemberPage {
  std::vector<OpqMember> members;
  std::string lastBuffer;  // empty on the last page
};

struct OpqFriend {
  int64_t uin = 0;
  std::string uid;
  std::string nick;
  int64_t sex = 0;
  std::string head;
  std::string signature;
};

struct OpqFriendPage {
  std::vector<OpqFriend> friends;
  int64_t lastUin = 0;  // 0 on the last page
};

// QueryUinByUid's answer about one account.
struct OpqUserProfile {
  int64_t uin = 0;
  std::string uid;
  std::string nick;
  std::string head;
  std::string signature;
  int64_t sex = 0;  // OPQ's code (seen 1, 2, 255)
  int64_t level = 0;
};

// GET /v1/clusterinfo: what OPQ says about itself, read for the accounts it has logged in.
struct OpqClusterInfo {
  // The reply named QQUsers (an array, or null for none). An OPQ that answers without it, or
  // does not know the call, tells nothing about its accounts.
  bool listsAccounts = false;
  std::vector<std::string> accounts;  // QQUsers[].QQ as decimal text, whether OPQ sent a string
                                      // or a number
  std::string version;                // Version, as OPQ gave it; may be empty
};

// --- Group management and requests ------------------------------------------------------------

enum OpqGroupOpCode : int {
  kGroupOpBan = 4691,
  kGroupOpKick = 2208,
  kGroupOpSetCard = 2300,
  kGroupOpLeave = 4247,
};

// SsoGroup.Op: uid for ban, kick and card; banTime for a ban (0 lifts); nick for a card.
struct OpqGroupOpRequest {
  int opCode = kGroupOpBan;
  int64_t group = 0;
  std::string uid;
  int64_t banTime = 0;
  std::string nick;
};

struct OpqRevokeRequest {
  int64_t group = 0;
  int64_t msgSeq = 0;
  int64_t msgRandom = 0;
};

// SystemMsgAction.Friend: OpCode 3 accepts, 5 rejects.
struct OpqFriendRequestAnswer {
  std::string reqUid;
  int opCode = 3;
};

// SystemMsgAction.Group: values from the request's notify; OpCode 1 accept, 2 reject, 3 ignore.
struct OpqGroupRequestAnswer {
  int64_t msgSeq = 0;
  int64_t msgType = 0;
  int64_t groupCode = 0;
  int opCode = 1;
};

// ---------------------------------------------------------------------------------------------

class OpqClient {
 public:
  virtual ~OpqClient() = default;

  virtual OpqResult<OpqSendReceipt> sendMessage(const OpqSendRequest& request) = 0;
  virtual OpqResult<OpqUploaded> upload(const OpqUploadRequest& request) = 0;
  // One page of GetGroupLists; lastBuffer "" asks for the first.
  virtual OpqResult<OpqGroupPage> groupListPage(std::string_view lastBuffer) = 0;
  // One page of GetGroupMemberLists; lastBuffer "" asks for the first.
  virtual OpqResult<OpqMemberPage> memberPage(int64_t group, std::string_view lastBuffer) = 0;
  virtual OpqResult<OpqNothing> groupOp(const OpqGroupOpRequest& request) = 0;
  virtual OpqResult<OpqNothing> revokeGroupMessage(const OpqRevokeRequest& request) = 0;
  // One page of GetFriendLists; lastUin 0 asks for the first.
  virtual OpqResult<OpqFriendPage> friendListPage(int64_t lastUin) = 0;
  // QueryUinByUid; OPQ answers with an array of one or with the object itself, both are read.
  virtual OpqResult<OpqUserProfile> queryUinByUid(std::string_view uid,
                                                  const OpqCallOptions& options = {}) = 0;
  virtual OpqResult<OpqNothing> answerFriendRequest(const OpqFriendRequestAnswer& answer) = 0;
  virtual OpqResult<OpqNothing> answerGroupRequest(const OpqGroupRequestAnswer& answer) = 0;
  // The login QR code: the Base64 image of ResponseData.BQBase64rpic (empty when OPQ sent none).
  virtual OpqResult<std::string> loginQrImage() = 0;
  // The accounts OPQ has logged in (GET /v1/clusterinfo). An old OPQ without the call fails
  // (HTTP status, not JSON) or answers without listsAccounts.
  virtual OpqResult<OpqClusterInfo> clusterInfo() = 0;

  // The paging helpers: every page in order, at most kMaxPages requests (an OPQ that keeps
  // naming a next page gives what came so far, as a success). A failed page fails the whole
  // listing: half a list would look complete to the application.
  static constexpr int kMaxPages = 100;
  OpqResult<std::vector<OpqGroup>> allGroups();
  OpqResult<std::vector<OpqMember>> allMembers(int64_t group);
  OpqResult<std::vector<OpqFriend>> allFriends();
};

}  // namespace bridge

#endif  // BRIDGE_OPQ_OPQ_CLIENT_H_
