// MetricsServer: the [metrics] address, on the project's HTTP server (links/net_server.h):
//
//   GET /metrics   200, the bridge's metrics in Prometheus' text format (metrics/exposition.h)
//   GET /healthz   200 while OPQ's link is up and the account is logged in, else 503; both with
//                  a JSON body saying which: {"opq":"up","account":"offline"}
//
// Other paths answer 404, other methods 405. No token is asked for: the metrics are read-only
// (though they tell of the account's activity; keep them on loopback or behind a firewall).
//
// Collecting may wait (the message store's count writes what is queued first) and a NetServer
// routine must not, so every request is handed to the server's own thread (core/threads.h,
// kMetrics), which answers it. At most kMaxWaiting requests wait for it; one more is answered 503
// at once.
//
// Threads: start() and stop() on the owner's thread; the destructor stops. The metrics are
// read on the "metrics" thread only.
#ifndef BRIDGE_METRICS_METRICS_SERVER_H_
#define BRIDGE_METRICS_METRICS_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "links/net_server.h"
#include "metrics/bridge_metrics.h"

namespace bridge {

// What a metrics server answers from: every family of now, and the health with its JSON body.
struct MetricsSource {
  std::function<std::vector<MetricFamily>()> collect;
  std::function<std::pair<bool, std::string>()> health;  // healthy, and the body saying why
};

class MetricsServer {
 public:
  static constexpr size_t kMaxWaiting = 16;

  // `metrics` must outlive the server, and `loop`, the network loop its server runs on, too
  // (null: a loop of its own).
  explicit MetricsServer(const BridgeMetrics& metrics, NetworkLoop* loop = nullptr);
  // Several accounts' metrics as one (app/accounts.h); what `source` reads must outlive the
  // server, and so must `loop`.
  explicit MetricsServer(MetricsSource source, NetworkLoop* loop = nullptr);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on host:port (0: any free port) and starts the thread; false with `*error` when it
  // cannot listen (a port in use).
  bool start(const std::string& host, uint16_t port, std::string* error);
  // Stops listening and the thread; requests still waiting are not answered. Safe twice.
  void stop();
  uint16_t port() const { return server_.port(); }

 private:
  struct Request {
    bool health = false;  // else /metrics
    NetServer::Responder respond;
  };
  void run();
  NetResponse answer(bool health) const;

  const MetricsSource source_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> waiting_;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::thread thread_;
  // Last: it stops, and with it every call of its routine, before the rest goes.
  NetServer server_;
};

}  // namespace bridge

#endif  // BRIDGE_METRICS_METRICS_SERVER_H_
