// event_forwarding: how fast OPQ events cross the real bridge process, beside the physical limit.
//
// One run sets up, for each subject in turn, a fake OPQ (WebSocket at "/ws"; any other request on
// its port is answered 404) and a fake OneBot application (reverse-WebSocket server) on
// 127.0.0.1, starts the subject between them and measures:
//  - throughput: the OPQ side pushes a group-message event as fast as the link takes it; events
//    per second from the first push to the arrival of the last one at the OneBot side;
//  - latency: the OPQ side pushes at a fixed 5,000 events/s; each event carries its push time
//    (steady clock, nanoseconds) inside Content, and the OneBot side takes arrival minus push.
// The subjects are the bridge (console log on, its standard output sent to /dev/null) and a relay
// process that forwards each frame unchanged (this program started with --relay).
//
//   event_forwarding [BRIDGE_BINARY] [--events=N] [--rounds=R] [--latency-seconds=S]
//
// BRIDGE_BINARY may be a wrapper script (for instance one that runs the bridge under callgrind);
// --latency-seconds=0 skips the latency runs.
//
// The peers here are deliberately minimal (no recording, one synchronous write per frame) so that
// they are never what is measured.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<tcp::socket>;

constexpr std::string_view kBotQq = "10000";
constexpr std::string_view kStampMarker = "#t=";
constexpr int kLatencyRate = 5000;  // events per second

int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The group-message event of the JSON benchmarks, its Content ending in the push time. Each has
// a MsgSeq of its own, so the bridge's message store writes every event as a new message.
std::string groupMessageEvent(int64_t pushNanoseconds) {
  static int64_t msgSeq = 1000000;
  std::string event =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
      R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
      R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
      std::to_string(++msgSeq) +
      R"(,"MsgTime":1700000000,)"
      R"("MsgRandom":42,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"alice-card",)"
      R"("GroupCode":20002,"GroupInfoSeq":1,"GroupLevel":0,"GroupRank":0,"GroupType":0,)"
      R"("GroupName":"测试群"}},"MsgBody":{"SubMsgType":0,"Content":"你好 hello world )"
      R"(这是一条测试消息 )";
  event.append(kStampMarker).append(std::to_string(pushNanoseconds));
  event.append(R"(","AtUinLists":null,"Images":null}}}})");
  return event;
}

// The push time carried by a forwarded frame; nullopt for frames without one (lifecycle,
// heartbeats).
std::optional<int64_t> pushTimeOf(std::string_view frame) {
  const auto at = frame.find(kStampMarker);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  for (auto i = at + kStampMarker.size(); i < frame.size() && frame[i] >= '0' && frame[i] <= '9';
       ++i) {
    value = value * 10 + (frame[i] - '0');
  }
  return value;
}

// Fake OPQ: the first upgrade at "/ws" becomes the event link; other requests (the bridge's
// login check) get a 404 on their own thread.
class FakeOpqSide {
 public:
  FakeOpqSide() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeOpqSide() {
    // shutdown() wakes the blocked accept; the event link is closed once nothing writes to it.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& t : others_) t.join();
    if (ws_) ::shutdown(ws_->next_layer().native_handle(), SHUT_RDWR);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  bool waitConnected(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return connected_.wait_for(lock, timeout, [this] { return ws_ != nullptr; });
  }
  void push(const std::string& frame) { ws_->write(net::buffer(frame)); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      auto socket = std::make_unique<tcp::socket>(io_);
      http::request<http::string_body> req;
      beast::flat_buffer buffer;
      beast::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      socket->set_option(tcp::no_delay(true));
      http::read(*socket, buffer, req, ec);
      if (ec) continue;
      if (websocket::is_upgrade(req) && req.target().starts_with("/ws") && !ws_) {
        auto ws = std::make_unique<WebSocket>(std::move(*socket));
        ws->accept(req, ec);
        if (ec) continue;
        ws->text(true);
        std::lock_guard lock(mutex_);
        ws_ = std::move(ws);
        connected_.notify_all();
        continue;
      }
      others_.emplace_back([s = std::move(socket), req = std::move(req)]() mutable {
        http::response<http::string_body> res{http::status::not_found, req.version()};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        beast::error_code ignored;
        http::write(*s, res, ignored);
        s->close(ignored);
      });
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> others_;  // touched only by the accept thread, then by the destructor
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable connected_;
  std::unique_ptr<WebSocket> ws_;  // guarded by mutex_ until connected_, then owned by push()
};

// Fake OneBot application: takes one reverse-WebSocket connection and counts the frames that
// carry a push time, keeping their push-to-arrival times.
class FakeOneBotSide {
 public:
  explicit FakeOneBotSide(size_t capacity)
      : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}), latencies_(capacity) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeOneBotSide() {
    // shutdown() wakes the reader thread wherever it blocks (accept, handshake or read).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (ws_) ::shutdown(ws_->next_layer().native_handle(), SHUT_RDWR);
    }
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/onebot/v11/ws";
  }
  bool waitConnected(std::chrono::seconds timeout) {
    return waitFor(timeout, [this] { return connected_; });
  }
  // Announces the count the next waitFrames will wait for, before the frames are pushed, so
  // that the reader wakes the waiter on reaching it.
  void expect(size_t count) { notifyAt_ = count; }
  bool waitFrames(size_t count, std::chrono::seconds timeout) {
    return waitFor(timeout, [&] { return stamped_.load() >= count; });
  }
  size_t stamped() const { return stamped_.load(); }
  int64_t lastArrival() const { return lastArrival_.load(); }
  // The push-to-arrival times of the stamped frames [from, to), in nanoseconds.
  std::vector<int64_t> latencies(size_t from, size_t to) const {
    return {latencies_.begin() + from, latencies_.begin() + to};
  }

 private:
  template <typename Predicate>
  bool waitFor(std::chrono::seconds timeout, Predicate ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
  }

  void run() {
    http::request<http::string_body> req;
    beast::flat_buffer buffer;
    beast::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    http::read(socket, buffer, req, ec);
    if (ec) return;
    // The stream stays a member so that its descriptor outlives the destructor's shutdown().
    {
      std::lock_guard lock(mutex_);
      ws_ = std::make_unique<WebSocket>(std::move(socket));
    }
    WebSocket& ws = *ws_;
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
    }
    changed_.notify_all();
    beast::flat_buffer frame;
    while (true) {
      frame.clear();
      ws.read(frame, ec);
      const int64_t arrival = nowNanoseconds();
      if (ec) break;
      const auto data = frame.cdata();
      const auto pushed =
          pushTimeOf(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (!pushed) continue;
      const size_t index = stamped_.load(std::memory_order_relaxed);
      if (index < latencies_.size()) latencies_[index] = arrival - *pushed;
      lastArrival_.store(arrival, std::memory_order_relaxed);
      stamped_.store(index + 1, std::memory_order_release);
      // Wake the waiter only now and then: a notify per frame would cost more than the frame.
      if ((index & 255) == 0 || index + 1 >= notifyAt_.load(std::memory_order_relaxed)) {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
      }
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<WebSocket> ws_;  // set once by the reader thread, under mutex_
  std::thread thread_;
  std::vector<int64_t> latencies_;  // written by the reader thread below stamped_
  std::atomic<size_t> stamped_{0};
  std::atomic<size_t> notifyAt_{0};  // the count a waiter waits for
  std::atomic<int64_t> lastArrival_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;  // guarded by mutex_
};

// A child process with its standard input on a pipe we hold; it ends when that pipe closes.
class Child {
 public:
  Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    stdin_ = fds[1];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 600; ++i) {  // up to 30 s: a profiler writes its output at exit
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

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

struct Figures {
  double eventsPerSecond = 0;
  double p50Ms = 0, p99Ms = 0;
  bool ok = false;
};

double percentileMs(std::vector<int64_t> values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index] / 1e6;
}

// One measurement of one subject: warm-up, throughput, latency at kLatencyRate.
Figures measure(const std::vector<std::string>& commandBeforePeers, bool waitForLifecycle,
                size_t events, int latencySeconds) {
  const size_t warmUp = 2000;
  const size_t latencyEvents = static_cast<size_t>(kLatencyRate) * latencySeconds;
  FakeOpqSide opq;
  FakeOneBotSide oneBot(warmUp + events + latencyEvents);
  std::vector<std::string> args = commandBeforePeers;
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
  const int64_t paceStart = nowNanoseconds();
  const int64_t interval = 1'000'000'000 / kLatencyRate;
  for (size_t i = 0; i < latencyEvents; ++i) {
    const int64_t due = paceStart + static_cast<int64_t>(i) * interval;
    while (nowNanoseconds() < due) {
    }
    opq.push(groupMessageEvent(nowNanoseconds()));
  }
  if (!oneBot.waitFrames(latencyEnd, timeout)) return figures;
  const auto latencies = oneBot.latencies(throughputEnd, latencyEnd);
  figures.p50Ms = percentileMs(latencies, 0.50);
  figures.p99Ms = percentileMs(latencies, 0.99);
  figures.ok = true;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string_view(argv[1]) == "--relay") return runRelay(argv[2], argv[3]);

  std::string bridge = BRIDGE_BINARY_PATH;
  size_t events = 100000;
  int rounds = 3;
  int latencySeconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--events=")) {
      events = std::strtoul(argv[i] + 9, nullptr, 10);
    } else if (arg.starts_with("--latency-seconds=")) {
      latencySeconds = std::atoi(argv[i] + 18);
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
    std::vector<double> rate, p50, p99;
  } subjects[] = {{"no-work relay", {self, "--relay"}, false, {}, {}, {}},
                  {"bridge", {bridge}, true, {}, {}, {}}};

  std::printf("%zu events per throughput run, %d events/s for %d s per latency run, %d rounds\n",
              events, kLatencyRate, latencySeconds, rounds);
  for (int round = 0; round < rounds; ++round) {
    for (Subject& s : subjects) {
      const Figures f = measure(s.command, s.isBridge, events, latencySeconds);
      if (!f.ok) {
        std::fprintf(stderr, "%s: run %d failed\n", s.name, round + 1);
        return 1;
      }
      std::printf("  round %d %-14s %9.0f events/s   p50 %.3f ms   p99 %.3f ms\n", round + 1,
                  s.name, f.eventsPerSecond, f.p50Ms, f.p99Ms);
      std::fflush(stdout);
      s.rate.push_back(f.eventsPerSecond);
      s.p50.push_back(f.p50Ms);
      s.p99.push_back(f.p99Ms);
    }
  }
  std::printf("\nmedians          events/s     p50 ms    p99 ms\n");
  for (const Subject& s : subjects) {
    std::printf("  %-14s %9.0f   %8.3f  %8.3f\n", s.name, median(s.rate), median(s.p50),
                median(s.p99));
  }
  const double ratio = median(subjects[1].rate) / median(subjects[0].rate);
  const double p99Gap = median(subjects[1].p99) - median(subjects[0].p99);
  std::printf("\nbridge/relay throughput %.2f (target >= 0.75); p99 gap %+.3f ms (target <= 0.2)\n",
              ratio, p99Gap);
  return 0;
}
