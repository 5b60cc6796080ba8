// SharedServer: one [[ws]] or [[http]] address that several accounts list. It listens once and
// hands each request, and each WebSocket connection, to the way of the account it names: the
// `X-Self-ID` header, else the `self_id` query parameter (?self_id=10001). That way then judges
// it as its own server would (path, token, action). A request that names no account, or one
// the server does not serve, cannot be guessed at: HTTP answers 400 with a JSON body saying
// which accounts it serves and how to name one; a WebSocket is accepted and closed at once
// with 1008 and the same words as its reason (a refused upgrade carries none), and a console
// line says so.
//
// Threads: add*() and start() on the owner's thread before any request; stop() there too. The
// routines run on the server's network thread (links/net_server.h) and go on to the ways'.
#ifndef BRIDGE_ONEBOT_SHARED_SERVER_H_
#define BRIDGE_ONEBOT_SHARED_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/onebot_ways.h"
#include "links/net_server.h"
#include "links/network_loop.h"
#include "onebot/ways.h"

namespace bridge {

class SharedServer {
 public:
  // `kind` is kWs or kHttp; `log` takes the server's own lines (local text). The server runs on
  // `loop`, which outlives it.
  SharedServer(WayKind kind, std::string host, int port, NetServerLimits limits, LineRoutine log,
               NetworkLoop& loop);
  ~SharedServer();
  SharedServer(const SharedServer&) = delete;
  SharedServer& operator=(const SharedServer&) = delete;

  // The way of account `botQq` at this address; the server keeps it alive until stop().
  void addForward(const std::string& botQq, std::shared_ptr<ForwardWsWay> way);
  void addHttp(const std::string& botQq, std::shared_ptr<HttpApiWay> way);

  // Listens; false with `*error` when it cannot (a port in use).
  bool start(std::string* error);
  // Stops listening and ends every connection; then lets the ways go. Safe twice.
  void stop();
  uint16_t port() const { return server_.port(); }

  // The account a request names: its X-Self-ID header, else its self_id query parameter;
  // empty when it names none.
  static std::string namedAccount(const NetRequest& request);

 private:
  // The words of a refusal: which accounts this server serves and how to name one.
  std::string refusal(const std::string& named) const;

  const WayKind kind_;
  const std::string host_;
  const int port_;
  const LineRoutine log_;
  // Written before start(), only read afterwards.
  std::map<std::string, std::shared_ptr<ForwardWsWay>> forward_;
  std::map<std::string, std::shared_ptr<HttpApiWay>> http_;
  std::mutex mutex_;
  // guarded by mutex_: the way of each open WebSocket connection; absent for one being refused
  std::unordered_map<uint64_t, ForwardWsWay*> connections_;
  // Last: it stops, and with it every routine, before the ways go.
  NetServer server_;
};

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_SHARED_SERVER_H_
