// An OPQ event's text as it came, for the console lines that show it whole (the frame at debug,
// an event of a name or kind the bridge does not know, a message with nothing in it). Those
// lines show local text (code page 936 with the bridge's escapes, core/encoding.h). An event
// that came as a frame's UTF-8 is parsed from the UTF-8 itself (JsonDocument::parseUtf8), and
// its local text is made only when the first such line asks for it: an event no line shows
// whole costs no conversion.
//
// Holds a view: the text it is made from must outlive it. Used by one thread at a time (the
// local text is made on the first call of local(), from whichever thread makes it).
#ifndef BRIDGE_EVENTS_EVENT_TEXT_H_
#define BRIDGE_EVENTS_EVENT_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "json/text_templates.h"

namespace bridge {

class EventText {
 public:
  // Text that is local already: local() is that text.
  static EventText fromLocal(std::string_view local) { return EventText(local, false); }
  // A frame as OPQ sent it (UTF-8 JSON): local() is utf8JsonToLocal of it.
  static EventText fromUtf8(std::string_view utf8Json) { return EventText(utf8Json, true); }

  EventText(const EventText&) = delete;
  EventText& operator=(const EventText&) = delete;
  EventText(EventText&&) = default;

  // The local text, made on the first call when the text came as UTF-8.
  std::string_view local() const {
    if (!utf8_) return source_;
    if (!local_) local_ = utf8JsonToLocal(source_);
    return *local_;
  }
  // The text as it came, and whether that is UTF-8: what an event held for later keeps a copy of.
  std::string_view source() const { return source_; }
  bool isUtf8() const { return utf8_; }

 private:
  EventText(std::string_view source, bool utf8) : source_(source), utf8_(utf8) {}

  std::string_view source_;
  bool utf8_;
  mutable std::optional<std::string> local_;
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_EVENT_TEXT_H_
