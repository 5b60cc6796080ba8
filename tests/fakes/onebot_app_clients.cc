#include "fakes/onebot_app_clients.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace bridge::fakes {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs the handlers of `ioc` on this thread until `done()` holds or the deadline passes; false
// when it does not hold then (also when nothing is left to run that could make it hold).
bool runUntil(net::io_context& ioc, Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) return done();
  }
  return true;
}

tcp::endpoint loopback(uint16_t port) {
  return tcp::endpoint(net::ip::make_address("127.0.0.1"), port);
}

}  // namespace

// ---- WsAppClient ------------------------------------------------------------------------

struct WsAppClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> frames;
  std::string writing;  // the frame being written: it must outlive its write
  bool open = false;    // upgraded, and no read has failed since
  bool reading = false;

  void startRead() {
    if (reading || !open) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        open = false;
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      startRead();
    });
  }

  // Cuts the socket and lets every pending handler see it, so none outlives what it uses.
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    open = false;
    runUntil(ioc, Clock::now() + 5s, [this] { return !reading; });
  }
};

WsAppClient::WsAppClient() : impl_(std::make_unique<Impl>()) {}

WsAppClient::~WsAppClient() {
  if (impl_->open) close(2s);
  impl_->cut();
}

int WsAppClient::connect(uint16_t port, const std::string& target, const HeaderList& headers,
                         Milliseconds timeout) {
  Impl& impl = *impl_;
  const Clock::time_point deadline = Clock::now() + timeout;
  bool connected = false;
  bool done = false;
  beast::get_lowest_layer(impl.ws).async_connect(loopback(port), [&](beast::error_code ec) {
    connected = !ec;
    done = true;
  });
  if (!runUntil(impl.ioc, deadline, [&] { return done; }) || !connected) {
    impl.cut();
    return 0;
  }
  impl.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                     websocket::stream_base::none(), false});
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code result;
  done = false;
  impl.ws.async_handshake(response, "127.0.0.1", target, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (!runUntil(impl.ioc, deadline, [&] { return done; })) {
    impl.cut();
    return 0;
  }
  if (result) {
    const int status = response.result_int();
    impl.cut();
    return status == 101 ? 0 : status;
  }
  impl.open = true;
  impl.startRead();
  return 101;
}

std::optional<std::string> WsAppClient::nextFrame(Milliseconds timeout) {
  Impl& impl = *impl_;
  impl.startRead();
  runUntil(impl.ioc, Clock::now() + timeout, [&] { return !impl.frames.empty() || !impl.open; });
  if (impl.frames.empty()) return std::nullopt;
  std::string frame = std::move(impl.frames.front());
  impl.frames.pop_front();
  return frame;
}

std::optional<std::string> WsAppClient::nextEvent(Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    std::optional<std::string> frame = nextFrame(left.count() > 0 ? left : Milliseconds(0));
    if (!frame || frame->find(R"("meta_event_type":"heartbeat")") == std::string::npos) {
      return frame;
    }
  }
}

std::optional<std::string> WsAppClient::nextFrameContaining(std::string_view substring,
                                                            Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    std::optional<std::string> frame = nextFrame(left.count() > 0 ? left : Milliseconds(0));
    if (!frame || frame->find(substring) != std::string::npos) return frame;
  }
}

bool WsAppClient::send(std::string_view text, Milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.open) return false;
  impl.startRead();
  impl.writing.assign(text);
  impl.ws.text(true);
  bool done = false;
  bool written = false;
  impl.ws.async_write(net::buffer(impl.writing), [&](beast::error_code ec, size_t) {
    written = !ec;
    done = true;
  });
  if (!runUntil(impl.ioc, Clock::now() + timeout, [&] { return done; })) {
    // The write still refers to this frame and to `done`: end it before they go.
    beast::error_code ignored;
    beast::get_lowest_layer(impl.ws).socket().close(ignored);
    runUntil(impl.ioc, Clock::now() + 5s, [&] { return done; });
    impl.open = false;
  }
  return written;
}

void WsAppClient::close(Milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.open) return;
  bool done = false;
  impl.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  if (!runUntil(impl.ioc, Clock::now() + timeout, [&] { return done && !impl.reading; })) {
    beast::error_code ignored;
    beast::get_lowest_layer(impl.ws).socket().close(ignored);
    runUntil(impl.ioc, Clock::now() + 5s, [&] { return done; });
  }
  impl.open = false;
}

int upgradeStatus(uint16_t port, const std::string& target, const HeaderList& headers) {
  WsAppClient client;
  return client.connect(port, target, headers);
}

// ---- HttpAppClient ----------------------------------------------------------------------

struct HttpAppClient::Impl {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  bool connected = false;
};

HttpAppClient::HttpAppClient(uint16_t port, Milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  bool done = false;
  impl.stream.async_connect(loopback(port), [&](beast::error_code ec) {
    impl.connected = !ec;
    done = true;
  });
  if (!runUntil(impl.ioc, Clock::now() + timeout, [&] { return done; })) {
    beast::error_code ignored;
    impl.stream.socket().close(ignored);
    runUntil(impl.ioc, Clock::now() + 5s, [&] { return done; });
    impl.connected = false;
  }
}

HttpAppClient::~HttpAppClient() {
  beast::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->stream.socket().close(ignored);
}

bool HttpAppClient::connected() const { return impl_->connected; }

std::optional<HttpAnswer> HttpAppClient::request(const std::string& method,
                                                 const std::string& target, const std::string& body,
                                                 const std::string& contentType,
                                                 const HeaderList& headers, Milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.connected) return std::nullopt;
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  if (request.method() == http::verb::unknown) request.method_string(method);
  request.set(http::field::host, "127.0.0.1");
  if (!contentType.empty()) request.set(http::field::content_type, contentType);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::response<http::string_body> response;
  bool done = false;
  bool ok = false;
  http::async_write(impl.stream, request, [&](beast::error_code ec, size_t) {
    if (ec) {
      done = true;
      return;
    }
    http::async_read(impl.stream, impl.buffer, response, [&](beast::error_code ec, size_t) {
      ok = !ec;
      done = true;
    });
  });
  if (!runUntil(impl.ioc, Clock::now() + timeout, [&] { return done; })) {
    // The operations refer to this call's locals: end them before they go.
    beast::error_code ignored;
    impl.stream.socket().close(ignored);
    runUntil(impl.ioc, Clock::now() + 5s, [&] { return done; });
    impl.connected = false;
    return std::nullopt;
  }
  if (!ok) {
    impl.connected = false;
    return std::nullopt;
  }
  HttpAnswer answer;
  answer.status = response.result_int();
  answer.body = response.body();
  answer.contentType = std::string(response[http::field::content_type]);
  answer.keepAlive = response.keep_alive();
  if (!answer.keepAlive) impl.connected = false;
  return answer;
}

// ---- HttpPostTarget ---------------------------------------------------------------------

HttpPostTarget::HttpPostTarget(Answer answer) : answer_(std::move(answer)) {
  server_.setRequestRoutine([this](NetRequest request, NetServer::Responder respond) {
    NetResponse response;
    if (answer_) {
      response = answer_(request);
    } else {
      response.status = 204;
    }
    {
      // Recorded before the answer goes out: whoever sees the answer's effect sees the request.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    respond(std::move(response));
  });
}

HttpPostTarget::~HttpPostTarget() { server_.stop(); }

bool HttpPostTarget::listen(uint16_t port) {
  std::string error;
  return server_.listen("127.0.0.1", port, &error);
}

std::string HttpPostTarget::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<NetRequest> HttpPostTarget::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpPostTarget::waitForRequests(size_t count, Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace bridge::fakes
