#include "fakes/refusing_app.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bridge::fakes {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

class RefusingApp::Impl {
 public:
  Impl(Refusal refusal, uint16_t port)
      : refusal_(std::move(refusal)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    ioc_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  bool waitForAttempts(int count, Milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return attempts_ >= count; });
  }

 private:
  // One connection: its request, then the refusal.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& owner, tcp::socket socket) : owner(owner), ws(std::move(socket)) {}

    void start() {
      http::async_read(ws.next_layer(), buffer, request,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return;
                         self->owner.counted();
                         self->refuse();
                       });
    }

    void refuse() {
      const Refusal& refusal = owner.refusal_;
      if (refusal.kind == Refusal::Kind::kStatus) {
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(refusal.status), request.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = "refused";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws.next_layer(), *response,
                          [self = shared_from_this(), response](beast::error_code, size_t) {
                            beast::error_code ignored;
                            self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both,
                                                                    ignored);
                          });
        return;
      }
      ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        const Refusal& refusal = self->owner.refusal_;
        if (refusal.kind == Refusal::Kind::kDrop) {
          beast::error_code ignored;
          self->ws.next_layer().socket().close(ignored);
          return;
        }
        self->ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(refusal.closeCode),
                                    refusal.reason),
            [self](beast::error_code) {});
      });
    }

    Impl& owner;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
  };

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           [this](beast::error_code ec, tcp::socket socket) {
                             if (ec) return;
                             std::make_shared<Connection>(*this, std::move(socket))->start();
                             accept();
                           });
  }

  void counted() {
    {
      std::lock_guard lock(mutex_);
      ++attempts_;
    }
    changed_.notify_all();
  }

  const Refusal refusal_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int attempts_ = 0;  // guarded by mutex_
  std::thread thread_;
};

RefusingApp::RefusingApp(Refusal refusal, uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(refusal), port)) {}

RefusingApp::~RefusingApp() = default;

uint16_t RefusingApp::port() const { return impl_->port(); }

std::string RefusingApp::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

int RefusingApp::attempts() const { return impl_->attempts(); }

bool RefusingApp::waitForAttempts(int count, Milliseconds timeout) {
  return impl_->waitForAttempts(count, timeout);
}

}  // namespace bridge::fakes
