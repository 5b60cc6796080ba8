// Simulator: the simulated OPQ on one port of 127.0.0.1: OPQ's event WebSocket at "/ws" and its
// HTTP API on the same port, as the bridge uses them, and (with a world) the chat page at "/" with
// its own endpoints under "/sim/".
//
// Every OPQ request is answered, in this order, by: the handler given to setHandler(); the
// canned reply of its command key (its CgiCmd, or its path when it has none); else the world
// (sim/opq_commands.h) when the simulator has one, else the empty success kEmptySuccess. Without
// a world every request, whatever its path, is answered that way: that is the tests' fake OPQ.
//
// With a world, every OPQ call is kept in a call log (the last kCallLogLimit) that the page
// shows; each event client gets ON_EVENT_LOGIN_SUCCESS when it connects; events go to every
// event client. A world file is loaded at start and saved (written aside, then renamed) at most
// twice a second after a change and once more when the simulator ends. Given the OneBot
// application's address, it probes that address every kAppProbeInterval (sim/app_probe.h) for
// the page, which thus shows both sides of the bridge; the simulator never talks to either.
//
// The page's endpoints (JSON bodies; every answer {"ok":…}):
//   GET  /                 the chat page; /sim/app.js, /sim/style.css, /sim/favicon.svg its
//                          script, style and icon (also at /favicon.ico)
//   GET  /sim/api/state    {world (sim/playground.h pageState), calls, bridgeConnections,
//                          oneBotApp}
//   POST /sim/api/send     a message from a person (sendAsUser)
//   POST /sim/api/recall   a person takes a message back (recallAsUser)
//   POST /sim/api/event    an event button (runPageEvent)
//   GET  /sim/files/ID     an uploaded or sent file's bytes
//   WS   /sim/ws           {"type":"state",…} after every change, {"type":"call","call":…} for
//                          every OPQ call, {"type":"status","bridgeConnections":N,"oneBotApp":…}
//                          when the application's state changes
// oneBotApp: {"url":…, "state":"unwatched"|"checking"|"down"|"up"|"linked", "linkChecked":bool,
// "detail":text, "since":UNIX_SECONDS}.
//
// Threads: every operation may be called from any thread; the handler runs on a server thread;
// the world file is saved on a thread of its own, and the application probed on another.
// One mutex guards the world, the call log and the overrides; it is never held across network
// I/O (an upload's FileUrl is fetched before it is taken).
#ifndef BRIDGE_SIM_SIMULATOR_H_
#define BRIDGE_SIM_SIMULATOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sim/app_probe.h"
#include "sim/opq_wire.h"
#include "sim/peer_server.h"
#include "sim/playground.h"
#include "sim/world.h"

namespace bridge::sim {

struct SimulatorOptions {
  uint16_t port = 0;               // 0: an ephemeral port
  bool recordRequests = true;      // keep every HTTP request and frame in server()
  bool simulateWorld = false;      // answer from a world and serve the page
  std::optional<World> world;      // the starting world; the built-in one when absent
  std::string worldFile;           // load from it when it exists; save to it
  std::function<int64_t()> clock;  // Unix seconds; the system clock when empty
  // The OneBot application's reverse-WebSocket address, probed for the page; empty (or not a
  // ws:// or wss:// address) leaves it unwatched. Only with a world.
  std::string oneBotUrl;
};

class Simulator {
 public:
  static constexpr size_t kCallLogLimit = 300;
  static constexpr std::chrono::milliseconds kAppProbeInterval{1000};

  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();  // saves a changed world, then stops the server
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  bool listening() const { return server_.listening(); }
  uint16_t port() const { return server_.port(); }
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  PeerServer& server() { return server_; }
  const PeerServer& server() const { return server_; }

  // Why the world file could not be loaded; empty when it was (or there is none). A world that
  // could not be loaded is never saved over.
  std::string loadError() const;

  // Overrides. The handler answers every OPQ request while set (empty removes it); a canned
  // reply answers the requests of one command key with 200 and `body`.
  void setHandler(HttpHandler handler);
  void setCannedReply(std::string_view commandKey, std::string body);

  // The world (a copy), and a change made to it under the lock; changes are shown to the pages
  // and saved. Events pushed to every event client; the number of clients reached.
  World world() const;
  void changeWorld(const std::function<void(World&)>& change);
  int pushEvent(const Json& frame);
  Json callLog() const;  // oldest first

  // Writes the world file now; false (and why) when it cannot be written.
  bool saveWorld(std::string* error = nullptr);

 private:
  HttpReply answer(const RecordedRequest& request);
  std::optional<HttpReply> override(const RecordedRequest& request);
  HttpReply answerOpq(const RecordedRequest& request);
  HttpReply answerPage(const RecordedRequest& request);
  HttpReply pageAction(const RecordedRequest& request,
                       const std::function<PageOutcome(World&, const Json&)>& action);
  void logCall(const RecordedRequest& request, std::string cgiCmd, const Json& reply);
  void afterChange(std::unique_lock<std::mutex>& lock, bool changed);
  void sendState(std::optional<WsClientId> client);
  void sendStatus();
  void saveLoop();
  void probeLoop(const AppEndpoint& endpoint);
  int64_t now() const;

  const SimulatorOptions options_;
  const int64_t startTime_;

  mutable std::mutex mu_;
  std::condition_variable saveWanted_;
  std::condition_variable probeWanted_;  // woken to stop
  // Guarded by mu_:
  HttpHandler handler_;
  std::map<std::string, std::string, std::less<>> cannedReplies_;
  World world_;
  std::deque<Json> calls_;
  int64_t nextCallId_ = 1;
  std::string loadError_;
  bool dirty_ = false;
  bool stopping_ = false;
  Json oneBotApp_;  // the application's state as the page gets it

  std::thread saver_;   // only with a world file
  std::thread prober_;  // only with the application's address
  PeerServer server_;   // last: stopped before the members its handler reads
};

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_SIMULATOR_H_
