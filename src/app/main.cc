// opqbridge: connects a OneBot v11 application to a QQ account logged in through OPQ.
//   opqbridge OPQ_PORT ONEBOT_WS_URL BOT_QQ [WEB_ADDRESS] [--sign-in-group=GROUP]
// Runs until one line (or the end) of standard input, or SIGTERM, SIGINT or SIGHUP (only those
// with --no-stdin), then exits with 0 within 3 s; exits at once with 1 when another bridge runs
// for the account, with 2 when an argument or the data directory cannot be used, with 0
// after --help or --version.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/accounts.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "links/network_loop.h"

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals wait for the main thread's waitForStop.
  bridge::blockStopSignals();
  // A closed standard output or peer must not end the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The network thread every link and server of the process runs on; it outlives the bridges.
  bridge::NetworkLoop loop;
  // The accounts' bridges; they outlive every thread they start unless stopping them failed.
  auto account = std::make_unique<bridge::AccountBridges>(loop);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = bridge::startupRoutine(*account, arguments,
                                          bridge::programFileName(argc > 0 ? argv[0] : nullptr));
  // From the stop request on, the process ends within the deadline whatever hangs.
  bridge::armStopDeadline(bridge::kStopDeadline);
  // Run here rather than from atexit(), so the links end before any static object they use.
  if (!bridge::shutdownRoutine(*account)) {
    // Abandoned actions still run on their workers; neither the bridge nor static destructors
    // may pull what they use from under them.
    (void)account.release();
    std::_Exit(code);  // the loop too is left running
  }
  account.reset();
  return code;
}
