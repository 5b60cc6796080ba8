// PeerServer: one TCP port on 127.0.0.1 that takes WebSocket upgrades and plain HTTP requests.
// The simulated OPQ serves its HTTP API, its event WebSocket and its chat page through one; the
// tests' fake OneBot application and fake OPQ are built on it too.
//
// The primary WebSocket path (one path, or every path) is the one the peer on the other side
// uses: its connections are counted, their upgrade requests and every message they send are
// recorded, and sendFrame() talks to the newest of them. Further paths can be given routes with
// their own callbacks (the chat page's channel). Every HTTP request is recorded (unless recording
// is switched off, as a long-running simulator does) and answered by the HTTP handler.
//
// Threads: the server runs its own threads (kServerThreads); every public operation may be called
// from any thread. Each connection runs on its own strand, so an HTTP handler that blocks holds
// up only its own connection and one server thread. Frames sent to one connection go out in call
// order. Route callbacks and the HTTP handler run on server threads and may call back into the
// server (sendTo, broadcast), but must not destroy it.
#ifndef BRIDGE_SIM_PEER_SERVER_H_
#define BRIDGE_SIM_PEER_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::sim {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// One HTTP request as it arrived (an upgrade request too).
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, e.g. "/v1/upload?qq=10000"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                          // bytes
  std::chrono::steady_clock::time_point arrived{};           // when it had been read whole

  // The value of the first header of that name (case-insensitive); empty when there is none.
  std::string header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The value of query parameter `name` (not percent-decoded); empty when absent.
  std::string queryValue(std::string_view name) const;
};

// One WebSocket message received from or sent to a client.
struct WsFrame {
  bool binary = false;
  std::string data;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool dropConnection = false;  // close the connection without answering
  // Never answer: the connection stays open, unanswered, until the client gives up and
  // closes it (or the server stops), as with an OPQ that never finishes a command.
  bool hang = false;
};

using HttpHandler = std::function<HttpReply(const RecordedRequest&)>;

// Identifies one WebSocket connection for sendTo(); never reused within a server.
using WsClientId = uint64_t;

// Callbacks for the connections at one WebSocket path; any may be empty.
struct WsRoute {
  std::function<void(WsClientId, const RecordedRequest& upgrade)> onOpen;
  std::function<void(WsClientId, const WsFrame&)> onFrame;
  std::function<void(WsClientId)> onClose;
};

// A port that nothing listens on right now (bound, then released), for a peer started later.
uint16_t unusedPort();

class PeerServer {
 public:
  static constexpr int kServerThreads = 4;

  // Listens on 127.0.0.1:port (0: an ephemeral port). wsPath: the primary path at which upgrades
  // are accepted (the query is ignored); empty accepts every path. An upgrade at a path that is
  // neither primary nor routed, and any other request, goes to the HTTP handler (404 without
  // one). listening() is false when the port could not be bound.
  explicit PeerServer(std::string wsPath, uint16_t port = 0);
  ~PeerServer();  // stops the threads; open connections are dropped
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  bool listening() const;
  uint16_t port() const;

  // Off: HTTP requests and primary frames are no longer kept (the waits below then find none).
  void setRecording(bool on);

  // Primary WebSocket side. Connections are counted when their upgrade has been accepted.
  int connectionCount() const;
  bool isConnected() const;  // the newest connection is open
  int openConnectionCount() const;
  // True once connectionCount() >= count.
  bool waitForConnections(int count, Milliseconds timeout);
  // True once the newest connection is closed (or there never was one).
  bool waitForDisconnect(Milliseconds timeout);
  // The upgrade requests of every accepted connection, oldest first.
  std::vector<RecordedRequest> upgradeRequests() const;

  // The next message from a client not yet taken, across connections in arrival order;
  // nullopt when none arrives in time.
  std::optional<WsFrame> nextFrame(Milliseconds timeout);
  // Takes messages until one is a text containing substring; nullopt when none comes in time
  // (the messages taken meanwhile are gone from nextFrame() but stay in frames()).
  std::optional<std::string> nextTextContaining(std::string_view substring, Milliseconds timeout);
  std::vector<WsFrame> frames() const;  // every message received, oldest first

  // Queues a message to the newest open connection; false when there is none.
  bool sendFrame(WsFrame frame);
  // Queues a message to every open connection of the primary path; the number reached.
  int broadcastFrame(const WsFrame& frame);
  // Sends a close frame on the newest connection (the client sees a normal close).
  void closeClient();
  // Drops the newest connection's socket without a close frame.
  void dropClient();
  // Stops reading from every WebSocket connection, open now or opened later, until
  // resumeReading(): the clients' writes then fill the sockets' buffers, as with an application
  // that hangs. A paused connection answers no ping and notices no close.
  void pauseReading();
  void resumeReading();

  // Routed paths (and callbacks for the primary path: set them with its own path). A route set
  // while connections are open applies to connections opened afterwards.
  void setWsRoute(std::string path, WsRoute route);
  // Queues a message to one connection (any path); false when it is not open.
  bool sendTo(WsClientId client, WsFrame frame);
  // Queues a message to every open connection at `path`; the number reached.
  int broadcast(std::string_view path, const WsFrame& frame);

  // HTTP side. The handler runs on a server thread; it is called with the request recorded.
  void setHttpHandler(HttpHandler handler);
  std::vector<RecordedRequest> httpRequests() const;  // oldest first
  int httpRequestCount() const;
  // True once httpRequestCount() >= count.
  bool waitForHttpRequestCount(int count, Milliseconds timeout);
  // The first recorded request (from the oldest) that satisfies match, waiting for it.
  std::optional<RecordedRequest> waitForHttpRequest(
      const std::function<bool(const RecordedRequest&)>& match, Milliseconds timeout);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_PEER_SERVER_H_
