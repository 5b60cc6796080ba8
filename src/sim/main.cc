// opq-sim --port PORT [--world FILE] [--onebot-url URL]: the simulated OPQ and its chat page on
// 127.0.0.1:PORT (PORT 0: a free port). Runs until SIGINT or SIGTERM, then saves the world file.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/app_probe.h"
#include "sim/simulator.h"

namespace {

constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: opq-sim --port PORT [--world FILE] [--onebot-url URL]\n"
    "  Serves a simulated OPQ (HTTP API and event WebSocket) and a chat page on\n"
    "  127.0.0.1:PORT (0: a free port) until SIGINT or SIGTERM.\n"
    "  --world FILE      load the world from FILE when it exists; save it there on\n"
    "                    changes and at exit\n"
    "  --onebot-url URL  the OneBot application's ws:// address that the bridge connects\n"
    "                    to: the page shows whether the application is up and linked,\n"
    "                    from the connections open on this machine and, while none stays\n"
    "                    open, a TCP connection to it every second that sends nothing\n"
    "  --help            print this text\n";

// A command line that cannot be used: what is wrong, then the usage, on standard error.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "opq-sim: %s\n%s", problem.c_str(), kUsage);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  bridge::sim::SimulatorOptions options;
  options.simulateWorld = true;
  options.recordRequests = false;  // a long run keeps only its bounded call log
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--port" && hasValue) {
      char* end = nullptr;
      const char* text = argv[++i];
      const long port = std::strtol(text, &end, 10);
      if (*text == '\0' || *end != '\0' || port < 0 || port > 65535) {
        return usageError("--port " + std::string(text) + ": a number from 0 to 65535");
      }
      options.port = static_cast<uint16_t>(port);
      havePort = true;
    } else if (arg == "--world" && hasValue) {
      options.worldFile = argv[++i];
    } else if (arg == "--onebot-url" && hasValue) {
      options.oneBotUrl = argv[++i];
      std::string why;
      if (!bridge::sim::appEndpointOfUrl(options.oneBotUrl, &why)) {
        return usageError("--onebot-url " + options.oneBotUrl + ": " + why);
      }
    } else if (arg == "--port" || arg == "--world" || arg == "--onebot-url") {
      return usageError(std::string(arg) + " needs a value");
    } else {
      return usageError("unknown argument " + std::string(arg));
    }
  }
  if (!havePort) return usageError("--port PORT is required");

  // Wait for the stop signals in this thread only; the server threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const unsigned wantedPort = options.port;
  bridge::sim::Simulator simulator(std::move(options));
  if (!simulator.listening()) {
    std::fprintf(stderr, "opq-sim: cannot listen on 127.0.0.1:%u\n", wantedPort);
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
