#include "sim/simulator.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/local_fetch.h"
#include "sim/opq_commands.h"
#include "sim/opq_events.h"
#include "sim/page_assets.h"

namespace bridge::sim {
namespace {

constexpr std::string_view kPageSocketPath = "/sim/ws";
constexpr auto kSaveDelay = std::chrono::milliseconds(500);
constexpr size_t kLoggedTextLimit = 300;
constexpr auto kAppConnectTimeout = std::chrono::milliseconds(1000);

const char* appStateName(AppState state) {
  switch (state) {
    case AppState::kDown:
      return "down";
    case AppState::kUp:
      return "up";
    case AppState::kLinked:
      return "linked";
  }
  return "down";
}

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpReply jsonReply(const Json& json, int status = 200) {
  HttpReply reply;
  reply.status = status;
  reply.body = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  return reply;
}

HttpReply textReply(int status, std::string text) {
  return HttpReply{status, std::move(text), "text/plain; charset=utf-8", {}, false};
}

// The call log keeps requests readable: long texts (Base64 uploads) are cut.
Json shortened(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kLoggedTextLimit) return value;
    size_t cut = kLoggedTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…(" + std::to_string(text.size()) + " bytes)";
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = shortened(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(shortened(item));
    return out;
  }
  return value;
}

std::optional<World> loadWorldFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  Json json = Json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) {
    *error = path + " is not JSON";
    return std::nullopt;
  }
  std::string why;
  std::optional<World> world = World::fromJson(json, &why);
  if (!world) *error = path + ": " + why;
  return world;
}

}  // namespace

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)),
      startTime_(options_.clock ? options_.clock() : systemNow()),
      server_(std::string(kEventPath), options_.port) {
  if (options_.simulateWorld) {
    world_ = options_.world ? *options_.world : World::defaultWorld(startTime_);
    std::error_code ec;
    if (!options_.worldFile.empty() && std::filesystem::exists(options_.worldFile, ec)) {
      if (std::optional<World> loaded = loadWorldFile(options_.worldFile, &loadError_)) {
        world_ = std::move(*loaded);
      }
    }
    server_.setWsRoute(std::string(kEventPath),
                       WsRoute{[this](WsClientId client, const RecordedRequest&) {
                                 Json login;
                                 {
                                   std::lock_guard lock(mu_);
                                   login = loginSuccessEvent(world_);
                                 }
                                 server_.sendTo(client, WsFrame{false, login.dump()});
                                 sendState(std::nullopt);
                               },
                               {},
                               [this](WsClientId) { sendState(std::nullopt); }});
    server_.setWsRoute(
        std::string(kPageSocketPath),
        WsRoute{[this](WsClientId client, const RecordedRequest&) { sendState(client); }, {}, {}});
    if (!options_.worldFile.empty() && loadError_.empty()) {
      saver_ = std::thread([this] { saveLoop(); });
    }
    std::string why;
    const std::optional<AppEndpoint> app =
        options_.oneBotUrl.empty() ? std::nullopt : appEndpointOfUrl(options_.oneBotUrl, &why);
    oneBotApp_ = {{"url", options_.oneBotUrl},
                  {"state", app ? "checking" : "unwatched"},
                  {"linkChecked", false},
                  {"detail", app                          ? "the first probe is under way"
                             : options_.oneBotUrl.empty() ? "opq-sim was not told the address"
                                                          : options_.oneBotUrl + ": " + why},
                  {"since", startTime_}};
    if (app) prober_ = std::thread([this, endpoint = *app] { probeLoop(endpoint); });
  }
  server_.setRecording(options_.recordRequests);
  server_.setHttpHandler([this](const RecordedRequest& request) { return answer(request); });
}

Simulator::~Simulator() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  saveWanted_.notify_all();
  probeWanted_.notify_all();
  if (saver_.joinable()) saver_.join();
  if (prober_.joinable()) prober_.join();
}

std::string Simulator::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string Simulator::loadError() const {
  std::lock_guard lock(mu_);
  return loadError_;
}

void Simulator::setHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void Simulator::setCannedReply(std::string_view commandKey, std::string body) {
  std::lock_guard lock(mu_);
  cannedReplies_[std::string(commandKey)] = std::move(body);
}

World Simulator::world() const {
  std::lock_guard lock(mu_);
  return world_;
}

void Simulator::changeWorld(const std::function<void(World&)>& change) {
  std::unique_lock lock(mu_);
  change(world_);
  afterChange(lock, true);
}

int Simulator::pushEvent(const Json& frame) {
  return server_.broadcastFrame(WsFrame{false, frame.dump()});
}

Json Simulator::callLog() const {
  std::lock_guard lock(mu_);
  return Json(calls_);
}

bool Simulator::saveWorld(std::string* error) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (options_.worldFile.empty()) {
      if (error) *error = "no world file";
      return false;
    }
    if (!loadError_.empty()) {
      if (error) *error = "the world file was not loaded, so it is not written over";
      return false;
    }
    text = world_.toJson().dump(1, ' ', false, Json::error_handler_t::replace);
    dirty_ = false;
  }
  const std::string temporary = options_.worldFile + ".saving";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out) {
      if (error) *error = "cannot write " + temporary;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, options_.worldFile, ec);
  if (ec) {
    if (error) *error = "cannot rename " + temporary + ": " + ec.message();
    return false;
  }
  return true;
}

void Simulator::saveLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    saveWanted_.wait(lock, [&] { return dirty_ || stopping_; });
    const bool last = stopping_;
    if (!last) saveWanted_.wait_for(lock, kSaveDelay, [&] { return stopping_; });
    if (dirty_) {
      lock.unlock();
      std::string error;
      if (!saveWorld(&error)) std::fprintf(stderr, "opq-sim: %s\n", error.c_str());
      lock.lock();
    }
    if (stopping_) return;
  }
}

void Simulator::probeLoop(const AppEndpoint& endpoint) {
  AppProbe probe(endpoint);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const AppProbeResult probed = probe.probe(kAppConnectTimeout);
    lock.lock();
    const Json seen{{"url", options_.oneBotUrl},
                    {"state", appStateName(probed.state)},
                    {"linkChecked", probed.linkChecked},
                    {"detail", probed.detail}};
    bool changed = false;
    for (const auto& [key, value] : seen.items()) changed = changed || oneBotApp_[key] != value;
    if (changed) {
      oneBotApp_ = seen;
      oneBotApp_["since"] = now();
      lock.unlock();
      sendStatus();
      lock.lock();
    }
    probeWanted_.wait_for(lock, kAppProbeInterval, [&] { return stopping_; });
  }
}

int64_t Simulator::now() const { return options_.clock ? options_.clock() : systemNow(); }

std::optional<HttpReply> Simulator::override(const RecordedRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    if (!handler) {
      auto reply = cannedReplies_.find(commandKeyOf(request));
      if (reply == cannedReplies_.end()) return std::nullopt;
      HttpReply canned;
      canned.body = reply->second;
      return canned;
    }
  }
  return handler(request);
}

HttpReply Simulator::answer(const RecordedRequest& request) {
  const std::string path = request.path();
  if (options_.simulateWorld && !isOpqPath(path)) return answerPage(request);
  if (std::optional<HttpReply> overridden = override(request)) {
    if (options_.simulateWorld) {
      Json reply = Json::parse(overridden->body, nullptr, false);
      logCall(request, cgiCmdOf(request), reply.is_discarded() ? Json(overridden->body) : reply);
    }
    return *overridden;
  }
  if (!options_.simulateWorld) {
    HttpReply reply;
    reply.body = std::string(kEmptySuccess);
    return reply;
  }
  return answerOpq(request);
}

HttpReply Simulator::answerOpq(const RecordedRequest& request) {
  const std::string path = request.path();
  if (path == kQrCodePath) {
    const bool json = request.queryValue("json") == "1";
    HttpReply reply = textReply(200, qrCodeReply(json));
    reply.contentType = json ? "application/json" : "text/html; charset=utf-8";
    logCall(request, "", json ? Json::parse(reply.body) : Json("(the login page)"));
    return reply;
  }
  if (path == kClusterInfoPath) {
    std::lock_guard lock(mu_);
    return jsonReply(clusterInfoReply(world_, startTime_, now()));
  }
  if (path != kCommandPath && path != kUploadPath) {
    return jsonReply(opqFailure(kRetUnknownCommand, "OPQ has no " + path), 404);
  }
  const Json body = Json::parse(request.body, nullptr, false);
  const std::string cgiCmd =
      body.is_object() && body.contains("CgiCmd") && body["CgiCmd"].is_string()
          ? body["CgiCmd"].get<std::string>()
          : std::string();
  if (body.is_discarded() || !body.is_object()) {
    Json reply = opqFailure(kRetBadRequest, "the request body is not a JSON object");
    logCall(request, cgiCmdOf(request), reply);
    return jsonReply(reply);
  }
  const Json cgiRequest = body.contains("CgiRequest") ? body["CgiRequest"] : Json::object();
  UploadSource upload;
  if (path == kUploadPath) {
    upload =
        readUploadSource(cgiRequest, [](const std::string& url) { return fetchLocalUrl(url); });
  }
  std::unique_lock lock(mu_);
  CommandContext context{world_, now(), baseUrl(), std::move(upload), {}, false};
  const Json reply = path == kUploadPath && cgiCmd.empty()
                         ? opqFailure(kRetBadRequest, "an upload names CgiCmd \"PicUp.DataUp\"")
                         : runOpqCommand(context, cgiCmd.empty() ? "(none)" : cgiCmd, cgiRequest);
  for (const Json& event : context.events) server_.broadcastFrame(WsFrame{false, event.dump()});
  lock.unlock();
  logCall(request, cgiCmd, reply);
  lock.lock();
  afterChange(lock, context.changed);
  return jsonReply(reply);
}

void Simulator::logCall(const RecordedRequest& request, std::string cgiCmd, const Json& reply) {
  Json body = Json::parse(request.body, nullptr, false);
  Json call{{"time", now()},
            {"method", request.method},
            {"target", request.target},
            {"cgiCmd", std::move(cgiCmd)},
            {"request", body.is_discarded() ? Json(request.body) : shortened(body)},
            {"reply", shortened(reply)},
            {"ok", reply.is_object() && reply.contains("CgiBaseResponse") &&
                       reply["CgiBaseResponse"].value("Ret", -1) == 0}};
  {
    std::lock_guard lock(mu_);
    call["id"] = nextCallId_++;
    calls_.push_back(call);
    if (calls_.size() > kCallLogLimit) calls_.pop_front();
  }
  server_.broadcast(kPageSocketPath,
                    WsFrame{false, Json{{"type", "call"}, {"call", call}}.dump(
                                       -1, ' ', false, Json::error_handler_t::replace)});
}

void Simulator::afterChange(std::unique_lock<std::mutex>& lock, bool changed) {
  if (!changed) return;
  dirty_ = true;
  lock.unlock();
  saveWanted_.notify_all();
  sendState(std::nullopt);
  lock.lock();
}

void Simulator::sendState(std::optional<WsClientId> client) {
  Json state;
  {
    std::lock_guard lock(mu_);
    state = {{"type", "state"},
             {"world", pageState(world_, now())},
             {"bridgeConnections", server_.openConnectionCount()},
             {"oneBotApp", oneBotApp_}};
    if (client) state["calls"] = Json(calls_);
  }
  WsFrame frame{false, state.dump(-1, ' ', false, Json::error_handler_t::replace)};
  if (client) {
    server_.sendTo(*client, std::move(frame));
  } else {
    server_.broadcast(kPageSocketPath, frame);
  }
}

void Simulator::sendStatus() {
  Json status;
  {
    std::lock_guard lock(mu_);
    status = {{"type", "status"},
              {"bridgeConnections", server_.openConnectionCount()},
              {"oneBotApp", oneBotApp_}};
  }
  server_.broadcast(kPageSocketPath,
                    WsFrame{false, status.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

HttpReply Simulator::pageAction(const RecordedRequest& request,
                                const std::function<PageOutcome(World&, const Json&)>& action) {
  if (request.method != "POST") return textReply(405, "POST only");
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return jsonReply({{"ok", false}, {"error", "the body is not JSON"}}, 400);
  std::unique_lock lock(mu_);
  PageOutcome outcome = action(world_, body);
  for (const Json& event : outcome.events) server_.broadcastFrame(WsFrame{false, event.dump()});
  outcome.result["eventsPushed"] = static_cast<int>(outcome.events.size());
  outcome.result["bridgeConnections"] = server_.openConnectionCount();
  afterChange(lock, outcome.changed);
  return jsonReply(outcome.result, outcome.result.value("ok", false) ? 200 : 400);
}

HttpReply Simulator::answerPage(const RecordedRequest& request) {
  const std::string path = request.path();
  if (path == "/" || path == "/index.html") {
    const auto asset = pageAsset("index.html");
    return HttpReply{200, std::string(asset->bytes), std::string(asset->contentType), {}, false};
  }
  // Browsers and tools ask for it whatever the page links to.
  if (path == "/favicon.ico") {
    const auto asset = pageAsset("favicon.svg");
    return HttpReply{200,
                     std::string(asset->bytes),
                     std::string(asset->contentType),
                     {{"Cache-Control", "max-age=86400"}},
                     false};
  }
  if (path.rfind("/sim/", 0) == 0 && path.find('/', 5) == std::string::npos) {
    if (const auto asset = pageAsset(path.substr(5))) {
      return HttpReply{200,
                       std::string(asset->bytes),
                       std::string(asset->contentType),
                       {{"Cache-Control", "no-cache"}},
                       false};
    }
  }
  if (path == "/sim/api/state") {
    std::lock_guard lock(mu_);
    return jsonReply({{"ok", true},
                      {"world", pageState(world_, now())},
                      {"calls", Json(calls_)},
                      {"bridgeConnections", server_.openConnectionCount()},
                      {"oneBotApp", oneBotApp_}});
  }
  if (path == "/sim/api/send") {
    const std::string base = baseUrl();
    return pageAction(request, [&](World& world, const Json& body) {
      return sendAsUser(world, body, now(), base);
    });
  }
  if (path == "/sim/api/recall") {
    return pageAction(
        request, [&](World& world, const Json& body) { return recallAsUser(world, body, now()); });
  }
  if (path == "/sim/api/event") {
    return pageAction(
        request, [&](World& world, const Json& body) { return runPageEvent(world, body, now()); });
  }
  if (path.rfind("/sim/files/", 0) == 0) {
    const int64_t id = std::atoll(path.c_str() + 11);
    std::lock_guard lock(mu_);
    const UploadedFile* file = world_.findFile(id);
    if (file == nullptr || file->bytes.empty()) return textReply(404, "no such file");
    return HttpReply{200,
                     file->bytes,
                     file->contentType.empty() ? "application/octet-stream" : file->contentType,
                     {{"Cache-Control", "max-age=86400"}},
                     false};
  }
  return textReply(404, "not found: " + path);
}

}  // namespace bridge::sim
