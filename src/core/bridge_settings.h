// The bridge's settings, read from the command line once, and the fixed addresses it names.
//
// Threads: plain values, written by the start-up routine before the first Connect and only read
// afterwards, from any thread.
#ifndef BRIDGE_CORE_BRIDGE_SETTINGS_H_
#define BRIDGE_CORE_BRIDGE_SETTINGS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/onebot_ways.h"

namespace bridge {

// The project's documentation, used by the usage text and the OneBot connection banner. All
// point at the project's README; change them here only.
inline constexpr std::string_view kDocumentationLink =
    "https://github.com/opqbridge/opqbridge#readme";
inline constexpr std::string_view kPluginLink = "https://github.com/opqbridge/opqbridge#readme";
inline constexpr std::string_view kHostingLink = "https://github.com/opqbridge/opqbridge#readme";
inline constexpr std::string_view kSourceLink = "https://github.com/opqbridge/opqbridge#readme";

// The hosted OneBot service: a OneBot address equal to this, byte for byte, switches the events
// to message-segment arrays.
inline constexpr std::string_view kHostedServiceAddress =
    "ws://onebot.opqbridge.example:6700/onebot/v11/ws";

inline constexpr std::string_view kDefaultWebAddress = "127.0.0.1:52000";

// [rate_limit]: the token bucket OneBot sends are paced by. Sends named "X_rate_limited" always
// go through it; with `enabled` every action that posts a message does.
struct RateLimitSettings {
  bool enabled = false;
  double frequency = 1.0;  // tokens per second, may be fractional
  size_t bucket = 5;       // tokens held at most: the burst
  size_t queue = 1000;     // sends waiting for a token at most; one more is refused at once
};

struct BridgeSettings {
  std::string opqPort;    // OPQ's port, 1..65535, in digits without leading zeros
  std::string oneBotUrl;  // the OneBot reverse-WebSocket address as typed (ws:// or wss://)
  std::string botQq;      // the bot's QQ number as typed (digits, no leading zero)
  std::string webAddress = std::string(kDefaultWebAddress);  // host:port of the QR image server
  MessageFormat messageFormat = MessageFormat::kString;      // kArray for the hosted service
  std::string signInGroup;  // --sign-in-group=N; empty = sign-in off
  // --data-dir=DIR: where the bridge keeps its files (the message store, the account lock);
  // relative to the working directory.
  std::string dataDirectory = "data";
  int actionWorkers = 4;  // --action-workers=N (1..64): threads that carry out OneBot actions
  // --action-queue=N, --chat-queue=N: actions waiting to run, in all and on one chat; one
  // past either bound is answered "busy" at once.
  size_t actionQueueTotal = 10000;
  size_t actionQueuePerChat = 1000;
  // --max-frame-bytes=N: the largest frame taken from a peer.
  size_t maxFrameBytes = size_t{16} << 20;
  // Events kept while the OneBot application is away: --event-buffer=N (0 keeps none),
  // --event-buffer-bytes=N, --event-max-age=SECONDS (older ones are not delivered; 0: any age).
  size_t eventBufferFrames = 10000;
  size_t eventBufferBytes = size_t{64} << 20;
  int eventMaxAgeSeconds = 300;
  size_t writeQueueBytes = size_t{64} << 20;  // --write-queue-bytes=N: per link, unwritten
  std::string accessToken;  // --access-token=TOKEN: "Authorization: Bearer TOKEN"; never logged
  bool noStdin = false;     // --no-stdin: standard input is not read; only a signal stops
  RateLimitSettings rateLimit;
  // [metrics]: the address of GET /metrics and GET /healthz; port 0 serves neither.
  std::string metricsHost = "127.0.0.1";
  int metricsPort = 0;
  LogLevel logLevel = LogLevel::kInfo;  // --log-level: the least level the log shows
  std::string logFile;  // --log-file=PATH: the log goes there (warnings to the console too)
  // Where messages.db lives; empty: dataDirectory (the one-account form's place). The locks
  // stay in dataDirectory.
  std::string storeDirectory;
  // Several accounts run in this process: the console's lines about this one name it, and
  // get_status and the metrics carry its number.
  bool namesAccount = false;
  // Every way an application connects. The first Universal [[ws_reverse]] (or the command
  // line's ONEBOT_WS_URL) is also oneBotUrl, carried by OneBotLink; the others by their own.
  std::vector<OneBotWay> ways;
};

// The directory of the running executable, without a trailing '/'; empty when it cannot be read.
std::string runDirectory();

}  // namespace bridge

#endif  // BRIDGE_CORE_BRIDGE_SETTINGS_H_
