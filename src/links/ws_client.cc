#include "links/ws_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/encoding.h"
#include "json/text_templates.h"

namespace bridge {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Largest message taken from the peer; a bigger one ends the connection.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;
// Buffers reused from message to message keep up to this much memory; larger ones are released.
constexpr size_t kKeptWriteBytes = size_t{1} << 20;
constexpr size_t kKeptPayloadBytes = size_t{64} << 10;
constexpr size_t kKeptPayloads = 64;

// The two text conversions of a link, each in one place.
std::string wireTextToLocal(std::string_view utf8) { return utf8ToLocalEscaped(utf8, false); }
std::string localTextToWire(std::string_view local) { return localToUtf8Plain(local); }

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsUrl {
  bool secure = false;
  std::string host;        // for resolving, SNI and the certificate check (no brackets)
  std::string port;        // digits
  std::string hostHeader;  // Host header value: host, brackets for IPv6, port unless default
  std::string target;      // path and query, at least "/"
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Splits "ws://host[:port][/path][?query]" (or wss://, or [v6]:port); false when unusable.
bool parseWsUrl(std::string_view url, WsUrl* out) {
  WsUrl result;
  if (startsWithNoCase(url, "wss://")) {
    result.secure = true;
    url.remove_prefix(6);
  } else if (startsWithNoCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return false;
  }
  size_t authorityEnd = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authorityEnd);
  std::string_view rest = authorityEnd == std::string_view::npos ? "" : url.substr(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view port;
  bool ipv6 = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    ipv6 = true;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;

  std::string_view defaultPort = result.secure ? "443" : "80";
  if (port.empty()) port = defaultPort;
  if (port.size() > 5) return false;
  unsigned portNumber = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    portNumber = portNumber * 10 + static_cast<unsigned>(c - '0');
  }
  if (portNumber == 0 || portNumber > 65535) return false;

  result.host = std::string(host);
  result.port = std::string(port);
  result.hostHeader = ipv6 ? "[" + result.host + "]" : result.host;
  if (port != defaultPort) result.hostHeader += ":" + result.port;
  result.target = std::string(rest);
  if (result.target.empty() || result.target.front() == '?') result.target.insert(0, "/");
  *out = std::move(result);
  return true;
}

bool isIpAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

struct Event {
  enum Kind { kMessage, kConnected, kConnectFailed, kDisconnected };
  Kind kind = kMessage;
  int messageType = 0;  // 1 text, 2 binary (messages only)
  std::string payload;
};

// What a connection needs from its client; implemented by WsClient::Impl.
class SessionOwner {
 public:
  // Network thread: queues a message whose payload is a copy of `payload`.
  virtual void deliverMessage(int messageType, net::const_buffer payload) = 0;
  virtual void connected() = 0;
  // Called once per connection, on the network thread, when it is over.
  virtual void ended(const void* session, bool wasConnected) = 0;

 protected:
  ~SessionOwner() = default;
};

// One connection attempt and, if it succeeds, the connection. Lives on the network thread; every
// member is touched only inside strand_.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  // Any thread: queues one text frame (UTF-8).
  virtual void send(std::string_view frame) = 0;
  // Any thread: ends the connection with a closing handshake (or abandons the attempt).
  virtual void shutdown() = 0;
};

template <bool kSecure>
class SessionImpl final : public Session {
  using Transport =
      std::conditional_t<kSecure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  template <class... TransportArgs>
  SessionImpl(net::io_context& ioc, SessionOwner& owner, WsUrl url, Headers headers,
              WsTimeouts timeouts, TransportArgs&... transportArgs)
      : owner_(owner),
        url_(std::move(url)),
        headers_(std::move(headers)),
        timeouts_(timeouts),
        strand_(net::make_strand(ioc)),
        resolver_(strand_),
        resolveDeadline_(strand_),
        closeDeadline_(strand_),
        ws_(strand_, transportArgs...) {}

  void start() override {
    net::post(strand_, [self = shared()] { self->resolve(); });
  }

  // Frames wait in one byte buffer; a write loop on the strand takes all that have gathered at
  // once, so a busy link writes on without a handoff per frame.
  void send(std::string_view frame) override {
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (!sendOpen_) return;
      pendingBytes_.append(frame);
      pendingSizes_.push_back(frame.size());
      if (writerActive_) return;
      writerActive_ = true;
    }
    net::post(strand_, [self = shared()] { self->write(); });
  }

  void shutdown() override {
    {
      // Frames sent from now on are dropped; those already queued go out before the close.
      std::lock_guard<std::mutex> lock(sendMutex_);
      sendOpen_ = false;
    }
    net::post(strand_, [self = shared()] { self->beginShutdown(); });
  }

 private:
  std::shared_ptr<SessionImpl> shared() {
    return std::static_pointer_cast<SessionImpl>(shared_from_this());
  }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  void resolve() {
    if (closing_) return finish();
    resolveDeadline_.expires_after(timeouts_.connect);
    resolveDeadline_.async_wait([self = shared()](beast::error_code ec) {
      if (!ec) self->resolver_.cancel();
    });
    resolver_.async_resolve(url_.host, url_.port,
                            beast::bind_front_handler(&SessionImpl::onResolve, shared()));
  }

  void onResolve(beast::error_code ec, tcp::resolver::results_type endpoints) {
    resolveDeadline_.cancel();
    if (ec || closing_) return finish();
    tcp().expires_after(timeouts_.connect);
    tcp().async_connect(endpoints, beast::bind_front_handler(&SessionImpl::onConnect, shared()));
  }

  void onConnect(beast::error_code ec, tcp::endpoint) {
    if (ec || closing_) return finish();
    // Frames are small and wanted at once; do not let them wait for the peer's delayed ACK.
    beast::error_code ignored;
    tcp().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kSecure) {
      // SNI carries names only, never address literals.
      if (!isIpAddress(url_.host) &&
          !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), url_.host.c_str())) {
        return finish();
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(url_.host));
      tcp().expires_after(timeouts_.connect);
      ws_.next_layer().async_handshake(
          ssl::stream_base::client,
          beast::bind_front_handler(&SessionImpl::onTlsHandshake, shared()));
    } else {
      upgrade();
    }
  }

  void onTlsHandshake(beast::error_code ec) {
    if (ec || closing_) return finish();
    upgrade();
  }

  void upgrade() {
    // From here on the WebSocket stream keeps its own time-outs.
    tcp().expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = timeouts_.handshake;
    timeouts.idle_timeout = timeouts_.idle;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // Each SendTextTo goes out as exactly one frame.
    ws_.auto_fragment(false);
    // Actions may carry base64 images and voice clips well beyond Beast's 16 MiB default.
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      // Our pairs replace any field of the same name and keep their own order.
      for (const auto& [name, value] : headers_) request.erase(name);
      for (const auto& [name, value] : headers_) request.insert(name, value);
    }));
    ws_.async_handshake(url_.hostHeader, url_.target,
                        beast::bind_front_handler(&SessionImpl::onHandshake, shared()));
  }

  void onHandshake(beast::error_code ec) {
    if (ec || closing_) return finish();
    connected_ = true;
    owner_.connected();
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&SessionImpl::onRead, shared()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return finish();  // websocket::error::closed after a closing handshake, too
    owner_.deliverMessage(ws_.got_text() ? 1 : 2, buffer_.cdata());
    buffer_.clear();
    read();
  }

  // Writes the next frame of the batch being written, taking the next batch when that one is
  // done; the loop ends (writerActive_ false) when no frame is waiting.
  void write() {
    if (writeIndex_ == writingSizes_.size()) {
      writingBytes_.clear();
      writingSizes_.clear();
      writeIndex_ = 0;
      writeOffset_ = 0;
      // A batch that held a large message does not keep its memory.
      if (writingBytes_.capacity() > kKeptWriteBytes) std::string().swap(writingBytes_);
      {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (ended_ || !connected_) {
          pendingBytes_.clear();
          pendingSizes_.clear();
        }
        if (pendingSizes_.empty()) {
          writerActive_ = false;
        } else {
          pendingBytes_.swap(writingBytes_);
          pendingSizes_.swap(writingSizes_);
        }
      }
      if (writingSizes_.empty()) {
        if (corked_) cork(false);
        if (closing_ && !ended_) closeHandshake();
        return;
      }
      // Several frames: let the kernel pack them into full segments until the loop runs dry.
      if (!corked_ && writingSizes_.size() > 1) cork(true);
    }
    ws_.text(true);
    ws_.async_write(net::buffer(writingBytes_.data() + writeOffset_, writingSizes_[writeIndex_]),
                    beast::bind_front_handler(&SessionImpl::onWrite, shared()));
  }

  void cork(bool on) {
    corked_ = on;
#ifdef TCP_CORK
    const int value = on ? 1 : 0;
    ::setsockopt(tcp().socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#endif
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) return finish();
    writeOffset_ += writingSizes_[writeIndex_];
    ++writeIndex_;
    write();
  }

  void beginShutdown() {
    if (closing_ || ended_) return;
    closing_ = true;
    // Whatever the peer does, the socket goes after this long.
    closeDeadline_.expires_after(timeouts_.handshake);
    closeDeadline_.async_wait([self = shared()](beast::error_code ec) {
      if (!ec) self->dropSocket();
    });
    if (!connected_) {
      // An attempt in progress: cancelling makes its pending step fail.
      resolver_.cancel();
      resolveDeadline_.cancel();
      dropSocket();
      return;
    }
    // Queued frames still go out, then the close frame (see write).
    bool writing;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      writing = writerActive_;
    }
    if (!writing) closeHandshake();
  }

  void closeHandshake() {
    // The pending read ends with websocket::error::closed once the peer answers.
    ws_.async_close(websocket::close_code::normal, [self = shared()](beast::error_code ec) {
      if (ec) self->finish();
    });
  }

  void dropSocket() {
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }

  // The one way out: reports the end once and releases what keeps the io_context busy.
  void finish() {
    if (ended_) return;
    ended_ = true;
    resolveDeadline_.cancel();
    closeDeadline_.cancel();
    {
      // The batch being written stays: a write still in flight may use it.
      std::lock_guard<std::mutex> lock(sendMutex_);
      sendOpen_ = false;
      pendingBytes_.clear();
      pendingSizes_.clear();
    }
    dropSocket();
    owner_.ended(this, connected_);
  }

  SessionOwner& owner_;
  const WsUrl url_;
  const Headers headers_;
  const WsTimeouts timeouts_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  net::steady_timer resolveDeadline_;
  net::steady_timer closeDeadline_;
  websocket::stream<Transport> ws_;
  beast::flat_buffer buffer_;  // the message being read; reused for every message
  // The batch being written: frames back to back, their sizes, the next one's index and offset.
  std::string writingBytes_;
  std::vector<size_t> writingSizes_;
  size_t writeIndex_ = 0;
  size_t writeOffset_ = 0;
  std::mutex sendMutex_;      // guards the fields below (the only fields touched off the strand)
  std::string pendingBytes_;  // frames queued by send(), back to back
  std::vector<size_t> pendingSizes_;
  bool sendOpen_ = true;       // false once shutdown() or finish() ran
  bool writerActive_ = false;  // a write is posted or in flight; it takes what is pending
  bool corked_ = false;        // TCP_CORK is on while a run of frames is written
  bool connected_ = false;     // the upgrade succeeded
  bool closing_ = false;       // shutdown asked for
  bool ended_ = false;         // finish() ran
};

}  // namespace

void HeaderMap::CreateByDatas(std::initializer_list<std::string_view> namesAndValues) {
  pairs_.clear();
  for (auto it = namesAndValues.begin();
       it != namesAndValues.end() && it + 1 != namesAndValues.end(); it += 2) {
    pairs_.emplace_back(std::string(*it), std::string(*(it + 1)));
  }
}

const std::vector<std::pair<std::string, std::string>>& HeaderMap::pairs() const { return pairs_; }

struct WsClient::Impl final : SessionOwner {
  Impl() : work(net::make_work_guard(ioc)) {
    networkThread = std::thread([this] { ioc.run(); });
    deliveryThread = std::thread([this] { runDelivery(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(deliveryMutex);
      stopping.store(true);
      events.clear();
    }
    deliveryReady.notify_all();
    deliveryThread.join();

    std::shared_ptr<Session> live;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live = session;
    }
    if (live) live->shutdown();
    live.reset();
    work.reset();
    networkThread.join();
    session.reset();
  }

  // Made on first use: loading the system's trust store takes a while, and plain links never
  // need it. Call with `mutex` held.
  ssl::context& tlsContext() {
    if (!tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      beast::error_code ignored;
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->set_default_verify_paths(ignored);
      tls->set_verify_mode(ssl::verify_peer);
    }
    return *tls;
  }

  void deliver(Event event) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(deliveryMutex);
      if (stopping.load(std::memory_order_relaxed)) return;
      events.push_back(std::move(event));
      wake = deliveryWaiting;
    }
    if (wake) deliveryReady.notify_one();
  }

  // The payload goes into a string the delivery thread has finished with, so that steady traffic
  // allocates nothing and each buffer is freed, if ever, by the thread that made it.
  void deliverMessage(int messageType, net::const_buffer payload) override {
    Event event;
    event.kind = Event::kMessage;
    event.messageType = messageType;
    if (!sparePayloads.empty()) {
      event.payload = std::move(sparePayloads.back());
      sparePayloads.pop_back();
    }
    event.payload.assign(static_cast<const char*>(payload.data()), payload.size());
    bool wake;
    {
      std::lock_guard<std::mutex> lock(deliveryMutex);
      if (stopping.load(std::memory_order_relaxed)) return;
      events.push_back(std::move(event));
      wake = deliveryWaiting;
      if (sparePayloads.empty()) sparePayloads.swap(spentPayloads);
    }
    if (wake) deliveryReady.notify_one();
  }

  void connected() override {
    std::lock_guard<std::mutex> lock(mutex);
    status.store(1);
    Event event;
    event.kind = Event::kConnected;
    deliver(std::move(event));
  }

  void ended(const void* ending, bool wasConnected) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (session.get() != ending) return;
    session.reset();
    status.store(-1);
    Event event;
    event.kind = wasConnected ? Event::kDisconnected : Event::kConnectFailed;
    deliver(std::move(event));
  }

  // Takes every queued event at once and runs them in order; a stop drops the rest of the batch.
  void runDelivery() {
    std::vector<Event> batch;
    std::vector<std::string> spent;
    for (;;) {
      batch.clear();
      {
        std::unique_lock<std::mutex> lock(deliveryMutex);
        for (std::string& payload : spent) {
          if (spentPayloads.size() >= kKeptPayloads) break;
          spentPayloads.push_back(std::move(payload));
        }
        spent.clear();
        if (events.empty() && !stopping.load(std::memory_order_relaxed)) {
          deliveryWaiting = true;
          deliveryReady.wait(
              lock, [this] { return stopping.load(std::memory_order_relaxed) || !events.empty(); });
          deliveryWaiting = false;
        }
        if (stopping.load(std::memory_order_relaxed)) return;
        batch.swap(events);
      }
      for (Event& event : batch) {
        if (stopping.load()) return;
        if (event.kind == Event::kMessage) {
          runMessage(event);
          if (event.payload.capacity() <= kKeptPayloadBytes && spent.size() < kKeptPayloads) {
            spent.push_back(std::move(event.payload));
          }
          continue;
        }
        EventRoutine routine;
        {
          std::lock_guard<std::mutex> lock(mutex);
          routine = event.kind == Event::kConnected       ? onConnected
                    : event.kind == Event::kConnectFailed ? onConnectFailed
                                                          : onDisconnected;
        }
        if (routine) routine();
      }
    }
  }

  // Runs the message routine with the event's payload as the current message; the payload
  // string is back in `event` afterwards.
  void runMessage(Event& event) {
    MessageRoutine routine;
    {
      std::lock_guard<std::mutex> lock(mutex);
      routine = onMessage;
    }
    int handle;
    {
      std::lock_guard<std::mutex> lock(currentMutex);
      lastHandle = lastHandle == std::numeric_limits<int>::max() ? 1 : lastHandle + 1;
      handle = lastHandle;
      currentHandle = handle;
      currentPayload = std::move(event.payload);
    }
    if (routine) routine(event.messageType, handle);
    std::lock_guard<std::mutex> lock(currentMutex);
    currentHandle = 0;
    event.payload = std::move(currentPayload);
    event.payload.clear();
    currentPayload = std::string();
  }

  net::io_context ioc;  // first member: destroyed after everything that uses it
  net::executor_work_guard<net::io_context::executor_type> work;
  std::atomic<int> status{-1};

  std::mutex mutex;                   // guards the fields below
  std::unique_ptr<ssl::context> tls;  // for wss://; see tlsContext()
  Headers headers;
  WsTimeouts timeouts;
  std::shared_ptr<Session> session;  // the connection being made or up; null when none
  MessageRoutine onMessage;
  EventRoutine onConnected;
  EventRoutine onConnectFailed;
  EventRoutine onDisconnected;

  std::mutex deliveryMutex;  // guards the fields below (stopping is also read without it)
  std::condition_variable deliveryReady;
  std::vector<Event> events;
  std::atomic<bool> stopping{false};
  bool deliveryWaiting = false;            // the delivery thread sleeps on deliveryReady
  std::vector<std::string> spentPayloads;  // emptied payload strings, for the network thread

  std::vector<std::string> sparePayloads;  // network thread only: strings to read into

  mutable std::mutex currentMutex;  // guards the fields below
  int lastHandle = 0;
  int currentHandle = 0;  // the message whose routine runs; 0 when none
  std::string currentPayload;

  std::thread networkThread;
  std::thread deliveryThread;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() = default;

void WsClient::Init(MessageRoutine onMessage, EventRoutine onConnected,
                    EventRoutine onConnectFailed, EventRoutine onDisconnected) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->onMessage = std::move(onMessage);
  impl_->onConnected = std::move(onConnected);
  impl_->onConnectFailed = std::move(onConnectFailed);
  impl_->onDisconnected = std::move(onDisconnected);
}

void WsClient::SetRequestHeaders(const HeaderMap& headers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->headers = headers.pairs();
}

bool WsClient::Connect(const std::string& url, bool /*blocking*/) {
  Impl& impl = *impl_;
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.session) return false;
  WsUrl parsed;
  if (!parseWsUrl(url, &parsed)) {
    impl.status.store(-1);
    Event event;
    event.kind = Event::kConnectFailed;
    impl.deliver(std::move(event));
    return false;
  }
  if (parsed.secure) {
    impl.session = std::make_shared<SessionImpl<true>>(
        impl.ioc, impl, std::move(parsed), impl.headers, impl.timeouts, impl.tlsContext());
  } else {
    impl.session = std::make_shared<SessionImpl<false>>(impl.ioc, impl, std::move(parsed),
                                                        impl.headers, impl.timeouts);
  }
  impl.status.store(0);
  impl.session->start();
  return true;
}

int WsClient::GetConnectStatus() const { return impl_->status.load(); }

std::string WsClient::GetMessageText(int messageHandle) const {
  std::lock_guard<std::mutex> lock(impl_->currentMutex);
  if (messageHandle == 0 || messageHandle != impl_->currentHandle) return {};
  return wireTextToLocal(impl_->currentPayload);
}

std::string WsClient::GetMessageData(int messageHandle) const {
  std::lock_guard<std::mutex> lock(impl_->currentMutex);
  if (messageHandle == 0 || messageHandle != impl_->currentHandle) return {};
  return impl_->currentPayload;
}

bool WsClient::SendTextTo(std::string_view localText) {
  std::string frame = localTextToWire(localText);
  std::shared_ptr<Session> live;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->status.load() != 1) return false;
    live = impl_->session;
  }
  if (!live) return false;
  live->send(std::move(frame));
  return true;
}

void WsClient::setTimeouts(const WsTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->timeouts = timeouts;
}

bool WsClient::addTrustedCertificate(std::string_view pem) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  beast::error_code ec;
  impl_->tlsContext().add_certificate_authority(net::buffer(pem.data(), pem.size()), ec);
  return !ec;
}

}  // namespace bridge
