// The send actions: where a message goes, sending it, and the id the reply carries.
#include <string>

#include "actions/handlers.h"
#include "actions/send_message.h"
#include "json/text_templates.h"
#include "store/message_store.h"

namespace bridge {
namespace {

std::string segmentCode(std::string_view kind, std::string_view file) {
  return "[CQ:" + std::string(kind) + ",file=" + cqEscapeParam(file) + "]";
}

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

std::string messageCqText(const ActionParams& params) {
  const JsonDocument& action = params.action();
  const int type = action.typeAt("params.message");
  if (type == kJsonArray || type == kJsonObject) return segmentsToCqText(action, "params.message");
  return action.getText("params.message");
}

// The store's id for the sent message; without a store, OPQ's MsgSeq within the id range.
int64_t sentMessageId(ActionContext& context, TargetType kind, int64_t to,
                      const OpqSendResult& sent, const std::string& cqText) {
  if (context.messages == nullptr) return sent.msgSeq & 0x7fffffff;
  StoredMessage message;
  message.kind = kind;
  if (kind == kGroupTarget) {
    message.group = to;
  } else {
    message.peer = to;
  }
  message.sender = leadingDecimal(context.botQq);
  message.msgSeq = sent.msgSeq;
  message.msgTime = sent.msgTime;
  message.own = true;
  JsonDocument segments;
  segments.parse("[]");
  segments.setText("[0].type", "text");
  segments.setText("[0].data.text", cqText);
  message.segments = segments.toText();
  return context.messages->store(message).id;
}

ActionReply sendTo(ActionContext& context, TargetType kind, int64_t to,
                   const ActionParams& params) {
  const std::string cqText = messageCqText(params);
  const std::string number = std::to_string(to);
  OpqSendResult sent = sendOpqMessage(context.opq, kind, kind == kGroupTarget ? number : "",
                                      kind == kGroupTarget ? "" : number, cqText);
  if (!sent.accepted) return ActionReply::failure(kRetcodeOpqFailed, sent.errorText);
  JsonDocument data;
  data.load();
  data.setInt64("message_id", sentMessageId(context, kind, to, sent, cqText));
  return ActionReply::success(data);
}

}  // namespace

ActionReply sendGroupMsg(const ActionParams& params, ActionContext& context) {
  return sendTo(context, kGroupTarget, params.id("group_id"), params);
}

ActionReply sendPrivateMsg(const ActionParams& params, ActionContext& context) {
  return sendTo(context, kPrivateTarget, params.id("user_id"), params);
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
  return sendPrivateMsg(params, context);
}

}  // namespace bridge
