// Translation of one OPQ chat message into one OneBot v11 message event.
//
// Two steps, so the message store can hand out the id in between:
//  1. readOpqMessage takes what the bridge needs from the OPQ event: who, where, OPQ's identity
//     of the message, and the message as OneBot segments in the order they have in QQ;
//  2. messageEventJson writes the OneBot event with the standard's fields and types: ids and
//     times are JSON numbers; `message` is the CQ-code text (string form) or the segment array
//     (array form); `raw_message` is always the CQ-code text.
//
// Segments from OPQ's MsgBody:
//   Content          text, split where a mention or a face stands in it
//   AtUinLists       `at` {qq} at the place of "@Nick" in Content (Uin 0: qq "all"); a mention
//                    whose "@Nick" is not in the text goes in front
//   "[表情N]"        `face` {id N}
//   Images           `image` {file: FileMd5 + ".image", url}, after the text (OPQ does not say
//                    where in the text a picture stood)
//   Voice            `record` {file: FileMd5 + ".amr", url}
//   Video            `video` {file: FileMd5 + ".video", url}; the placeholder text of a video
//                    message (SubMsgType 19) is dropped
//   SubMsgType 12/51 `xml` / `json` {data: Content}
// A message with none of these has no segments: it is no message event.
//
// Text that comes from QQ users is escaped wherever it lands in CQ-code text (`&`, `[`, `]` as
// `&amp;`, `&#91;`, `&#93;`; parameters also `,` as `&#44;`), so that a user typing
// "[CQ:image,file=file:///...]" delivers text, not a code. Segment data is data and stays raw.
// Bridge escapes (`\uXXXX` for characters code page 936 cannot hold) pass through untouched;
// sendToOneBot turns them into JSON escapes.
//
// Pure functions: no state, callable from any thread; all texts are code page 936.
#ifndef BRIDGE_EVENTS_TRANSLATE_H_
#define BRIDGE_EVENTS_TRANSLATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.h"

namespace bridge {

class JsonDocument;

// One OneBot message segment: its type and its data members in order (values are text).
struct MessageSegment {
  std::string type;
  std::vector<std::pair<std::string, std::string>> data;

  bool operator==(const MessageSegment&) const = default;
};

// What the bridge takes from an OPQ message event. Missing fields read as 0 and "".
struct OpqMessage {
  // From FromType: 2 group, 1 friend, 3 temporary chat; any other value gives `fallbackKind`.
  TargetType kind = kPrivateTarget;
  int64_t group = 0;       // the group; for a temporary chat the group it started in; else 0
  int64_t peer = 0;        // the other party of a private or temporary chat; 0 for a group
  int64_t sender = 0;      // SenderUin
  std::string senderNick;  // SenderNick
  std::string senderCard;  // GroupInfo.GroupCard (groups)
  std::string groupName;   // GroupInfo.GroupName (groups)
  int32_t msgType = 0;
  int64_t msgSeq = 0;
  int64_t msgRandom = 0;
  int64_t msgTime = 0;  // Unix seconds
  int64_t msgUid = 0;
  std::vector<MessageSegment> segments;
};

// Reads `event` (the whole frame, {"CurrentQQ", "CurrentPacket": {"EventData": {"MsgHead",
// "MsgBody"}}}). `account` is the bot's QQ number: a private message from it (the bot's own send,
// echoed) has the peer in ToUin. Only reads `event`.
OpqMessage readOpqMessage(const JsonDocument& event, std::string_view account,
                          TargetType fallbackKind);

// The message as CQ-code text; empty for no segments.
std::string cqCodeText(const std::vector<MessageSegment>& segments);

// The message as a JSON array of segments, [{"type":..,"data":{..}}, ...] (local text).
std::string segmentArrayText(const std::vector<MessageSegment>& segments);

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
