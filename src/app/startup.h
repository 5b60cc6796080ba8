// Start-up, command line and shutdown of the bridge process.
//
// The process makes its AccountBridges (app/accounts.h: a Bridge per account), then runs
// startupRoutine() and shutdownRoutine() on its main thread (app/main.cc). startupRoutine() reads
// the settings, checks the data directory, takes the data directory's and the account's locks
// (app/instance_lock.h) of every account (several keep their stores in "<data_dir>/<qq>"), starts
// the bridges and then blocks until it is told to stop: one line (or the end) of standard input, or
// SIGTERM, SIGINT or SIGHUP. All other work happens on the bridge's own threads.
#ifndef BRIDGE_APP_STARTUP_H_
#define BRIDGE_APP_STARTUP_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/accounts.h"
#include "app/command_line.h"

namespace bridge {


// Exit codes of a bridge that does not run.
inline constexpr int kExitRefused = 1;    // another bridge holds the account's lock
inline constexpr int kExitBadOption = 2;  // an argument's value or the data directory cannot
                                          // be used

// The start-up routine: --help or --version (printed, then 0 at once), settings or usage, the
// data directory and the locks, the bridge started (Bridge::start), both links kept
// connected, then the wait for a stop (app/stop_signals.h): standard input unless --no-stdin,
// and the stop signals. A running bridge says why it stops in one line and flushes the log.
// Returns 0 after the wait; kExitRefused or kExitBadOption at once (after a console line saying
// why) when the bridge must not run.
int startupRoutine(AccountBridges& bridges, const std::vector<std::string>& arguments,
                   std::string_view programFileName);

// The exit hook: Bridge::stop(), then the console log gets a moment to write its last lines.
// False when actions were still running: what they use was left alive, so the process must end
// without destroying the bridge or running its static destructors.
bool shutdownRoutine(AccountBridges& bridges);

}  // namespace bridge

#endif  // BRIDGE_APP_STARTUP_H_
