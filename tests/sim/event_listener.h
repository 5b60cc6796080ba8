// EventListener: a WebSocket client of the simulated OPQ's event socket that keeps every frame
// it receives, for tests that check which events OPQ pushes.
//
// Threads: its own network thread; every operation may be called from any thread.
#ifndef BRIDGE_TESTS_SIM_EVENT_LISTENER_H_
#define BRIDGE_TESTS_SIM_EVENT_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/world.h"

namespace bridge::testing {

class EventListener {
 public:
  // Connects to ws://127.0.0.1:port/ws; connected() is false when that failed.
  explicit EventListener(uint16_t port, std::string path = "/ws");
  ~EventListener();
  bool connected() const;

  // The next frame not yet taken whose CurrentPacket.EventName is eventName (frames of other
  // names are skipped and gone); nullopt when none comes in time.
  std::optional<sim::Json> next(std::string_view eventName,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many frames have arrived so far.
  int count() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::testing

#endif  // BRIDGE_TESTS_SIM_EVENT_LISTENER_H_
