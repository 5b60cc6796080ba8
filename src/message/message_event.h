// The OneBot v11 message event of one chat message, written with the standard's fields and types:
// ids and times are JSON numbers; `message` is the CQ-code text (string form) or the segment
// array (array form); `raw_message` is always the CQ-code text. The events write it for what
// QQ users send (from OPQ's message event), the actions for what the store kept (history,
// get_msg): both the same way.
//
// Pure functions: no state, callable from any thread; all texts are code page 936.
#ifndef BRIDGE_MESSAGE_MESSAGE_EVENT_H_
#define BRIDGE_MESSAGE_MESSAGE_EVENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "message/segments.h"

namespace bridge {

// One chat message as its event shows it. Missing fields read as 0 and "".
struct ChatMessage {
  TargetType kind = kPrivateTarget;  // kGroupTarget, kPrivateTarget or kTemporaryTarget
  int64_t group = 0;       // the group; for a temporary chat the group it started in; else 0
  int64_t peer = 0;        // the other party of a private or temporary chat; 0 for a group
  int64_t sender = 0;      // the sender's QQ number
  std::string senderNick;  // the sender's nickname
  std::string senderCard;  // the sender's group card (groups)
  int64_t msgTime = 0;     // Unix seconds; 0: not known
  std::vector<MessageSegment> segments;
};

// What the member cache knows of a group message's sender; the defaults when it knows nothing.
struct SenderDetails {
  std::string role = "member";  // "owner", "admin" or "member"
  std::string level;            // the member's level as text; "" when not known
  std::string title;            // the member's special title; "" when not known
};

struct MessageEventFacts {
  int32_t messageId = 0;  // the store's id; 0 without a store
  int64_t selfId = 0;     // the bot's QQ number
  int64_t now = 0;        // Unix seconds, the time of a message without MsgTime
  MessageFormat format = MessageFormat::kString;
  SenderDetails sender;  // group messages only
  bool sent = false;     // the bot's own message as a "message_sent" event
};

// The OneBot message event (compact JSON, local text), members in this order: time, self_id,
// post_type, message_type, sub_type, message_id, user_id, group_id (groups; for a temporary chat
// the group it started in), anonymous (groups: null), message, raw_message, font, sender
// {user_id, nickname, sex, age, and for groups card, area, level, role, title}. With facts.sent
// the post_type is "message_sent" and a private or temporary chat's other party follows
// user_id (the bot) as target_id, where applications look for it.
// `cqText` is cqCodeText(message.segments), which the caller has made already.
std::string messageEventJson(const ChatMessage& message, std::string_view cqText,
                             const MessageEventFacts& facts);

}  // namespace bridge

#endif  // BRIDGE_MESSAGE_MESSAGE_EVENT_H_
