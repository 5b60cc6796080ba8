// The message actions: sends, and the stored messages behind OneBot message ids.
#include <string>

#include "actions/handlers.h"
#include "actions/send_message.h"
#include "message/segments.h"
#include "store/message_store.h"

namespace bridge {
namespace {

// The store's id for the sent message; without a store, OPQ's MsgSeq within the id range.
int64_t sentMessageId(ActionContext& context, const SendTarget& target,
                      const SendOutcome& outcome) {
  if (context.messages == nullptr) return outcome.receipt.msgSeq & MessageStore::kMaxId;
  StoredMessage message;
  message.kind = target.kind;
  if (target.kind == kGroupTarget) {
    message.group = target.to;
  } else {
    message.peer = target.to;
    message.group = target.group;
  }
  message.sender = leadingDecimal(context.botQq);
  message.msgSeq = outcome.receipt.msgSeq;
  message.msgTime = outcome.receipt.msgTime;
  message.own = true;
  message.segments = segmentArrayText(outcome.sent);
  return context.messages->store(message).id;
}

ActionReply sendTo(ActionContext& context, const SendTarget& target, const ActionParams& params) {
  std::string error;
  std::optional<std::vector<MessageSegment>> segments =
      messageSegments(params.action(), "params.message", params.flag("auto_escape", false), &error);
  if (!segments) return ActionReply::failure(kRetcodeBadParams, error);
  SendOutcome outcome = sendSegments(context, target, *segments);
  if (!outcome.reply.ok()) return outcome.reply;
  if (context.stats != nullptr) ++context.stats->messageSent;
  JsonDocument data;
  data.load();
  data.setInt64("message_id", sentMessageId(context, target, outcome));
  return ActionReply::success(data);
}

std::optional<StoredMessage> storedMessage(ActionContext& context, int64_t id) {
  if (context.messages == nullptr) return std::nullopt;
  return context.messages->find(static_cast<int32_t>(id));
}

std::string unknownMessage(int64_t id) {
  return "message " + std::to_string(id) + " is not known to the bridge";
}

}  // namespace

ActionReply sendGroupMsg(const ActionParams& params, ActionContext& context) {
  return sendTo(context, {kGroupTarget, params.id("group_id")}, params);
}

ActionReply sendPrivateMsg(const ActionParams& params, ActionContext& context) {
  // With a group: the answer to a temporary chat that started in that group.
  if (params.has("group_id")) {
    return sendTo(context, {kTemporaryTarget, params.id("user_id"), params.id("group_id")}, params);
  }
  return sendTo(context, {kPrivateTarget, params.id("user_id")}, params);
}

ActionReply sendMsg(const ActionParams& params, ActionContext& context) {
  const std::string type = params.text("message_type");
  if (type == "group" || (type != "private" && params.has("group_id"))) {
    if (!params.has("group_id")) {
      return ActionReply::failure(kRetcodeBadParams, "missing parameter group_id");
    }
    return sendGroupMsg(params, context);
  }
  if (!params.has("user_id")) {
    return ActionReply::failure(kRetcodeBadParams,
                                "send_msg needs params.group_id or params.user_id");
  }
  return sendTo(context, {kPrivateTarget, params.id("user_id")}, params);
}

ActionReply getMsg(const ActionParams& params, ActionContext& context) {
  const int64_t id = params.id("message_id");
  std::optional<StoredMessage> message = storedMessage(context, id);
  if (!message) return ActionReply::failure(kRetcodeNoData, unknownMessage(id));
  JsonDocument data;
  data.load();
  data.setInt64("time", message->msgTime);
  data.setText("message_type", message->kind == kGroupTarget ? "group" : "private");
  data.setInt64("message_id", message->id);
  // OPQ's own number of the message within its chat.
  data.setInt64("real_id", message->msgSeq);
  data.setInt64("sender.user_id", message->sender);
  data.setText("sender.nickname", message->senderNickname);
  if (message->kind == kGroupTarget) data.setInt64("group_id", message->group);
  const std::vector<MessageSegment> segments = segmentsOfArrayText(message->segments);
  if (params.messageFormat() == MessageFormat::kArray) {
    data.mergeText("message", segmentArrayText(segments));
  } else {
    data.setText("message", cqCodeText(segments));
  }
  return ActionReply::success(data);
}

ActionReply deleteMsg(const ActionParams& params, ActionContext& context) {
  const int64_t id = params.id("message_id");
  std::optional<StoredMessage> message = storedMessage(context, id);
  if (!message) return ActionReply::failure(kRetcodeNoData, unknownMessage(id));
  if (message->kind != kGroupTarget) {
    return ActionReply::failure(kRetcodeFailed, "message " + std::to_string(id) +
                                                    " is a private message: OPQ recalls group "
                                                    "messages only");
  }
  OpqResult<OpqNothing> done =
      context.opq.revokeGroupMessage({message->group, message->msgSeq, message->msgRandom});
  if (!done.ok()) return ActionReply::failure(kRetcodeOpqFailed, done.status.describe());
  return ActionReply::success();
}

}  // namespace bridge
