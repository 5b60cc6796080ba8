// BridgeMetrics: the bridge's own metrics, named in one place, on a MetricsRegistry. The parts
// that see the work record into it (the dispatcher each action's outcome, the OPQ client's
// observer each call's time, the action runner its queue's length); what is a state rather than
// an event is read when the metrics are collected, through BridgeProbes: the sessions (their
// event counters and links, as the OneBot hub reports them), OPQ's link, the account, the message
// store, the send queue.
//
//   opqbridge_opq_events_received_total                      counter
//   opqbridge_session_events_forwarded_total{session}        counter
//   opqbridge_session_events_kept_total{session}             counter
//   opqbridge_session_events_dropped_total{session}          counter
//   opqbridge_session_link_up{session}                       gauge, 0 or 1
//   opqbridge_actions_total{action,retcode}                  counter
//   opqbridge_opq_call_duration_seconds{cgi_cmd}             histogram
//   opqbridge_opq_link_up                                    gauge, 0 or 1
//   opqbridge_account_online                                 gauge, 0 or 1
//   opqbridge_message_store_rows                             gauge
//   opqbridge_message_store_file_bytes                       gauge
//   opqbridge_send_queue_length                              gauge
//   opqbridge_action_queue_length                            gauge
//
// The send queue is [rate_limit]'s (actions/send_queue.h): the sends waiting for their token. The
// action queue is the actions waiting for a worker (ActionRunner, which feeds its gauge); every
// send waits there too once its token came, or at once without [rate_limit].
//
// Threads: recording from any thread, without a lock (metrics/registry.h); collect() and health()
// from any thread, and they may block for the message store's count (not on a network thread).
#ifndef BRIDGE_METRICS_BRIDGE_METRICS_H_
#define BRIDGE_METRICS_BRIDGE_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge_stats.h"
#include "metrics/registry.h"

namespace bridge {

// What the metrics read when collected. Each may be empty (or null): its metric is left out.
struct BridgeProbes {
  std::function<std::vector<SessionReport>()> sessions;  // OneBotHub::report
  const BridgeStats* stats = nullptr;        // the events taken from OPQ; must outlive the metrics
  std::function<bool()> opqLinkUp;           // OPQ's event WebSocket is connected
  std::function<bool()> accountOnline;       // OPQ has not said the account is logged out
  std::function<int64_t()> storeRows;        // the message store's entries; negative: no store
  std::function<int64_t()> storeFileBytes;   // its file(s) on disk; negative: none
  std::function<int64_t()> sendQueueLength;  // sends waiting for their token; negative: none
};

// What /healthz answers from: healthy while OPQ's link is up and the account logged in.
struct BridgeHealth {
  bool opqUp = false;
  bool accountOnline = false;
  bool healthy() const { return opqUp && accountOnline; }
  // {"opq":"up","account":"online"}, or "down" / "offline".
  std::string json() const;
};

class BridgeMetrics {
 public:
  // Registers the bridge's families on `registry`, which must outlive this.
  BridgeMetrics(MetricsRegistry& registry, BridgeProbes probes);
  BridgeMetrics(const BridgeMetrics&) = delete;
  BridgeMetrics& operator=(const BridgeMetrics&) = delete;

  // One action answered: `action` is the row's name (or a fixed word for frames that name none
  // the bridge knows: the caller keeps the label set bounded).
  void actionDone(std::string_view action, int retcode);
  // One OPQ call and how long it took.
  void opqCall(std::string_view cgiCmd, std::chrono::steady_clock::duration elapsed);
  // Fed by the action runner (ActionRunner::setQueueGauge).
  Gauge& actionQueueLength() { return actionQueue_; }

  // Every family with its value of now.
  std::vector<MetricFamily> collect() const { return registry_.collect(); }
  BridgeHealth health() const;

 private:
  void collectStates(std::vector<MetricFamily>& into) const;

  MetricsRegistry& registry_;
  const BridgeProbes probes_;
  Family<Counter>& actions_;
  Family<Histogram>& opqCalls_;
  Gauge& actionQueue_;
};

}  // namespace bridge

#endif  // BRIDGE_METRICS_BRIDGE_METRICS_H_
