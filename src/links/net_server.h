// NetServer: an HTTP/1.1 server on one address that also takes WebSocket upgrades, for the ways
// a OneBot application connects to the bridge (forward WebSocket, HTTP API). Transport only:
// it knows requests, responses and frames, nothing of OneBot; what a request means is the
// routines' business.
//
// Bytes crossing this interface are the wire's own (UTF-8 text, raw bodies).
//
// Threads: the network thread of the NetworkLoop the server was made on (links/network_loop.h),
// shared with the process's other links and servers, or of a loop of the server's own, runs
// every connection, each in its own strand, and the routines on it: they must not block (hand
// long work elsewhere and answer later through the Responder or WsConnection::send, which any
// thread may call). listen() and stop() run on the owner's thread, never on the network thread;
// once stop() has returned no routine runs. The destructor stops the server; a shared loop must
// outlive it, and on a loop of its own a Responder must be called or dropped before it.
#ifndef BRIDGE_LINKS_NET_SERVER_H_
#define BRIDGE_LINKS_NET_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

class NetworkLoop;

struct NetRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // after '?', without it; "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // the client's address, "127.0.0.1:5123"

  // The first header of that name (ASCII case-insensitive), or "".
  std::string_view header(std::string_view name) const;
};

struct NetResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One accepted WebSocket connection. Shared by the server and whoever keeps it; send() and
// close() are safe from any thread, also after the connection ended (they do nothing then).
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues one text frame. False when the connection is gone, or its write queue is full, which
  // ends it (a peer that stops reading cannot make the bridge grow).
  virtual bool send(std::string utf8) = 0;
  // Starts the closing handshake with `code` and `reason`.
  virtual void close(uint16_t code, std::string_view reason) = 0;
  // A number unique among this server's connections, for log lines.
  virtual uint64_t id() const = 0;
};

struct NetServerLimits {
  size_t maxBodyBytes = size_t{16} << 20;        // a larger request or frame ends the connection
  size_t maxWriteQueueBytes = size_t{64} << 20;  // per WebSocket connection
};

class NetServer {
 public:
  // Called once per request, with the function that answers it (exactly once, from any
  // thread). The connection reads its next request only after the answer went out.
  using Responder = std::function<void(NetResponse)>;
  using RequestRoutine = std::function<void(NetRequest, Responder)>;
  // Called for a WebSocket upgrade: 0 accepts it, any other value is the HTTP status the
  // refusal carries (401, 403, 404).
  using UpgradeRoutine = std::function<int(const NetRequest&)>;
  struct WsRoutines {
    // The connection is open; `request` is its upgrade request.
    std::function<void(const std::shared_ptr<WsConnection>&, const NetRequest& request)> opened;
    // One message; `text` false for a binary one.
    std::function<void(const std::shared_ptr<WsConnection>&, bool text, std::string_view data)>
        message;
    std::function<void(const std::shared_ptr<WsConnection>&)> closed;
  };

  // A server on a network loop of its own.
  NetServer();
  // A server on `loop`, which must outlive it.
  explicit NetServer(NetworkLoop& loop);
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Set before listen().
  void setRequestRoutine(RequestRoutine routine);
  void setWebSocket(UpgradeRoutine decide, WsRoutines routines);
  void setLimits(const NetServerLimits& limits);

  // Binds `host`:`port` (port 0: any free one) and starts accepting. False with `*error` set
  // ("address already in use", "cannot resolve ...") when it cannot.
  bool listen(const std::string& host, uint16_t port, std::string* error);
  // The port listened on (the chosen one after port 0); 0 before listen().
  uint16_t port() const;
  // Stops accepting and ends every connection (WebSocket ones with a close frame, bounded);
  // returns once no routine of the server runs or will. Safe to call twice.
  void stop();

 private:
  std::unique_ptr<NetworkLoop> ownLoop_;  // null on a shared loop; outlives impl_
  std::shared_ptr<struct NetServerState> impl_;
};

// Splits "a=1&b=%E4%BD%A0+x" into decoded name/value pairs ('+' is a space); a pair without
// '=' has an empty value. Percent escapes that are not two hex digits stay as written.
std::vector<std::pair<std::string, std::string>> parseQueryString(std::string_view query);

// Percent-decodes `text` ('+' stays '+'; a bad escape stays as written).
std::string percentDecode(std::string_view text);

}  // namespace bridge

#endif  // BRIDGE_LINKS_NET_SERVER_H_
