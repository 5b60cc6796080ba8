// LinkHealth: what the console hears about one link's connection, one line per change of state.
//
// A link that keeps failing the same way (OPQ not started, the application refusing the
// handshake, a peer that accepts and at once ends the connection) is retried every few seconds
// for as long as it takes; its log says so once, with the phase and the cause, and then only
// when something changes: another phase or cause, a connection made, a connection lost. A
// connection the peer ends before it has proven itself (see links/ws_client.h) is such a failed
// attempt, not a connection made and lost.
//
// For the OneBot link a refusal comes with its likely causes and the application's address
// (never the access token): HTTP 401 is the token; HTTP 403 is, in this order, a path the
// application does not serve (NoneBot2 answers 403 for an unknown path), the token, or another
// bridge connected for the same bot; a connection ended right after the handshake (Koishi's
// 1008 "invalid x-self-id") is, in order, a bot account the application does not expect, the
// token, or another bridge for the same bot.
//
// Threads: each link's routines run on that link's delivery thread, one at a time, so one
// LinkHealth serves one link and needs no lock. The lines never hold header values (the
// access token).
#ifndef BRIDGE_ONEBOT_LINK_HEALTH_H_
#define BRIDGE_ONEBOT_LINK_HEALTH_H_

#include <string>
#include <string_view>

#include "links/ws_client.h"

namespace bridge {

// `url` for a log line: the value of each query parameter whose name holds "token" (any case)
// becomes "***", so an access token passed in the address never reaches the console.
std::string urlForLog(std::string_view url);

class LinkHealth {
 public:
  // `name` starts every line ("OneBot link"). `explainsRefusals` adds the likely causes of a
  // refusal by the OneBot application, naming `url` (for the OneBot link).
  LinkHealth(std::string name, bool explainsRefusals, std::string url = {});

  // The line for an attempt that failed (wasConnected false) or a connection that broke; empty
  // when nothing changed since the previous line. A failure without a phase (the bridge ended
  // the connection itself) gives no line.
  std::string failed(const WsFailure& failure, bool wasConnected);

  // A connection is up; the line says so when failures came before it, else empty.
  std::string connected();

 private:
  // The likely causes of a refusal by the application, or empty.
  std::string refusalAdvice(const WsFailure& failure, bool afterHandshake) const;

  const std::string name_;
  const bool explainsRefusals_;
  const std::string url_;  // as urlForLog gives it
  WsFailure lastLogged_;   // the failure of the last line; phase kNone when none since a connection
  bool lastWasAttempt_ = false;  // ... and that line was about a failed attempt
  int failedAttempts_ = 0;       // attempts failed since the last connection
};

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_LINK_HEALTH_H_
