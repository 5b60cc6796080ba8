// WsClient on loopback against a Beast echo server: frames sent per second from one thread and
// from eight, and the round trip of one message (send, echo, message routine).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "links/ws_client.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One connection at a time; counts what it reads and, when asked, echoes it.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    thread_.join();  // ends when the client closes
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  void setEcho(bool echo) { echo_ = echo; }
  void waitForCount(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    counted_.wait(lock, [&] { return received_ >= count; });
  }
  long received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket = acceptor_.accept(ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      if (echo_) ws.write(buffer.data(), ec);
      buffer.consume(buffer.size());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++received_;
      }
      counted_.notify_all();
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> echo_{false};
  std::mutex mutex_;  // guards received_
  std::condition_variable counted_;
  long received_ = 0;
  std::thread thread_;
};

void BM_SendTextTo(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  constexpr int kFramesPerRound = 1000;
  const std::string frame(200, 'a');
  EchoServer server;
  long sent = 0;
  {
    bridge::WsClient client;
    std::mutex mutex;
    std::condition_variable ready;
    bool up = false;
    client.Init(
        nullptr,
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          up = true;
          ready.notify_all();
        },
        nullptr, nullptr);
    client.Connect(server.url());
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return up; });
    }
    for (auto _ : state) {
      std::vector<std::thread> threads;
      for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&] {
          for (int i = 0; i < kFramesPerRound; ++i) client.SendTextTo(frame);
        });
      }
      for (std::thread& t : threads) t.join();
      sent += static_cast<long>(senders) * kFramesPerRound;
      server.waitForCount(sent);
    }
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<long>(frame.size()));
}
BENCHMARK(BM_SendTextTo)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  EchoServer server;
  server.setEcho(true);
  {
    bridge::WsClient client;
    std::mutex mutex;
    std::condition_variable changed;
    bool up = false;
    long echoes = 0;
    client.Init(
        [&](int, std::string_view) {
          std::lock_guard<std::mutex> lock(mutex);
          ++echoes;
          changed.notify_all();
        },
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          up = true;
          changed.notify_all();
        },
        nullptr, nullptr);
    client.Connect(server.url());
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return up; });
    }
    long expected = 0;
    for (auto _ : state) {
      client.SendTextTo("{\"action\":\"get_login_info\",\"echo\":\"1\"}");
      ++expected;
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return echoes >= expected; });
    }
  }
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
