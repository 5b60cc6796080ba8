// BridgeStats: the counters OneBot's get_status reports under "stat". One process-wide instance
// is made by the app and handed to the parts that count.
//
// Threads: every counter is atomic; any thread may add or read at any time.
#ifndef BRIDGE_CORE_BRIDGE_STATS_H_
#define BRIDGE_CORE_BRIDGE_STATS_H_

#include <atomic>
#include <cstdint>

namespace bridge {

struct BridgeStats {
  std::atomic<int64_t> packetReceived{0};   // frames from the OneBot application
  std::atomic<int64_t> packetSent{0};       // frames to it (replies and events)
  std::atomic<int64_t> packetLost{0};       // frames that could not be sent
  std::atomic<int64_t> messageReceived{0};  // chat messages forwarded to the application
  std::atomic<int64_t> messageSent{0};      // chat messages OPQ accepted from the bridge
};

}  // namespace bridge

#endif  // BRIDGE_CORE_BRIDGE_STATS_H_
