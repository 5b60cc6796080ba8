// The peers the process benchmarks put around the real bridge on 127.0.0.1: a fake OPQ that
// pushes group-message events carrying their push time, the OneBot applications that receive
// them (a reverse-WebSocket server, a forward-WebSocket client, an HTTP POST receiver), and the
// bridge as a child process.
//
// The peers are deliberately minimal (blocking Beast calls, no recording beyond a push-to-arrival
// time per event, one synchronous write per frame) so that they are never what is measured.
//
// Threads: each peer reads on a thread of its own; the waits and read-outs may be called from
// any thread. Bench code only: it throws nothing it does not catch, and a peer that fails simply
// never counts the frames a wait is waiting for.
#ifndef BRIDGE_BENCH_BRIDGE_PEERS_H_
#define BRIDGE_BENCH_BRIDGE_PEERS_H_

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
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<tcp::socket>;

inline constexpr std::string_view kBotQq = "10000";
inline constexpr std::string_view kStampMarker = "#t=";

inline int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The group-message event of the JSON benchmarks, its Content ending in the push time. Each has
// a MsgSeq of its own and the time it was made as MsgTime, so the bridge's message store writes
// every event as a new message (one older than the store's age limit would never be written).
// Called from one thread (the pusher's).
inline std::string groupMessageEvent(int64_t pushNanoseconds) {
  static int64_t msgSeq = 1000000;
  std::string event =
      R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":{)"
      R"("MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
      R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
      std::to_string(++msgSeq) +
      R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) + R"(,)"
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
inline std::optional<int64_t> pushTimeOf(std::string_view frame) {
  const auto at = frame.find(kStampMarker);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  for (auto i = at + kStampMarker.size(); i < frame.size() && frame[i] >= '0' && frame[i] <= '9';
       ++i) {
    value = value * 10 + (frame[i] - '0');
  }
  return value;
}

// A port that was free a moment ago, for a server the bridge itself must open (its
// configuration takes no port 0). Another program could take it in between; on this machine's
// loopback that is rare enough for a benchmark.
inline uint16_t freePort() {
  net::io_context io;
  tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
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

// What one application side saw: the frames that carry a push time, counted, with their
// push-to-arrival times. Fed by one reader thread (arrived()); waited on from any other.
class StampedArrivals {
 public:
  explicit StampedArrivals(size_t capacity) : latencies_(capacity) {}
  virtual ~StampedArrivals() = default;

  void markConnected() {
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
    }
    changed_.notify_all();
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
    to = std::min(to, latencies_.size());
    from = std::min(from, to);
    return {latencies_.begin() + from, latencies_.begin() + to};
  }

  // The reader thread's: one frame (or body) that came at `arrival`.
  void arrived(std::string_view frame, int64_t arrival) {
    const auto pushed = pushTimeOf(frame);
    if (!pushed) return;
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
  // The reader thread's: the peer is gone; wakes the waiters so they see it at once.
  void ended() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  template <typename Predicate>
  bool waitFor(std::chrono::seconds timeout, Predicate ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
  }

  std::vector<int64_t> latencies_;  // written by the reader thread below stamped_
  std::atomic<size_t> stamped_{0};
  std::atomic<size_t> notifyAt_{0};  // the count a waiter waits for
  std::atomic<int64_t> lastArrival_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;  // guarded by mutex_
};

// Reads every frame of `ws` into `arrivals` until the connection ends.
inline void readFrames(WebSocket& ws, StampedArrivals& arrivals) {
  beast::flat_buffer frame;
  beast::error_code ec;
  while (true) {
    frame.clear();
    ws.read(frame, ec);
    const int64_t arrival = nowNanoseconds();
    if (ec) break;
    const auto data = frame.cdata();
    arrivals.arrived(std::string_view(static_cast<const char*>(data.data()), data.size()), arrival);
  }
  arrivals.ended();
}

// Fake OneBot application of the reverse WebSocket: takes one connection and reads it.
class FakeOneBotSide : public StampedArrivals {
 public:
  explicit FakeOneBotSide(size_t capacity)
      : StampedArrivals(capacity), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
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

 private:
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
    ws_->accept(req, ec);
    if (ec) return;
    markConnected();
    readFrames(*ws_, *this);
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::unique_ptr<WebSocket> ws_;  // set once by the reader thread, under mutex_
  std::thread thread_;
};

// Fake OneBot application of the forward WebSocket: connects to the bridge's server at
// 127.0.0.1:port `path`, trying again until the server listens or the destructor runs.
class ForwardWsClientSide : public StampedArrivals {
 public:
  ForwardWsClientSide(size_t capacity, uint16_t port, std::string path)
      : StampedArrivals(capacity), port_(port), path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ForwardWsClientSide() {
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      if (ws_) ::shutdown(ws_->next_layer().native_handle(), SHUT_RDWR);
    }
    thread_.join();
  }

 private:
  void run() {
    while (!stopping_) {
      {
        std::lock_guard lock(mutex_);
        ws_ = std::make_unique<WebSocket>(io_);
      }
      beast::error_code ec;
      ws_->next_layer().connect({net::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) ws_->next_layer().set_option(tcp::no_delay(true), ec);
      if (!ec) ws_->handshake("127.0.0.1:" + std::to_string(port_), path_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
    }
    if (stopping_) return;
    markConnected();
    readFrames(*ws_, *this);
  }

  net::io_context io_;
  const uint16_t port_;
  const std::string path_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::unique_ptr<WebSocket> ws_;  // replaced by the reader thread under mutex_ while connecting
  std::thread thread_;
};

// Fake OneBot application of HTTP POST: an HTTP server that answers every POST with 204 (no
// quick operation) on a kept-alive connection, one connection at a time.
class HttpPostReceiverSide : public StampedArrivals {
 public:
  explicit HttpPostReceiverSide(size_t capacity)
      : StampedArrivals(capacity), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }
  ~HttpPostReceiverSide() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (socket_) ::shutdown(socket_->native_handle(), SHUT_RDWR);
    }
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/onebot/v11/http";
  }

 private:
  void run() {
    while (!stopping_) {
      auto socket = std::make_unique<tcp::socket>(io_);
      beast::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) break;
      socket->set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mutex_);
        socket_ = std::move(socket);
      }
      markConnected();
      beast::flat_buffer buffer;
      while (true) {
        http::request<http::string_body> request;
        http::read(*socket_, buffer, request, ec);
        const int64_t arrival = nowNanoseconds();
        if (ec) break;
        arrived(request.body(), arrival);
        http::response<http::empty_body> response{http::status::no_content, request.version()};
        response.keep_alive(request.keep_alive());
        http::write(*socket_, response, ec);
        if (ec || !request.keep_alive()) break;
      }
    }
    ended();
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::unique_ptr<tcp::socket> socket_;  // the connection being read, replaced under mutex_
  std::thread thread_;
};

// A child process with its standard input on a pipe we hold; it ends when that pipe closes.
// args[0] is looked up in PATH when it holds no '/'.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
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
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

inline double percentileMs(std::vector<int64_t> values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index] / 1e6;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench

#endif  // BRIDGE_BENCH_BRIDGE_PEERS_H_
