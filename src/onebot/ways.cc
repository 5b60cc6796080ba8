#include "onebot/ways.h"

#include <algorithm>
#include <limits>

#include "core/encoding.h"
#include "json/text_templates.h"
#include "onebot/http_api.h"
#include "onebot/link_health.h"

namespace bridge {
namespace {

// What a failed reply says when the reply itself could not be read (never expected).
constexpr int kUnreadableRetcode = 0;

int retcodeOf(std::string_view reply) {
  const std::optional<std::string_view> value = topLevelMember(reply, "retcode");
  if (!value || value->empty()) return kUnreadableRetcode;
  int retcode = 0;
  bool negative = false;
  for (size_t i = 0; i < value->size(); ++i) {
    const char c = (*value)[i];
    if (i == 0 && c == '-') {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      retcode = retcode * 10 + (c - '0');
    } else {
      break;
    }
  }
  return negative ? -retcode : retcode;
}

NetResponse plainResponse(int status, std::string body) {
  NetResponse response;
  response.status = status;
  response.contentType = "application/json";
  response.body = std::move(body);
  return response;
}

// The JSON body beside a refusal, for a person reading it; the status code is what counts.
std::string refusalBody(int status) {
  const char* message = status == 401   ? "an access token is required"
                        : status == 403 ? "the access token is wrong"
                        : status == 404 ? "no such action"
                        : status == 405 ? "only GET and POST are taken"
                        : status == 406 ? "the Content-Type must be application/json or "
                                          "application/x-www-form-urlencoded"
                                        : "the body is no JSON object";
  return R"({"status":"failed","retcode":)" + std::to_string(1000 + status) +
         R"(,"data":null,"message":")" + message + "\"}";
}

}  // namespace

std::string quickOperationFrame(std::string_view event, std::string_view answer) {
  std::string frame = R"({"action":".handle_quick_operation","params":{"context":)";
  frame.append(event).append(R"(,"operation":)").append(answer).append("}}");
  return frame;
}

// ---- reverse WebSocket --------------------------------------------------------------------

struct ReverseWsWay::Client {
  explicit Client(NetworkLoop* loop) : link(loop != nullptr ? WsClient(*loop) : WsClient()) {}
  std::shared_ptr<WsClientSession> session;
  std::shared_ptr<LinkHealth> health;
  std::string url;
  bool takesEvents = true;
  bool takesActions = true;
  // Last, so it goes first: its routines, which may run until it is gone, use the fields above.
  WsClient link;
};

ReverseWsWay::ReverseWsWay(OneBotWay way, std::string name, WayServices services, OneBotHub& hub)
    : way_(std::move(way)), name_(std::move(name)), services_(std::move(services)), hub_(hub) {
  struct Role {
    std::string url, role;
    bool events, actions;
  };
  std::vector<Role> roles;
  if (!way_.url.empty()) {
    roles.push_back({way_.url, "Universal", true, true});
  } else {
    roles.push_back({way_.apiUrl, "API", false, true});
    roles.push_back({way_.eventUrl, "Event", true, false});
  }
  for (const Role& role : roles) {
    auto client = std::make_unique<Client>(services_.loop);
    client->url = role.url;
    client->takesEvents = role.events;
    client->takesActions = role.actions;
    const std::string label = roles.size() == 1 ? name_ : name_ + " " + role.role;
    client->health = std::make_shared<LinkHealth>(label, true, role.url);
    HeaderMap headers;
    headers.CreateByDatas(
        {"User-Agent", "OPQ1.0", "X-Client-Role", role.role, "X-Self-ID", services_.botQq});
    if (!way_.accessToken.empty()) headers.add("Authorization", "Bearer " + way_.accessToken);
    client->link.SetRequestHeaders(headers);
    WsLimits limits;
    limits.maxMessageBytes = services_.maxFrameBytes;
    limits.maxWriteQueueBytes = services_.writeQueueBytes;
    client->link.setLimits(limits);
    if (role.events) {
      client->link.setKeptFrameLimits(services_.kept);
      if (way_.filter.takesMetaEvents()) client->link.setGreeting(services_.lifecycle);
    } else {
      client->link.setKeptFrameLimits({0, 0, std::chrono::seconds(0)});
    }
    Client* raw = client.get();
    const LineRoutine log = services_.log;
    const std::string prefix = "[" + label + "] ";
    client->link.setNoticeRoutine(
        [log, prefix](std::string_view note) { log(LogLevel::kWarn, prefix + std::string(note)); });
    const FrameRoutine frames = services_.frames;
    client->link.Init(
        [raw, frames](int messageType, std::string_view data) {
          // An Event client's frames are the application's answers to events: not actions.
          if (!raw->takesActions) return;
          frames(messageType == 1, data,
                 [raw](std::string_view reply) { raw->link.SendTextTo(reply); });
        },
        [raw, log] {
          const std::string line = raw->health->connected();
          if (!line.empty()) log(LogLevel::kInfo, line);
        },
        [raw, log] {
          const std::string line = raw->health->failed(raw->link.lastFailure(), false);
          if (!line.empty()) log(LogLevel::kWarn, line);
        },
        [raw, log] {
          const std::string line = raw->health->failed(raw->link.lastFailure(), true);
          if (!line.empty()) log(LogLevel::kWarn, line);
        });
    client->session = std::make_shared<WsClientSession>(client->link, role.events,
                                                        way_.messageFormat, way_.filter, label);
    clients_.push_back(std::move(client));
  }
}

ReverseWsWay::~ReverseWsWay() {
  for (auto& client : clients_) hub_.remove(client->session.get());
}

void ReverseWsWay::start() {
  for (auto& client : clients_) {
    hub_.add(client->session);
    client->link.keepConnected(client->url);
  }
}

void ReverseWsWay::close(std::chrono::milliseconds limit) {
  for (auto& client : clients_) {
    hub_.remove(client->session.get());
    client->link.close(limit);
  }
}

// ---- forward WebSocket --------------------------------------------------------------------

ForwardWsWay::ForwardWsWay(OneBotWay way, std::string name, WayServices services)
    : OneBotSession(name),
      way_(std::move(way)),
      name_(std::move(name)),
      services_(std::move(services)),
      server_(services_.loop != nullptr ? NetServer(*services_.loop) : NetServer()) {
  kept_.setLimits(services_.kept);
  kept_.setCounters(sharedCounters().get());
  NetServerLimits limits;
  limits.maxBodyBytes = services_.maxFrameBytes;
  limits.maxWriteQueueBytes = services_.writeQueueBytes;
  server_.setLimits(limits);
  server_.setWebSocket(
      [this](const NetRequest& request) { return upgradeStatus(request); },
      {[this](const std::shared_ptr<WsConnection>& connection, const NetRequest& request) {
         opened(connection, request);
       },
       [this](const std::shared_ptr<WsConnection>& connection, bool text, std::string_view data) {
         message(connection, text, data);
       },
       [this](const std::shared_ptr<WsConnection>& connection) { closed(connection); }});
}

int ForwardWsWay::upgradeStatus(const NetRequest& request) const {
  const std::string path = percentDecode(request.path);
  if (path != "/" && path != "/api" && path != "/api/" && path != "/event" && path != "/event/") {
    return 404;
  }
  return accessTokenStatus(request, way_.accessToken);
}

void ForwardWsWay::message(const std::shared_ptr<WsConnection>& connection, bool text,
                           std::string_view data) {
  {
    // What a client of /event sends answers events; it is no action.
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(eventOnly_.begin(), eventOnly_.end(), connection->id()) != eventOnly_.end()) {
      return;
    }
  }
  std::weak_ptr<WsConnection> weak = connection;
  services_.frames(text, data, [weak](std::string_view reply) {
    if (auto live = weak.lock()) live->send(localToUtf8Plain(reply));
  });
}

ForwardWsWay::~ForwardWsWay() { stop(); }

bool ForwardWsWay::start(std::string* error) {
  if (!server_.listen(way_.host, static_cast<uint16_t>(way_.port), error)) return false;
  services_.log(LogLevel::kInfo, "[" + name_ + "] listening on ws://" + way_.host + ":" + std::to_string(port()) +
                "/ (events and actions), /api, /event");
  return true;
}

void ForwardWsWay::stop() { server_.stop(); }

void ForwardWsWay::opened(const std::shared_ptr<WsConnection>& connection,
                          const NetRequest& request) {
  const std::string path = percentDecode(request.path);
  const bool events = !path.starts_with("/api");
  const std::string who = request.peer + " on " + path;
  services_.log(LogLevel::kInfo, "[" + name_ + "] " + request.peer + " connected on " + path);
  std::lock_guard<std::mutex> lock(mutex_);
  clientNames_[connection->id()] = who;
  if (!events) return;
  if (path.starts_with("/event")) eventOnly_.push_back(connection->id());
  // The lifecycle event is the connection's first frame; what waited for a client follows.
  if (way_.filter.takesMetaEvents()) connection->send(localToUtf8Plain(services_.lifecycle()));
  if (eventClients_.empty()) {
    const KeptFrameReport report = kept_.expireAndReport(KeptFrames::Clock::now());
    for (KeptFrames::Frame& frame :
         kept_.take(std::numeric_limits<size_t>::max(), KeptFrames::Clock::now())) {
      connection->send(std::move(frame.bytes));
    }
    if (report.waiting > 0 || report.droppedForRoom > 0 || report.droppedForAge > 0) {
      services_.log(LogLevel::kInfo, "[" + name_ + "] " + std::to_string(report.waiting) +
                    " events kept while no application was connected now go out; " +
                    std::to_string(report.droppedForRoom + report.droppedForAge) +
                    " were dropped (the buffer's bounds)");
    }
  }
  eventClients_.push_back(connection);
}

void ForwardWsWay::closed(const std::shared_ptr<WsConnection>& connection) {
  std::string who;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(eventClients_, connection);
    std::erase(eventOnly_, connection->id());
    if (auto named = clientNames_.find(connection->id()); named != clientNames_.end()) {
      who = std::move(named->second);
      clientNames_.erase(named);
    }
  }
  if (!who.empty()) services_.log(LogLevel::kInfo, "[" + name_ + "] " + who + " disconnected");
}

void ForwardWsWay::deliverEvent(EventForms& event) {
  const std::string& text = event.utf8(way_.messageFormat);
  std::lock_guard<std::mutex> lock(mutex_);
  if (eventClients_.empty()) {
    kept_.keep({text, KeptFrames::Clock::now()});
    return;
  }
  bool taken = false;
  for (const auto& client : eventClients_) taken = client->send(text) || taken;
  // A client whose queue is full loses its connection; the event is lost only when none took it.
  std::atomic<uint64_t>& counter = taken ? sharedCounters()->forwarded : sharedCounters()->dropped;
  counter.fetch_add(1, std::memory_order_relaxed);
}

void ForwardWsWay::deliverHeartbeat(std::string_view heartbeat) {
  const std::string text = localToUtf8Plain(heartbeat);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& client : eventClients_) client->send(text);
}

bool ForwardWsWay::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !eventClients_.empty();
}

// ---- HTTP API -----------------------------------------------------------------------------

HttpApiWay::HttpApiWay(OneBotWay way, std::string name, WayServices services)
    : way_(std::move(way)),
      name_(std::move(name)),
      services_(std::move(services)),
      server_(services_.loop != nullptr ? NetServer(*services_.loop) : NetServer()) {
  NetServerLimits limits;
  limits.maxBodyBytes = services_.maxFrameBytes;
  server_.setLimits(limits);
  server_.setRequestRoutine([this](NetRequest request, NetServer::Responder respond) {
    handle(std::move(request), std::move(respond));
  });
}

void HttpApiWay::handle(NetRequest request, NetServer::Responder respond) {
  const int refusal = accessTokenStatus(request, way_.accessToken);
  if (refusal != 0) return respond(plainResponse(refusal, refusalBody(refusal)));
  HttpActionCall call = httpActionCall(request);
  if (call.httpStatus != 0) {
    return respond(plainResponse(call.httpStatus, refusalBody(call.httpStatus)));
  }
  auto responder = std::make_shared<NetServer::Responder>(std::move(respond));
  services_.frames(true, call.frame, [responder](std::string_view reply) {
    (*responder)(plainResponse(httpStatusOfReply(retcodeOf(reply)), localToUtf8Plain(reply)));
  });
}

bool HttpApiWay::start(std::string* error) {
  if (!server_.listen(way_.host, static_cast<uint16_t>(way_.port), error)) return false;
  services_.log(LogLevel::kInfo, "[" + name_ + "] listening on http://" + way_.host + ":" + std::to_string(port()) +
                "/");
  return true;
}

void HttpApiWay::stop() { server_.stop(); }

// ---- HTTP POST ----------------------------------------------------------------------------

HttpPostWay::HttpPostWay(OneBotWay way, std::string name, WayServices services)
    : OneBotSession(std::move(name)), way_(std::move(way)), services_(std::move(services)) {
  HttpPostOptions options;
  options.url = way_.url;
  options.selfId = services_.botQq;
  options.secret = way_.secret;
  options.accessToken = way_.accessToken;
  options.timeout = std::chrono::seconds(way_.timeoutSeconds);
  options.maxEvents = services_.kept.maxFrames;
  options.maxBytes = services_.kept.maxBytes;
  options.maxAge = services_.kept.maxAge;
  options.counters = sharedCounters();
  const FrameRoutine frames = services_.frames;
  const LineRoutine log = services_.log;
  poster_ = std::make_unique<HttpPostSession>(
      options,
      [frames, log](const std::string& event, const std::string& answer) {
        // The answer's own reply has no connection to go to; a failure is logged.
        frames(true, quickOperationFrame(event, answer), [log](std::string_view reply) {
          if (retcodeOf(reply) != 0) log(LogLevel::kWarn, "quick operation: " + std::string(reply));
        });
      },
      [log](LogLevel level, std::string_view line) { log(level, utf8ToLocalEscaped(line)); });
}

}  // namespace bridge
