#include "app/startup.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "actions/dispatcher.h"
#include "actions/send_message.h"
#include "app/bridge_state.h"
#include "core/console_log.h"
#include "events/intake.h"
#include "json/text_templates.h"
#include "links/onebot_events.h"
#include "links/supervision.h"
#include "links/ws_client.h"
#include "login/qr_login.h"
#include "store/bridge_store.h"

namespace bridge {
namespace {

// Reads and drops one line of standard input; returns at its end or at the end of input.
void waitForInputLine() {
  char c;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace

void bindLinkEvents(std::latch& bound) {
  oneBotLink().Init(
      [](int messageType, int messageHandle) {
        onOneBotMessage(actionDispatcher(), messageType, messageHandle);
      },
      onOneBotConnected, {}, {});
  // A failed first connection to OPQ starts the supervision loop too, so a bridge started
  // before OPQ keeps retrying.
  opqLink().Init(onOpqMessage, [] { onOpqConnected(opqClient()); }, onOpqConnectFailed, {});
  bound.count_down();
}

int startupRoutine(const std::vector<std::string>& arguments, std::string_view programFileName) {
  HeaderMap headers;
  if (std::optional<BridgeSettings> settings = settingsFromArguments(arguments)) {
    bridgeSettings() = std::move(*settings);
    openMessageStore(bridgeSettings().dataDirectory,
                     [](std::string_view line) { consoleLog(utf8ToLocalEscaped(line)); });
    const BridgeSettings& active = bridgeSettings();
    createOpqClient(active);

    setSignInRoutine([](std::string_view groupId) {
      static const std::string kSignIn = utf8ToLocalEscaped("签到");
      sendOpqMessage(opqClient(), kGroupTarget, groupId, "", kSignIn);
    });
    // Every routine is bound before the first Connect can raise an event.
    std::latch bound(1);
    std::thread binder(bindLinkEvents, std::ref(bound));
    bound.wait();
    binder.join();

    headers.CreateByDatas(
        {"User-Agent", "OPQ1.0", "X-Client-Role", "Universal", "X-Self-ID", active.botQq});
    oneBotLink().SetRequestHeaders(headers);
    oneBotLink().Connect(active.oneBotUrl, false);
    opqLink().Connect("ws://127.0.0.1:" + active.opqPort + "/ws", false);
  } else {
    consoleLog(usageText(programFileName));
  }
  waitForInputLine();
  return 0;
}

void shutdownRoutine() {
  // The loop uses both links; it must be gone before they are.
  stopSupervision();
  // Running actions get a moment to answer; a stuck OPQ call does not hold the exit.
  stopActions(std::chrono::seconds(2));
  releaseGlobals();
}

}  // namespace bridge
