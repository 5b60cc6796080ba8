// Start-up, command line and shutdown of the bridge process.
//
// The process runs createGlobals(), startupRoutine() and then shutdownRoutine() on its main
// thread (app/main.cc). startupRoutine() reads the settings, takes the account's instance lock,
// has a short-lived thread bind the routines of both links, sets OneBotLink's handshake headers,
// has both links keep themselves connected and then blocks until one line (or the end of input)
// arrives on standard input. All
// other work happens on the links' delivery threads and the supervision thread.
#ifndef BRIDGE_APP_STARTUP_H_
#define BRIDGE_APP_STARTUP_H_

#include <latch>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

namespace bridge {

// Binds the routines of OneBotLink and OpqLink, then counts `bound` down. Runs on its own
// short-lived thread.
void bindLinkEvents(std::latch& bound);

// Exit codes of a bridge that does not run.
inline constexpr int kExitRefused = 1;    // another bridge holds the account's lock
inline constexpr int kExitBadOption = 2;  // an option's value cannot be used

// The start-up routine: settings or usage, the instance lock, binding, headers, both links
// kept connected, the wait on standard input. Returns 0 after the wait; kExitRefused or
// kExitBadOption at once (after a console line saying why) when the bridge must not run.
int startupRoutine(const std::vector<std::string>& arguments, std::string_view programFileName);

// The exit hook: stops the supervision loop, then releaseGlobals(), then gives the console log
// a second to write its last lines.
void shutdownRoutine();

}  // namespace bridge

#endif  // BRIDGE_APP_STARTUP_H_
