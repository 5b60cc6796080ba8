#include "actions/dispatcher.h"

#include "actions/group_queries.h"
#include "actions/moderation.h"
#include "actions/replies.h"
#include "core/console_log.h"
#include "json/text_templates.h"
#include "links/bridge_links.h"
#include "links/onebot_events.h"

namespace bridge {
namespace {

// Console lines in the local code page: "收到调用:" and "收到了字节集！".
constexpr std::string_view kActionReceived = "\xCA\xD5\xB5\xBD\xB5\xF7\xD3\xC3:";
constexpr std::string_view kBinaryReceived =
    "\xCA\xD5\xB5\xBD\xC1\xCB\xD7\xD6\xBD\xDA\xBC\xAF\xA3\xA1";

constexpr size_t kLoggedActionBytes = 100;

std::string segmentCode(std::string_view kind, std::string_view file) {
  return "[CQ:" + std::string(kind) + ",file=" + cqEscapeParam(file) + "]";
}

std::string sendAction(ActionContext& context, const JsonDocument& action,
                       std::string_view actionName) {
  SendTarget target = sendTarget(action, actionName);
  if (target.targetType == kNoTarget) {
    return failedReply(kRetcodeOpqFailed, "send_msg needs params.group_id or params.user_id");
  }
  return sendReply(sendOpqMessage(context.opq, target.targetType, target.groupId, target.userId,
                                  actionMessageToCqText(action)));
}

std::string banAction(ActionContext& context, const JsonDocument& action) {
  OpqStatus status =
      banGroupMember(context, action.getText("params.group_id"), action.getText("params.user_id"),
                     action.getInt("params.duration"));
  return status.ok() ? okReplyWithoutData() : failedReply(kRetcodeOpqFailed, status.describe());
}

std::string fixedReply(std::string_view actionName, std::string_view actionText,
                       const JsonDocument& action, std::string reply) {
  const std::string prefix = std::string(actionName) + ":";
  consoleLog(prefix + std::string(actionText));
  reply = withEcho(std::move(reply), action);
  consoleLog(prefix + reply);
  return reply;
}

}  // namespace

std::string segmentsToCqText(const JsonDocument& action, std::string_view path) {
  const std::string base(path);
  auto segment = [&](const std::string& at) -> std::string {
    const std::string type = action.getText(at + ".type");
    if (type == "text") return cqEscapeText(action.getText(at + ".data.text"));
    if (type == "image") return segmentCode("image", action.getText(at + ".data.file"));
    // OneBot v11 calls the voice segment "record"; "voice" is accepted as well.
    if (type == "record" || type == "voice") {
      return segmentCode("record", action.getText(at + ".data.file"));
    }
    return {};
  };
  if (action.typeAt(base) == kJsonObject) return segment(base);
  std::string text;
  const int count = action.count(base);
  for (int i = 0; i < count; ++i) text += segment(base + "[" + std::to_string(i) + "]");
  return text;
}

std::string actionMessageToCqText(const JsonDocument& action) {
  const int type = action.typeAt("params.message");
  if (type == kJsonArray || type == kJsonObject) return segmentsToCqText(action, "params.message");
  return action.getText("params.message");
}

SendTarget sendTarget(const JsonDocument& action, std::string_view actionName) {
  SendTarget target;
  std::string groupId = action.getText("params.group_id");
  std::string userId = action.getText("params.user_id");
  if (actionName == "send_group_msg") {
    target.targetType = kGroupTarget;
  } else if (actionName == "send_private_msg") {
    target.targetType = kPrivateTarget;
  } else {
    const std::string messageType = action.getText("params.message_type");
    if (messageType == "group") {
      target.targetType = kGroupTarget;
    } else if (messageType == "private") {
      target.targetType = kPrivateTarget;
    } else if (!groupId.empty()) {
      target.targetType = kGroupTarget;
    } else if (!userId.empty()) {
      target.targetType = kPrivateTarget;
    }
  }
  if (target.targetType == kGroupTarget) target.groupId = std::move(groupId);
  if (target.targetType == kPrivateTarget) target.userId = std::move(userId);
  return target;
}

std::string sendReply(const OpqSendResult& result) {
  if (!result.accepted) return failedReply(kRetcodeOpqFailed, result.errorText);
  JsonDocument reply;
  reply.load();
  reply.setText("status", "ok");
  reply.setInt("retcode", 0);
  reply.setInt64("data.message_id", result.msgSeq);
  return reply.toText();
}

std::string loginInfoReply(std::string_view botQq) {
  JsonDocument reply;
  reply.load();
  reply.setText("data.nickname", "Tovali");
  reply.setInt64("data.user_id", leadingDecimal(botQq));
  reply.setText("message", "");
  reply.setInt("retcode", 0);
  reply.setText("status", "ok");
  return reply.toText();
}

std::string guildServiceProfileReply() {
  JsonDocument reply;
  reply.load();
  reply.setText("data.nickname", "");
  reply.setInt64("data.tiny_id", 0);
  reply.setText("message", "");
  reply.setInt("retcode", 0);
  reply.setText("status", "ok");
  return reply.toText();
}

std::string handleAction(ActionContext& context, std::string_view actionText) {
  JsonDocument action;
  if (!action.parse(actionText, kPeerJson) || action.typeAt("") != kJsonObject) return {};
  const std::string name = action.getText("action");
  const std::string& botQq = context.botQq;

  std::string reply;
  if (name == "send_msg" || name == "send_group_msg" || name == "send_private_msg") {
    reply = sendAction(context, action, name);
  } else if (name == "get_group_list") {
    reply = getGroupList(context);
  } else if (name == "get_group_member_list") {
    reply = getGroupMemberList(context, action.getText("params.group_id"));
  } else if (name == "set_group_ban") {
    reply = banAction(context, action);
  } else if (name == "get_login_info") {
    return fixedReply(name, actionText, action, loginInfoReply(botQq));
  } else if (name == "get_guild_service_profile") {
    return fixedReply(name, actionText, action, guildServiceProfileReply());
  } else {
    reply = failedReply(kRetcodeUnknownAction, "unknown action: " + name);
  }
  return withEcho(std::move(reply), action);
}

void onOneBotMessage(ActionContext& context, int messageType, int messageHandle) {
  if (messageType == kBinaryFrame) {
    consoleLog(kBinaryReceived);
    return;
  }
  if (messageType != kTextFrame) return;
  const std::string text = oneBotLink().GetMessageText(messageHandle);
  // The cut may split a double-byte character; the log line is only a trace.
  consoleLog(std::string(kActionReceived) + text.substr(0, kLoggedActionBytes));
  const std::string reply = handleAction(context, text);
  if (!reply.empty()) sendToOneBot(reply);
}

}  // namespace bridge
