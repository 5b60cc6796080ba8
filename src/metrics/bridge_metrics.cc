#include "metrics/bridge_metrics.h"

#include <string>

namespace bridge {
namespace {

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

MetricSample plain(double value) { return MetricSample{{}, value}; }

}  // namespace

std::string BridgeHealth::json() const {
  return std::string(R"({"opq":")") + (opqUp ? "up" : "down") + R"(","account":")" +
         (accountOnline ? "online" : "offline") + "\"}";
}

BridgeMetrics::BridgeMetrics(MetricsRegistry& registry, BridgeProbes probes)
    : registry_(registry),
      probes_(std::move(probes)),
      actions_(registry.counterFamily("opqbridge_actions_total",
                                      "OneBot actions answered, by action and retcode.",
                                      {"action", "retcode"})),
      opqCalls_(registry.histogramFamily(
          "opqbridge_opq_call_duration_seconds",
          "How long OPQ took to answer each call of its HTTP API, by CgiCmd.", {"cgi_cmd"},
          defaultLatencyBounds())),
      actionQueue_(registry.gauge("opqbridge_action_queue_length",
                                  "Actions waiting for a worker to run them.")) {
  registry.addCollector([this](std::vector<MetricFamily>& into) { collectStates(into); });
}

void BridgeMetrics::actionDone(std::string_view action, int retcode) {
  actions_.with({action, std::to_string(retcode)}).add();
}

void BridgeMetrics::opqCall(std::string_view cgiCmd, std::chrono::steady_clock::duration elapsed) {
  opqCalls_.with({cgiCmd}).observe(std::chrono::duration<double>(elapsed).count());
}

BridgeHealth BridgeMetrics::health() const {
  BridgeHealth health;
  health.opqUp = probes_.opqLinkUp && probes_.opqLinkUp();
  health.accountOnline = probes_.accountOnline && probes_.accountOnline();
  return health;
}

void BridgeMetrics::collectStates(std::vector<MetricFamily>& into) const {
  if (probes_.stats != nullptr) {
    MetricFamily events =
        family("opqbridge_opq_events_received_total",
               "Event frames taken from OPQ's event WebSocket.", MetricType::kCounter);
    events.samples.push_back(plain(static_cast<double>(probes_.stats->opqEvents.load())));
    into.push_back(std::move(events));
  }
  if (probes_.sessions) {
    MetricFamily forwarded =
        family("opqbridge_session_events_forwarded_total",
               "Events handed to the application through each OneBot session (HTTP POST: taken "
               "by it).",
               MetricType::kCounter);
    MetricFamily kept = family("opqbridge_session_events_kept_total",
                               "Events each session kept because no application took them then.",
                               MetricType::kCounter);
    MetricFamily dropped = family(
        "opqbridge_session_events_dropped_total",
        "Events each session lost: its buffer's bounds or age limit, or the application refused "
        "them.",
        MetricType::kCounter);
    MetricFamily links =
        family("opqbridge_session_link_up",
               "1 while the application is reachable through the session.", MetricType::kGauge);
    for (const SessionReport& session : probes_.sessions()) {
      const MetricLabels labels = {{"session", session.name}};
      links.samples.push_back({labels, session.linkUp ? 1.0 : 0.0});
      // A session for actions only is handed no events.
      if (!session.takesEvents) continue;
      forwarded.samples.push_back({labels, static_cast<double>(session.forwarded)});
      kept.samples.push_back({labels, static_cast<double>(session.kept)});
      dropped.samples.push_back({labels, static_cast<double>(session.dropped)});
    }
    into.push_back(std::move(forwarded));
    into.push_back(std::move(kept));
    into.push_back(std::move(dropped));
    into.push_back(std::move(links));
  }
  if (probes_.opqLinkUp) {
    MetricFamily link = family("opqbridge_opq_link_up",
                               "1 while OPQ's event WebSocket is connected.", MetricType::kGauge);
    link.samples.push_back(plain(probes_.opqLinkUp() ? 1 : 0));
    into.push_back(std::move(link));
  }
  if (probes_.accountOnline) {
    MetricFamily account =
        family("opqbridge_account_online",
               "1 while the bot account is logged in as far as OPQ has said.", MetricType::kGauge);
    account.samples.push_back(plain(probes_.accountOnline() ? 1 : 0));
    into.push_back(std::move(account));
  }
  if (const int64_t rows = probes_.storeRows ? probes_.storeRows() : -1; rows >= 0) {
    MetricFamily store = family("opqbridge_message_store_rows", "Messages the message store holds.",
                                MetricType::kGauge);
    store.samples.push_back(plain(static_cast<double>(rows)));
    into.push_back(std::move(store));
  }
  if (const int64_t sends = probes_.sendQueueLength ? probes_.sendQueueLength() : -1; sends >= 0) {
    MetricFamily queue = family("opqbridge_send_queue_length",
                                "Sends waiting in the send queue for their token ([rate_limit]).",
                                MetricType::kGauge);
    queue.samples.push_back(plain(static_cast<double>(sends)));
    into.push_back(std::move(queue));
  }
  if (const int64_t bytes = probes_.storeFileBytes ? probes_.storeFileBytes() : -1; bytes >= 0) {
    MetricFamily file =
        family("opqbridge_message_store_file_bytes",
               "Bytes of the message store's database on disk, its write-ahead log included.",
               MetricType::kGauge);
    file.samples.push_back(plain(static_cast<double>(bytes)));
    into.push_back(std::move(file));
  }
}

}  // namespace bridge
