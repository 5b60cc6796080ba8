// BridgeStats: the counters OneBot's get_status reports under "stat". One process-wide instance
// is made by the app and handed to the parts that count.
//
// EventCounters: what became of the events handed to one OneBot session. The session owns them
// (shared with the transport that does the counting, which may outlive it by a moment) and the
// metrics read them through the hub, as SessionReport.
//
// Threads: every counter is atomic; any thread may add or read at any time.
#ifndef BRIDGE_CORE_BRIDGE_STATS_H_
#define BRIDGE_CORE_BRIDGE_STATS_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace bridge {

struct BridgeStats {
  std::atomic<int64_t> packetReceived{0};   // frames from the OneBot application
  std::atomic<int64_t> packetSent{0};       // frames to it (replies and events)
  std::atomic<int64_t> packetLost{0};       // frames that could not be sent
  std::atomic<int64_t> messageReceived{0};  // chat messages forwarded to the application
  std::atomic<int64_t> messageSent{0};      // chat messages OPQ accepted from the bridge
  std::atomic<int64_t> opqEvents{0};        // event frames taken from OPQ (not in "stat"'s five)
};

struct EventCounters {
  // Handed to a connection of the application (for HTTP POST: taken by it). A frame that goes
  // back to the buffer because its connection broke before writing it counts again when it is
  // handed on.
  std::atomic<uint64_t> forwarded{0};
  // Put in the buffer because no connection took it then (or a backlog was still draining).
  std::atomic<uint64_t> kept{0};
  // Lost: the buffer's bounds or age limit, no buffer at all, or the application refused it.
  std::atomic<uint64_t> dropped{0};
};

// One session's counters and link as the hub reports them (OneBotHub::report).
struct SessionReport {
  std::string name;
  bool takesEvents = false;
  bool linkUp = false;
  uint64_t forwarded = 0, kept = 0, dropped = 0;
};

}  // namespace bridge

#endif  // BRIDGE_CORE_BRIDGE_STATS_H_
