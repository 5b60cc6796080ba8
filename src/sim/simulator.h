// Simulator: the simulated OPQ on one port of 127.0.0.1, the event WebSocket at "/ws" and the
// HTTP API on the same port, as the bridge uses them.
//
// Every OPQ request is answered, in this order, by: the handler given to setHandler(); the
// canned reply of its command key (its CgiCmd, or its path when it has none); else the empty
// success kEmptySuccess. The tests' fake OPQ is this object with its hooks.
//
// Threads: every operation may be called from any thread; the handler runs on a server thread.
#ifndef BRIDGE_SIM_SIMULATOR_H_
#define BRIDGE_SIM_SIMULATOR_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "sim/opq_wire.h"
#include "sim/peer_server.h"

namespace bridge::sim {

struct SimulatorOptions {
  uint16_t port = 0;           // 0: an ephemeral port
  bool recordRequests = true;  // keep every HTTP request and frame in server()
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  bool listening() const { return server_.listening(); }
  uint16_t port() const { return server_.port(); }
  PeerServer& server() { return server_; }
  const PeerServer& server() const { return server_; }

  // Overrides. The handler answers every OPQ request while set (empty removes it); a canned
  // reply answers the requests of one command key with 200 and `body`.
  void setHandler(HttpHandler handler);
  void setCannedReply(std::string_view commandKey, std::string body);

 private:
  HttpReply answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  // Guarded by mu_:
  HttpHandler handler_;
  std::map<std::string, std::string, std::less<>> cannedReplies_;

  PeerServer server_;  // last: stopped before the members its handler reads
};

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_SIMULATOR_H_
