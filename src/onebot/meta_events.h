// The OneBot v11 meta events the bridge writes itself: the lifecycle "connect" event that opens
// every connection of an event-taking application, and the heartbeat.
//
// Both are local JSON text (ASCII). Pure functions; any thread.
#ifndef BRIDGE_ONEBOT_META_EVENTS_H_
#define BRIDGE_ONEBOT_META_EVENTS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

// The Unix time now (seconds since 1970-01-01 00:00:00 UTC, whatever the machine's time zone),
// the `time` of every OneBot event.
int32_t currentTimestamp();

// The OneBot v11 lifecycle meta event of sub-type "connect", with `botQq` and `time` written as
// bare numbers exactly as given (a non-numeric `botQq` makes the text invalid JSON).
std::string lifecycleConnectEvent(std::string_view botQq, int32_t time);

// The OneBot v11 heartbeat meta event, one compact JSON text:
// {"interval":5000,"meta_event_type":"heartbeat","post_type":"meta_event","self_id":<botQq>,
//  "status":{"online":<online>,"good":<good>},"time":<time>}
// botQq goes in as typed, a bare number (a non-numeric botQq makes the text invalid JSON).
std::string heartbeatText(std::string_view botQq, int32_t time, bool online, bool good);

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_META_EVENTS_H_
