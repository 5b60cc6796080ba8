// FakePeer: the server core shared by FakeOneBot and FakeOpq. One TCP port on 127.0.0.1 that
// takes WebSocket upgrades (at one path, or any path) and plain HTTP requests.
//
// Threads: the server runs its own threads; every public operation may be called from any
// thread. Each connection runs on its own strand, so an HTTP handler that blocks holds up only
// its own connection. Frames sent with sendFrame() go out in call order.
#ifndef BRIDGE_TESTS_FAKES_FAKE_PEER_H_
#define BRIDGE_TESTS_FAKES_FAKE_PEER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::fakes {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// One HTTP request as it arrived (an upgrade request too).
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, e.g. "/v1/upload?qq=10000"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                          // bytes

  // The value of the first header of that name (case-insensitive); empty when there is none.
  std::string header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// One WebSocket message received from or sent to the client.
struct WsFrame {
  bool binary = false;
  std::string data;
};

struct FakeHttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool dropConnection = false;  // close the connection without answering
};

using HttpHandler = std::function<FakeHttpResponse(const RecordedRequest&)>;

// A port that nothing listens on right now (bound, then released), for a peer started later.
uint16_t unusedPort();

class FakePeer {
 public:
  // Listens on 127.0.0.1:port (0: an ephemeral port). wsPath: the path at which upgrades are
  // accepted (the query is ignored); empty accepts every path. An upgrade at another path and
  // any other request go to the HTTP handler (404 without one).
  explicit FakePeer(std::string wsPath, uint16_t port = 0);
  ~FakePeer();  // stops the threads; open connections are dropped
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const;

  // WebSocket side. Connections are counted when their upgrade has been accepted.
  int connectionCount() const;
  bool isConnected() const;  // the newest connection is open
  // True once connectionCount() >= count.
  bool waitForConnections(int count, Milliseconds timeout);
  // True once the newest connection is closed (or there never was one).
  bool waitForDisconnect(Milliseconds timeout);
  // The upgrade requests of every accepted connection, oldest first.
  std::vector<RecordedRequest> upgradeRequests() const;

  // The next message from the client not yet taken, across connections in arrival order;
  // nullopt when none arrives in time.
  std::optional<WsFrame> nextFrame(Milliseconds timeout);
  // Takes messages until one is a text containing substring; nullopt when none comes in time
  // (the messages taken meanwhile are gone from nextFrame() but stay in frames()).
  std::optional<std::string> nextTextContaining(std::string_view substring, Milliseconds timeout);
  std::vector<WsFrame> frames() const;  // every message received, oldest first

  // Queues a message to the newest open connection; false when there is none.
  bool sendFrame(WsFrame frame);
  // Sends a close frame on the newest connection (the client sees a normal close).
  void closeClient();
  // Drops the newest connection's socket without a close frame.
  void dropClient();

  // HTTP side. The handler runs on a server thread; it is called with the request recorded.
  void setHttpHandler(HttpHandler handler);
  std::vector<RecordedRequest> httpRequests() const;  // oldest first
  int httpRequestCount() const;
  // The first recorded request (from the oldest) that satisfies match, waiting for it.
  std::optional<RecordedRequest> waitForHttpRequest(
      const std::function<bool(const RecordedRequest&)>& match, Milliseconds timeout);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_FAKE_PEER_H_
