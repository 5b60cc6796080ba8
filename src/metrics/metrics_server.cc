#include "metrics/metrics_server.h"

#include <utility>

#include "core/threads.h"
#include "metrics/exposition.h"

namespace bridge {
namespace {

NetResponse plain(int status, std::string body) {
  NetResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

}  // namespace

MetricsServer::MetricsServer(const BridgeMetrics& metrics, NetworkLoop* loop)
    : MetricsServer(MetricsSource{
                        .collect = [&metrics] { return metrics.collect(); },
                        .health =
                            [&metrics] {
                              const BridgeHealth state = metrics.health();
                              return std::make_pair(state.healthy(), state.json());
                            },
                    },
                    loop) {}

MetricsServer::MetricsServer(MetricsSource source, NetworkLoop* loop)
    : source_(std::move(source)), server_(loop != nullptr ? NetServer(*loop) : NetServer()) {
  server_.setRequestRoutine([this](NetRequest request, NetServer::Responder respond) {
    const std::string path = percentDecode(request.path);
    const bool health = path == "/healthz";
    if (!health && path != "/metrics") return respond(plain(404, "no such page\n"));
    if (request.method != "GET") {
      NetResponse refused = plain(405, "only GET is taken\n");
      refused.headers.emplace_back("Allow", "GET");
      return respond(std::move(refused));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_ && waiting_.size() < kMaxWaiting) {
        waiting_.push_back({health, std::move(respond)});
        wake_.notify_one();
        return;
      }
    }
    respond(plain(503, "busy\n"));
  });
}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start(const std::string& host, uint16_t port, std::string* error) {
  if (!server_.listen(host, port, error)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void MetricsServer::stop() {
  server_.stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Their connections go while the server's loop runs.
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.clear();
}

void MetricsServer::run() {
  threads::nameThisThread(threads::kMetrics);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Request next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    next.respond(answer(next.health));
    lock.lock();
  }
}

NetResponse MetricsServer::answer(bool health) const {
  if (health) {
    auto [healthy, body] = source_.health();
    NetResponse response;
    response.status = healthy ? 200 : 503;
    response.contentType = "application/json";
    response.body = std::move(body);
    return response;
  }
  NetResponse response;
  response.contentType = std::string(kExpositionContentType);
  response.body = writeExposition(source_.collect());
  return response;
}

}  // namespace bridge
