// Small pieces shared by the translators of notices and requests.
//
// Pure functions; any thread.
#ifndef BRIDGE_EVENTS_EVENT_WRITER_H_
#define BRIDGE_EVENTS_EVENT_WRITER_H_

#include <cstdint>
#include <string_view>

#include "events/event_table.h"
#include "json/document.h"

namespace bridge {

// A OneBot event's first members: time (`time`, or context.now when it is 0), self_id,
// post_type, then `kindKey`: `kind` (e.g. "notice_type": "group_increase").
JsonDocument startEvent(const EventContext& context, int64_t time, std::string_view postType,
                        std::string_view kindKey, std::string_view kind);

// The outcome of a finished event: its JSON, forwardable.
EventOutcome forwardableOutcome(const JsonDocument& event);

// The outcome of an event that is not forwarded because the QQ number of `uid` (the `who` of the
// event, UTF-8, e.g. "新成员") could not be found: one console line says so.
EventOutcome unresolvedOutcome(std::string_view eventName, std::string_view who,
                               std::string_view uid);

// CurrentPacket.EventData of the frame.
JsonDocument eventData(const JsonDocument& event);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_EVENT_WRITER_H_
