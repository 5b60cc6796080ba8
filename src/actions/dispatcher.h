// Action dispatcher: the message routine of the OneBot link. Each text frame is one OneBot v11
// action; it is logged, carried out through OPQ and answered with exactly one reply that carries
// the action's echo unchanged.
//
// Thread behaviour: onOneBotMessage runs on the OneBot link's delivery thread, one frame at a
// time, and blocks it while OPQ handles the action. The helpers below are pure (any thread).
#ifndef BRIDGE_ACTIONS_DISPATCHER_H_
#define BRIDGE_ACTIONS_DISPATCHER_H_

#include <string>
#include <string_view>

#include "actions/action_context.h"
#include "actions/send_message.h"
#include "json/document.h"

namespace bridge {

// The link's message routine: messageType 1 is a text frame, 2 a binary frame (logged and
// dropped); messageHandle is passed to oneBotLink().GetMessageText.
void onOneBotMessage(ActionContext& context, int messageType, int messageHandle);

// Carries out one action (its text in the local code page) and returns the reply text, echo
// included; empty when the text is no JSON object, which gets no reply. Blocks on OPQ.
std::string handleAction(ActionContext& context, std::string_view actionText);

// The message of a send action as CQ-code text: a string is taken as it is (it is CQ-code text
// already); a segment array or a single segment object is joined by segmentsToCqText.
std::string actionMessageToCqText(const JsonDocument& action);

// The segments at path (an array of segments, or one segment object) as CQ-code text: "text"
// segments CQ-escaped, "image" and "voice"/"record" as codes whose file is escaped as a code
// parameter; other segment types give nothing.
std::string segmentsToCqText(const JsonDocument& action, std::string_view path);

// Where a send action goes. targetType 2 group, 1 private, 0 nowhere (no number to send to).
struct SendTarget {
  TargetType targetType = kNoTarget;
  std::string groupId;
  std::string userId;
};

// send_group_msg: the group; send_private_msg: the user; send_msg: params.message_type "group"
// or "private" when given, otherwise the group when params.group_id is set, else the user.
SendTarget sendTarget(const JsonDocument& action, std::string_view actionName);

// The reply to a send action: ok with data {"message_id": MsgSeq} when OPQ accepted the
// message, otherwise failed with retcode 100 and OPQ's error text. Without echo.
std::string sendReply(const OpqSendResult& result);

// The fixed replies, without echo: {"data":{"nickname":"Tovali","user_id":botQq},"message":"",
// "retcode":0,"status":"ok"} and {"data":{"nickname":"","tiny_id":0},...}.
std::string loginInfoReply(std::string_view botQq);
std::string guildServiceProfileReply();

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_DISPATCHER_H_
