#include "opq/opq_cgi_client.h"

#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

void appendJsonEscaped(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
}

// Writes one request body: {"CgiCmd":name,"CgiRequest":{...}} with members in call order.
class BodyWriter {
 public:
  explicit BodyWriter(std::string_view cgiCmd) {
    out_ = "{\"CgiCmd\":\"";
    appendJsonEscaped(out_, cgiCmd);
    out_ += "\",\"CgiRequest\":{";
    first_.push_back(true);
  }

  BodyWriter& integer(std::string_view name, int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
  }
  // A local text, converted to UTF-8.
  BodyWriter& text(std::string_view name, std::string_view local) {
    key(name);
    out_ += '"';
    appendJsonEscaped(out_, localToUtf8(local));
    out_ += '"';
    return *this;
  }
  // Plain ASCII known to need no escape (Base64): written as it is, without copies.
  BodyWriter& ascii(std::string_view name, std::string_view value) {
    key(name);
    out_ += '"';
    for (char ch : value) {
      if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) {
        // Not Base64 after all: the safe path, so that a value cannot add members.
        appendJsonEscaped(out_, std::string_view(&ch, 1));
      } else {
        out_ += ch;
      }
    }
    out_ += '"';
    return *this;
  }
  BodyWriter& openObject(std::string_view name) {
    name.empty() ? element() : key(name);
    out_ += '{';
    first_.push_back(true);
    return *this;
  }
  BodyWriter& openArray(std::string_view name) {
    key(name);
    out_ += '[';
    first_.push_back(true);
    return *this;
  }
  BodyWriter& closeObject() {
    out_ += '}';
    first_.pop_back();
    return *this;
  }
  BodyWriter& closeArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
  }
  std::string finish() {
    out_ += "}}";
    return std::move(out_);
  }

 private:
  void element() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  void key(std::string_view name) {
    element();
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  std::string out_;
  std::vector<bool> first_;
};

// Views of the entries of the array at path (none when it is no array).
std::vector<JsonDocument> entriesAt(const JsonDocument& reply, std::string_view path) {
  std::vector<JsonDocument> entries;
  if (reply.typeAt(path) == kJsonArray) reply.elements(path, entries);
  return entries;
}

}  // namespace

OpqStatus opqStatusOf(const OpqExchange& exchange, bool requireRet, JsonDocument& reply) {
  OpqStatus status;
  if (exchange.failure != OpqFailure::kNone) {
    status.failure = exchange.failure;
    status.detail = exchange.detail;
    return status;
  }
  if (exchange.httpStatus < 200 || exchange.httpStatus > 299) {
    status.failure = OpqFailure::kHttpStatus;
    status.httpStatus = exchange.httpStatus;
    return status;
  }
  if (exchange.body.empty()) {
    status.failure = OpqFailure::kNoAnswer;
    status.detail = "empty reply";
    return status;
  }
  if (!reply.parse(utf8JsonToLocal(exchange.body), kPeerJson) || reply.typeAt("") != kJsonObject) {
    reply.clear();
    status.failure = OpqFailure::kNotJson;
    return status;
  }
  status.errMsg = reply.getText("CgiBaseResponse.ErrMsg");
  const JsonType retType = reply.typeAt("CgiBaseResponse.Ret");
  if (retType == kJsonMissing || retType == kJsonNull) {
    if (!requireRet) return status;
    // A reply without a verdict is no confirmation that OPQ did the work.
    status.failure = OpqFailure::kRefused;
    status.retMissing = true;
    return status;
  }
  status.ret = reply.getInt64("CgiBaseResponse.Ret");
  if (status.ret != 0) status.failure = OpqFailure::kRefused;
  return status;
}

std::string sendMessageBody(const OpqSendRequest& request) {
  BodyWriter body("MessageSvc.PbSendMsg");
  if (!request.images.empty()) {
    body.openArray("Images");
    for (const OpqImage& image : request.images) {
      body.openObject({})
          .integer("FileId", image.fileId)
          .text("FileMd5", image.fileMd5)
          .integer("FileSize", image.fileSize);
      if (image.width > 0 && image.height > 0) {
        body.integer("Width", image.width).integer("Height", image.height);
      }
      body.closeObject();
    }
    body.closeArray();
  }
  if (request.voice) {
    body.openObject("Voice")
        .text("FileToken", request.voice->fileToken)
        .text("FileMd5", request.voice->fileMd5)
        .integer("FileSize", request.voice->fileSize)
        .closeObject();
  }
  body.integer("ToUin", request.toUin).integer("ToType", request.toType);
  if (request.toType == kOpqToTemporary) body.integer("GroupCode", request.groupCode);
  body.text("Content", request.content);
  if (!request.atUinLists.empty()) {
    body.openArray("AtUinLists");
    for (const OpqAt& at : request.atUinLists) {
      body.openObject({}).integer("Uin", at.uin).text("Nick", at.nick).closeObject();
    }
    body.closeArray();
  }
  if (request.replyTo) {
    body.openObject("ReplyTo")
        .integer("MsgSeq", request.replyTo->msgSeq)
        .integer("MsgTime", request.replyTo->msgTime)
        .integer("MsgUid", request.replyTo->msgUid)
        .closeObject();
  }
  if (request.subMsgType != 0) body.integer("SubMsgType", request.subMsgType);
  return body.finish();
}

std::string uploadBody(const OpqUploadRequest& request) {
  BodyWriter body("PicUp.DataUp");
  body.integer("CommandId", request.commandId);
  // Base64 media can be megabytes: written without conversion or copies.
  if (!request.fileUrl.empty()) {
    body.text("FileUrl", request.fileUrl);
  } else {
    body.ascii("Base64Buf", request.base64Buf);
  }
  return body.finish();
}

std::string groupListBody(std::string_view lastBuffer) {
  BodyWriter body("GetGroupLists");
  // The first page is asked for with an empty request, as OPQ's clients do.
  if (!lastBuffer.empty()) body.text("LastBuffer", lastBuffer);
  return body.finish();
}

std::string memberPageBody(int64_t group, std::string_view lastBuffer) {
  return BodyWriter("GetGroupMemberLists")
      .integer("Uin", group)
      .text("LastBuffer", lastBuffer)
      .finish();
}

std::string groupOpBody(const OpqGroupOpRequest& request) {
  BodyWriter body("SsoGroup.Op");
  body.integer("OpCode", request.opCode).integer("Uin", request.group);
  if (request.opCode != kGroupOpLeave) body.text("Uid", request.uid);
  if (request.opCode == kGroupOpBan) body.integer("BanTime", request.banTime);
  if (request.opCode == kGroupOpSetCard) body.text("Nick", request.nick);
  return body.finish();
}

std::string revokeBody(const OpqRevokeRequest& request) {
  return BodyWriter("GroupRevokeMsg")
      .integer("Uin", request.group)
      .integer("MsgSeq", request.msgSeq)
      .integer("MsgRandom", request.msgRandom)
      .finish();
}

std::string friendListBody(int64_t lastUin) {
  return BodyWriter("GetFriendLists").integer("LastUin", lastUin).finish();
}

std::string queryUinByUidBody(std::string_view uid) {
  return BodyWriter("QueryUinByUid").text("Uid", uid).finish();
}

std::string friendRequestBody(const OpqFriendRequestAnswer& answer) {
  return BodyWriter("SystemMsgAction.Friend")
      .text("ReqUid", answer.reqUid)
      .integer("OpCode", answer.opCode)
      .finish();
}

std::string groupRequestBody(const OpqGroupRequestAnswer& answer) {
  return BodyWriter("SystemMsgAction.Group")
      .integer("MsgSeq", answer.msgSeq)
      .integer("MsgType", answer.msgType)
      .integer("GroupCode", answer.groupCode)
      .integer("OpCode", answer.opCode)
      .finish();
}

OpqCgiClient::OpqCgiClient(OpqLogRoutine log, OpqCallObserver observe)
    : log_(std::move(log)), observe_(std::move(observe)) {}

OpqStatus OpqCgiClient::call(OpqEndpoint endpoint, std::string_view cgiCmd, std::string_view body,
                             JsonDocument& reply, const OpqCallOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  const OpqExchange exchanged = exchange(endpoint, cgiCmd, body, options);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  OpqStatus status = opqStatusOf(
      exchanged, endpoint == OpqEndpoint::kCommand || endpoint == OpqEndpoint::kUpload, reply);
  if (observe_) observe_(cgiCmd, elapsed, status);
  if (!status.ok() && log_) {
    std::string line = "OPQ ";
    line += cgiCmd;
    line += " failed: ";
    line += status.kindText();
    if (!status.errMsg.empty()) {
      line += " (" + status.errMsg + ")";
    } else if (!status.detail.empty()) {
      line += " (" + utf8ToLocalEscaped(status.detail) + ")";
    }
    log_(line);
  }
  return status;
}

OpqResult<OpqSendReceipt> OpqCgiClient::sendMessage(const OpqSendRequest& request) {
  JsonDocument reply;
  OpqResult<OpqSendReceipt> result;
  result.status =
      call(OpqEndpoint::kCommand, "MessageSvc.PbSendMsg", sendMessageBody(request), reply);
  if (result.ok()) {
    result.value.msgSeq = reply.getInt64("ResponseData.MsgSeq");
    result.value.msgTime = reply.getInt64("ResponseData.MsgTime");
  }
  return result;
}

OpqResult<OpqUploaded> OpqCgiClient::upload(const OpqUploadRequest& request) {
  JsonDocument reply;
  OpqResult<OpqUploaded> result;
  result.status = call(OpqEndpoint::kUpload, "PicUp.DataUp", uploadBody(request), reply);
  if (result.ok()) {
    result.value.fileId = reply.getInt64("ResponseData.FileId");
    result.value.fileMd5 = reply.getText("ResponseData.FileMd5");
    result.value.fileSize = reply.getInt64("ResponseData.FileSize");
    result.value.fileToken = reply.getText("ResponseData.FileToken");
  }
  return result;
}

OpqResult<OpqGroupPage> OpqCgiClient::groupListPage(std::string_view lastBuffer) {
  JsonDocument reply;
  OpqResult<OpqGroupPage> result;
  result.status = call(OpqEndpoint::kCommand, "GetGroupLists", groupListBody(lastBuffer), reply);
  if (!result.ok()) return result;
  for (const JsonDocument& entry : entriesAt(reply, "ResponseData.GroupLists")) {
    OpqGroup group;
    group.groupCode = entry.getInt64("GroupCode");
    group.groupName = entry.getText("GroupName");
    group.memberCount = entry.getInt64("MemberCnt");
    group.maxMemberCount = entry.getInt64("GroupCnt");
    group.createTime = entry.getInt64("CreateTime");
    result.value.groups.push_back(std::move(group));
  }
  result.value.lastBuffer = reply.getText("ResponseData.LastBuffer");
  return result;
}

OpqResult<OpqMemberPage> OpqCgiClient::memberPage(int64_t group, std::string_view lastBuffer) {
  JsonDocument reply;
  OpqResult<OpqMemberPage> result;
  result.status =
      call(OpqEndpoint::kCommand, "GetGroupMemberLists", memberPageBody(group, lastBuffer), reply);
  if (!result.ok()) return result;
  for (const JsonDocument& entry : entriesAt(reply, "ResponseData.MemberLists")) {
    OpqMember member;
    member.uin = entry.getInt64("Uin");
    member.uid = entry.getText("Uid");
    member.nick = entry.getText("Nick");
    member.card = entry.getText("GroupCard");
    member.memberFlag = entry.getInt("MemberFlag");
    member.level = entry.getInt64("Level");
    member.creditLevel = entry.getInt64("CreditLevel");
    member.joinTime = entry.getInt64("JoinTime");
    member.lastSpeakTime = entry.getInt64("LastSpeakTime");
    member.title = entry.getText("SpecialTitle");
    result.value.members.push_back(std::move(member));
  }
  result.value.lastBuffer = reply.getText("ResponseData.LastBuffer");
  return result;
}

OpqResult<OpqNothing> OpqCgiClient::groupOp(const OpqGroupOpRequest& request) {
  JsonDocument reply;
  return {call(OpqEndpoint::kCommand, "SsoGroup.Op", groupOpBody(request), reply), {}};
}

OpqResult<OpqNothing> OpqCgiClient::revokeGroupMessage(const OpqRevokeRequest& request) {
  JsonDocument reply;
  return {call(OpqEndpoint::kCommand, "GroupRevokeMsg", revokeBody(request), reply), {}};
}

OpqResult<OpqFriendPage> OpqCgiClient::friendListPage(int64_t lastUin) {
  JsonDocument reply;
  OpqResult<OpqFriendPage> result;
  result.status = call(OpqEndpoint::kCommand, "GetFriendLists", friendListBody(lastUin), reply);
  if (!result.ok()) return result;
  for (const JsonDocument& entry : entriesAt(reply, "ResponseData.FriendLists")) {
    OpqFriend buddy;
    buddy.uin = entry.getInt64("Uin");
    buddy.uid = entry.getText("Uid");
    buddy.nick = entry.getText("Nick");
    buddy.sex = entry.getInt64("Sex");
    buddy.head = entry.getText("Head");
    buddy.signature = entry.getText("Signature");
    result.value.friends.push_back(std::move(buddy));
  }
  result.value.lastUin = reply.getInt64("ResponseData.LastUin");
  return result;
}

OpqResult<OpqUserProfile> OpqCgiClient::queryUinByUid(std::string_view uid,
                                                      const OpqCallOptions& options) {
  JsonDocument reply;
  OpqResult<OpqUserProfile> result;
  result.status =
      call(OpqEndpoint::kCommand, "QueryUinByUid", queryUinByUidBody(uid), reply, options);
  if (!result.ok()) return result;
  // OPQ's clients disagree whether the answer is an array of one or the object itself.
  std::string at = "ResponseData";
  if (reply.typeAt(at) == kJsonArray) at += "[0]";
  if (reply.typeAt(at) != kJsonObject) return result;  // uin 0: OPQ knows no such account
  JsonDocument profile = reply.at(at);
  result.value.uin = profile.getInt64("Uin");
  result.value.uid = profile.getText("Uid");
  result.value.nick = profile.getText("Nick");
  result.value.head = profile.getText("Head");
  result.value.signature = profile.getText("Signature");
  result.value.sex = profile.getInt64("Sex");
  result.value.level = profile.getInt64("Level");
  return result;
}

OpqResult<OpqNothing> OpqCgiClient::answerFriendRequest(const OpqFriendRequestAnswer& answer) {
  JsonDocument reply;
  return {call(OpqEndpoint::kCommand, "SystemMsgAction.Friend", friendRequestBody(answer), reply),
          {}};
}

OpqResult<OpqNothing> OpqCgiClient::answerGroupRequest(const OpqGroupRequestAnswer& answer) {
  JsonDocument reply;
  return {call(OpqEndpoint::kCommand, "SystemMsgAction.Group", groupRequestBody(answer), reply),
          {}};
}

OpqResult<std::string> OpqCgiClient::loginQrImage() {
  JsonDocument reply;
  OpqResult<std::string> result;
  result.status = call(OpqEndpoint::kLoginQr, kLoginQrKey, {}, reply);
  if (result.ok()) result.value = reply.getText("ResponseData.BQBase64rpic");
  return result;
}

OpqResult<OpqClusterInfo> OpqCgiClient::clusterInfo() {
  JsonDocument reply;
  OpqResult<OpqClusterInfo> result;
  result.status = call(OpqEndpoint::kClusterInfo, kClusterInfoKey, {}, reply);
  if (!result.ok()) return result;
  result.value.version = reply.getText("ResponseData.Version");
  // OPQ is written in Go, whose JSON has null for an empty list.
  const JsonType usersType = reply.typeAt("ResponseData.QQUsers");
  result.value.listsAccounts = usersType == kJsonArray || usersType == kJsonNull;
  for (const JsonDocument& user : entriesAt(reply, "ResponseData.QQUsers")) {
    // QQ is a string in the SDKs that read it; a number is taken as well.
    const JsonType qqType = user.typeAt("QQ");
    if (qqType == kJsonString) {
      if (std::string qq = user.getText("QQ"); !qq.empty()) result.value.accounts.push_back(qq);
    } else if (qqType == kJsonInteger) {
      result.value.accounts.push_back(std::to_string(user.getInt64("QQ")));
    }
  }
  return result;
}

}  // namespace bridge
