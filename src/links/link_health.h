// LinkHealth: what the console hears about one link's connection, one line per change of state.
//
// A link that keeps failing the same way (OPQ not started, the application refusing the
// handshake) is retried every few seconds for as long as it takes; its log says so once, with
// the phase and the cause, and then only when something changes: another phase or cause, a
// connection made, a connection lost. A refusal of the OneBot handshake with HTTP 401 or 403 is
// named as a token problem.
//
// Threads: each link's routines run on that link's delivery thread, one at a time, so one
// LinkHealth serves one link and needs no lock. The lines never hold header values (the
// access token).
#ifndef BRIDGE_LINKS_LINK_HEALTH_H_
#define BRIDGE_LINKS_LINK_HEALTH_H_

#include <string>
#include <string_view>

#include "links/ws_client.h"

namespace bridge {

class LinkHealth {
 public:
  // `name` starts every line ("OneBot link"); `explainsTokenRefusals` words 401 and 403
  // refusals of the upgrade as a token problem (for the OneBot link).
  LinkHealth(std::string name, bool explainsTokenRefusals);

  // The line for an attempt that failed (wasConnected false) or a connection that broke; empty
  // when nothing changed since the previous line. A failure without a phase (the bridge ended
  // the connection itself) gives no line.
  std::string failed(const WsFailure& failure, bool wasConnected);

  // A connection is up; the line says so when failures came before it, else empty.
  std::string connected();

 private:
  const std::string name_;
  const bool explainsTokenRefusals_;
  WsFailure lastLogged_;  // the failure of the last line; phase kNone when none since a connection
  int failedAttempts_ = 0;  // attempts failed since the last connection
};

}  // namespace bridge

#endif  // BRIDGE_LINKS_LINK_HEALTH_H_
