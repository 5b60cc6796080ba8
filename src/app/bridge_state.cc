#include "app/bridge_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/console_log.h"
#include "core/encoding.h"
#include "json/text_templates.h"
#include "links/onebot_events.h"
#include "links/supervision.h"
#include "login/web_request.h"
#include "onebot/hub.h"
#include "onebot/ways.h"
#include "opq/libcurl_opq_client.h"
#include "store/account_state.h"
#include "store/bridge_store.h"

namespace bridge {
namespace {

std::unique_ptr<MemberCache> cache;
std::unique_ptr<OpqClient> client;
std::unique_ptr<ActionContext> context;
std::unique_ptr<ActionDispatcher> dispatcher;
BridgeStats stats;
// Every OneBot session: OneBotLink's and those of the other ways, which live here too.
OneBotHub hub;
std::vector<std::unique_ptr<ReverseWsWay>> reverseWays;
std::vector<std::shared_ptr<ForwardWsWay>> forwardWays;
std::vector<std::unique_ptr<HttpApiWay>> httpWays;
std::vector<std::shared_ptr<HttpPostWay>> postWays;
// False once stopActions() gave up on actions still running: their workers may still use the
// client, the cache and the context, which are then left to the end of the process.
bool actionsStopped = true;

template <class T>
T& existing(const std::unique_ptr<T>& object, const char* name) {
  if (object == nullptr) {
    std::fprintf(stderr, "%s used outside its span\n", name);
    std::abort();
  }
  return *object;
}

}  // namespace

void createGlobals() {
  createLinks();
  cache = std::make_unique<MemberCache>();
}

void createOpqClient(const BridgeSettings& settings) {
  client = std::make_unique<LibcurlOpqClient>(LibcurlOpqClientOptions{
      .port = settings.opqPort,
      .botQq = settings.botQq,
      // The login has always fetched its QR code with the web request routine.
      .fetchLoginQr = [](std::string_view url) { return localToUtf8(WebRequest(url)); },
      .log = [](std::string_view line) { consoleLog(line); },
  });
  context = std::make_unique<ActionContext>(
      ActionContext{*client, *cache, messageStore(), settings.botQq});
  context->messageFormat = settings.messageFormat;
  context->opqOnline = [] {
    return opqLink().GetConnectStatus() == kLinkConnected && accountState().online();
  };
  context->stats = &stats;
  context->account = &accountState();
  const MessageFormat intakeFormat = settings.messageFormat;
  createEventIntake(*cache, *client, &stats, [intakeFormat](std::string_view wire) {
    hub.publishEvent(wire, intakeFormat);
  });
  setHeartbeatRoutines([] { return hub.anyEventTakerConnected(); },
                       [](std::string_view heartbeat) { hub.publishHeartbeat(heartbeat); });
  dispatcher = std::make_unique<ActionDispatcher>(
      *context, [](std::string_view reply) { sendToOneBot(reply); },
      [](std::string_view line) { consoleLog(line); }, static_cast<size_t>(settings.actionWorkers),
      ActionQueueLimits{settings.actionQueueTotal, settings.actionQueuePerChat});
}

bool startOneBotWays(const BridgeSettings& settings, std::string* problem) {
  // OneBotLink carries the first Universal reverse WebSocket, as it always has.
  bool primaryTaken = false;
  MessageFormat primaryFormat = settings.messageFormat;
  for (const OneBotWay& way : settings.ways) {
    if (way.kind == WayKind::kWsReverse && !way.url.empty() && way.url == settings.oneBotUrl) {
      primaryFormat = way.messageFormat;
      break;
    }
  }
  if (!settings.oneBotUrl.empty()) {
    hub.add(std::make_shared<WsClientSession>(oneBotLink(), true, primaryFormat));
  }
  WayServices services;
  services.frames = [](bool text, std::string_view utf8, ReplySink sink) {
    // The dispatcher's replies hold the bridge's escapes; a way writes JSON escapes.
    ActionDispatcher::ReplySink local = [sink = std::move(sink)](std::string_view reply) {
      sink(bridgeEscapesToJson(reply));
    };
    if (text) {
      actionDispatcher().onWireFrame(utf8, std::move(local));
    } else {
      actionDispatcher().onBinaryFrame(std::move(local));
    }
  };
  services.log = [](std::string_view line) { consoleLog(line); };
  services.botQq = settings.botQq;
  services.lifecycle = oneBotGreeting;
  services.kept = {settings.eventBufferFrames, settings.eventBufferBytes,
                   std::chrono::seconds(settings.eventMaxAgeSeconds)};
  services.maxFrameBytes = settings.maxFrameBytes;
  services.writeQueueBytes = settings.writeQueueBytes;
  size_t index[4] = {0, 0, 0, 0};
  for (const OneBotWay& way : settings.ways) {
    const std::string name = std::string(wayKindName(way.kind)) + "[" +
                             std::to_string(index[static_cast<int>(way.kind)]++) + "]";
    std::string error;
    switch (way.kind) {
      case WayKind::kWsReverse:
        if (!primaryTaken && !way.url.empty() && way.url == settings.oneBotUrl) {
          primaryTaken = true;
          break;
        }
        reverseWays.push_back(std::make_unique<ReverseWsWay>(way, name, services, hub));
        reverseWays.back()->start();
        break;
      case WayKind::kWs: {
        auto server = std::make_shared<ForwardWsWay>(way, name, services);
        if (!server->start(&error)) {
          *problem = name + " cannot listen on " + way.host + ":" + std::to_string(way.port) +
                     ": " + error;
          return false;
        }
        hub.add(server);
        forwardWays.push_back(std::move(server));
        break;
      }
      case WayKind::kHttp: {
        auto server = std::make_unique<HttpApiWay>(way, name, services);
        if (!server->start(&error)) {
          *problem = name + " cannot listen on " + way.host + ":" + std::to_string(way.port) +
                     ": " + error;
          return false;
        }
        httpWays.push_back(std::move(server));
        break;
      }
      case WayKind::kHttpPost: {
        auto poster = std::make_shared<HttpPostWay>(way, name, services);
        hub.add(poster);
        postWays.push_back(std::move(poster));
        break;
      }
    }
  }
  return true;
}

void stopOneBotWays(std::chrono::milliseconds limit) {
  // Events already published get the moment to go out; then every way ends.
  for (auto& poster : postWays) poster->stop(limit);
  for (auto& way : reverseWays) way->close(limit);
  for (auto& server : forwardWays) server->stop();
  for (auto& server : httpWays) server->stop();
}

void releaseGlobals() {
  for (auto& poster : postWays) hub.remove(poster.get());
  for (auto& server : forwardWays) hub.remove(server.get());
  postWays.clear();
  forwardWays.clear();
  httpWays.clear();
  reverseWays.clear();
  releaseLinks();
  releaseEventIntake();
  releaseMessageStore();
  if (!actionsStopped) {
    (void)dispatcher.release();
    (void)context.release();
    (void)client.release();
    (void)cache.release();
  }
  dispatcher.reset();
  context.reset();
  client.reset();
  cache.reset();
  bridgeSettings() = BridgeSettings{};
}

bool stopActions(std::chrono::milliseconds deadline) {
  if (dispatcher == nullptr) return true;
  actionsStopped = dispatcher->stop(deadline);
  if (!actionsStopped) consoleLog("actions still running at shutdown were abandoned");
  return actionsStopped;
}

BridgeStats& bridgeStats() { return stats; }
ActionDispatcher& actionDispatcher() { return existing(dispatcher, "actionDispatcher"); }
MemberCache& memberCache() { return existing(cache, "memberCache"); }
OpqClient& opqClient() { return existing(client, "opqClient"); }
ActionContext& actionContext() { return existing(context, "actionContext"); }

}  // namespace bridge
