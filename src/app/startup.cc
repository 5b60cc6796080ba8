#include "app/startup.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "actions/dispatcher.h"
#include "actions/send_message.h"
#include "app/bridge_state.h"
#include "app/instance_lock.h"
#include "app/stop_signals.h"
#include "config/bridge_config.h"
#include "core/console_log.h"
#include "events/intake.h"
#include "json/text_templates.h"
#include "links/link_health.h"
#include "links/onebot_events.h"
#include "links/supervision.h"
#include "links/ws_client.h"
#include "login/qr_login.h"
#include "store/bridge_store.h"

namespace bridge {
namespace {

// How long each link's closing handshake may take at the stop: both go at once, after the
// actions have had their 2 s, and the whole stop stays within kStopDeadline.
constexpr std::chrono::milliseconds kCloseLimit{300};
constexpr std::chrono::seconds kActionsLimit{2};
// How long the line saying why the bridge stops may wait for a slow output.
constexpr std::chrono::milliseconds kStopLineLimit{200};

void logIfAny(const std::string& line) {
  if (!line.empty()) consoleLog(line);
}

// The routines every link gets besides its own: one console line per change of its health,
// and the notices of what it repaired.
struct LinkRoutines {
  WsClient::EventRoutine connected, connectFailed, disconnected;
};

LinkRoutines withHealthLog(WsClient& link, const char* name, bool explainsTokenRefusals,
                           WsClient::EventRoutine connected, WsClient::EventRoutine connectFailed,
                           WsClient::EventRoutine disconnected) {
  // Only this link's delivery thread touches it.
  auto health = std::make_shared<LinkHealth>(
      name, explainsTokenRefusals, explainsTokenRefusals ? bridgeSettings().oneBotUrl : "");
  link.setNoticeRoutine([prefix = "[" + std::string(name) + "] "](std::string_view note) {
    consoleLog(prefix + std::string(note));
  });
  LinkRoutines routines;
  routines.connected = [health, connected] {
    logIfAny(health->connected());
    if (connected) connected();
  };
  routines.connectFailed = [health, &link, connectFailed] {
    logIfAny(health->failed(link.lastFailure(), false));
    if (connectFailed) connectFailed();
  };
  routines.disconnected = [health, &link, disconnected] {
    logIfAny(health->failed(link.lastFailure(), true));
    if (disconnected) disconnected();
  };
  return routines;
}

}  // namespace

void bindLinkEvents(std::latch& bound) {
  const LinkRoutines oneBot =
      withHealthLog(oneBotLink(), "OneBot link", true, onOneBotConnected, {}, {});
  oneBotLink().Init(
      [](int messageType, int messageHandle) {
        onOneBotMessage(actionDispatcher(), messageType, messageHandle);
      },
      oneBot.connected, oneBot.connectFailed, oneBot.disconnected);
  // A failed first connection to OPQ starts the supervision loop too, so a bridge started
  // before OPQ sends its heartbeats.
  const LinkRoutines opq = withHealthLog(
      opqLink(), "OPQ link", false, [] { onOpqConnected(opqClient()); }, onOpqConnectFailed, {});
  opqLink().Init(onOpqMessage, opq.connected, opq.connectFailed, opq.disconnected);
  bound.count_down();
}

int startupRoutine(const std::vector<std::string>& arguments, std::string_view programFileName) {
  if (asksForHelp(arguments)) {
    consoleLogBlock(helpText(programFileName));
    return 0;
  }
  if (asksForVersion(arguments)) {
    consoleLog(versionText(programFileName));
    return 0;
  }
  HeaderMap headers;
  std::string problem;
  bool watchInput = true;
  bool running = false;
  const char* environmentToken = std::getenv("OPQBRIDGE_ACCESS_TOKEN");
  std::optional<BridgeSettings> settings = settingsFromArguments(
      arguments, &problem, environmentToken != nullptr ? environmentToken : "");
  if (settings && asksForCheck(arguments)) {
    // The configuration in effect, secrets hidden; nothing is opened or connected.
    const BridgeConfig effective{*settings, settings->ways};
    consoleLogBlock(utf8ToLocalEscaped(describeConfig(effective)));
    return 0;
  }
  if (settings) {
    bridgeSettings() = std::move(*settings);
    const BridgeSettings& active = bridgeSettings();
    // A bridge without its files would hand out ids that a restart reuses, and run unguarded.
    if (const std::string unusable = dataDirectoryProblem(active.dataDirectory);
        !unusable.empty()) {
      consoleLog(utf8ToLocalEscaped(unusable));
      return kExitBadOption;
    }
    // Before anything in the data directory is opened: a second bridge touches nothing.
    const InstanceLock dataLock = lockDataDirectory(active.dataDirectory, active.botQq);
    if (dataLock.outcome != InstanceLock::Outcome::kHeld) {
      consoleLog(utf8ToLocalEscaped(dataDirectoryLockLine(dataLock, active.botQq)));
      if (dataLock.outcome == InstanceLock::Outcome::kHeldByOther) return kExitRefused;
      if (dataLock.outcome == InstanceLock::Outcome::kNoFile) return kExitBadOption;
    }
    // The data directory is relative to where the bridge was started; the account is not.
    const InstanceLock accountLock = lockAccount(
        accountLockDirectory(std::getenv("XDG_RUNTIME_DIR")), active.opqPort, active.botQq);
    if (accountLock.outcome != InstanceLock::Outcome::kHeld) {
      consoleLog(utf8ToLocalEscaped(accountLockLine(accountLock, active.opqPort, active.botQq)));
      if (accountLock.outcome == InstanceLock::Outcome::kHeldByOther) return kExitRefused;
    }
    openMessageStore(active.dataDirectory,
                     [](std::string_view line) { consoleLog(utf8ToLocalEscaped(line)); });
    createOpqClient(active);

    setSignInRoutine([](std::string_view groupId) {
      static const std::string kSignIn = utf8ToLocalEscaped("签到");
      sendSegments(actionContext(), {kGroupTarget, leadingDecimal(groupId)},
                   {MessageSegment{"text", {{"text", kSignIn}}}});
    });
    // Every routine is bound before the first Connect can raise an event.
    std::latch bound(1);
    std::thread binder(bindLinkEvents, std::ref(bound));
    bound.wait();
    binder.join();

    WsLimits limits;
    limits.maxMessageBytes = active.maxFrameBytes;
    limits.maxWriteQueueBytes = active.writeQueueBytes;
    oneBotLink().setLimits(limits);
    opqLink().setLimits(limits);
    // Events wait for an application that is away; nothing the bridge sends OPQ needs to.
    oneBotLink().setKeptFrameLimits({active.eventBufferFrames, active.eventBufferBytes,
                                     std::chrono::seconds(active.eventMaxAgeSeconds)});
    opqLink().setKeptFrameLimits({0, 0, std::chrono::seconds(0)});
    oneBotLink().setGreeting(oneBotGreeting);
    headers.CreateByDatas(
        {"User-Agent", "OPQ1.0", "X-Client-Role", "Universal", "X-Self-ID", active.botQq});
    if (!active.accessToken.empty()) headers.add("Authorization", "Bearer " + active.accessToken);
    oneBotLink().SetRequestHeaders(headers);
    watchInput = !active.noStdin;
    // The other ways: servers listen now, so a port in use ends the start before anything
    // connects.
    if (std::string unusable; !startOneBotWays(active, &unusable)) {
      consoleLog(utf8ToLocalEscaped(unusable));
      return kExitBadOption;
    }
    // Both links come back by themselves whenever they fail or drop.
    if (!active.oneBotUrl.empty()) oneBotLink().keepConnected(active.oneBotUrl);
    opqLink().keepConnected("ws://127.0.0.1:" + active.opqPort + "/ws");
    running = true;
  } else if (!problem.empty()) {
    // A configuration file may have several problems, one line each.
    for (size_t start = 0; start <= problem.size();) {
      const size_t end = std::min(problem.find('\n', start), problem.size());
      consoleLog(utf8ToLocalEscaped(problem.substr(start, end - start)));
      start = end + 1;
    }
    return kExitBadOption;
  } else {
    consoleLogBlock(usageText(programFileName));
  }
  const StopRequest stop = waitForStop(watchInput);
  // The usage path says nothing more unless a signal ended the wait, as it always has.
  if (running || stop.cause == StopRequest::Cause::kSignal) {
    consoleLog(stopRequestLine(stop));
    // Out before the stop's own steps, so the reason shows even if they hang.
    flushConsoleLog(kStopLineLimit);
  }
  return 0;
}

bool shutdownRoutine() {
  using Clock = std::chrono::steady_clock;
  // The closes get at least kCloseLimit, and whatever the actions left of their 2 s on top.
  constexpr std::chrono::milliseconds kLinksClosedBy = kActionsLimit + kCloseLimit;
  constexpr std::chrono::milliseconds kEndMargin{50};
  const Clock::time_point stopBegan = Clock::now();
  const auto left = [](Clock::time_point until) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
  };
  // The loop uses both links; it must be gone before they are.
  stopSupervision();
  // Nothing already taken from OPQ is lost: OPQ is read no more, what was read runs through the
  // intake and its workers, and the OneBot link writes all of it before its close frame. Actions
  // run on meanwhile, so the draining shares their 2 s.
  const Clock::time_point actionsBy = stopBegan + kActionsLimit;
  opqLink().stopReading();
  opqLink().waitForDelivery(actionsBy);
  // Only a bridge that has read OPQ has an intake with work in it.
  if (opqLink().messagesTaken() > 0) eventIntake().waitUntilIdle(left(actionsBy));
  // Running actions get what is left of their 2 s; a stuck OPQ call does not hold the exit.
  const bool actionsEnded = stopActions(left(actionsBy));
  // Both closing handshakes at once, each bounded, so a peer that never answers costs no more.
  // The OneBot link writes its queue and the events it keeps before its close frame.
  const std::chrono::milliseconds closeRest = left(stopBegan + kLinksClosedBy);
  const std::chrono::milliseconds closeLimit = closeRest > kCloseLimit ? closeRest : kCloseLimit;
  stopOneBotWays(closeLimit);
  oneBotLink().close(closeLimit);
  opqLink().close(closeLimit);
  oneBotLink().waitUntilEnded(Clock::now() + closeLimit + kEndMargin);
  const uint64_t taken = opqLink().messagesTaken();
  logIfAny(
      stopEventsLine(taken, taken - opqLink().messagesHandled(), oneBotLink().keptFrameCount()));
  releaseGlobals();
  // The last lines (of the links' routines too) reach the output before the process ends,
  // unless nobody reads it.
  flushConsoleLog(std::chrono::milliseconds(500));
  return actionsEnded;
}

}  // namespace bridge
