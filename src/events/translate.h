// Translation of one OPQ chat message into one OneBot v11 message event.
//
// Two steps, so the message store can hand out the id in between:
//  1. readOpqMessage (opq/opq_message.h) takes what the bridge needs from the OPQ event;
//  2. messageEventJson writes the OneBot event with the standard's fields and types: ids and
//     times are JSON numbers; `message` is the CQ-code text (string form) or the segment array
//     (array form); `raw_message` is always the CQ-code text.
//
// Pure functions: no state, callable from any thread; all texts are code page 936.
#ifndef BRIDGE_EVENTS_TRANSLATE_H_
#define BRIDGE_EVENTS_TRANSLATE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "message/segments.h"
#include "opq/opq_message.h"

namespace bridge {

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
};

// The OneBot message event (compact JSON, local text), members in this order: time, self_id,
// post_type, message_type, sub_type, message_id, user_id, group_id (groups; for a temporary chat
// the group it started in), anonymous (groups: null), message, raw_message, font, sender
// {user_id, nickname, sex, age, and for groups card, area, level, role, title}.
// `cqText` is cqCodeText(message.segments), which the caller has made already.
std::string messageEventJson(const OpqMessage& message, std::string_view cqText,
                             const MessageEventFacts& facts);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_TRANSLATE_H_
