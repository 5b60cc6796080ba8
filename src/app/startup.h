// Start-up, command line and shutdown of the bridge process.
//
// The process runs createGlobals(), startupRoutine() and then shutdownRoutine() on its main
// thread (app/main.cc). startupRoutine() reads the settings, has a short-lived thread bind the
// routines of both links, sets OneBotLink's handshake headers, starts both connections without
// waiting and then blocks until one line (or the end of input) arrives on standard input. All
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

// The start-up routine: settings or usage, binding, headers, both connects, the wait on
// standard input. Returns 0.
int startupRoutine(const std::vector<std::string>& arguments, std::string_view programFileName);

// The exit hook: stops the supervision loop, then releaseGlobals().
void shutdownRoutine();

}  // namespace bridge

#endif  // BRIDGE_APP_STARTUP_H_
