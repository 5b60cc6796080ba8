// Translation of one OPQ message event into one OneBot v11 message event.
//
// Two forms share the same OPQ fields:
//  - the CQ form writes the message as CQ-code text (`message` and `raw_message`) and every
//    identifier and time as a JSON string;
//  - the segment form writes the message as an array of message segments, the CQ-code text in
//    `raw_message`, adds `message_seq`, and writes QQ numbers, `message_seq` and `time` as numbers.
// Both return `messageText`, the message as CQ-code text; an empty one means "not a message".
//
// Text that comes from QQ users is escaped wherever it lands in CQ-code text (`&`, `[`, `]` as
// `&amp;`, `&#91;`, `&#93;`; parameters also `,` as `&#44;`), so that a user typing
// "[CQ:image,file=file:///...]" delivers text, not a code. Segment data (`text`, `qq`, `file`,
// `url`) is data, not CQ code, and stays raw. Bridge escapes (`\uXXXX` for characters code page
// 936 cannot hold) pass through untouched; sendToOneBot turns them into JSON escapes.
//
// Pure functions: no state, callable from any thread; all texts are code page 936.
#ifndef BRIDGE_EVENTS_TRANSLATE_H_
#define BRIDGE_EVENTS_TRANSLATE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

class JsonDocument;

struct TranslatedEvent {
  std::string eventJson;    // the serialized OneBot event (compact, members in insertion order)
  std::string messageText;  // the message as CQ-code text; empty when the event has no message
};

// Translates the decoded OPQ event text. Text that is not JSON, or JSON without the OPQ fields,
// gives an event of empty strings and zeros and an empty messageText; nothing fails.
// `messageId` is written as `message_id` (a number).
TranslatedEvent buildCqEvent(std::string_view eventText, int32_t messageId = 0);
TranslatedEvent buildSegmentEvent(std::string_view eventText, int32_t messageId = 0);

// The same translations on an event the caller has already parsed (the intake reads its console
// fields from the same document, so each frame is parsed once). `event` is only read.
TranslatedEvent buildCqEvent(const JsonDocument& event, int32_t messageId = 0);
TranslatedEvent buildSegmentEvent(const JsonDocument& event, int32_t messageId = 0);

// The message of the event as the segment form writes it: a JSON array text (local text).
std::string messageSegmentsText(const JsonDocument& event);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_TRANSLATE_H_
