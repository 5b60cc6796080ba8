#include "app/startup.h"

#include <algorithm>
#include <cstdlib>

#include "app/bridge.h"
#include "app/instance_lock.h"
#include "app/stop_signals.h"
#include "config/bridge_config.h"
#include "core/console_log.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

// How long the line saying why the bridge stops may wait for a slow output.
constexpr std::chrono::milliseconds kStopLineLimit{200};

}  // namespace

int startupRoutine(Bridge& bridge, const std::vector<std::string>& arguments,
                   std::string_view programFileName) {
  if (asksForHelp(arguments)) {
    consoleLogBlock(helpText(programFileName));
    return 0;
  }
  if (asksForVersion(arguments)) {
    consoleLogBlock(versionText(programFileName));
    return 0;
  }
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
    const BridgeSettings& active = *settings;
    // First, so that every line of the run goes where the operator asked.
    if (std::string unusable; !configureConsoleLog(active.logLevel, active.logFile, &unusable)) {
      consoleLog(LogLevel::kWarn, utf8ToLocalEscaped(unusable));
      return kExitBadOption;
    }
    // A bridge without its files would hand out ids that a restart reuses, and run unguarded.
    if (const std::string unusable = dataDirectoryProblem(active.dataDirectory);
        !unusable.empty()) {
      consoleLog(LogLevel::kWarn, utf8ToLocalEscaped(unusable));
      return kExitBadOption;
    }
    // Before anything in the data directory is opened: a second bridge touches nothing.
    const InstanceLock dataLock = lockDataDirectory(active.dataDirectory, active.botQq);
    if (dataLock.outcome != InstanceLock::Outcome::kHeld) {
      consoleLog(LogLevel::kWarn,
                 utf8ToLocalEscaped(dataDirectoryLockLine(dataLock, active.botQq)));
      if (dataLock.outcome == InstanceLock::Outcome::kHeldByOther) return kExitRefused;
      if (dataLock.outcome == InstanceLock::Outcome::kNoFile) return kExitBadOption;
    }
    // The data directory is relative to where the bridge was started; the account is not.
    const InstanceLock accountLock = lockAccount(
        accountLockDirectory(std::getenv("XDG_RUNTIME_DIR")), active.opqPort, active.botQq);
    if (accountLock.outcome != InstanceLock::Outcome::kHeld) {
      consoleLog(LogLevel::kWarn,
                 utf8ToLocalEscaped(accountLockLine(accountLock, active.opqPort, active.botQq)));
      if (accountLock.outcome == InstanceLock::Outcome::kHeldByOther) return kExitRefused;
    }
    watchInput = !active.noStdin;
    if (std::string unusable; !bridge.start(std::move(*settings), &unusable)) {
      consoleLog(LogLevel::kWarn, utf8ToLocalEscaped(unusable));
      return kExitBadOption;
    }
    running = true;
  } else if (!problem.empty()) {
    // A configuration file may have several problems, one line each.
    for (size_t start = 0; start <= problem.size();) {
      const size_t end = std::min(problem.find('\n', start), problem.size());
      consoleLog(LogLevel::kWarn, utf8ToLocalEscaped(problem.substr(start, end - start)));
      start = end + 1;
    }
    return kExitBadOption;
  } else {
    consoleLogBlock(usageText(programFileName));
  }
  // SIGUSR1 reopens the log file, for a rotation (SIGHUP stops the bridge).
  const StopRequest stop = waitForStop(watchInput, reopenConsoleLogFile);
  // The usage path says nothing more unless a signal ended the wait, as it always has.
  if (running || stop.cause == StopRequest::Cause::kSignal) {
    consoleLog(stopRequestLine(stop));
    // Out before the stop's own steps, so the reason shows even if they hang.
    flushConsoleLog(kStopLineLimit);
  }
  return 0;
}

bool shutdownRoutine(Bridge& bridge) {
  const bool actionsEnded = bridge.stop();
  // The last lines (of the links' routines too) reach the output before the process ends,
  // unless nobody reads it.
  flushConsoleLog(std::chrono::milliseconds(500));
  return actionsEnded;
}

}  // namespace bridge
