// The message actions: sends, and the stored messages behind OneBot message ids.
#include <string>
#include <string_view>
#include <vector>

#include "actions/handlers.h"
#include "actions/send_message.h"
#include "message/message_event.h"
#include "message/segments.h"
#include "store/member_cache.h"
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

// A stored message as the message event it was, written as the events write one, in `format`;
// what the store does not keep of a group sender (the card, role, level and title) is what the
// member cache knows now, as for the event.
std::string storedMessageEvent(const StoredMessage& stored, MessageFormat format,
                               ActionContext& context) {
  ChatMessage message;
  message.kind = stored.kind;
  message.group = stored.group;
  message.peer = stored.peer;
  message.sender = stored.sender;
  message.senderNick = stored.senderNickname;
  message.msgTime = stored.msgTime;
  message.segments = segmentsOfArrayText(stored.segments);
  MessageEventFacts facts;
  facts.messageId = stored.id;
  facts.selfId = leadingDecimal(context.botQq);
  facts.format = format;
  if (stored.kind == kGroupTarget) {
    if (std::optional<OpqMember> member = context.members.member(stored.group, stored.sender)) {
      message.senderCard = member->card;
      facts.sender = senderDetailsOf(*member);
    }
  }
  return messageEventJson(message, cqCodeText(message.segments), facts);
}

constexpr int64_t kDefaultHistoryCount = 20;

// The latest messages of a chat before params.message_id (the newest without it), oldest first,
// as {"messages": [event, ...]} in the asking session's format. `where` names the chat for a
// message_id of another chat. Koishi pages by the `message_seq` that get_msg gives it, which is
// the message id: it is taken in place of a missing message_id.
ActionReply chatHistory(const ActionParams& params, ActionContext& context, TargetType kind,
                        int64_t chat, std::string_view where) {
  int64_t before = MessageStore::kLatest;
  const char* anchorName = params.has("message_id")    ? "message_id"
                           : params.has("message_seq") ? "message_seq"
                                                       : nullptr;
  if (anchorName != nullptr) {
    const int64_t id = params.id(anchorName);
    std::optional<StoredMessage> anchor = storedMessage(context, id);
    if (!anchor) return ActionReply::failure(kRetcodeNoData, unknownMessage(id));
    const int64_t anchorChat = anchor->kind == kGroupTarget ? anchor->group : anchor->peer;
    if (anchor->kind != kind || anchorChat != chat) {
      return ActionReply::failure(
          kRetcodeNoData, "message " + std::to_string(id) + " is not " + std::string(where));
    }
    before = anchor->position;
  }
  std::vector<StoredMessage> history;
  if (context.messages != nullptr) {
    const int64_t count = params.id("count", kDefaultHistoryCount);
    history = context.messages->chatHistory(kind, chat, before, static_cast<size_t>(count));
  }
  std::string data = "{\"messages\":[";
  for (size_t i = 0; i < history.size(); ++i) {
    if (i > 0) data += ',';
    data += storedMessageEvent(history[i], params.messageFormat(), context);
  }
  data += "]}";
  return ActionReply::success(std::move(data));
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
  // The event the message was, which holds every field of get_msg's data but one.
  JsonDocument data;
  data.load(storedMessageEvent(*message, params.messageFormat(), context));
  // OPQ's own number of the message within its chat.
  data.setInt64("real_id", message->msgSeq);
  // What Koishi hands the chat's history to list the messages before this one.
  data.setInt64("message_seq", message->id);
  return ActionReply::success(data);
}

ActionReply getGroupMsgHistory(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  return chatHistory(params, context, kGroupTarget, group, "in group " + std::to_string(group));
}

ActionReply getFriendMsgHistory(const ActionParams& params, ActionContext& context) {
  const int64_t user = params.id("user_id");
  return chatHistory(params, context, kPrivateTarget, user,
                     "in the friend chat with " + std::to_string(user));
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
