// The OneBot side of the links: what the bridge does when OneBotLink connects, and the two small
// operations every module uses to talk to the OneBot application.
//
// Threads: onOneBotConnected runs on OneBotLink's delivery thread; sendToOneBot and
// currentTimestamp may be called from any thread.
#ifndef BRIDGE_LINKS_ONEBOT_EVENTS_H_
#define BRIDGE_LINKS_ONEBOT_EVENTS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

// Sends one JSON text (code page 936) to the OneBot application on OneBotLink. Bridge escapes
// inside its string literals become JSON escapes first, so the application reads the characters
// themselves. The result is not looked at: when the link is down the text is lost, unlogged.
void sendToOneBot(std::string_view localJsonText);

// Sends a JSON text that has already been through bridgeEscapesToJson (json/text_templates.h),
// for a caller that also logs that form.
void sendWireTextToOneBot(std::string_view wireJsonText);

// The Unix time now (seconds since 1970-01-01 00:00:00 UTC, whatever the machine's time zone),
// the `time` of every OneBot event.
int32_t currentTimestamp();

// The OneBot v11 lifecycle meta event of sub-type "connect", with `botQq` and `time` written as
// bare numbers exactly as given (a non-numeric `botQq` makes the text invalid JSON).
std::string lifecycleConnectEvent(std::string_view botQq, int32_t time);

// The connected routine of OneBotLink: prints the seven banner lines and sends a lifecycle
// connect event, on every connection including reconnections.
void onOneBotConnected();

}  // namespace bridge

#endif  // BRIDGE_LINKS_ONEBOT_EVENTS_H_
