#include "app/bridge_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/console_log.h"
#include "core/encoding.h"
#include "login/web_request.h"
#include "opq/libcurl_opq_client.h"
#include "store/bridge_store.h"

namespace bridge {
namespace {

std::unique_ptr<MemberCache> cache;
std::unique_ptr<OpqClient> client;
std::unique_ptr<ActionContext> context;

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
  createEventIntake(*cache, *client);
}

void releaseGlobals() {
  releaseLinks();
  releaseEventIntake();
  releaseMessageStore();
  context.reset();
  client.reset();
  cache.reset();
  bridgeSettings() = BridgeSettings{};
}

MemberCache& memberCache() { return existing(cache, "memberCache"); }
OpqClient& opqClient() { return existing(client, "opqClient"); }
ActionContext& actionContext() { return existing(context, "actionContext"); }

}  // namespace bridge
