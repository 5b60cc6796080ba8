// OPQ's chat message event, read into what the bridge needs of it: who, where, OPQ's identity of
// the message, and the message as OneBot segments in the order they have in QQ. OPQ's other
// format, its HTTP API, is opq_client.h's.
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
// Pure functions: no state, callable from any thread; all texts are code page 936.
#ifndef BRIDGE_OPQ_OPQ_MESSAGE_H_
#define BRIDGE_OPQ_OPQ_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "message/message_event.h"
#include "message/segments.h"

namespace bridge {

class JsonDocument;

// What the bridge takes from an OPQ message event (its MsgHead, with C2CTempMessageHead for a
// temporary chat, and its MsgBody): the chat message as its event shows it, with kind from
// FromType (2 group, 1 friend, 3 temporary chat; any other value gives `fallbackKind`), sender
// SenderUin, senderNick SenderNick, senderCard GroupInfo.GroupCard (groups) and msgTime MsgTime,
// and OPQ's own identity of it. Missing fields read as 0 and "".
struct OpqMessage : ChatMessage {
  std::string groupName;  // GroupInfo.GroupName (groups)
  int32_t msgType = 0;
  int64_t msgSeq = 0;
  int64_t msgRandom = 0;
  int64_t msgUid = 0;
};

// Reads `event` (the whole frame, {"CurrentQQ", "CurrentPacket": {"EventData": {"MsgHead",
// "MsgBody"}}}). `account` is the bot's QQ number: a private message from it (the bot's own send,
// echoed) has the peer in ToUin. Only reads `event`.
OpqMessage readOpqMessage(const JsonDocument& event, std::string_view account,
                          TargetType fallbackKind);

}  // namespace bridge

#endif  // BRIDGE_OPQ_OPQ_MESSAGE_H_
