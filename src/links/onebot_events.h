// The OneBot side of the links: what the bridge does when OneBotLink connects, and the two small
// operations every module uses to talk to the OneBot application.
//
// Events sent with sendEventToOneBot are not lost while the application is away: OneBotLink
// keeps them (bounded, see links/kept_frames.h) and hands them to the next connection, in order,
// right after its lifecycle event. Replies and heartbeats are of the moment and are not kept.
//
// Threads: onOneBotConnected runs on OneBotLink's delivery thread, oneBotGreeting on its network
// thread; the send operations and currentTimestamp may be called from any thread.
#ifndef BRIDGE_LINKS_ONEBOT_EVENTS_H_
#define BRIDGE_LINKS_ONEBOT_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "links/kept_frames.h"

namespace bridge {

// Sends one JSON text (code page 936) to the OneBot application on OneBotLink. Bridge escapes
// inside its string literals become JSON escapes first, so the application reads the characters
// themselves. The result is not looked at: when the link is down the text is lost, unlogged.
void sendToOneBot(std::string_view localJsonText);

// Sends a JSON text that has already been through bridgeEscapesToJson (json/text_templates.h),
// for a caller that also logs that form. Lost when the link is down, like sendToOneBot.
void sendWireTextToOneBot(std::string_view wireJsonText);

// Sends one event (a text that has been through bridgeEscapesToJson) so that it survives an
// outage of the application: kept while OneBotLink is down or behind, delivered in order.
void sendEventToOneBot(std::string_view wireJsonText);

// The Unix time now (seconds since 1970-01-01 00:00:00 UTC, whatever the machine's time zone),
// the `time` of every OneBot event.
int32_t currentTimestamp();

// The OneBot v11 lifecycle meta event of sub-type "connect", with `botQq` and `time` written as
// bare numbers exactly as given (a non-numeric `botQq` makes the text invalid JSON).
std::string lifecycleConnectEvent(std::string_view botQq, int32_t time);

// OneBotLink's greeting, the first frame of every connection: the lifecycle connect event of
// bridgeSettings().botQq at this moment, with bridge escapes turned into JSON escapes.
std::string oneBotGreeting();

// The console line about the events kept while the application was away (local text); empty
// when none was kept or lost.
std::string keptEventsLine(const KeptFrameReport& report);

// The console line of a stop about the events taken from OPQ (local text): how many were taken
// in all, and whether each one the application was to get was written to it. `unhandled`: taken
// but not run through the intake before the stop's time ran out; `unwritten`: events the OneBot
// link still kept when its connection had ended (the application was away, or did not take them
// in time). Empty when nothing was taken and nothing is left.
std::string stopEventsLine(uint64_t taken, uint64_t unhandled, size_t unwritten);

// The connected routine of OneBotLink: prints the seven banner lines, then the line about the
// events kept during the outage, on every connection that has proven itself (the application
// took it: see links/ws_client.h), reconnections too; an application that refuses the bot
// right after each handshake gets no banner. (The lifecycle event has gone out already, as the
// connection's greeting.)
void onOneBotConnected();

}  // namespace bridge

#endif  // BRIDGE_LINKS_ONEBOT_EVENTS_H_
