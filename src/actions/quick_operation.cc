// The hidden action ".handle_quick_operation": the answer an application gives to one event (an
// HTTP POST answer, or the action by name), made of the standard's quick-operation fields.
//
// Each step is an action frame of its own (send_group_msg, delete_msg, set_group_kick, ...) run
// through its row of the action table, so its parameter checks and its handler's rules apply
// exactly as when the application calls it. The fields come from the event as the bridge sent
// it (params.context) and from params.operation; their kinds were checked by this action's row.
#include <optional>
#include <string>
#include <string_view>

#include "actions/action_table.h"
#include "actions/handlers.h"

namespace bridge {
namespace {

bool given(const JsonDocument& document, std::string_view path) {
  const JsonType type = document.typeAt(path);
  return type != kJsonMissing && type != kJsonNull;
}

// A new action frame {"action":name,"params":{}}.
JsonDocument subAction(std::string_view name) {
  JsonDocument frame;
  frame.load();
  frame.setText("action", name);
  frame.makeObject("params");
  return frame;
}

// params.<key> of `frame` becomes a copy of the value at `from` in `source`, when it is given.
void copyParam(JsonDocument& frame, std::string_view key, const JsonDocument& source,
               std::string_view from) {
  if (given(source, from)) frame.putMember("params", key, source.cloneAt(from));
}

// Runs `frame` through its table row: its parameter check, then its handler.
ActionReply runStep(const JsonDocument& frame, ActionContext& context) {
  const ActionRow* row = findAction(frame.getText("action"));
  if (row == nullptr) {
    return ActionReply::failure(kRetcodeUnknownAction,
                                "unknown action: " + frame.getText("action"));
  }
  if (std::optional<std::string> refused = checkParams(frame, row->params)) {
    return ActionReply::failure(kRetcodeBadParams, *refused);
  }
  return row->handler(ActionParams(frame), context);
}

JsonDocument segment(std::string_view type, std::string_view key, std::string_view value) {
  JsonDocument one;
  one.load();
  one.setText("type", type);
  one.setText("data." + std::string(key), value);
  return one;
}

// The reply with an at-mention of the sender before it, followed by a blank, as params.message
// of `frame`. A CQ-code string keeps its form; a literal string (auto_escape), a segment array or
// one segment becomes an array that starts with the at and the blank.
void putMentionedReply(JsonDocument& frame, const JsonDocument& action, int64_t sender,
                       bool autoEscape) {
  const std::string qq = std::to_string(sender);
  constexpr std::string_view kReply = "params.operation.reply";
  const JsonType type = action.typeAt(kReply);
  if (type == kJsonString && !autoEscape) {
    frame.setText("params.message", "[CQ:at,qq=" + qq + "] " + action.getText(kReply));
    return;
  }
  frame.makeArray("params.message");
  frame.appendElement("params.message", segment("at", "qq", qq));
  frame.appendElement("params.message", segment("text", "text", " "));
  if (type == kJsonString) {
    frame.appendElement("params.message", segment("text", "text", action.getText(kReply)));
  } else if (type == kJsonArray) {
    frame.appendElements("params.message", action.cloneAt(kReply));
  } else {
    frame.appendElement("params.message", action.cloneAt(kReply));
  }
}

ActionReply answerGroupMessage(const ActionParams& params, ActionContext& context) {
  const JsonDocument& action = params.action();
  // The steps run in the standard's order and the first failure ends the answer: the reply then
  // says which step failed, and that none after it was done, so the application knows what is
  // left to retry.
  if (params.has("operation.reply")) {
    JsonDocument send = subAction("send_group_msg");
    copyParam(send, "group_id", action, "params.context.group_id");
    const bool autoEscape = params.flag("operation.auto_escape", false);
    // A context trimmed of its user_id gets the reply without the mention.
    if (params.flag("operation.at_sender", true) && params.has("context.user_id")) {
      putMentionedReply(send, action, params.id("context.user_id"), autoEscape);
    } else {
      copyParam(send, "message", action, "params.operation.reply");
    }
    if (autoEscape) send.setBool("params.auto_escape", true);
    if (ActionReply sent = runStep(send, context); !sent.ok()) return sent;
  }
  if (params.flag("operation.delete", false)) {
    JsonDocument recall = subAction("delete_msg");
    copyParam(recall, "message_id", action, "params.context.message_id");
    if (ActionReply recalled = runStep(recall, context); !recalled.ok()) return recalled;
  }
  const bool kick = params.flag("operation.kick", false);
  if (kick) {
    JsonDocument remove = subAction("set_group_kick");
    copyParam(remove, "group_id", action, "params.context.group_id");
    copyParam(remove, "user_id", action, "params.context.user_id");
    if (ActionReply removed = runStep(remove, context); !removed.ok()) return removed;
  }
  // A member just kicked is no member to ban: the ban could only fail.
  if (params.flag("operation.ban", false) && !kick) {
    JsonDocument ban = subAction("set_group_ban");
    copyParam(ban, "group_id", action, "params.context.group_id");
    copyParam(ban, "user_id", action, "params.context.user_id");
    copyParam(ban, "duration", action, "params.operation.ban_duration");
    if (ActionReply banned = runStep(ban, context); !banned.ok()) return banned;
  }
  return ActionReply::success();
}

ActionReply answerPrivateMessage(const ActionParams& params, ActionContext& context) {
  if (!params.has("operation.reply")) return ActionReply::success();
  const JsonDocument& action = params.action();
  JsonDocument send = subAction("send_private_msg");
  copyParam(send, "user_id", action, "params.context.user_id");
  // A temporary chat's event names the group it started in; the answer goes back through it.
  copyParam(send, "group_id", action, "params.context.group_id");
  copyParam(send, "message", action, "params.operation.reply");
  copyParam(send, "auto_escape", action, "params.operation.auto_escape");
  ActionReply sent = runStep(send, context);
  if (!sent.ok()) return sent;
  return ActionReply::success();
}

// A request is answered only when the operation says how: an answer without `approve` (a remark
// alone, say) decides nothing.
ActionReply answerRequest(const ActionParams& params, ActionContext& context) {
  if (!params.has("operation.approve")) return ActionReply::success();
  const JsonDocument& action = params.action();
  const std::string kind = params.text("context.request_type");
  JsonDocument answer;
  if (kind == "friend") {
    answer = subAction("set_friend_add_request");
    copyParam(answer, "remark", action, "params.operation.remark");
  } else if (kind == "group") {
    answer = subAction("set_group_add_request");
    copyParam(answer, "sub_type", action, "params.context.sub_type");
    copyParam(answer, "reason", action, "params.operation.reason");
  } else {
    return ActionReply::success();
  }
  copyParam(answer, "flag", action, "params.context.flag");
  copyParam(answer, "approve", action, "params.operation.approve");
  return runStep(answer, context);
}

}  // namespace

ActionReply handleQuickOperation(const ActionParams& params, ActionContext& context) {
  const std::string postType = params.text("context.post_type");
  if (postType == "message") {
    const std::string type = params.text("context.message_type");
    if (type == "group") return answerGroupMessage(params, context);
    if (type == "private") return answerPrivateMessage(params, context);
  } else if (postType == "request") {
    return answerRequest(params, context);
  }
  // Notices and meta events take no answer.
  return ActionReply::success();
}

}  // namespace bridge
