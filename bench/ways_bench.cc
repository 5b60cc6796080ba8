// ways_bench: the real bridge run from a configuration file (--config) with several OneBot
// sessions at once, and its HTTP API on one kept-alive connection (a plain program, not Google
// Benchmark: it times a whole process between the peers of bridge_peers.h on 127.0.0.1).
//
//   ways_bench [BRIDGE_BINARY] [--events=N] [--rounds=R] [--latency-seconds=S] [--calls=N]
//              [--count-events=N] [--only=events|http|count]
//
// 1. Events, for two set-ups in turn each round:
//      one session   one [[ws_reverse]] (string);
//      four sessions [[ws_reverse]] string (the bridge's own OneBot link), [[ws_reverse]] array,
//                    [[ws]] with a client on "/" (string), [[http_post]] array answering 204:
//                    two sessions of each message format.
//    After a warm-up, throughput: the OPQ side pushes N events as fast as the link takes them;
//    per session, N over the time from the first push to that session's last arrival; and the
//    bridge's CPU time (user + system, /proc/PID/stat) over that run, per event. Then latency:
//    5,000 events/s for S seconds, push-to-arrival p50 / p99 per session.
// 2. HTTP API: --calls GET /get_status requests one after the other on one kept-alive
//    connection to an [[http]] way (after 1,000 unmeasured ones), p50 / p90 / p99 / p99.9 / max;
//    beside this program started with --serve-status PORT, a no-work HTTP server that answers
//    every request with a fixed body, so the floor of the loopback round trip shows.
// 3. Translation counts (--only=count, or after the others): each set-up with the bridge under
//    callgrind, for --count-events events and for twice as many; from the difference of
//    callgrind's call counts (start-up's own calls cancel out), the calls per event
//    of the OPQ-to-OneBot translation (translateGroupMessageEvent, messageEventJson), of making
//    the string form from the array form (withStringMessage), and of the conversions to UTF-8
//    (localToUtf8Plain) and of the HTTP POST body (withUtf8Characters). Needs valgrind in PATH;
//    skipped with a line when it is missing.
//
// The configuration sets large event buffers and write queues, so that the HTTP POST session,
// which posts one event at a time, falls behind without dropping what the run counts.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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

constexpr int kLatencyRate = 5000;  // events per second
constexpr size_t kWarmUp = 2000;
constexpr size_t kWarmUpCalls = 1000;
constexpr auto kWaitLimit = std::chrono::seconds(120);
// A bridge under callgrind runs some fifty times slower.
constexpr auto kProfiledWaitLimit = std::chrono::seconds(600);

// A directory of its own for one bridge run (its configuration and data), removed with it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "ways_bench.XXXXXX").string();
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

// The bridge's CPU time so far (all its threads, user and system), in seconds; -1 when unknown.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  // After the name: state (3rd field), then fields 4..13, then utime (14) and stime (15).
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- events through several sessions ----------------------------------------------------

enum class Setup { kOneSession, kFourSessions };

const char* setupName(Setup setup) {
  return setup == Setup::kOneSession ? "one session" : "four sessions";
}

// One application side of a run, with its session's name.
struct Receiver {
  std::string name;
  std::unique_ptr<StampedArrivals> side;
};

// The peers of one set-up and the configuration that points the bridge at them.
struct EventRun {
  FakeOpqSide opq;
  std::vector<Receiver> receivers;
  std::string config;
  uint16_t forwardPort = 0;
};

// A TOML basic string of a text without quotes or backslashes (paths and URLs made here).
std::string tomlString(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Top-level keys first: TOML puts every key after a [table] header into that table.
std::string commonConfig(const fs::path& directory, uint16_t opqPort) {
  return "data_dir = " + tomlString((directory / "data").string()) +
         "\n"
         "event_buffer = 10000000\n"
         "event_buffer_bytes = 4294967296\n"
         "write_queue_bytes = 4294967296\n"
         "\n[opq]\nport = " +
         std::to_string(opqPort) + "\nqq = " + std::string(kBotQq) +
         "\n\n[event]\nmessage_format = \"string\"\n";
}

void setUpEvents(Setup setup, const fs::path& directory, size_t capacity, EventRun* run) {
  run->config = commonConfig(directory, run->opq.port());
  auto reverse = [&](std::string name, std::string_view format) {
    auto side = std::make_unique<FakeOneBotSide>(capacity);
    run->config += "\n[[ws_reverse]]\nurl = " + tomlString(side->url()) +
                   "\nmessage_format = " + tomlString(format) + "\n";
    run->receivers.push_back({std::move(name), std::move(side)});
  };
  reverse("ws_reverse[0] string", "string");
  if (setup == Setup::kOneSession) return;
  reverse("ws_reverse[1] array", "array");
  run->forwardPort = freePort();
  run->config += "\n[[ws]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(run->forwardPort) +
                 "\nmessage_format = \"string\"\n";
  auto post = std::make_unique<HttpPostReceiverSide>(capacity);
  run->config += "\n[[http_post]]\nurl = " + tomlString(post->url()) +
                 "\nmessage_format = \"array\"\ntimeout = 30\n";
  run->receivers.push_back({"ws \"/\" string", nullptr});  // connects once the bridge listens
  run->receivers.push_back({"http_post array", std::move(post)});
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

struct SessionFigures {
  double eventsPerSecond = 0;
  double p50Ms = 0, p99Ms = 0;
  size_t extra = 0;  // stamped frames beyond those pushed: an event delivered twice
};

struct EventFigures {
  std::vector<std::string> names;
  std::vector<SessionFigures> sessions;
  double cpuMicrosecondsPerEvent = 0;
  bool ok = false;
};

// Pushes `count` events and waits until every receiver has `total` stamped frames; false (with
// a line naming the session) when one does not get there in time.
bool pushAndWait(EventRun& run, size_t count, size_t total, std::chrono::seconds limit,
                 int64_t interval) {
  for (auto& receiver : run.receivers) receiver.side->expect(total);
  const int64_t paceStart = nowNanoseconds();
  for (size_t i = 0; i < count; ++i) {
    if (interval > 0) {
      const int64_t due = paceStart + static_cast<int64_t>(i) * interval;
      while (nowNanoseconds() < due) {
      }
    }
    run.opq.push(groupMessageEvent(nowNanoseconds()));
  }
  for (auto& receiver : run.receivers) {
    if (!receiver.side->waitFrames(total, limit)) {
      std::fprintf(stderr, "%s got %zu of %zu events\n", receiver.name.c_str(),
                   receiver.side->stamped(), total);
      return false;
    }
  }
  return true;
}

// Starts the bridge on `run`'s configuration and waits for every session to be connected.
std::unique_ptr<Child> startBridge(const std::vector<std::string>& command, EventRun& run,
                                   const fs::path& directory, size_t capacity,
                                   std::chrono::seconds limit) {
  const fs::path config = directory / "bridge.toml";
  if (!writeFile(config, run.config)) {
    std::fprintf(stderr, "cannot write %s\n", config.c_str());
    return nullptr;
  }
  std::vector<std::string> args = command;
  args.push_back("--config");
  args.push_back(config.string());
  auto child = std::make_unique<Child>(args);
  if (!child->started()) {
    std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
    return nullptr;
  }
  for (auto& receiver : run.receivers) {
    if (receiver.side == nullptr) {
      receiver.side = std::make_unique<ForwardWsClientSide>(capacity, run.forwardPort, "/");
    }
  }
  if (!run.opq.waitConnected(limit)) {
    std::fprintf(stderr, "the bridge did not connect to OPQ\n");
    return nullptr;
  }
  for (auto& receiver : run.receivers) {
    // The HTTP POST way connects at its first post.
    if (dynamic_cast<HttpPostReceiverSide*>(receiver.side.get()) != nullptr) continue;
    if (!receiver.side->waitConnected(limit)) {
      std::fprintf(stderr, "%s did not connect\n", receiver.name.c_str());
      return nullptr;
    }
  }
  return child;
}

EventFigures measureEvents(const std::string& bridge, Setup setup, size_t events,
                           int latencySeconds) {
  EventFigures figures;
  const size_t latencyEvents = static_cast<size_t>(kLatencyRate) * latencySeconds;
  const size_t capacity = kWarmUp + events + latencyEvents;
  ScratchDirectory directory;
  if (!directory.ok()) return figures;
  EventRun run;
  setUpEvents(setup, directory.path(), capacity, &run);
  const auto child = startBridge({bridge}, run, directory.path(), capacity, kWaitLimit);
  if (!child) return figures;
  for (const auto& receiver : run.receivers) figures.names.push_back(receiver.name);
  figures.sessions.resize(run.receivers.size());

  if (!pushAndWait(run, kWarmUp, kWarmUp, kWaitLimit, 0)) return figures;

  const size_t throughputEnd = kWarmUp + events;
  const double cpuBefore = cpuSeconds(child->pid());
  const int64_t start = nowNanoseconds();
  if (!pushAndWait(run, events, throughputEnd, kWaitLimit, 0)) return figures;
  const double cpuAfter = cpuSeconds(child->pid());
  figures.cpuMicrosecondsPerEvent = (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(events);
  for (size_t i = 0; i < run.receivers.size(); ++i) {
    const int64_t last = run.receivers[i].side->lastArrival();
    figures.sessions[i].eventsPerSecond = events * 1e9 / static_cast<double>(last - start);
  }

  if (latencyEvents > 0) {
    const size_t latencyEnd = throughputEnd + latencyEvents;
    if (!pushAndWait(run, latencyEvents, latencyEnd, kWaitLimit, 1'000'000'000 / kLatencyRate)) {
      return figures;
    }
    for (size_t i = 0; i < run.receivers.size(); ++i) {
      const auto latencies = run.receivers[i].side->latencies(throughputEnd, latencyEnd);
      figures.sessions[i].p50Ms = percentileMs(latencies, 0.50);
      figures.sessions[i].p99Ms = percentileMs(latencies, 0.99);
    }
  }
  for (size_t i = 0; i < run.receivers.size(); ++i) {
    const size_t pushed = throughputEnd + latencyEvents;
    const size_t got = run.receivers[i].side->stamped();
    figures.sessions[i].extra = got > pushed ? got - pushed : 0;
  }
  figures.ok = true;
  return figures;
}

int runEvents(const std::string& bridge, size_t events, int rounds, int latencySeconds) {
  std::printf("events: %zu per throughput run, %d events/s for %d s per latency run, %d rounds\n",
              events, kLatencyRate, latencySeconds, rounds);
  struct Collected {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rate, p50, p99;
    std::vector<double> cpu;
  };
  std::map<Setup, Collected> collected;
  for (int round = 0; round < rounds; ++round) {
    for (Setup setup : {Setup::kOneSession, Setup::kFourSessions}) {
      const EventFigures f = measureEvents(bridge, setup, events, latencySeconds);
      if (!f.ok) {
        std::fprintf(stderr, "%s: run %d failed\n", setupName(setup), round + 1);
        return 1;
      }
      Collected& c = collected[setup];
      c.names = f.names;
      c.rate.resize(f.sessions.size());
      c.p50.resize(f.sessions.size());
      c.p99.resize(f.sessions.size());
      c.cpu.push_back(f.cpuMicrosecondsPerEvent);
      std::printf("  round %d %s: bridge CPU %.1f us/event\n", round + 1, setupName(setup),
                  f.cpuMicrosecondsPerEvent);
      for (size_t i = 0; i < f.sessions.size(); ++i) {
        const SessionFigures& s = f.sessions[i];
        std::printf("    %-22s %9.0f events/s   p50 %.3f ms   p99 %.3f ms%s\n", f.names[i].c_str(),
                    s.eventsPerSecond, s.p50Ms, s.p99Ms,
                    s.extra > 0 ? "   (events delivered twice!)" : "");
        c.rate[i].push_back(s.eventsPerSecond);
        c.p50[i].push_back(s.p50Ms);
        c.p99[i].push_back(s.p99Ms);
      }
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians                     events/s     p50 ms    p99 ms\n");
  for (const auto& [setup, c] : collected) {
    std::printf("  %s: bridge CPU %.1f us/event\n", setupName(setup), median(c.cpu));
    for (size_t i = 0; i < c.names.size(); ++i) {
      std::printf("    %-22s %9.0f   %8.3f  %8.3f\n", c.names[i].c_str(), median(c.rate[i]),
                  median(c.p50[i]), median(c.p99[i]));
    }
  }
  std::fflush(stdout);
  return 0;
}

// ---- translation counts under callgrind -------------------------------------------------

// The functions counted, by their demangled name up to the parameter list.
constexpr std::string_view kCounted[] = {
    "bridge::translateGroupMessageEvent", "bridge::messageEventJson",   "bridge::withStringMessage",
    "bridge::localToUtf8Plain",           "bridge::withUtf8Characters",
};

// Calls per counted function in a callgrind output written with --compress-strings=no: each
// "cfn=NAME" line names the callee of the "calls=COUNT ..." line after it.
std::map<std::string_view, uint64_t> callCounts(const fs::path& output) {
  std::map<std::string_view, uint64_t> counts;
  for (std::string_view name : kCounted) counts[name] = 0;
  std::ifstream in(output);
  std::string line;
  std::string_view callee;
  while (std::getline(in, line)) {
    if (line.starts_with("cfn=")) {
      callee = {};
      const std::string_view name = std::string_view(line).substr(4);
      for (std::string_view counted : kCounted) {
        if (name.starts_with(counted) && name.size() > counted.size() &&
            (name[counted.size()] == '(' || name[counted.size()] == '[')) {
          callee = counted;
        }
      }
    } else if (line.starts_with("calls=") && !callee.empty()) {
      counts[callee] += std::strtoull(line.c_str() + 6, nullptr, 10);
      callee = {};
    }
  }
  return counts;
}

bool onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// The counted calls of one bridge run under callgrind that forwards `events` events; empty when
// the run failed.
std::map<std::string_view, uint64_t> countedRun(const std::string& bridge, Setup setup,
                                                size_t events) {
  ScratchDirectory directory;
  if (!directory.ok()) return {};
  const fs::path output = directory.path() / "callgrind.out";
  {
    EventRun run;
    setUpEvents(setup, directory.path(), events, &run);
    const auto child =
        startBridge({"valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                     "--log-file=" + (directory.path() / "valgrind.log").string(),
                     "--callgrind-out-file=" + output.string(), bridge},
                    run, directory.path(), events, kProfiledWaitLimit);
    if (!child || !pushAndWait(run, events, events, kProfiledWaitLimit, 0)) return {};
    // The child's destructor closes its input and waits for callgrind to write the counts.
  }
  return callCounts(output);
}

int runCounts(const std::string& bridge, size_t events) {
  if (!onPath("valgrind")) {
    std::printf("translation counts: skipped, no valgrind in PATH\n");
    return 0;
  }
  // Start-up makes calls of its own (a conversion table is built through localToUtf8Plain):
  // a run of 2N events less a run of N leaves what N events cost.
  std::printf(
      "translation counts (bridge under callgrind, runs of %zu and %zu events; calls per "
      "event)\n",
      events, 2 * events);
  std::printf("  %-14s", "");
  for (std::string_view name : kCounted) {
    const std::string_view shortName = name.substr(8);  // without "bridge::"
    std::printf(" %.*s", static_cast<int>(shortName.size()), shortName.data());
  }
  std::printf("\n");
  for (Setup setup : {Setup::kOneSession, Setup::kFourSessions}) {
    const auto once = countedRun(bridge, setup, events);
    const auto twice = countedRun(bridge, setup, 2 * events);
    if (once.empty() || twice.empty()) {
      std::fprintf(stderr, "%s: the run under callgrind failed\n", setupName(setup));
      return 1;
    }
    std::printf("  %-14s", setupName(setup));
    for (std::string_view name : kCounted) {
      const double extra = static_cast<double>(twice.at(name)) - static_cast<double>(once.at(name));
      std::printf(" %*.2f", static_cast<int>(name.size() - 8), extra / static_cast<double>(events));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

// ---- HTTP API latency -------------------------------------------------------------------

constexpr std::string_view kStatusBody =
    R"({"status":"ok","retcode":0,"data":{"online":false,"good":false,"stat":{}},)"
    R"("message":"","wording":""})";

// --serve-status mode: answers every request on every connection with kStatusBody.
int serveStatus(uint16_t port) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), port});
  while (true) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return 0;
    std::thread([socket = std::move(socket)]() mutable {
      beast::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      beast::flat_buffer buffer;
      while (true) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = std::string(kStatusBody);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) return;
      }
    }).detach();
  }
}

struct CallFigures {
  double p50Ms = 0, p90Ms = 0, p99Ms = 0, p999Ms = 0, maxMs = 0;
  bool ok = false;
};

// `calls` GET /get_status requests on one connection to 127.0.0.1:port, after the warm-up.
CallFigures measureCalls(uint16_t port, size_t calls, std::chrono::seconds limit) {
  CallFigures figures;
  net::io_context io;
  tcp::socket socket(io);
  const auto giveUp = Clock::now() + limit;
  while (true) {
    beast::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) break;
    socket.close(ec);
    if (Clock::now() > giveUp) {
      std::fprintf(stderr, "nothing listens on port %u\n", port);
      return figures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  http::request<http::empty_body> request{http::verb::get, "/get_status", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.keep_alive(true);
  beast::flat_buffer buffer;
  std::vector<int64_t> durations;
  durations.reserve(calls);
  for (size_t i = 0; i < kWarmUpCalls + calls; ++i) {
    const int64_t sent = nowNanoseconds();
    http::write(socket, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    const int64_t answered = nowNanoseconds();
    if (ec || response.result() != http::status::ok ||
        response.body().find(R"("retcode":0)") == std::string::npos ||
        response.body().find(R"("online":)") == std::string::npos) {
      std::fprintf(stderr, "call %zu: %s %u %s\n", i + 1, ec.message().c_str(),
                   response.result_int(), response.body().c_str());
      return figures;
    }
    if (!response.keep_alive()) {
      std::fprintf(stderr, "call %zu: the server closes the connection\n", i + 1);
      return figures;
    }
    if (i >= kWarmUpCalls) durations.push_back(answered - sent);
  }
  figures.p50Ms = percentileMs(durations, 0.50);
  figures.p90Ms = percentileMs(durations, 0.90);
  figures.p99Ms = percentileMs(durations, 0.99);
  figures.p999Ms = percentileMs(durations, 0.999);
  figures.maxMs = percentileMs(durations, 1.0);
  figures.ok = true;
  return figures;
}

CallFigures measureBridgeCalls(const std::string& bridge, size_t calls) {
  ScratchDirectory directory;
  if (!directory.ok()) return {};
  FakeOpqSide opq;
  const uint16_t port = freePort();
  const std::string config = commonConfig(directory.path(), opq.port()) +
                             "\n[[http]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                             "\n";
  const fs::path path = directory.path() / "bridge.toml";
  if (!writeFile(path, config)) return {};
  Child child({bridge, "--config", path.string()});
  if (!child.started()) return {};
  return measureCalls(port, calls, kWaitLimit);
}

CallFigures measureFloorCalls(const std::string& self, size_t calls) {
  const uint16_t port = freePort();
  Child child({self, "--serve-status", std::to_string(port)});
  if (!child.started()) return {};
  const CallFigures figures = measureCalls(port, calls, kWaitLimit);
  kill(child.pid(), SIGTERM);  // it does not watch its input
  return figures;
}

int runCalls(const std::string& bridge, const std::string& self, size_t calls, int rounds) {
  std::printf("HTTP API: %zu GET /get_status calls on one kept-alive connection, %d rounds\n",
              calls, rounds);
  struct Subject {
    const char* name;
    bool isBridge;
    std::vector<double> p50, p90, p99, p999, max;
  } subjects[] = {{"no-work server", false, {}, {}, {}, {}, {}},
                  {"bridge", true, {}, {}, {}, {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (Subject& s : subjects) {
      const CallFigures f =
          s.isBridge ? measureBridgeCalls(bridge, calls) : measureFloorCalls(self, calls);
      if (!f.ok) {
        std::fprintf(stderr, "%s: run %d failed\n", s.name, round + 1);
        return 1;
      }
      std::printf("  round %d %-15s p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f ms\n",
                  round + 1, s.name, f.p50Ms, f.p90Ms, f.p99Ms, f.p999Ms, f.maxMs);
      std::fflush(stdout);
      s.p50.push_back(f.p50Ms);
      s.p90.push_back(f.p90Ms);
      s.p99.push_back(f.p99Ms);
      s.p999.push_back(f.p999Ms);
      s.max.push_back(f.maxMs);
    }
  }
  std::printf("\nmedians (ms)         p50     p90     p99   p99.9     max\n");
  for (const Subject& s : subjects) {
    std::printf("  %-15s %7.3f %7.3f %7.3f %7.3f %7.3f\n", s.name, median(s.p50), median(s.p90),
                median(s.p99), median(s.p999), median(s.max));
  }
  std::printf("bridge p99 %.3f ms (target < 1 ms)\n", median(subjects[1].p99));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string_view(argv[1]) == "--serve-status") {
    return serveStatus(static_cast<uint16_t>(std::atoi(argv[2])));
  }
  std::string bridge = BRIDGE_BINARY_PATH;
  size_t events = 100000;
  size_t calls = 20000;
  size_t countEvents = 1000;
  int rounds = 3;
  int latencySeconds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--events=")) {
      events = std::strtoul(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("--calls=")) {
      calls = std::strtoul(argv[i] + 8, nullptr, 10);
    } else if (arg.starts_with("--count-events=")) {
      countEvents = std::strtoul(argv[i] + 15, nullptr, 10);
    } else if (arg.starts_with("--latency-seconds=")) {
      latencySeconds = std::atoi(argv[i] + 18);
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else if (arg.starts_with("--only=")) {
      only = std::string(arg.substr(7));
    } else {
      bridge = argv[i];
    }
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';

  if ((only.empty() || only == "events") &&
      runEvents(bridge, events, rounds, latencySeconds) != 0) {
    return 1;
  }
  if ((only.empty() || only == "http") && runCalls(bridge, self, calls, rounds) != 0) return 1;
  if ((only.empty() || only == "count") && runCounts(bridge, countEvents) != 0) return 1;
  return 0;
}
