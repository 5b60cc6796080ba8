// ReconnectBackoff: how long a link waits before its next connection attempt.
//
// A connection that was healthy (it proved itself: it stayed up for WsTimeouts::settle or
// delivered a message) is attempted again at once when it ends: OPQ keeps no events for a client
// that is away, so every second counts. Attempts that fail, and connections that end before they
// prove healthy, wait 0.5 s, then 1 s, 2 s, 4 s and from then on 5 s, so a peer that refuses or
// drops every connection is not hammered.
//
// A plain value with no clock of its own: the caller says whether a connection was healthy.
// Not thread-safe; one owner.
#ifndef BRIDGE_LINKS_RECONNECT_BACKOFF_H_
#define BRIDGE_LINKS_RECONNECT_BACKOFF_H_

#include <chrono>

namespace bridge {

class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  // The pause before the attempt that follows a connection's end.
  std::chrono::milliseconds afterDrop(bool wasHealthy);
  // The pause before the attempt that follows a failed attempt.
  std::chrono::milliseconds afterFailedAttempt();

 private:
  std::chrono::milliseconds next();

  // Attempts since the last healthy connection; the first attempt of all is the caller's own.
  int attempts_ = 1;
};

}  // namespace bridge

#endif  // BRIDGE_LINKS_RECONNECT_BACKOFF_H_
