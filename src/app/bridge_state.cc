#include "app/bridge_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/console_log.h"
#include "core/encoding.h"
#include "links/onebot_events.h"
#include "login/web_request.h"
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
  createEventIntake(*cache, *client, &stats);
  dispatcher = std::make_unique<ActionDispatcher>(
      *context, [](std::string_view reply) { sendToOneBot(reply); },
      [](std::string_view line) { consoleLog(line); }, static_cast<size_t>(settings.actionWorkers),
      ActionQueueLimits{settings.actionQueueTotal, settings.actionQueuePerChat});
}

void releaseGlobals() {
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
