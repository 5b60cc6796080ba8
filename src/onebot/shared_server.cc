#include "onebot/shared_server.h"

#include "onebot/http_api.h"

namespace bridge {

// WebSocket close code 1008: policy violation, as an application refuses a bot it does not know.
constexpr uint16_t kPolicyClose = 1008;

SharedServer::SharedServer(WayKind kind, std::string host, int port, NetServerLimits limits,
                           LineRoutine log, NetworkLoop& loop)
    : kind_(kind), host_(std::move(host)), port_(port), log_(std::move(log)), server_(loop) {
  server_.setLimits(limits);
  if (kind_ == WayKind::kHttp) {
    server_.setRequestRoutine([this](NetRequest request, NetServer::Responder respond) {
      const std::string named = namedAccount(request);
      const auto way = http_.find(named);
      if (way == http_.end()) {
        NetResponse response;
        response.status = 400;
        response.body = R"({"status":"failed","retcode":1400,"data":null,"message":)" +
                        jsonQuoted(refusal(named)) + "}";
        return respond(std::move(response));
      }
      way->second->handle(std::move(request), std::move(respond));
    });
    return;
  }
  server_.setWebSocket(
      [this](const NetRequest& request) {
        const auto way = forward_.find(namedAccount(request));
        // Accepted only to be closed with the reason (opened).
        if (way == forward_.end()) return 0;
        return way->second->upgradeStatus(request);
      },
      {[this](const std::shared_ptr<WsConnection>& connection, const NetRequest& request) {
         const std::string named = namedAccount(request);
         const auto way = forward_.find(named);
         if (way == forward_.end()) {
           const std::string why = refusal(named);
           log_(LogLevel::kWarn,
                "[ws " + host_ + ":" + std::to_string(port_) + "] " + request.peer + ": " + why);
           connection->close(kPolicyClose, why);
           return;
         }
         {
           std::lock_guard<std::mutex> lock(mutex_);
           connections_[connection->id()] = way->second.get();
         }
         way->second->opened(connection, request);
       },
       [this](const std::shared_ptr<WsConnection>& connection, bool text, std::string_view data) {
         ForwardWsWay* way = nullptr;
         {
           std::lock_guard<std::mutex> lock(mutex_);
           const auto found = connections_.find(connection->id());
           if (found != connections_.end()) way = found->second;
         }
         if (way != nullptr) way->message(connection, text, data);
       },
       [this](const std::shared_ptr<WsConnection>& connection) {
         ForwardWsWay* way = nullptr;
         {
           std::lock_guard<std::mutex> lock(mutex_);
           const auto found = connections_.find(connection->id());
           if (found == connections_.end()) return;
           way = found->second;
           connections_.erase(found);
         }
         way->closed(connection);
       }});
}

SharedServer::~SharedServer() { stop(); }

void SharedServer::addForward(const std::string& botQq, std::shared_ptr<ForwardWsWay> way) {
  forward_[botQq] = std::move(way);
}

void SharedServer::addHttp(const std::string& botQq, std::shared_ptr<HttpApiWay> way) {
  http_[botQq] = std::move(way);
}

bool SharedServer::start(std::string* error) {
  if (!server_.listen(host_, static_cast<uint16_t>(port_), error)) return false;
  std::string accounts;
  for (const auto& [qq, way] : forward_) accounts += (accounts.empty() ? "" : ", ") + qq;
  for (const auto& [qq, way] : http_) accounts += (accounts.empty() ? "" : ", ") + qq;
  const std::string scheme = kind_ == WayKind::kWs ? "ws://" : "http://";
  log_(LogLevel::kInfo, "[" + std::string(wayKindName(kind_)) + " " + host_ + ":" +
                            std::to_string(port()) + "] listening on " + scheme + host_ + ":" +
                            std::to_string(port()) + "/ for the accounts " + accounts +
                            ", each named by X-Self-ID or ?self_id=");
  return true;
}

void SharedServer::stop() {
  server_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.clear();
}

std::string SharedServer::namedAccount(const NetRequest& request) {
  const std::string_view header = request.header("X-Self-ID");
  if (!header.empty()) return std::string(header);
  for (const auto& [name, value] : parseQueryString(request.query)) {
    if (name == "self_id") return value;
  }
  return {};
}

std::string SharedServer::refusal(const std::string& named) const {
  std::string accounts;
  auto list = [&accounts](const auto& ways) {
    for (const auto& [qq, way] : ways) accounts += (accounts.empty() ? "" : ", ") + qq;
  };
  list(forward_);
  list(http_);
  const std::string start =
      named.empty() ? std::string("no account named") : "this server serves no account " + named;
  return start + ": it serves " + accounts +
         "; name one with the X-Self-ID header or the self_id query parameter";
}

}  // namespace bridge
