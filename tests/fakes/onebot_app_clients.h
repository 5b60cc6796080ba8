// The OneBot application's side of the ways where the bridge is the server or posts to the
// application: a forward-WebSocket client, an HTTP API client, and an HTTP POST target.
//
//   WsAppClient app;
//   ASSERT_EQ(app.connect(port, "/", {{"Authorization", "Bearer t"}}), 101);
//   auto lifecycle = app.nextFrame();
//   app.send(R"({"action":"get_status","echo":"1"})");
//
//   HttpAppClient http(port);                     // one connection, kept alive
//   auto answer = http.request("GET", "/get_status?access_token=t");
//
//   HttpPostTarget target;                        // 127.0.0.1, ephemeral port unless given
//   ASSERT_TRUE(target.listen());
//   ... [[http_post]] url = target.url() ...
//   ASSERT_TRUE(target.waitForRequests(3));
//
// Threads: WsAppClient and HttpAppClient are each used by one thread, which runs their network
// work inside their calls (nothing happens between calls). HttpPostTarget answers on its
// server's thread; its operations may be called from any thread.
#ifndef BRIDGE_TESTS_FAKES_ONEBOT_APP_CLIENTS_H_
#define BRIDGE_TESTS_FAKES_ONEBOT_APP_CLIENTS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_peer.h"
#include "links/net_server.h"

namespace bridge::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A WebSocket client of the bridge's forward-WebSocket server, as an application connects.
class WsAppClient {
 public:
  WsAppClient();
  ~WsAppClient();
  WsAppClient(const WsAppClient&) = delete;
  WsAppClient& operator=(const WsAppClient&) = delete;

  // Connects to 127.0.0.1:port and asks for the upgrade at `target` with these extra headers.
  // The status of the answer: 101 when the connection is open, the refusal's status otherwise,
  // 0 when there was no answer in time.
  int connect(uint16_t port, const std::string& target, const HeaderList& headers = {},
              Milliseconds timeout = 10s);

  // The next frame (text or binary data) not taken yet; nullopt when none comes in time or the
  // connection ended.
  std::optional<std::string> nextFrame(Milliseconds timeout = 10s);
  // The next frame that is no heartbeat.
  std::optional<std::string> nextEvent(Milliseconds timeout = 10s);
  // Takes frames until one contains `substring`.
  std::optional<std::string> nextFrameContaining(std::string_view substring,
                                                 Milliseconds timeout = 10s);
  // Sends one text frame; false when it could not be written in time.
  bool send(std::string_view text, Milliseconds timeout = 10s);
  // A normal close, waited for at most `timeout`.
  void close(Milliseconds timeout = 5s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
  bool keepAlive = false;
};

// HTTP/1.1 requests on one connection to 127.0.0.1:port, which is never opened again: a
// server that closes it fails the next request.
class HttpAppClient {
 public:
  explicit HttpAppClient(uint16_t port, Milliseconds timeout = 10s);
  ~HttpAppClient();
  HttpAppClient(const HttpAppClient&) = delete;
  HttpAppClient& operator=(const HttpAppClient&) = delete;

  bool connected() const;
  // One request and its whole answer; nullopt when none came in time or the connection ended.
  // A non-empty `contentType` is sent as the Content-Type.
  std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                    const std::string& body = "",
                                    const std::string& contentType = "",
                                    const HeaderList& headers = {}, Milliseconds timeout = 10s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the bridge POSTs events: the project's own HTTP server on 127.0.0.1, recording every
// request and answering each with what `answer` returns (204 without a body when it is empty).
class HttpPostTarget {
 public:
  using Answer = std::function<NetResponse(const NetRequest&)>;

  explicit HttpPostTarget(Answer answer = {});
  ~HttpPostTarget();
  HttpPostTarget(const HttpPostTarget&) = delete;
  HttpPostTarget& operator=(const HttpPostTarget&) = delete;

  // Starts listening on 127.0.0.1:port (0: an ephemeral one); false when it cannot.
  bool listen(uint16_t port = 0);
  uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "/onebot/v11/http") const;

  std::vector<NetRequest> requests() const;  // oldest first
  // True once at least `count` requests have arrived.
  bool waitForRequests(size_t count, Milliseconds timeout = 10s) const;

 private:
  const Answer answer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<NetRequest> requests_;  // guarded by mutex_
  // Last: it stops, and with it every call of the routine, before the rest goes.
  NetServer server_;
};

// The status the server answers a WebSocket upgrade at `target` with (101 when it accepts),
// the connection then closed: WsAppClient::connect for a test of the refusals.
int upgradeStatus(uint16_t port, const std::string& target, const HeaderList& headers = {});

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_ONEBOT_APP_CLIENTS_H_
