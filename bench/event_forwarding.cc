// event_forwarding: how fast OPQ events cross the real bridge process, beside the physical limit.
//
// One run sets up, for each subject in turn, a fake OPQ (WebSocket at "/ws"; any other request on
// its port is answered 404) and a fake OneBot application (reverse-WebSocket server) on
// 127.0.0.1, starts the subject between them and measures:
//  - throughput: the OPQ side pushes a group-message event as fast as the link takes it; events
//    per second from the first push to the arrival of the last one at the OneBot side;
//  - latency: the OPQ side pushes at a fixed 5,000 events/s; each event carries its push time
//    (steady clock, nanoseconds) inside Content, and the OneBot side takes arrival minus push;
//  - cost: the OPQ side pushes at a fixed 20,000 events/s, and the subject's CPU time (utime and
//    stime of every thread, /proc/PID/task/*/stat) and context switches (voluntary and
//    involuntary, /proc/PID/task/*/status) over that phase are divided by its events.
// The subjects are the bridge (console log on, its standard output sent to /dev/null) and a relay
// process that forwards each frame unchanged (this program started with --relay).
//
//   event_forwarding [BRIDGE_BINARY] [--events=N] [--rounds=R] [--latency-seconds=S]
//                    [--bridge-arg=ARG]...
//
// BRIDGE_BINARY may be a wrapper script (for instance one that runs the bridge under callgrind);
// --latency-seconds=S sets the length of the latency and of the cost run, 0 skips both. Each
// --bridge-arg goes to the bridge before its other arguments, e.g. --bridge-arg=--log-file=FILE
// (the console lines written to a file) or --bridge-arg=--log-level=warn.
//
// The peers (bridge_peers.h) are deliberately minimal so that they are never what is measured;
// ways_bench puts the same peers around a bridge run from a configuration file.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_peers.h"

namespace {

using namespace bench;

constexpr int kLatencyRate = 5000;  // events per second
constexpr int kCostRate = 20000;    // events per second

// What the threads of a process have used so far: CPU time (seconds) and context switches.
struct Usage {
  double cpuSeconds = 0;
  uint64_t switches = 0;
};

// Sums over /proc/PID/task/*: utime and stime (fields 14 and 15 of stat, in clock ticks) and
// voluntary_ctxt_switches plus nonvoluntary_ctxt_switches of status. A thread that ended since
// the last reading is missing from it; the bridge's threads live for the whole run.
Usage usageOf(pid_t pid) {
  Usage usage;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) return usage;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = taskDir + "/" + entry->d_name;
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name (field 2) is in parentheses and may hold blanks: count fields after its end.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      uint64_t utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
      }
      usage.cpuSeconds += static_cast<double>(utime + stime) / tick;
    }
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        usage.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  closedir(dir);
  return usage;
}

// Pushes `count` events at `rate` per second, each sent at its due time or late if need be.
void pushPaced(FakeOpqSide& opq, size_t count, int rate) {
  const int64_t paceStart = nowNanoseconds();
  const int64_t interval = 1'000'000'000 / rate;
  for (size_t i = 0; i < count; ++i) {
    const int64_t due = paceStart + static_cast<int64_t>(i) * interval;
    while (nowNanoseconds() < due) {
    }
    opq.push(groupMessageEvent(nowNanoseconds()));
  }
}

// --relay mode: forwards every frame from OPQ's event link to the OneBot application unchanged.
int runRelay(const std::string& opqPort, const std::string& oneBotUrl) {
  // oneBotUrl is "ws://127.0.0.1:PORT/path".
  const auto hostStart = oneBotUrl.find("//") + 2;
  const auto portStart = oneBotUrl.find(':', hostStart) + 1;
  const auto pathStart = oneBotUrl.find('/', portStart);
  const std::string oneBotPort = oneBotUrl.substr(portStart, pathStart - portStart);
  const std::string oneBotPath = oneBotUrl.substr(pathStart);

  net::io_context io;
  tcp::resolver resolver(io);
  auto connect = [&](WebSocket& ws, const std::string& port, const std::string& path) {
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + port, path);
    ws.text(true);
  };
  try {
    WebSocket oneBot(io), opq(io);
    connect(oneBot, oneBotPort, oneBotPath);
    connect(opq, opqPort, "/ws");
    beast::flat_buffer frame;
    while (true) {
      frame.clear();
      opq.read(frame);
      oneBot.write(frame.cdata());
    }
  } catch (const std::exception&) {
    return 0;  // a peer went away: the run is over
  }
}

// A folder of its own for one run, removed with it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "event_forwarding.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Figures {
  double eventsPerSecond = 0;
  double p50Ms = 0, p99Ms = 0;
  double cpuMicrosPerEvent = 0, switchesPerEvent = 0;  // at kCostRate
  bool ok = false;
};

// One measurement of one subject: warm-up, throughput, latency at kLatencyRate.
Figures measure(const std::vector<std::string>& commandBeforePeers, bool waitForLifecycle,
                size_t events, int latencySeconds) {
  const size_t warmUp = 2000;
  const size_t latencyEvents = static_cast<size_t>(kLatencyRate) * latencySeconds;
  const size_t costEvents = static_cast<size_t>(kCostRate) * latencySeconds;
  FakeOpqSide opq;
  FakeOneBotSide oneBot(warmUp + events + latencyEvents + costEvents);
  std::vector<std::string> args = commandBeforePeers;
  // The bridge starts on a data folder of its own: a store an earlier run left holds the same
  // MsgSeqs, and their look-ups would be measured instead of new messages.
  ScratchFolder data;
  if (waitForLifecycle) {
    if (!data.ok()) return {};
    args.push_back("--data-dir=" + data.path());
  }
  args.push_back(std::to_string(opq.port()));
  args.push_back(oneBot.url());
  if (waitForLifecycle) args.push_back(std::string(kBotQq));
  Child child(args);
  Figures figures;
  if (!child.started()) {
    std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
    return figures;
  }
  if (!oneBot.waitConnected(std::chrono::seconds(10)) ||
      !opq.waitConnected(std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s did not connect both links\n", args[0].c_str());
    return figures;
  }
  const auto timeout = std::chrono::seconds(120);

  for (size_t i = 0; i < warmUp; ++i) opq.push(groupMessageEvent(nowNanoseconds()));
  oneBot.expect(warmUp);
  if (!oneBot.waitFrames(warmUp, timeout)) return figures;

  // Throughput: push as fast as the link takes it.
  const size_t throughputEnd = warmUp + events;
  oneBot.expect(throughputEnd);
  const int64_t start = nowNanoseconds();
  for (size_t i = 0; i < events; ++i) opq.push(groupMessageEvent(nowNanoseconds()));
  if (!oneBot.waitFrames(throughputEnd, timeout)) return figures;
  figures.eventsPerSecond = events * 1e9 / static_cast<double>(oneBot.lastArrival() - start);
  figures.ok = true;
  if (latencyEvents == 0) return figures;
  figures.ok = false;

  // Latency at a fixed offered load: event i is due at start + i / rate, sent late if need be.
  const size_t latencyEnd = throughputEnd + latencyEvents;
  oneBot.expect(latencyEnd);
  pushPaced(opq, latencyEvents, kLatencyRate);
  if (!oneBot.waitFrames(latencyEnd, timeout)) return figures;
  const auto latencies = oneBot.latencies(throughputEnd, latencyEnd);
  figures.p50Ms = percentileMs(latencies, 0.50);
  figures.p99Ms = percentileMs(latencies, 0.99);

  // Cost at a fixed offered load: the subject's threads, from before the first push to the
  // arrival of the last event.
  const size_t costEnd = latencyEnd + costEvents;
  oneBot.expect(costEnd);
  const Usage before = usageOf(child.pid());
  pushPaced(opq, costEvents, kCostRate);
  if (!oneBot.waitFrames(costEnd, timeout)) return figures;
  const Usage after = usageOf(child.pid());
  figures.cpuMicrosPerEvent = (after.cpuSeconds - before.cpuSeconds) * 1e6 / costEvents;
  figures.switchesPerEvent =
      static_cast<double>(after.switches - before.switches) / static_cast<double>(costEvents);
  figures.ok = true;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string_view(argv[1]) == "--relay") return runRelay(argv[2], argv[3]);

  std::string bridge = BRIDGE_BINARY_PATH;
  size_t events = 100000;
  int rounds = 3;
  int latencySeconds = 5;
  std::vector<std::string> bridgeArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--events=")) {
      events = std::strtoul(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("--latency-seconds=")) {
      latencySeconds = std::atoi(argv[i] + 18);
    } else if (arg.starts_with("--bridge-arg=")) {
      bridgeArgs.push_back(argv[i] + 13);
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else {
      bridge = argv[i];
    }
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';

  struct Subject {
    const char* name;
    std::vector<std::string> command;
    bool isBridge;
    std::vector<double> rate, p50, p99, cpu, switches;
  } subjects[] = {{"no-work relay", {self, "--relay"}, false, {}, {}, {}, {}, {}},
                  {"bridge", {bridge}, true, {}, {}, {}, {}, {}}};
  for (const std::string& arg : bridgeArgs) subjects[1].command.push_back(arg);

  std::printf(
      "%zu events per throughput run, %d events/s for %d s per latency run, %d events/s for %d "
      "s per cost run, %d rounds\n",
      events, kLatencyRate, latencySeconds, kCostRate, latencySeconds, rounds);
  for (int round = 0; round < rounds; ++round) {
    for (Subject& s : subjects) {
      const Figures f = measure(s.command, s.isBridge, events, latencySeconds);
      if (!f.ok) {
        std::fprintf(stderr, "%s: run %d failed\n", s.name, round + 1);
        return 1;
      }
      std::printf(
          "  round %d %-14s %9.0f events/s   p50 %.3f ms   p99 %.3f ms   %.1f us CPU/event   "
          "%.2f switches/event\n",
          round + 1, s.name, f.eventsPerSecond, f.p50Ms, f.p99Ms, f.cpuMicrosPerEvent,
          f.switchesPerEvent);
      std::fflush(stdout);
      s.rate.push_back(f.eventsPerSecond);
      s.p50.push_back(f.p50Ms);
      s.p99.push_back(f.p99Ms);
      s.cpu.push_back(f.cpuMicrosPerEvent);
      s.switches.push_back(f.switchesPerEvent);
    }
  }
  std::printf("\nmedians          events/s     p50 ms    p99 ms  us CPU/event  switches/event\n");
  for (const Subject& s : subjects) {
    std::printf("  %-14s %9.0f   %8.3f  %8.3f  %12.1f  %14.2f\n", s.name, median(s.rate),
                median(s.p50), median(s.p99), median(s.cpu), median(s.switches));
  }
  const Subject& relay = subjects[0];
  const Subject& bridgeSubject = subjects[1];
  std::printf(
      "\nbridge/relay: throughput %.2f (target >= 1.0); p50 gap %+.3f ms (target <= 0.02); p99 "
      "gap %+.3f ms (target <= 0.1); CPU per event %.2fx, switches per event %.2fx (targets "
      "<= 1.5x)\n",
      median(bridgeSubject.rate) / median(relay.rate),
      median(bridgeSubject.p50) - median(relay.p50), median(bridgeSubject.p99) - median(relay.p99),
      median(bridgeSubject.cpu) / median(relay.cpu),
      median(bridgeSubject.switches) / median(relay.switches));
  return 0;
}
