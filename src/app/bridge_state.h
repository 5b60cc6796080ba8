// The process-wide objects of the bridge: its settings, the two links and the member cache, plus
// the fixed addresses it names.
//
// Threads: createGlobals() and releaseGlobals() run on the main thread, before any connection
// starts and after standard input has ended. bridgeSettings() is written only by the start-up
// routine before the first Connect and read without locks afterwards. The links may be used
// from any thread (see links/ws_client.h). memberUidCache() is not thread-safe and is touched
// only on OneBotLink's delivery thread (the action routines).
#ifndef BRIDGE_APP_BRIDGE_STATE_H_
#define BRIDGE_APP_BRIDGE_STATE_H_

#include <string>
#include <string_view>

#include "json/section_store.h"
#include "links/ws_client.h"

namespace bridge {

// The project's documentation, used by the usage text and the OneBot connection banner. All
// point at the project's README; change them here only.
inline constexpr std::string_view kDocumentationLink =
    "https://github.com/opqbridge/opqbridge#readme";
inline constexpr std::string_view kPluginLink = "https://github.com/opqbridge/opqbridge#readme";
inline constexpr std::string_view kHostingLink = "https://github.com/opqbridge/opqbridge#readme";
inline constexpr std::string_view kSourceLink = "https://github.com/opqbridge/opqbridge#readme";

// The hosted OneBot service: a OneBot address equal to this, byte for byte, switches the event
// translation to message-segment arrays (BridgeSettings::hostedMode).
inline constexpr std::string_view kHostedServiceAddress =
    "ws://onebot.opqbridge.example:6700/onebot/v11/ws";

inline constexpr std::string_view kDefaultWebAddress = "127.0.0.1:52000";

struct BridgeSettings {
  std::string opqPort;    // OPQ's port as typed, not validated
  std::string oneBotUrl;  // the OneBot reverse-WebSocket address as typed
  std::string botQq;      // the bot's QQ number as typed
  std::string webAddress = std::string(kDefaultWebAddress);  // host:port of the QR image server
  int hostedMode = 0;       // 1 when oneBotUrl equals kHostedServiceAddress
  std::string signInGroup;  // --sign-in-group=N; empty = sign-in off
};

BridgeSettings& bridgeSettings();

// The links and the cache exist between createGlobals() and releaseGlobals(); calling an
// accessor outside that span is a programming error (it aborts).
WsClient& oneBotLink();
WsClient& opqLink();
SectionStore& memberUidCache();

// Creates OneBotLink, then OpqLink (both unconnected), then the empty member cache.
void createGlobals();
// Destroys OpqLink, then OneBotLink (each ends its connection and waits for its routines), then
// the cache, then resets the settings. Safe to call when they were never created or are gone.
void releaseGlobals();

// The directory of the running executable, without a trailing '/'; empty when it cannot be read.
std::string runDirectory();

}  // namespace bridge

#endif  // BRIDGE_APP_BRIDGE_STATE_H_
