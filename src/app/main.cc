// opqbridge: connects a OneBot v11 application to a QQ account logged in through OPQ.
//   opqbridge OPQ_PORT ONEBOT_WS_URL BOT_QQ [WEB_ADDRESS] [--sign-in-group=GROUP]
// Runs until one line is read from standard input, then exits with 0; exits at once with 1 when
// another bridge runs for the account, with 2 when an option's value cannot be used.
#include <csignal>
#include <string>
#include <vector>

#include "app/bridge_state.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // A closed standard output or peer must not end the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  bridge::createGlobals();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code =
      bridge::startupRoutine(arguments, bridge::programFileName(argc > 0 ? argv[0] : nullptr));
  // Run here rather than from atexit(), so the links end before any static object they use.
  bridge::shutdownRoutine();
  return code;
}
