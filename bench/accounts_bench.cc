// accounts_bench: several accounts in one bridge process against one account, on one OPQ link
// (a plain program, not Google Benchmark: it times whole processes between the peers of
// bridge_peers.h on 127.0.0.1).
//
//   accounts_bench [BRIDGE_BINARY] [--accounts=N] [--events=E] [--rounds=R] [--settle-seconds=S]
//                  [--threads]
//
// Two set-ups, each started afresh every round:
//   one account   the one-account form ([opq] qq), one [[ws_reverse]] application;
//   N accounts    N [[account]] tables (10 unless --accounts says), on the same OPQ, each with a
//                 [[ws_reverse]] application of its own.
// For each: memory at rest (the bridge's resident set once every application is connected and
// S seconds have passed, 3 unless set); then, after a warm-up, throughput: the OPQ side pushes E
// events as fast as the link takes them (E is 100,000 unless set), spread evenly over the
// accounts (each event names its account in CurrentQQ), and the run lasts from the first push to
// the arrival of the last event at every application; events per second in all, and the
// bridge's CPU time per event. The medians over R rounds (3 unless set), then the ratio of the
// totals (the target is at least 0.9) and the memory each extra account adds (the target is
// under 2 MB).
//
// The bridge runs from a scratch directory holding a link to the binary and a saved login for
// each account, so that the login check writes no QR image; its output goes to /dev/null.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_peers.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr size_t kWarmUp = 2000;
constexpr auto kWaitLimit = std::chrono::seconds(180);

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "accounts_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS of the process in bytes; -1 when unknown.
double residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return -1;
}

// The benchmarks' group message, for account `qq`.
std::string eventFor(std::string_view qq, int64_t pushNanoseconds) {
  std::string event = groupMessageEvent(pushNanoseconds);
  for (std::string_view field : {"\"CurrentQQ\":10000", "\"ToUin\":10000"}) {
    const size_t at = event.find(field);
    if (at != std::string::npos) {
      event.replace(at + field.size() - 5, 5, qq);
    }
  }
  return event;
}

// Each thread's CPU seconds by its name (threads of one name summed).
std::vector<std::pair<std::string, double>> threadCpu(pid_t pid) {
  std::map<std::string, double> byName;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    byName[text.substr(open + 1, close - open - 1)] +=
        static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::vector<std::pair<std::string, double>> sorted(byName.begin(), byName.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

struct Figures {
  double eventsPerSecond = 0;
  double cpuMicrosecondsPerEvent = 0;
  double restingBytes = 0;
  bool ok = false;
};

Figures runOnce(const std::string& binary, int accounts, size_t events, int settleSeconds,
                bool showThreads) {
  Figures figures;
  ScratchDirectory dir;
  if (!dir.ok()) return figures;
  const fs::path linked = dir.path() / "opqbridge";
  std::error_code error;
  fs::create_hard_link(binary, linked, error);
  if (error) fs::copy_file(binary, linked, error);
  if (error) {
    std::fprintf(stderr, "cannot put the bridge into %s\n", dir.path().c_str());
    return figures;
  }
  fs::create_directories(dir.path() / "UsersConf");
  FakeOpqSide opq;
  std::vector<std::unique_ptr<FakeOneBotSide>> apps;
  std::vector<std::string> qqs;
  const size_t share = (events + kWarmUp) / static_cast<size_t>(accounts) + 1;
  std::ostringstream config;
  config << "event_buffer = 1000000\nwrite_queue_bytes = 1073741824\n[opq]\nport = " << opq.port()
         << "\n";
  for (int i = 0; i < accounts; ++i) {
    const std::string qq = accounts == 1 ? std::string(kBotQq) : std::to_string(10001 + i);
    qqs.push_back(qq);
    apps.push_back(std::make_unique<FakeOneBotSide>(share));
    std::ofstream(dir.path() / "UsersConf" / (qq + ".conf")) << "";
    if (accounts == 1) {
      config << "qq = " << qq << "\n[[ws_reverse]]\nurl = \"" << apps.back()->url() << "\"\n";
    } else {
      config << "\n[[account]]\nqq = " << qq << "\n[[account.ws_reverse]]\nurl = \""
             << apps.back()->url() << "\"\n";
    }
  }
  std::ofstream(dir.path() / "bridge.toml") << config.str();
  // The bridge's working directory is the scratch one: a small shell step puts it there.
  Child bridge({"/bin/sh", "-c",
                "cd '" + dir.path().string() + "' && exec ./opqbridge --config bridge.toml"});
  if (!bridge.started() || !opq.waitConnected(std::chrono::seconds(30))) {
    std::fprintf(stderr, "the bridge did not connect to OPQ\n");
    return figures;
  }
  for (auto& app : apps) {
    if (!app->waitConnected(std::chrono::seconds(30))) {
      std::fprintf(stderr, "an application was not connected\n");
      return figures;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  figures.restingBytes = residentBytes(bridge.pid());

  auto pushAll = [&](size_t count, size_t offset) {
    for (size_t i = 0; i < count; ++i) {
      opq.push(eventFor(qqs[(offset + i) % qqs.size()], nowNanoseconds()));
    }
  };
  // Account i gets every event whose index is i modulo the count.
  auto expected = [&](size_t i, size_t total) {
    return total / apps.size() + (i < total % apps.size() ? 1 : 0);
  };
  auto expectAll = [&](size_t total) {
    for (size_t i = 0; i < apps.size(); ++i) apps[i]->expect(expected(i, total));
  };
  auto waitAll = [&](size_t total) {
    for (size_t i = 0; i < apps.size(); ++i) {
      if (!apps[i]->waitFrames(expected(i, total), kWaitLimit)) return false;
    }
    return true;
  };
  expectAll(kWarmUp);
  pushAll(kWarmUp, 0);
  if (!waitAll(kWarmUp)) {
    std::fprintf(stderr, "the warm-up did not arrive\n");
    return figures;
  }
  expectAll(kWarmUp + events);
  const double cpuBefore = cpuSeconds(bridge.pid());
  const int64_t start = nowNanoseconds();
  pushAll(events, kWarmUp);
  if (!waitAll(kWarmUp + events)) {
    std::fprintf(stderr, "not every event arrived\n");
    return figures;
  }
  int64_t last = start;
  for (const auto& app : apps) last = std::max(last, app->lastArrival());
  const double seconds = static_cast<double>(last - start) / 1e9;
  const double cpu = cpuSeconds(bridge.pid()) - cpuBefore;
  if (showThreads) {
    for (const auto& [name, seconds] : threadCpu(bridge.pid())) {
      if (seconds >= 0.01) std::printf("    %-16s %7.2f s CPU\n", name.c_str(), seconds);
    }
  }
  figures.eventsPerSecond = static_cast<double>(events) / seconds;
  figures.cpuMicrosecondsPerEvent = cpu * 1e6 / static_cast<double>(events);
  figures.ok = true;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string binary = BRIDGE_BINARY_PATH;
  int accounts = 10;
  size_t events = 100000;
  int rounds = 3;
  int settleSeconds = 3;
  bool showThreads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--accounts=")) {
      accounts = std::atoi(argv[i] + 11);
    } else if (arg.starts_with("--events=")) {
      events = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else if (arg == "--threads") {
      showThreads = true;
    } else if (arg.starts_with("--settle-seconds=")) {
      settleSeconds = std::atoi(argv[i] + 17);
    } else {
      binary = std::string(arg);
    }
  }
  if (accounts < 2 || events == 0 || rounds < 1) {
    std::fprintf(stderr, "--accounts must be 2 or more, --events and --rounds 1 or more\n");
    return 2;
  }
  std::vector<double> rate[2], cpu[2], rest[2];
  for (int round = 0; round < rounds; ++round) {
    for (int setup = 0; setup < 2; ++setup) {
      const int count = setup == 0 ? 1 : accounts;
      const Figures figures = runOnce(binary, count, events, settleSeconds, showThreads);
      if (!figures.ok) return 1;
      rate[setup].push_back(figures.eventsPerSecond);
      cpu[setup].push_back(figures.cpuMicrosecondsPerEvent);
      rest[setup].push_back(figures.restingBytes);
      std::printf("round %d, %2d account%s: %9.0f events/s, %6.2f us CPU/event, %6.1f MB at rest\n",
                  round + 1, count, count == 1 ? " " : "s", figures.eventsPerSecond,
                  figures.cpuMicrosecondsPerEvent, figures.restingBytes / 1e6);
      std::fflush(stdout);
    }
  }
  const double ratio = median(rate[1]) / median(rate[0]);
  const double perAccount = (median(rest[1]) - median(rest[0])) / (accounts - 1);
  std::printf("\nmedians of %d rounds, %zu events each:\n", rounds, events);
  std::printf("   1 account : %9.0f events/s, %6.2f us CPU/event, %6.1f MB at rest\n",
              median(rate[0]), median(cpu[0]), median(rest[0]) / 1e6);
  std::printf("  %2d accounts: %9.0f events/s, %6.2f us CPU/event, %6.1f MB at rest\n", accounts,
              median(rate[1]), median(cpu[1]), median(rest[1]) / 1e6);
  std::printf("throughput of %d accounts against one: %.2f (target >= 0.9)\n", accounts, ratio);
  std::printf("memory at rest per extra account: %.2f MB (target < 2 MB)\n", perAccount / 1e6);
  return 0;
}
