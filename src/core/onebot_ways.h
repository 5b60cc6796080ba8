// The ways a OneBot application reaches the bridge, as the configuration gives them: the four
// of the OneBot v11 standard, each of which may appear any number of times.
//
// Threads: plain values, written once at start-up and only read afterwards.
#ifndef BRIDGE_CORE_ONEBOT_WAYS_H_
#define BRIDGE_CORE_ONEBOT_WAYS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"

namespace bridge {

enum class WayKind {
  kWsReverse,  // the bridge connects to the application (Universal, or API + Event)
  kWs,         // the bridge listens for WebSocket clients
  kHttp,       // the bridge answers HTTP API calls
  kHttpPost,   // the bridge POSTs every event to the application
};

// The configuration's name of a kind: "ws_reverse", "ws", "http", "http_post".
std::string_view wayKindName(WayKind kind);

// Which events a session takes, by their top-level members. Each list left empty holds nothing
// back; a list restricts only the events that carry its member (group_ids leaves a friend's
// message alone; message_types leaves notices alone). The bot's own messages go only where
// includeSelf is set, as "message_sent" events, and count as messages for postTypes; their user
// is the private chat's other party (target_id), so the user lists do not judge the bot's own
// group messages. Heartbeats and the lifecycle event are held back only by a postTypes that
// leaves out "meta_event".
struct EventFilter {
  std::vector<std::string> postTypes;     // "message", "notice", "request", "meta_event"
  std::vector<std::string> messageTypes;  // "private", "group"
  std::vector<int64_t> groupIds;          // only these groups
  std::vector<int64_t> excludeGroupIds;
  std::vector<int64_t> userIds;  // only these users
  std::vector<int64_t> excludeUserIds;
  bool includeSelf = false;

  // True when some list is set, so an event's members must be read to judge it.
  bool restricts() const {
    return !postTypes.empty() || !messageTypes.empty() || !groupIds.empty() ||
           !excludeGroupIds.empty() || !userIds.empty() || !excludeUserIds.empty();
  }
  // Whether heartbeats and the lifecycle event go to the session.
  bool takesMetaEvents() const;
};

// The values postTypes and messageTypes may hold.
inline constexpr std::string_view kFilterPostTypes[] = {"message", "notice", "request",
                                                        "meta_event"};
inline constexpr std::string_view kFilterMessageTypes[] = {"private", "group"};

struct OneBotWay {
  WayKind kind = WayKind::kWsReverse;
  // ws_reverse: `url` for one Universal client, or `apiUrl` and `eventUrl` for two clients;
  // http_post: `url` is where events are posted.
  std::string url;
  std::string apiUrl;
  std::string eventUrl;
  // ws and http: the address the server listens on.
  std::string host = "127.0.0.1";
  int port = 0;
  // ws and http: several accounts list this address; one server, made above the accounts'
  // bridges, serves them all and hands each request to the account it names.
  bool sharedServer = false;
  // The token the application must present (servers) or is sent (clients); empty: none.
  std::string accessToken;
  MessageFormat messageFormat = MessageFormat::kString;
  // http_post: the HMAC-SHA1 key of X-Signature (empty: no signature) and how long an answer
  // may take.
  std::string secret;
  int timeoutSeconds = 5;
  // ws_reverse, ws and http_post: the events this way's sessions take.
  EventFilter filter;
};

// True for "ws://" or "wss://" (any case), a host, a port from 1 to 65535 when one is written,
// and no blank or control character (which would end the handshake's request line early).
bool isUsableWebSocketUrl(std::string_view url);

// True for "127.0.0.1", "::1", "localhost" and the rest of 127.0.0.0/8.
bool isLoopbackHost(std::string_view host);

}  // namespace bridge

#endif  // BRIDGE_CORE_ONEBOT_WAYS_H_
