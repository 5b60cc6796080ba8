#include "links/net_server.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/ascii.h"
#include "links/network_loop.h"
namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// Each connection's I/O objects name the strand's concrete type: Asio's type-erased default
// would copy the strand into a heap-allocated holder for every operation.
using Strand = net::strand<net::io_context::executor_type>;
using TcpStream = beast::basic_stream<tcp, Strand>;
using Socket = TcpStream::socket_type;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kStopLimit = std::chrono::milliseconds(500);
// A closing handshake the peer does not finish within this ends with the socket closed; at a
// stop it must end well within kStopLimit.
constexpr auto kCloseLimit = std::chrono::milliseconds(300);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeComponent(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

NetRequest toNetRequest(const http::request<http::string_body>& request, std::string peer) {
  NetRequest out;
  out.method = std::string(request.method_string());
  const std::string_view target(request.target().data(), request.target().size());
  const size_t question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  for (const auto& field : request) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = request.body();
  out.peer = std::move(peer);
  return out;
}

}  // namespace

std::string_view NetRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string percentDecode(std::string_view text) { return decodeComponent(text, false); }

std::vector<std::pair<std::string, std::string>> parseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    out.emplace_back(decodeComponent(pair.substr(0, equals), true),
                     equals == std::string_view::npos
                         ? std::string()
                         : decodeComponent(pair.substr(equals + 1), true));
  }
  return out;
}

// Every connection registers itself here so that stop() can end it, and counts itself among the
// server's live connections (Live) for as long as it exists.
struct Live {
  std::mutex mutex;
  std::condition_variable gone;
  size_t count = 0;  // guarded by mutex
};

class Session {
 public:
  explicit Session(std::shared_ptr<Live> live) : live_(std::move(live)) {
    std::lock_guard<std::mutex> lock(live_->mutex);
    ++live_->count;
  }
  virtual ~Session() {
    std::lock_guard<std::mutex> lock(live_->mutex);
    if (--live_->count == 0) live_->gone.notify_all();
  }
  virtual void end() = 0;  // on the network thread
  // Closes the socket at once; on the network thread.
  virtual void forceClose() = 0;

 private:
  const std::shared_ptr<Live> live_;
};

struct NetServerState : std::enable_shared_from_this<NetServerState> {
  using RequestRoutine = NetServer::RequestRoutine;
  using UpgradeRoutine = NetServer::UpgradeRoutine;
  using WsRoutines = NetServer::WsRoutines;
  explicit NetServerState(NetworkLoop& loop) : ioc(loop.context()), acceptor(ioc) {}

  net::io_context& ioc;
  tcp::acceptor acceptor;  // network thread, once listen() has bound it
  std::shared_ptr<Live> live = std::make_shared<Live>();
  bool listening = false;  // the owner's thread: listen() succeeded and stop() has not run
  RequestRoutine onRequest;
  UpgradeRoutine decideUpgrade;
  WsRoutines ws;
  NetServerLimits limits;
  std::atomic<uint16_t> boundPort{0};
  std::atomic<uint64_t> nextId{1};
  bool stopping = false;  // network thread only
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;  // ditto

  void accept();
  void endAll();
};

namespace {

class WsSession : public Session,
                  public WsConnection,
                  public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<NetServerState> server, TcpStream&& stream, NetRequest request)
      : Session(server->live),
        server_(std::move(server)),
        ws_(std::move(stream)),
        request_(std::move(request)),
        id_(server_->nextId++) {}

  void run(http::request<http::string_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    ws_.set_option(timeouts);
    ws_.read_message_max(server_->limits.maxBodyBytes);
    ws_.async_accept(upgrade,
                     [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  bool send(std::string utf8) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    if (queuedBytes_ + utf8.size() > server_->limits.maxWriteQueueBytes) {
      ended_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
      return false;
    }
    queuedBytes_ += utf8.size();
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(utf8)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->queue_.size() == 1 && self->open_) self->writeNext();
    });
    return true;
  }

  void close(uint16_t code, std::string_view reason) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::string(reason)] {
      self->closeNow(code, reason);
    });
  }

  uint64_t id() const override { return id_; }

  void end() override {
    closeNow(static_cast<uint16_t>(websocket::close_code::going_away), "server stopping");
  }

  // The owner hears of the end as of any other.
  void forceClose() override { finish(); }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return finish();
    open_ = true;
    if (server_->ws.opened) server_->ws.opened(shared_from_this(), request_);
    if (!queue_.empty()) writeNext();
    read();
  }

  void read() {
    ws_.async_read(buffer_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return finish();
    const std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (server_->ws.message) server_->ws.message(shared_from_this(), ws_.got_text(), data);
    read();
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(
        net::buffer(queue_.front()),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queuedBytes_ -= queue_.front().size();
    }
    queue_.pop_front();
    if (ec) return finish();
    if (closing_ && queue_.empty()) return startClose();
    if (!queue_.empty()) writeNext();
  }

  void closeNow(uint16_t code, const std::string& reason) {
    if (closing_ || finished_) return;
    closing_ = true;
    closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    if (!open_) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    // What was queued before the close goes out first.
    if (queue_.empty()) startClose();
  }

  void startClose() {
    beast::get_lowest_layer(ws_).expires_after(kCloseLimit);
    ws_.async_close(closeReason_,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (open_ && server_->ws.closed) server_->ws.closed(shared_from_this());
  }

  std::shared_ptr<NetServerState> server_;
  websocket::stream<TcpStream> ws_;
  NetRequest request_;
  const uint64_t id_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // network thread
  bool open_ = false, closing_ = false, finished_ = false;
  websocket::close_reason closeReason_;
  std::mutex mutex_;
  size_t queuedBytes_ = 0;  // guarded by mutex_
  bool ended_ = false;      // guarded by mutex_
};

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<NetServerState> server, Socket&& socket)
      : Session(server->live), server_(std::move(server)), stream_(std::move(socket)) {
    beast::error_code ec;
    const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpointText(remote);
  }

  void run() { read(); }

  void end() override {
    ended_ = true;
    forceClose();
  }

  void forceClose() override {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_->limits.maxBodyBytes);
    parser_->header_limit(64 * 1024);
    // A connection kept alive may wait long for its next request; one being sent may not.
    stream_.expires_after(requests_ == 0 ? kRequestTimeout : kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec == http::error::end_of_stream || ec) return close();
    ++requests_;
    http::request<http::string_body> request = parser_->release();
    if (websocket::is_upgrade(request)) return upgrade(std::move(request));
    keepAlive_ = request.keep_alive();
    version_ = request.version();
    if (!server_->onRequest) return refuse(404, "");
    // The responder keeps the connection while the answer is being worked out.
    const Strand executor = stream_.get_executor();
    server_->onRequest(toNetRequest(request, peer_),
                       [self = shared_from_this(), executor](NetResponse response) {
                         net::post(executor, [self, response = std::move(response)]() mutable {
                           self->respond(std::move(response));
                         });
                       });
  }

  void upgrade(http::request<http::string_body> request) {
    if (!server_->decideUpgrade) return refuse(404, "");
    NetRequest view = toNetRequest(request, peer_);
    const int status = server_->decideUpgrade(view);
    if (status != 0) {
      keepAlive_ = false;
      return refuse(status, "");
    }
    auto session = std::make_shared<WsSession>(server_, std::move(stream_), std::move(view));
    server_->sessions.insert(session);
    session->run(std::move(request));
  }

  void refuse(int status, std::string body) {
    keepAlive_ = false;
    NetResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::move(body);
    respond(std::move(response));
  }

  void respond(NetResponse response) {
    if (ended_) return;
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version_ == 0 ? 11 : version_);
    message->set(http::field::server, "opqbridge");
    if (!response.contentType.empty()) {
      message->set(http::field::content_type, response.contentType);
    }
    for (const auto& [name, value] : response.headers) message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keepAlive_);
    message->prepare_payload();
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<NetServerState> server_;
  TcpStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  size_t requests_ = 0;
  bool ended_ = false;
};

}  // namespace

void NetServerState::accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [self = shared_from_this()](beast::error_code ec, Socket socket) {
                          if (self->stopping) return;
                          if (!ec) {
                            // Replies are small and go out at once.
                            beast::error_code ignored;
                            socket.set_option(tcp::no_delay(true), ignored);
                            auto session = std::make_shared<HttpSession>(self, std::move(socket));
                            self->sessions.insert(session);
                            session->run();
                          }
                          // Drop the weak entries of connections that are gone, so the set stays
                          // small.
                          for (auto it = self->sessions.begin(); it != self->sessions.end();) {
                            it = it->expired() ? self->sessions.erase(it) : std::next(it);
                          }
                          self->accept();
                        });
}

void NetServerState::endAll() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->end();
  }
}

NetServer::NetServer()
    : ownLoop_(std::make_unique<NetworkLoop>()),
      impl_(std::make_shared<NetServerState>(*ownLoop_)) {}

NetServer::NetServer(NetworkLoop& loop) : impl_(std::make_shared<NetServerState>(loop)) {}

NetServer::~NetServer() {
  stop();
  // A loop of its own ends once the last handler has let go of the connections (and of the
  // state, which must not go on a thread it would join).
  impl_.reset();
  ownLoop_.reset();
}

void NetServer::setRequestRoutine(RequestRoutine routine) { impl_->onRequest = std::move(routine); }

void NetServer::setWebSocket(UpgradeRoutine decide, WsRoutines routines) {
  impl_->decideUpgrade = std::move(decide);
  impl_->ws = std::move(routines);
}

void NetServer::setLimits(const NetServerLimits& limits) { impl_->limits = limits; }

bool NetServer::listen(const std::string& host, uint16_t port, std::string* error) {
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  const auto results = resolver.resolve(
      host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    *error = "cannot resolve " + host + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(net::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) ||
      acceptor.listen(net::socket_base::max_listen_connections, ec)) {
    *error = ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  impl_->boundPort = acceptor.local_endpoint(ec).port();
  impl_->listening = true;
  net::post(impl_->ioc, [impl = impl_] { impl->accept(); });
  return true;
}

uint16_t NetServer::port() const { return impl_->boundPort; }

void NetServer::stop() {
  if (!impl_->listening) return;
  impl_->listening = false;
  net::post(impl_->ioc, [impl = impl_] { impl->endAll(); });
  // Closing handshakes get a moment; a peer that never answers does not hold the stop.
  {
    std::unique_lock<std::mutex> lock(impl_->live->mutex);
    impl_->live->gone.wait_for(lock, kStopLimit, [this] { return impl_->live->count == 0; });
  }
  // What the deadline cut short has its socket closed now, and its owner hears of the end. The
  // loop runs one handler at a time: once this one has run, the connections' later handlers
  // (their aborted operations) find them ended and call no routine.
  std::promise<void> done;
  net::post(impl_->ioc, [impl = impl_, &done] {
    for (const auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->forceClose();
    }
    impl->sessions.clear();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace bridge
