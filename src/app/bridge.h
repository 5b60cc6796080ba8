// Bridge: one QQ account's bridge, made and owned by the process (app/main.cc), holding
// everything that serves it: its settings, its two links (OneBotLink to the application that the
// first Universal reverse WebSocket names, OpqLink to OPQ's event WebSocket), its message store,
// the account state, the member cache, the OPQ client, the event intake, the action dispatcher,
// the hub of OneBot sessions with every way of the settings, the supervision loop, the
// get_status counters and the metrics with their server ([metrics]). Nothing below app/ reaches
// a global: each part is handed what it uses.
//
// Where several accounts share one OPQ, the link is the caller's (app/accounts.h): the bridge
// then reads it only for its state, and takes its events through takeOpqEvent() and its
// connections through opqConnected() and opqConnectFailed(), called on that link's thread.
//
// Threads: the constructor, start() and stop() run on the main thread; stop() only after
// start() returned. Between them the work runs on the process's network loop (every link, the
// ways' and the metrics' servers and the supervision's timer; links/network_loop.h), the links'
// delivery threads (links/ws_client.h), the intake's look-up threads and the dispatcher's
// workers; each calls into the others only through what they offer to any thread.
#ifndef BRIDGE_APP_BRIDGE_H_
#define BRIDGE_APP_BRIDGE_H_

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "actions/action_context.h"
#include "actions/dispatcher.h"
#include "app/supervision.h"
#include "core/bridge_settings.h"
#include "core/bridge_stats.h"
#include "events/intake.h"
#include "links/network_loop.h"
#include "links/ws_client.h"
#include "metrics/bridge_metrics.h"
#include "metrics/metrics_server.h"
#include "metrics/registry.h"
#include "onebot/hub.h"
#include "onebot/ways.h"
#include "opq/opq_client.h"
#include "store/account_state.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace bridge {

class Bridge {
 public:
  // Both links unconnected, the member cache empty; nothing is opened. Every link, server and
  // timer of the bridge runs on `loop`, which the process makes and which outlives the bridge.
  // With `sharedOpqLink` (which must outlive the bridge) the bridge has no OPQ link of its own.
  explicit Bridge(NetworkLoop& loop, WsClient* sharedOpqLink = nullptr);
  // Ends the supervision loop and the links, then the rest; a bridge whose stop() returned
  // false must not be destroyed (actions still running use it).
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Opens the message store in the settings' data directory, makes the OPQ client, the intake
  // and the dispatcher, binds both links' routines (on a short-lived thread, before the first
  // Connect can raise an event), makes and starts every way (servers listen now) and has both
  // links keep themselves connected. False with `*problem` (UTF-8) when a server cannot listen
  // (a port in use): nothing connects then. Once.
  bool start(BridgeSettings settings, std::string* problem);

  // The stop: ends the supervision loop, reads OPQ no more and runs what was read through the
  // intake, gives running actions what is left of 2 s, closes every way and both links at once
  // (each closing handshake bounded to 300 ms or what the actions left), logs what the stop left
  // unwritten, then releases the ways, the links, the intake, the store and the rest. False when
  // actions were still running: the store is closed and what they use is left alive, and so
  // must the bridge be. Safe without start().
  bool stop();
  // stop() in two steps, for an owner that ends what the bridges share in between:
  // stopServing() is all of it up to the ways' and links' closes and the stop line; release()
  // lets the ways, the links, the intake, the store and the rest go, and answers as stop().
  void stopServing();
  bool release();

  // A shared OPQ link's frame for this account (UTF-8) and its parse (events/intake.h,
  // handleParsedFrame); and that link's connection made or failed (the login check, the
  // supervision loop). On the link's thread, between start() and stop().
  void takeOpqEvent(JsonDocument event, std::string_view utf8);
  void opqConnected();
  void opqConnectFailed();
  // Around a run of OPQ events on that link's delivery thread (WsClient::setBatchRoutines): the
  // events the run forwards wake each OneBot session's writer once, at the run's end
  // (OneBotHub::holdWakeUps). Every hold must be released.
  void holdEventWakeUps() { hub_.holdWakeUps(); }
  void releaseEventWakeUps() { hub_.releaseWakeUps(); }

  const std::string& botQq() const { return settings_.botQq; }
  // The metrics and the health of this account, for a metrics server of several (after
  // start()).
  const BridgeMetrics& metrics() const { return *metrics_; }
  // The [[ws]] and [[http]] ways marked shared in the settings: made, not listening; the
  // caller's server hands them their requests. Valid until stop().
  const std::vector<std::shared_ptr<ForwardWsWay>>& sharedForwardWays() const {
    return sharedForwardWays_;
  }
  const std::vector<std::shared_ptr<HttpApiWay>>& sharedHttpWays() const { return sharedHttpWays_; }

 private:
  // Binds the routines of OneBotLink and OpqLink, then counts `bound` down.
  void bindLinkEvents(std::latch& bound);
  // Makes the sessions of every way in the settings beside OneBotLink's and starts them.
  bool startWays(std::string* problem);
  // Every way's end: what the HTTP POST ways hold gets at most `limit`, the clients' closing
  // handshakes the same; servers end their connections, the metrics' server too.
  void stopWays(std::chrono::milliseconds limit);
  // What the metrics read of the bridge when collected.
  BridgeProbes metricsProbes();
  // The lifecycle "connect" event of this moment, as the wire carries it.
  std::string greeting() const;
  // One reply of the dispatcher to OneBotLink's application.
  void replyOnOneBotLink(std::string_view localReply);
  // A console line about this account: named when several run (settings_.namesAccount).
  void say(LogLevel level, std::string_view line) const;
  void say(std::string_view line) const { say(LogLevel::kInfo, line); }
  // The OPQ link the bridge reads: its own or the shared one.
  WsClient& opqLink() const { return *opq_; }

  NetworkLoop& loop_;
  BridgeSettings settings_;
  std::string linePrefix_;  // "[QQ] " when several accounts run, else empty
  // The message format of the application on OneBotLink (its [[ws_reverse]] way's).
  MessageFormat oneBotFormat_ = MessageFormat::kString;
  BridgeStats stats_;
  // The client, the intake, the actions and the sessions record into them: before those.
  MetricsRegistry registry_;
  std::unique_ptr<BridgeMetrics> metrics_;
  AccountState account_;
  MemberCache cache_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<OpqClient> client_;
  std::unique_ptr<ActionContext> context_;
  std::unique_ptr<EventIntake> intake_;
  std::unique_ptr<ActionDispatcher> dispatcher_;
  // Every OneBot session: OneBotLink's and those of the other ways, which live here too.
  OneBotHub hub_;
  std::vector<std::unique_ptr<ReverseWsWay>> reverseWays_;
  std::vector<std::shared_ptr<ForwardWsWay>> forwardWays_;
  std::vector<std::unique_ptr<HttpApiWay>> httpWays_;
  std::vector<std::shared_ptr<HttpPostWay>> postWays_;
  std::vector<std::shared_ptr<ForwardWsWay>> sharedForwardWays_;
  std::vector<std::shared_ptr<HttpApiWay>> sharedHttpWays_;
  std::unique_ptr<Supervision> supervision_;
  // Reads the hub's sessions and both links: stopped before any of them goes.
  std::unique_ptr<MetricsServer> metricsServer_;
  // Last: the links' routines use everything above. OpqLink's routines send on OneBotLink, so
  // OpqLink goes first.
  std::unique_ptr<WsClient> oneBotLink_;
  std::unique_ptr<WsClient> opqLink_;  // null when the link is shared
  WsClient* const opq_;                // opqLink_, or the shared link
  bool started_ = false;
  bool actionsEnded_ = true;  // what stopServing() found
};

}  // namespace bridge

#endif  // BRIDGE_APP_BRIDGE_H_
