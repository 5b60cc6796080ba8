// The ways a OneBot application connects, each a session (or a set of them) of the hub: reverse
// WebSocket clients, the forward WebSocket server, the HTTP API server and the HTTP POST poster.
//
// Every way hands the frames it takes to one FrameRoutine (the action dispatcher, wired by the
// application's start-up) together with the sink of that frame's reply, so a reply goes back to
// the connection or request that asked and to no other.
//
// Threads: each way's network work runs on the network loop of WayServices::loop (links/), or
// on one of its transport's own when none is given; events and
// heartbeats come from the hub on any thread; a FrameRoutine must not block (the dispatcher
// runs actions on its workers) and the sinks it is given may be called from any thread, once.
#ifndef BRIDGE_ONEBOT_WAYS_H_
#define BRIDGE_ONEBOT_WAYS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/enums.h"
#include "core/onebot_ways.h"
#include "links/kept_frames.h"
#include "links/net_server.h"
#include "links/ws_client.h"
#include "onebot/http_post_session.h"
#include "onebot/hub.h"

namespace bridge {

// Where a reply goes: local JSON text.
using ReplySink = std::function<void(std::string_view localReply)>;
// One frame from an application: `text` false for a binary frame; `utf8` as it came.
using FrameRoutine = std::function<void(bool text, std::string_view utf8, ReplySink sink)>;
// One console line (local text) and its level: a failure is a warning, which a log file does
// not keep from the console.
using LineRoutine = std::function<void(LogLevel level, std::string_view line)>;

// What every way needs of the bridge.
struct WayServices {
  FrameRoutine frames;
  LineRoutine log;
  std::string botQq;
  // The lifecycle "connect" event for a new connection (local JSON text).
  std::function<std::string()> lifecycle;
  KeptFrameLimits kept;  // events kept while no application takes them
  size_t maxFrameBytes = size_t{16} << 20;
  size_t writeQueueBytes = size_t{64} << 20;
  // The network loop the way's clients and servers run on; null: each makes a loop of its own.
  NetworkLoop* loop = nullptr;
};

// A reverse WebSocket client as a hub session: events are kept through outages by the client
// itself (WsClient::sendKeptText), which counts them into the session's counters; heartbeats go
// only while it is connected. Whoever makes the client gives it the lifecycle greeting only when
// `filter` takes meta events.
class WsClientSession : public OneBotSession {
 public:
  WsClientSession(WsClient& client, bool takesEvents, MessageFormat format, EventFilter filter = {},
                  std::string name = {})
      : OneBotSession(std::move(name)),
        client_(client),
        takesEvents_(takesEvents),
        format_(format),
        filter_(std::move(filter)) {
    client_.setEventCounters(sharedCounters());
  }
  bool takesEvents() const override { return takesEvents_; }
  MessageFormat messageFormat() const override { return format_; }
  void deliverEvent(EventForms& event) override { client_.sendKeptWire(event.utf8(format_)); }
  void deliverHeldEvent(EventForms& event) override { client_.sendHeldWire(event.utf8(format_)); }
  void wakeHeld() override { client_.wakeHeldWriter(); }
  void deliverHeartbeat(std::string_view heartbeat) override { client_.SendTextTo(heartbeat); }
  bool connected() const override { return client_.GetConnectStatus() == 1; }
  const EventFilter& eventFilter() const override { return filter_; }

 private:
  WsClient& client_;
  const bool takesEvents_;
  const MessageFormat format_;
  const EventFilter filter_;
};

// A [[ws_reverse]] way the process's own OneBot link does not carry: one Universal client to
// `url`, or an API client and an Event client. Each reconnects by itself and logs its health
// once per change, like the OneBot link.
class ReverseWsWay {
 public:
  ReverseWsWay(OneBotWay way, std::string name, WayServices services, OneBotHub& hub);
  ~ReverseWsWay();  // ends its connections
  void start();
  void close(std::chrono::milliseconds limit);

 private:
  struct Client;
  OneBotWay way_;
  std::string name_;
  WayServices services_;
  OneBotHub& hub_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// A [[ws]] way: a WebSocket server on host:port. "/" takes events and actions, "/api" actions,
// "/event" events (frames from it are not read as actions); other paths 404; the token is
// checked before the upgrade (401 none, 403 wrong). Every event client gets the lifecycle
// "connect" event first, then heartbeats (neither when the way's filter leaves out meta events);
// events that come while no event client is connected are kept (bounded) and go to the next one
// after its lifecycle event. An event counts as forwarded once whatever the number of clients
// that take it.
class ForwardWsWay : public OneBotSession {
 public:
  ForwardWsWay(OneBotWay way, std::string name, WayServices services);
  ~ForwardWsWay() override;
  // Listens; false with `*error` when it cannot (a port in use).
  bool start(std::string* error);
  void stop();
  uint16_t port() const { return server_.port(); }
  const OneBotWay& way() const { return way_; }

  bool takesEvents() const override { return true; }
  MessageFormat messageFormat() const override { return way_.messageFormat; }
  void deliverEvent(EventForms& event) override;
  void deliverHeartbeat(std::string_view heartbeat) override;
  bool connected() const override;
  const EventFilter& eventFilter() const override { return way_.filter; }

  // What its server does with an upgrade and a connection; a server shared by several
  // accounts (onebot/shared_server.h) calls them for the connections that name this one.
  int upgradeStatus(const NetRequest& request) const;
  void opened(const std::shared_ptr<WsConnection>& connection, const NetRequest& request);
  void message(const std::shared_ptr<WsConnection>& connection, bool text, std::string_view data);
  void closed(const std::shared_ptr<WsConnection>& connection);

 private:
  OneBotWay way_;
  std::string name_;
  WayServices services_;
  NetServer server_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WsConnection>> eventClients_;  // guarded by mutex_
  std::vector<uint64_t> eventOnly_;  // guarded by mutex_: ids of the clients of /event
  // guarded by mutex_: "PEER on PATH" of every open connection, for the line when it ends
  std::unordered_map<uint64_t, std::string> clientNames_;
  KeptFrames kept_;  // guarded by mutex_ (UTF-8 texts)
};

// An [[http]] way: the HTTP API server on host:port (see onebot/http_api.h).
class HttpApiWay {
 public:
  HttpApiWay(OneBotWay way, std::string name, WayServices services);
  bool start(std::string* error);
  void stop();
  uint16_t port() const { return server_.port(); }
  const OneBotWay& way() const { return way_; }
  // One request, answered through `respond` (a shared server's, for the requests that name
  // this account).
  void handle(NetRequest request, NetServer::Responder respond);

 private:
  OneBotWay way_;
  std::string name_;
  WayServices services_;
  NetServer server_;
};

// An [[http_post]] way as a hub session: every event posted to the URL (HttpPostSession), a JSON
// answer carried out as ".handle_quick_operation". No heartbeats are posted: they would pile up
// while the application is away. Its link is up while its posts go through.
class HttpPostWay : public OneBotSession {
 public:
  HttpPostWay(OneBotWay way, std::string name, WayServices services);
  void stop(std::chrono::milliseconds limit) { poster_->stop(limit); }

  bool takesEvents() const override { return true; }
  MessageFormat messageFormat() const override { return way_.messageFormat; }
  void deliverEvent(EventForms& event) override { poster_->post(event.utf8(way_.messageFormat)); }
  void deliverHeartbeat(std::string_view) override {}
  bool connected() const override { return false; }
  const EventFilter& eventFilter() const override { return way_.filter; }
  bool linkUp() const override { return poster_->reachable(); }

 private:
  OneBotWay way_;
  WayServices services_;
  std::unique_ptr<HttpPostSession> poster_;
};

// The frame of ".handle_quick_operation" for an event and the application's answer (both JSON
// texts of the same encoding).
std::string quickOperationFrame(std::string_view event, std::string_view answer);

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_WAYS_H_
