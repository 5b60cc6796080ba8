#include "sim/event_listener.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace bridge::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class EventListener::Impl {
 public:
  Impl(uint16_t port, const std::string& path) : ws_(ioc_) {
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port), ec);
    if (!ec) net::connect(beast::get_lowest_layer(ws_), endpoints, ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) return;
    connected_ = true;
    read();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        frames_.push_back(beast::buffers_to_string(buffer_.data()));
        ++count_;
      }
      changed_.notify_all();
      buffer_.consume(buffer_.size());
      read();
    });
  }

  net::io_context ioc_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  bool connected_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;  // guarded by mu_
  int count_ = 0;                   // guarded by mu_
};

EventListener::EventListener(uint16_t port, std::string path)
    : impl_(std::make_unique<Impl>(port, path)) {}

EventListener::~EventListener() = default;

bool EventListener::connected() const { return impl_->connected_; }

int EventListener::count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->count_;
}

std::optional<sim::Json> EventListener::next(std::string_view eventName,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu_);
  while (true) {
    while (!impl_->frames_.empty()) {
      sim::Json frame = sim::Json::parse(impl_->frames_.front(), nullptr, false);
      impl_->frames_.pop_front();
      if (frame.is_object() && frame["CurrentPacket"]["EventName"] == eventName) return frame;
    }
    if (!impl_->changed_.wait_until(lock, deadline, [&] { return !impl_->frames_.empty(); })) {
      return std::nullopt;
    }
  }
}

}  // namespace bridge::testing
