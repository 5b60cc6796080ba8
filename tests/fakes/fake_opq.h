// FakeOpq: the OPQ framework as the bridge sees it, on one port of 127.0.0.1: the event
// WebSocket at "/ws" and the HTTP API (every other request) on the same port. It is the simulated
// OPQ (sim/simulator.h) with the tests' hooks.
//
//   FakeOpq opq;                                       // ephemeral port; FakeOpq(port) for a set
//   one
//   ... start the bridge with opq.portText() ...
//   ASSERT_TRUE(opq.waitForConnection());
//   opq.push(R"({"CurrentPacket":{...}})");            // an event, as a text frame
//   opq.setReply("GetGroupLists", R"({"ResponseData":{"GroupLists":[...]}})");
//   auto sent = opq.waitForRequest("MessageSvc.PbSendMsg");   // method, target, headers, body
//
// HTTP answers: the handler given to setHandler() when there is one; else the canned reply of
// the request's CgiCmd (or, for a request without one, of its path, e.g. "/v1/login/getqrcode");
// else 200 with kDefaultReply. Every request is recorded before it is answered. Every operation
// may be called from any thread; the handler runs on a server thread.
#ifndef BRIDGE_TESTS_FAKES_FAKE_OPQ_H_
#define BRIDGE_TESTS_FAKES_FAKE_OPQ_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_peer.h"
#include "sim/simulator.h"

namespace bridge::fakes {

class FakeOpq {
 public:
  static constexpr std::string_view kDefaultReply = sim::kEmptySuccess;

  explicit FakeOpq(uint16_t port = 0);
  // A fake OPQ that answers from a simulated world (options.simulateWorld) where no handler or
  // canned reply does; requests are recorded all the same.
  explicit FakeOpq(sim::SimulatorOptions options);

  uint16_t port() const { return peer_.port(); }
  std::string portText() const { return std::to_string(peer_.port()); }  // the bridge's argument

  // Event WebSocket.
  bool waitForConnection(Milliseconds timeout = 10s) { return waitForConnections(1, timeout); }
  bool waitForConnections(int count, Milliseconds timeout = 10s) {
    return peer_.waitForConnections(count, timeout);
  }
  int connectionCount() const { return peer_.connectionCount(); }
  bool isConnected() const { return peer_.isConnected(); }
  bool waitForDisconnect(Milliseconds timeout = 10s) { return peer_.waitForDisconnect(timeout); }
  RecordedRequest upgradeRequest() const;  // the newest connection's; empty when none
  // An event frame to the bridge (newest connection); false when it is not connected.
  bool push(std::string_view text) { return peer_.sendFrame(WsFrame{false, std::string(text)}); }
  bool pushBinary(std::string_view bytes) {
    return peer_.sendFrame(WsFrame{true, std::string(bytes)});
  }
  bool push(WsFrame frame) { return peer_.sendFrame(std::move(frame)); }
  std::vector<WsFrame> framesFromBridge() const { return peer_.frames(); }
  void closeClient() { peer_.closeClient(); }
  void dropClient() { peer_.dropClient(); }

  // HTTP API.
  void setHandler(HttpHandler handler);  // overrides the canned replies; empty to remove
  void setReply(std::string_view cgiCmdOrPath, std::string body);
  std::vector<RecordedRequest> requests() const { return peer_.httpRequests(); }
  std::vector<RecordedRequest> requestsFor(std::string_view cgiCmdOrPath) const;
  int requestCount() const { return peer_.httpRequestCount(); }
  // The first request (from the oldest) whose CgiCmd, or path when it has none, is the key.
  std::optional<RecordedRequest> waitForRequest(std::string_view cgiCmdOrPath,
                                                Milliseconds timeout = 10s);

  // The "CgiCmd" text of a request body; empty when it has none.
  static std::string cgiCmdOf(const RecordedRequest& request);
  // The CgiCmd, or the path for a request without one.
  static std::string keyOf(const RecordedRequest& request);

  FakePeer& peer() { return peer_; }
  sim::Simulator& simulator() { return simulator_; }

 private:
  sim::Simulator simulator_;
  FakePeer& peer_;
};

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_FAKE_OPQ_H_
