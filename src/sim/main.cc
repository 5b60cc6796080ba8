// opq-sim --port PORT [--world FILE]: the simulated OPQ and its chat page on 127.0.0.1:PORT
// (PORT 0: a free port). Runs until SIGINT or SIGTERM, then saves the world file.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/simulator.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: opq-sim --port PORT [--world FILE]\n"
               "  Serves a simulated OPQ (HTTP API and event WebSocket) and a chat page on\n"
               "  127.0.0.1:PORT. --world FILE loads the world from FILE when it exists and\n"
               "  saves it there on changes and at exit.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bridge::sim::SimulatorOptions options;
  options.simulateWorld = true;
  options.recordRequests = false;  // a long run keeps only its bounded call log
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<uint16_t>(port);
      havePort = true;
    } else if (arg == "--world" && i + 1 < argc) {
      options.worldFile = argv[++i];
    } else {
      return usage();
    }
  }
  if (!havePort) return usage();

  // Wait for the stop signals in this thread only; the server threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bridge::sim::Simulator simulator(std::move(options));
  if (!simulator.listening()) {
    std::fprintf(stderr, "opq-sim: cannot listen on 127.0.0.1:%s\n", argc > 2 ? argv[2] : "?");
    return 1;
  }
  if (const std::string error = simulator.loadError(); !error.empty()) {
    std::fprintf(stderr, "opq-sim: %s\n", error.c_str());
    return 1;
  }
  const bridge::sim::World world = simulator.world();
  std::printf("opq-sim: OPQ on port %u, bot QQ %lld (%s)\n", simulator.port(),
              static_cast<long long>(world.bot.uin), world.bot.nick.c_str());
  std::printf("opq-sim: chat page at %s/\n", simulator.baseUrl().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("opq-sim: stopping\n");
  std::fflush(stdout);
  return 0;
}
