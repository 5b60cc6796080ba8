#include "app/startup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/accounts.h"
#include "app/instance_lock.h"
#include "app/stop_signals.h"
#include "config/bridge_config.h"
#include "core/console_log.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

// How long the line saying why the bridge stops may wait for a slow output.
constexpr std::chrono::milliseconds kStopLineLimit{200};

// Where each of several accounts keeps its message store: "<data>/<qq>". A store the
// one-account form left in the data directory itself stays where it is, for the account whose
// lock file lies beside it (the one-account bridge's), so its ids and history go on.
void placeStores(std::vector<BridgeSettings>& accounts) {
  namespace fs = std::filesystem;
  if (accounts.size() < 2) return;
  const fs::path data = accounts.front().dataDirectory;
  std::error_code error;
  bool legacyTaken = !fs::exists(data / "messages.db", error);
  for (BridgeSettings& account : accounts) {
    const fs::path own = data / account.botQq;
    if (!legacyTaken && !fs::exists(own / "messages.db", error) &&
        fs::exists(data / ("bridge-" + account.botQq + ".lock"), error)) {
      legacyTaken = true;
      account.storeDirectory = data.string();
      continue;
    }
    account.storeDirectory = own.string();
  }
}

}  // namespace

int startupRoutine(AccountBridges& bridges, const std::vector<std::string>& arguments,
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
  std::optional<std::vector<BridgeSettings>> accounts = accountSettingsFromArguments(
      arguments, &problem, environmentToken != nullptr ? environmentToken : "");
  if (accounts && asksForCheck(arguments)) {
    // The configuration in effect, secrets hidden; nothing is opened or connected.
    BridgeConfig effective{accounts->front(), accounts->front().ways, {}};
    if (accounts->size() > 1) effective.accounts = *accounts;
    consoleLogBlock(utf8ToLocalEscaped(describeConfig(effective)));
    return 0;
  }
  if (accounts) {
    const BridgeSettings& active = accounts->front();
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
    placeStores(*accounts);
    // Locks are held by the process until it ends: a vector keeps every one.
    for (const BridgeSettings& account : *accounts) {
      if (!account.storeDirectory.empty()) {
        if (const std::string unusable = dataDirectoryProblem(account.storeDirectory);
            !unusable.empty()) {
          consoleLog(LogLevel::kWarn, utf8ToLocalEscaped(unusable));
          return kExitBadOption;
        }
      }
      // Before anything in the data directory is opened: a second bridge touches nothing.
      const InstanceLock dataLock = lockDataDirectory(account.dataDirectory, account.botQq);
      if (dataLock.outcome != InstanceLock::Outcome::kHeld) {
        consoleLog(LogLevel::kWarn,
                   utf8ToLocalEscaped(dataDirectoryLockLine(dataLock, account.botQq)));
        if (dataLock.outcome == InstanceLock::Outcome::kHeldByOther) return kExitRefused;
        if (dataLock.outcome == InstanceLock::Outcome::kNoFile) return kExitBadOption;
      }
      // The data directory is relative to where the bridge was started; the account is not.
      const InstanceLock accountLock = lockAccount(
          accountLockDirectory(std::getenv("XDG_RUNTIME_DIR")), account.opqPort, account.botQq);
      if (accountLock.outcome != InstanceLock::Outcome::kHeld) {
        consoleLog(LogLevel::kWarn, utf8ToLocalEscaped(accountLockLine(accountLock, account.opqPort,
                                                                       account.botQq)));
        if (accountLock.outcome == InstanceLock::Outcome::kHeldByOther) return kExitRefused;
      }
    }
    watchInput = !active.noStdin;
    if (std::string unusable; !bridges.start(std::move(*accounts), &unusable)) {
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

bool shutdownRoutine(AccountBridges& bridges) {
  const bool actionsEnded = bridges.stop();
  // The last lines (of the links' routines too) reach the output before the process ends,
  // unless nobody reads it.
  flushConsoleLog(std::chrono::milliseconds(500));
  return actionsEnded;
}

}  // namespace bridge
