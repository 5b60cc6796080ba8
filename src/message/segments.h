// The OneBot v11 message model: a message is a list of segments, each a type and its data
// members in order (values are text). It has two written forms, both read and written here:
//   - CQ-code text: text segments as their escaped text, every other segment as
//     "[CQ:type,key=value,...]" with its values escaped;
//   - the segment array: [{"type": .., "data": {..}}, ...].
// Escaping (OneBot v11): in text `&`, `[`, `]` become `&amp;`, `&#91;`, `&#93;`; in a parameter
// `,` also becomes `&#44;`. Text that comes from QQ users is escaped wherever it lands in CQ-code
// text, so that a user typing "[CQ:image,file=file:///...]" delivers text, not a code.
//
// Texts are local text (code page 936 with the bridge's \uXXXX escapes): a two-byte character
// whose trail byte looks like '[' , ']' or ',' is never taken for one.
//
// Pure functions: no state, callable from any thread. Used by the events (what QQ users send)
// and the actions (what applications send), neither of which knows the other.
#ifndef BRIDGE_MESSAGE_SEGMENTS_H_
#define BRIDGE_MESSAGE_SEGMENTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

class JsonDocument;

struct MessageSegment {
  std::string type;
  std::vector<std::pair<std::string, std::string>> data;

  bool operator==(const MessageSegment&) const = default;
};

// A text segment {"text": text}.
MessageSegment textSegment(std::string text);

// CQ-code escaping of text, and of a parameter value (also ',').
std::string cqEscapeText(std::string_view text);
std::string cqEscapeParam(std::string_view value);
// &#91; -> [, &#93; -> ], &#44; -> ,, then &amp; -> &; any other '&' stays as it is.
std::string cqUnescape(std::string_view text);

// The message as CQ-code text; empty for no segments.
std::string cqCodeText(const std::vector<MessageSegment>& segments);
// CQ-code text as segments: codes become their segments (parameter values unescaped), the text
// between them text segments (unescaped). A "[CQ:" without its "]" is text.
std::vector<MessageSegment> cqTextToSegments(std::string_view cqText);

// Writes `segments` as the segment array at `path` of `output`.
void writeSegments(JsonDocument& output, std::string_view path,
                   const std::vector<MessageSegment>& segments);
// The message as a segment array, JSON text.
std::string segmentArrayText(const std::vector<MessageSegment>& segments);
// The same text, built as a document and serialized: what segmentArrayText gives, for the data
// keys it does not write itself (a key the document takes as a path, or one given twice).
std::string segmentArrayTextOfDocument(const std::vector<MessageSegment>& segments);

// The segments packed into one buffer, each text as its length (4 bytes, host order) and its
// bytes: a segment's type, its number of data members, each member's key and value. The event
// path hands the store's thread this, to write the segment array from: the segments themselves
// would have it free their many small blocks, which glibc then takes back from the event
// thread's heap under that heap's lock, at a cost to every event.
std::string packSegments(const std::vector<MessageSegment>& segments);
// Packed segments unpacked; those of a buffer cut short up to the last whole one.
std::vector<MessageSegment> unpackSegments(std::string_view packed);
// segmentArrayText(unpackSegments(packed)), written from the packed texts in place.
std::string segmentArrayTextOfPacked(std::string_view packed);

// The message at `path` of `document` (a string, a segment array or one segment object) as
// segments; with autoEscape a string is one text segment, taken literally. A data member that
// is null, an array or an object counts as not given (NoneBot writes unset options as null).
// nullopt with *error set when a segment is no object with a "type" text, or the value is
// none of these.
std::optional<std::vector<MessageSegment>> messageSegments(const JsonDocument& document,
                                                           std::string_view path, bool autoEscape,
                                                           std::string* error);
// A segment array written by segmentArrayText, read back; no segments for "" or what is no
// segment array.
std::vector<MessageSegment> segmentsOfArrayText(const std::string& arrayText);

}  // namespace bridge

#endif  // BRIDGE_MESSAGE_SEGMENTS_H_
