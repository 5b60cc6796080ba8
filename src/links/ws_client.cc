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
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/enums.h"
#include "core/threads.h"
#include "json/text_templates.h"
#include "links/frame_filter.h"
#include "links/kept_frames.h"
#include "links/network_loop.h"
#include "links/reconnect_backoff.h"

namespace bridge {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Buffers reused from message to message keep up to this much memory; larger ones are released.
constexpr size_t kKeptWriteBytes = size_t{1} << 20;
// Frames gathered into one write stop at this much (the write's copy is bounded by it).
constexpr size_t kGatherBytes = size_t{256} << 10;
constexpr size_t kKeptPayloadBytes = size_t{64} << 10;
constexpr size_t kKeptPayloads = 64;
// Frames sent held (WsClient::sendHeldWire) wake the writer once this many or this many bytes
// have gathered unsent, if the run has not ended before.
constexpr size_t kHeldFrames = 32;
constexpr size_t kHeldBytes = size_t{64} << 10;
// Messages read and not yet run through the routines may hold this much; beyond it the link
// stops reading (the peer's TCP window closes) until the delivery thread has caught up to half.
constexpr size_t kMaxUndeliveredBytes = size_t{1} << 20;

using Clock = std::chrono::steady_clock;

// Every I/O object of a connection runs on the connection's strand, named by its concrete type:
// with Asio's default (a type-erased any_io_executor) each operation would copy the strand into a
// heap-allocated holder and count references on the way, a good part of the network thread's
// time under a flood.
using Strand = net::strand<net::io_context::executor_type>;
using TcpStream = beast::basic_stream<tcp, Strand>;
using Resolver = net::ip::basic_resolver<tcp, Strand>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Strand>;

// The two text conversions of a link, each in one place.
std::string wireTextToLocal(std::string_view utf8) { return utf8JsonToLocal(utf8); }
std::string localTextToWire(std::string_view local) { return localToUtf8Plain(local); }

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsUrl {
  bool secure = false;
  std::string host;        // for resolving, SNI and the certificate check (no brackets)
  std::string port;        // digits
  std::string hostHeader;  // Host header value: host, brackets for IPv6, port unless default
  std::string target;      // path and query, at least "/"
};

// Splits "ws://host[:port][/path][?query]" (or wss://, or [v6]:port); false when unusable.
bool parseWsUrl(std::string_view url, WsUrl* out) {
  WsUrl result;
  if (startsWithIgnoringCase(url, "wss://")) {
    result.secure = true;
    url.remove_prefix(6);
  } else if (startsWithIgnoringCase(url, "ws://")) {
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
  WsFailure failure;       // connect failed and disconnected only
  KeptFrameReport report;  // connected only
};

// What the write queue knows of each frame besides its bytes.
struct FrameMeta {
  size_t size = 0;
  bool kept = false;  // goes back to the kept frames when the connection ends before writing it
  Clock::time_point since;
};

enum class Offer { kQueued, kFull, kClosed };

// What a connection does after handing over a message.
enum class NextRead {
  kGoOn,
  kPause,  // the delivery thread is behind: wait for Session::resumeReading()
  kStop,   // the client takes no more messages (WsClient::stopReading)
};

class Session;

// How a connection came to its end, as the client's owner needs to know it.
struct SessionEnd {
  bool wasUpgraded = false;  // the upgrade had succeeded
  bool wasProven = false;    // ... and the connection had proven itself (WsTimeouts::settle)
  WsFailure failure;
};

// What a connection needs from its client; implemented by WsClient::Impl. Every call comes from
// the network thread, inside the connection's strand.
class SessionOwner {
 public:
  // Queues a message whose payload is a copy of `payload` (unless the client takes no more) and
  // says whether to read on. `moreWaiting`: the socket holds bytes not yet read.
  virtual NextRead deliverMessage(int messageType, net::const_buffer payload, bool moreWaiting) = 0;
  // The upgrade succeeded: the owner queues the first frames (Session::open).
  virtual void opened(Session& session) = 0;
  // The connection has proven itself: the owner reports it made. Before its first message.
  virtual void proven(Session& session) = 0;
  // Whether kept frames wait to be written (read without a lock), and the call that moves them
  // into the connection's queue (Session::takeKept) under the owner's send mutex.
  virtual bool hasKept() const = 0;
  virtual void pullKept(Session& session) = 0;
  // Called once per connection when it is over, with its kept frames that were not written.
  virtual void ended(const void* session, SessionEnd end,
                     std::vector<KeptFrames::Frame> unwritten) = 0;

 protected:
  ~SessionOwner() = default;
};

// The layer between the transport and Beast's WebSocket stream: passes every byte through and
// lets a TextFrameMarker mark the server's text frames as binary on the way in, so that Beast
// never fails a connection over the UTF-8 of a frame (see links/frame_filter.h).
//
// On the way out it can gather: between gather() and flush() every write Beast makes (the
// frames of a batch, a pong it owes meanwhile) is copied into one buffer and reported done at
// once, and flush() sends the whole buffer in one write, one packet for many frames instead of
// one each. A write that comes while the flush is under way waits behind it in the buffer, so
// bytes never interleave on the socket. Strand only, like the stream above it.
template <class Next>
class MarkedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit MarkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  TextFrameMarker& marker() { return marker_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    auto executor = net::get_associated_executor(handler, next_.get_executor());
    next_.async_read_some(
        buffers,
        net::bind_executor(executor, [this, buffers, handler = std::forward<Handler>(handler)](
                                         beast::error_code ec, size_t size) mutable {
          size_t left = size;
          for (auto it = net::buffer_sequence_begin(buffers);
               left > 0 && it != net::buffer_sequence_end(buffers); ++it) {
            const net::mutable_buffer piece = *it;
            const size_t taken = std::min(left, piece.size());
            marker_.scan(static_cast<char*>(piece.data()), taken);
            left -= taken;
          }
          std::move(handler)(ec, size);
        }));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (!gathering_ && !flushing_) {
      // Straight through; a flush asked for meanwhile starts once this write is over.
      ++passing_;
      next_.async_write_some(buffers, [this, handler = std::forward<Handler>(handler)](
                                          beast::error_code ec, size_t size) mutable {
        --passing_;
        // Beast's next write of the same frame, if any, is issued inside the handler.
        std::move(handler)(ec, size);
        if (passing_ == 0 && flushing_ && !sending_) send();
      });
      return;
    }
    const size_t size = net::buffer_size(buffers);
    const size_t at = gathered_.size();
    gathered_.resize(at + size);
    net::buffer_copy(net::buffer(gathered_.data() + at, size), buffers);
    auto executor = net::get_associated_executor(handler, next_.get_executor());
    net::post(executor, [handler = std::forward<Handler>(handler), size]() mutable {
      std::move(handler)(beast::error_code{}, size);
    });
  }

  // Writes from now on are gathered.
  void gather() { gathering_ = true; }
  // Sends what was gathered in one write; `done` runs once it is all written, or with the
  // first error. At most one flush at a time.
  void flush(std::function<void(beast::error_code)> done) {
    gathering_ = false;
    flushing_ = true;
    done_ = std::move(done);
    if (passing_ == 0 && !sending_) send();
  }

 private:
  void send() {
    if (gathered_.empty()) return finishFlush({});
    sending_ = true;
    sent_.swap(gathered_);
    net::async_write(next_, net::buffer(sent_), [this](beast::error_code ec, size_t) {
      sending_ = false;
      sent_.clear();
      // A buffer that held a large batch does not keep its memory.
      if (sent_.capacity() > kKeptWriteBytes) std::string().swap(sent_);
      if (ec) return finishFlush(ec);
      send();
    });
  }
  void finishFlush(beast::error_code ec) {
    flushing_ = false;
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(ec);
  }

  Next next_;
  TextFrameMarker marker_;
  std::string gathered_;  // bytes gathered and not yet sent
  std::string sent_;      // the bytes of the write under way
  bool gathering_ = false;
  bool flushing_ = false;  // flush() asked for and not yet done
  bool sending_ = false;   // a write of sent_ is under way
  int passing_ = 0;        // writes passed straight through and not yet complete
  std::function<void(beast::error_code)> done_;
};

// Beast's closing handshake ends with a teardown of the layer below; ours is the transport's.
template <class Next>
void teardown(beast::role_type role, MarkedStream<Next>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, MarkedStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

WsFailure failureOf(WsPhase phase, const beast::error_code& ec) {
  WsFailure failure;
  failure.phase = phase;
  failure.text = ec.message();
  return failure;
}

// One connection attempt and, if it succeeds, the connection. Lives on the network thread; every
// member is touched only inside strand_. It holds a share of its client's life (`clientLife`):
// the client, whose loop may be shared and run on, waits at its end until every connection it
// made is gone, its handlers with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<void> clientLife) : clientLife_(std::move(clientLife)) {}
  virtual ~Session() = default;
  virtual void start() = 0;
  // Any thread, under the owner's send mutex: queues one text frame (UTF-8). kFull when the
  // write queue would go over its bound: the connection then ends (a write failure) and takes
  // no more frames. kClosed before the connection is open or once it is ending. A `held` frame
  // wakes an idle writer only at the bound of held frames; releaseHeld() wakes it for the rest.
  virtual Offer offer(std::string_view frame, bool kept, Clock::time_point since, bool held) = 0;
  // Any thread, under the owner's send mutex: the writer takes the held frames now.
  virtual void releaseHeld() = 0;
  // Any thread, under the owner's send mutex: kept frames wait; the writer takes them when it
  // has room.
  virtual void wantKept() = 0;
  // Strand, under the owner's send mutex: the first frame, then kept frames while there is
  // room; from then on the connection takes frames.
  virtual void open(std::string firstFrame, KeptFrames& kept) = 0;
  // Strand, under the owner's send mutex: moves kept frames into the queue while there is room.
  virtual void takeKept(KeptFrames& kept) = 0;
  // Any thread: ends the connection with a closing handshake that may take at most `limit` (or
  // abandons the attempt).
  virtual void shutdown(std::chrono::milliseconds limit) = 0;
  // Any thread: reading goes on after deliverMessage said to wait.
  virtual void resumeReading() = 0;

 private:
  // A base member, so it goes after everything of the derived connection (its TLS stream uses
  // the client's TLS context).
  const std::shared_ptr<void> clientLife_;
};

template <bool kSecure>
class SessionImpl final : public Session {
  using Transport = std::conditional_t<kSecure, beast::ssl_stream<TcpStream>, TcpStream>;

 public:
  template <class... TransportArgs>
  SessionImpl(net::io_context& ioc, std::shared_ptr<void> clientLife, SessionOwner& owner,
              WsUrl url, Headers headers, WsTimeouts timeouts, WsLimits limits,
              TransportArgs&... transportArgs)
      : Session(std::move(clientLife)),
        owner_(owner),
        url_(std::move(url)),
        headers_(std::move(headers)),
        timeouts_(timeouts),
        limits_(limits),
        strand_(net::make_strand(ioc)),
        resolver_(strand_),
        resolveDeadline_(strand_),
        closeDeadline_(strand_),
        settleTimer_(strand_),
        ws_(strand_, transportArgs...) {}

  void start() override {
    net::post(strand_, [self = shared()] { self->resolve(); });
  }

  // Frames wait in one byte buffer; a write loop on the strand takes all that have gathered at
  // once, so a busy link writes on without a handoff per frame.
  Offer offer(std::string_view frame, bool kept, Clock::time_point since, bool held) override {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!accepting_) return Offer::kClosed;
    if (queuedBytes_ > 0 && queuedBytes_ + frame.size() > limits_.maxWriteQueueBytes) {
      // The peer has stopped reading: what it has not taken goes back to the kept frames, and
      // a new connection starts from there.
      accepting_ = false;
      net::post(strand_, [self = shared()] {
        self->finish({WsPhase::kWrite,
                      "more than " + std::to_string(self->limits_.maxWriteQueueBytes) +
                          " bytes waiting to be written: the peer does not read",
                      0});
      });
      return Offer::kFull;
    }
    appendLocked(frame, kept, since, held);
    return Offer::kQueued;
  }

  void releaseHeld() override {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (heldFrames_ > 0) wakeWriterLocked();
  }

  void wantKept() override {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (accepting_) wakeWriterLocked();
  }

  void open(std::string firstFrame, KeptFrames& kept) override {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!firstFrame.empty()) appendLocked(firstFrame, false, Clock::now(), false);
    takeKeptLocked(kept);
    accepting_ = true;
  }

  void takeKept(KeptFrames& kept) override {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (accepting_ || flushing_) takeKeptLocked(kept);
  }

  void shutdown(std::chrono::milliseconds limit) override {
    {
      // Frames sent from now on are not written; those already queued, and the kept ones, go
      // out before the close.
      std::lock_guard<std::mutex> lock(sendMutex_);
      flushing_ = accepting_;
      accepting_ = false;
    }
    net::post(strand_, [self = shared(), limit] { self->beginShutdown(limit); });
  }

  void resumeReading() override {
    net::post(strand_, [self = shared()] {
      if (!self->readPaused_ || self->ended_) return;
      self->readPaused_ = false;
      self->read();
    });
  }

 private:
  std::shared_ptr<SessionImpl> shared() {
    return std::static_pointer_cast<SessionImpl>(shared_from_this());
  }
  TcpStream& tcp() { return beast::get_lowest_layer(ws_); }
  Transport& transport() { return ws_.next_layer().next_layer(); }

  // With sendMutex_ held. A busy writer takes the frame when it is done with what it writes, so
  // only an idle one is held back.
  void appendLocked(std::string_view frame, bool kept, Clock::time_point since, bool held) {
    pendingBytes_.append(frame);
    pendingMeta_.push_back({frame.size(), kept, since});
    queuedBytes_ += frame.size();
    if (held && !writerActive_) {
      ++heldFrames_;
      heldBytes_ += frame.size();
      if (heldFrames_ < kHeldFrames && heldBytes_ < kHeldBytes) return;
    }
    wakeWriterLocked();
  }

  void wakeWriterLocked() {
    heldFrames_ = 0;
    heldBytes_ = 0;
    if (writerActive_) return;
    writerActive_ = true;
    net::post(strand_, [self = shared()] { self->write(); });
  }

  // A backlog of kept frames fills the queue to half its bound only, so frames of the moment
  // (heartbeats, replies) still find room while it drains at the peer's pace.
  void takeKeptLocked(KeptFrames& kept) {
    const size_t refill = limits_.maxWriteQueueBytes / 2;
    if (kept.empty() || queuedBytes_ >= refill) return;
    for (KeptFrames::Frame& frame : kept.take(refill - queuedBytes_, Clock::now())) {
      appendLocked(frame.bytes, true, frame.since, false);
    }
  }

  // The kept frames of a byte run and its metadata, from `offset` and `index` on.
  static void collectKept(const std::string& bytes, const std::vector<FrameMeta>& meta,
                          size_t index, size_t offset, std::vector<KeptFrames::Frame>& into) {
    for (; index < meta.size(); offset += meta[index].size, ++index) {
      if (meta[index].kept) {
        into.push_back({bytes.substr(offset, meta[index].size), meta[index].since});
      }
    }
  }

  // Ends an attempt or a connection that went wrong in `phase`; once the client asked for the
  // end, whatever fails on the way out is part of that end, not a failure.
  void fail(WsPhase phase, const beast::error_code& ec) {
    finish(closing_ ? WsFailure{} : failureOf(phase, ec));
  }

  void resolve() {
    if (closing_) return finish({});
    // An address written as numbers needs no name service (whose asynchronous form would start
    // a thread of its own for every client).
    beast::error_code notNumeric;
    const net::ip::address address = net::ip::make_address(url_.host, notNumeric);
    unsigned port = 0;
    const auto [end, failed] =
        std::from_chars(url_.port.data(), url_.port.data() + url_.port.size(), port);
    if (!notNumeric && failed == std::errc() && end == url_.port.data() + url_.port.size() &&
        port > 0 && port <= 65535) {
      return onResolve(
          {}, tcp::resolver::results_type::create(
                  tcp::endpoint(address, static_cast<unsigned short>(port)), url_.host, url_.port));
    }
    resolveDeadline_.expires_after(timeouts_.connect);
    resolveDeadline_.async_wait([self = shared()](beast::error_code ec) {
      if (!ec) self->resolver_.cancel();
    });
    resolver_.async_resolve(url_.host, url_.port,
                            beast::bind_front_handler(&SessionImpl::onResolve, shared()));
  }

  void onResolve(beast::error_code ec, tcp::resolver::results_type endpoints) {
    resolveDeadline_.cancel();
    if (closing_) return finish({});
    if (ec == net::error::operation_aborted) ec = beast::error::timeout;  // our deadline
    if (ec) return fail(WsPhase::kResolve, ec);
    tcp().expires_after(timeouts_.connect);
    tcp().async_connect(endpoints, beast::bind_front_handler(&SessionImpl::onConnect, shared()));
  }

  void onConnect(beast::error_code ec, tcp::endpoint) {
    if (closing_) return finish({});
    if (ec) return fail(WsPhase::kConnect, ec);
    // Frames are small and wanted at once; do not let them wait for the peer's delayed ACK.
    beast::error_code ignored;
    tcp().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kSecure) {
      // SNI carries names only, never address literals.
      if (!isIpAddress(url_.host) &&
          !SSL_set_tlsext_host_name(transport().native_handle(), url_.host.c_str())) {
        return finish({WsPhase::kTls, "the server name cannot be set", 0});
      }
      transport().set_verify_mode(ssl::verify_peer);
      transport().set_verify_callback(ssl::host_name_verification(url_.host));
      tcp().expires_after(timeouts_.connect);
      transport().async_handshake(
          ssl::stream_base::client,
          beast::bind_front_handler(&SessionImpl::onTlsHandshake, shared()));
    } else {
      upgrade();
    }
  }

  void onTlsHandshake(beast::error_code ec) {
    if (closing_) return finish({});
    if (ec) return fail(WsPhase::kTls, ec);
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
    ws_.read_message_max(limits_.maxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      // Our pairs replace any field of the same name and keep their own order.
      for (const auto& [name, value] : headers_) request.erase(name);
      for (const auto& [name, value] : headers_) request.insert(name, value);
    }));
    ws_.async_handshake(upgradeResponse_, url_.hostHeader, url_.target,
                        beast::bind_front_handler(&SessionImpl::onHandshake, shared()));
  }

  void onHandshake(beast::error_code ec) {
    if (closing_) return finish({});
    if (ec) {
      if (ec != websocket::error::upgrade_declined) return fail(WsPhase::kUpgrade, ec);
      const unsigned status = upgradeResponse_.result_int();
      // The peer answered, but not with a WebSocket: its status says why.
      WsFailure refused{WsPhase::kUpgrade, "HTTP " + std::to_string(status),
                        static_cast<int>(status)};
      const std::string reason(upgradeResponse_.reason());
      if (!reason.empty()) refused.text += " " + reason;
      return finish(std::move(refused));
    }
    upgradeResponse_ = {};
    connected_ = true;
    owner_.opened(*this);
    if (timeouts_.settle.count() <= 0) {
      prove();
    } else {
      settleTimer_.expires_after(timeouts_.settle);
      settleTimer_.async_wait([self = shared()](beast::error_code ec) {
        if (!ec) self->prove();
      });
    }
    read();
  }

  // The connection stayed up or the peer spoke: it counts as made from here on. What it was
  // written so far reached a peer that takes it.
  void prove() {
    if (proven_ || ended_) return;
    proven_ = true;
    settleTimer_.cancel();
    std::vector<KeptFrames::Frame>().swap(writtenBeforeProof_);
    owner_.proven(*this);
  }

  void read() {
    readPending_ = true;
    ws_.async_read(buffer_, beast::bind_front_handler(&SessionImpl::onRead, shared()));
  }

  void onRead(beast::error_code ec, size_t) {
    readPending_ = false;
    if (ec) {
      // websocket::error::closed after a closing handshake, too
      if (closing_) return finish({});
      if (ec == websocket::error::closed) {
        std::string text = "closed by the peer (code " + std::to_string(ws_.reason().code);
        if (!ws_.reason().reason.empty())
          text += ": " + std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        return finish({WsPhase::kRead, text + ")", 0});
      }
      if (ec == websocket::error::message_too_big) {
        // The peer did speak: the connection was accepted, and its end is a loss like any.
        prove();
        return finish(
            {WsPhase::kRead,
             "a message larger than " + std::to_string(limits_.maxMessageBytes) + " bytes", 0});
      }
      if (ec == beast::error::timeout) {
        return finish(
            {WsPhase::kRead,
             "no sign of life from the peer for " + std::to_string(timeouts_.idle.count()) + " ms",
             0});
      }
      return fail(WsPhase::kRead, ec);
    }
    prove();
    // Beast saw every message as binary; the marker knows which ones were text.
    beast::error_code ignored;
    const NextRead next = owner_.deliverMessage(
        ws_.next_layer().marker().takeMessageWasText() ? kTextFrame : kBinaryFrame, buffer_.cdata(),
        tcp().socket().available(ignored) > 0);
    buffer_.clear();
    if (next == NextRead::kStop) return;
    if (next == NextRead::kPause) {
      readPaused_ = true;
      return;
    }
    read();
  }

  // Writes the next frame of the batch being written, taking the next batch when that one is
  // done; the loop ends (writerActive_ false) when no frame is waiting.
  void write() {
    if (writeIndex_ == writingMeta_.size()) {
      // Until the peer has shown it takes what it gets, what it got may come back.
      if (!proven_) collectKept(writingBytes_, writingMeta_, 0, 0, writtenBeforeProof_);
      const size_t written = writingBytes_.size();
      writingBytes_.clear();
      writingMeta_.clear();
      writeIndex_ = 0;
      writeOffset_ = 0;
      // A batch that held a large message does not keep its memory.
      if (writingBytes_.capacity() > kKeptWriteBytes) std::string().swap(writingBytes_);
      {
        std::lock_guard<std::mutex> lock(sendMutex_);
        queuedBytes_ -= written;
      }
      // While closing too: the kept frames go out before the close frame.
      if (connected_ && !ended_ && owner_.hasKept()) owner_.pullKept(*this);
      {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (ended_ || !connected_) {
          pendingBytes_.clear();
          pendingMeta_.clear();
          queuedBytes_ = 0;
        }
        if (pendingMeta_.empty()) {
          writerActive_ = false;
        } else {
          pendingBytes_.swap(writingBytes_);
          pendingMeta_.swap(writingMeta_);
        }
      }
      if (writingMeta_.empty()) {
        if (closing_ && !ended_) closeHandshake();
        return;
      }
    }
    // Several frames waiting are gathered and sent in one write (up to kGatherBytes at a
    // time); writeIndex_ moves past them only once that write is done, so a connection that
    // ends meanwhile counts them all as unwritten.
    if (writingMeta_.size() - writeIndex_ > 1) {
      ws_.next_layer().gather();
      gatheredBatch_ = true;
      handedIndex_ = writeIndex_;
      handedOffset_ = writeOffset_;
    }
    writeFrame();
  }

  void writeFrame() {
    const size_t index = gatheredBatch_ ? handedIndex_ : writeIndex_;
    const size_t offset = gatheredBatch_ ? handedOffset_ : writeOffset_;
    ws_.text(true);
    ws_.async_write(net::buffer(writingBytes_.data() + offset, writingMeta_[index].size),
                    beast::bind_front_handler(&SessionImpl::onWrite, shared()));
  }

  void onWrite(beast::error_code ec, size_t) {
    if (ec) return fail(WsPhase::kWrite, ec);
    if (gatheredBatch_) {
      handedOffset_ += writingMeta_[handedIndex_].size;
      if (++handedIndex_ < writingMeta_.size() && handedOffset_ - writeOffset_ < kGatherBytes) {
        return writeFrame();
      }
      ws_.next_layer().flush(
          [self = shared()](beast::error_code flushed) { self->onBatchWritten(flushed); });
      return;
    }
    writeOffset_ += writingMeta_[writeIndex_].size;
    ++writeIndex_;
    write();
  }

  void onBatchWritten(beast::error_code ec) {
    gatheredBatch_ = false;
    if (ec) return fail(WsPhase::kWrite, ec);
    writeIndex_ = handedIndex_;
    writeOffset_ = handedOffset_;
    write();
  }

  void beginShutdown(std::chrono::milliseconds limit) {
    if (closing_ || ended_) return;
    closing_ = true;
    // A connection the bridge ends is not reported made by its clock any more.
    settleTimer_.cancel();
    // Whatever the peer does, the socket goes after this long.
    closeDeadline_.expires_after(limit);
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
    // Queued (held ones too) and kept frames still go out, then the close frame (see write).
    if (owner_.hasKept()) owner_.pullKept(*this);
    bool writing;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (heldFrames_ > 0) wakeWriterLocked();
      writing = writerActive_;
    }
    if (!writing) closeHandshake();
  }

  void closeHandshake() {
    // A pending read ends with websocket::error::closed once the peer answers; without one
    // (reading paused or stopped) the close itself reads up to the peer's close frame.
    ws_.async_close(websocket::close_code::normal, [self = shared()](beast::error_code ec) {
      if (ec || !self->readPending_) self->finish({});
    });
  }

  void dropSocket() {
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }

  // The one way out: reports the end once and releases what keeps the io_context busy.
  void finish(WsFailure failure) {
    if (ended_) return;
    ended_ = true;
    resolveDeadline_.cancel();
    closeDeadline_.cancel();
    settleTimer_.cancel();
    std::vector<KeptFrames::Frame> unwritten;
    // A peer that ended the connection before it proved itself threw away what it was written
    // (the bridge's own close is no such end: a clean close delivered it).
    if (!proven_ && !closing_) unwritten = std::move(writtenBeforeProof_);
    {
      // The batch being written stays: a write still in flight may use it. The frame in flight
      // counts as unwritten: the peer may have it, but losing it is worse than sending it twice.
      std::lock_guard<std::mutex> lock(sendMutex_);
      accepting_ = false;
      flushing_ = false;
      collectKept(writingBytes_, writingMeta_, writeIndex_, writeOffset_, unwritten);
      collectKept(pendingBytes_, pendingMeta_, 0, 0, unwritten);
      pendingBytes_.clear();
      pendingMeta_.clear();
      queuedBytes_ = 0;
    }
    dropSocket();
    SessionEnd end;
    end.wasUpgraded = connected_;
    end.wasProven = proven_;
    end.failure = std::move(failure);
    owner_.ended(this, std::move(end), std::move(unwritten));
  }

  SessionOwner& owner_;
  const WsUrl url_;
  const Headers headers_;
  const WsTimeouts timeouts_;
  const WsLimits limits_;
  Strand strand_;
  Resolver resolver_;
  Timer resolveDeadline_;
  Timer closeDeadline_;
  Timer settleTimer_;  // proves the connection once it has stayed up long enough
  websocket::stream<MarkedStream<Transport>> ws_;
  websocket::response_type upgradeResponse_;  // the peer's answer to the upgrade request
  beast::flat_buffer buffer_;                 // the message being read; reused for every message
  // The batch being written: frames back to back, their sizes, the next one's index and offset.
  std::string writingBytes_;
  std::vector<FrameMeta> writingMeta_;
  size_t writeIndex_ = 0;
  size_t writeOffset_ = 0;
  // While gathering: the frames handed to the stream so far, not yet on the socket.
  bool gatheredBatch_ = false;
  size_t handedIndex_ = 0;
  size_t handedOffset_ = 0;
  // Kept frames written before the connection proved itself, oldest first.
  std::vector<KeptFrames::Frame> writtenBeforeProof_;
  std::mutex sendMutex_;      // guards the fields below (the only fields touched off the strand)
  std::string pendingBytes_;  // frames queued by offer(), back to back
  std::vector<FrameMeta> pendingMeta_;
  size_t queuedBytes_ = 0;     // of the pending frames and the batch being written
  bool accepting_ = false;     // open() ran, and neither shutdown() nor finish() nor an overflow
  bool flushing_ = false;      // shutdown() of an open connection: kept frames still go out
  bool writerActive_ = false;  // a write is posted or in flight; it takes what is pending
  // Held frames queued since the writer was last woken, and their bytes; while the writer is
  // idle, pendingMeta_ holds them unsent.
  size_t heldFrames_ = 0;
  size_t heldBytes_ = 0;
  bool connected_ = false;    // the upgrade succeeded
  bool proven_ = false;       // ... and the connection has proven itself (prove())
  bool readPaused_ = false;   // deliverMessage said to wait for resumeReading()
  bool readPending_ = false;  // an async_read is under way
  bool closing_ = false;      // shutdown asked for
  bool ended_ = false;        // finish() ran
};

}  // namespace

void HeaderMap::CreateByDatas(std::initializer_list<std::string_view> namesAndValues) {
  pairs_.clear();
  for (auto it = namesAndValues.begin();
       it != namesAndValues.end() && it + 1 != namesAndValues.end(); it += 2) {
    pairs_.emplace_back(std::string(*it), std::string(*(it + 1)));
  }
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  pairs_.emplace_back(std::string(name), std::string(value));
}

const std::vector<std::pair<std::string, std::string>>& HeaderMap::pairs() const { return pairs_; }

const char* phaseName(WsPhase phase) {
  switch (phase) {
    case WsPhase::kNone:
      return "";
    case WsPhase::kAddress:
      return "address";
    case WsPhase::kResolve:
      return "resolve";
    case WsPhase::kConnect:
      return "connect";
    case WsPhase::kTls:
      return "TLS";
    case WsPhase::kUpgrade:
      return "upgrade";
    case WsPhase::kRead:
      return "read";
    case WsPhase::kWrite:
      return "write";
  }
  return "";
}

struct WsClient::Impl final : SessionOwner {
  // On `shared`, or on a loop of its own when null.
  explicit Impl(NetworkLoop* shared)
      : ownLoop(shared != nullptr ? nullptr : std::make_unique<NetworkLoop>()),
        ioc(shared != nullptr ? shared->context() : ownLoop->context()),
        strand(net::make_strand(ioc)),
        reconnectTimer(strand) {
    life = std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> lock(lifeMutex);
      lifeEnded = true;
      lifeGone.notify_all();
    });
  }

  // Starts the delivery thread unless it runs or the client stops; deliveryMutex held. One that
  // ended has let go of the mutex for good, so joining it here waits for nothing.
  void startDeliveryLocked() {
    if (deliveryRunning || stopping.load(std::memory_order_relaxed)) return;
    if (deliveryThread.joinable()) deliveryThread.join();
    deliveryRunning = true;
    deliveryThread = std::thread([this] {
      threads::nameThisThread(threads::kWsDelivery);
      runDelivery();
    });
  }

  ~Impl() {
    close(timeouts.handshake);
    {
      std::lock_guard<std::mutex> lock(deliveryMutex);
      stopping.store(true);
      events.clear();
    }
    deliveryReady.notify_all();
    // No delivery thread starts once `stopping` is set, nor a message routine on the loop.
    if (deliveryThread.joinable()) deliveryThread.join();
    {
      std::unique_lock<std::mutex> lock(deliveryMutex);
      deliveryProgress.wait(lock, [this] { return !inlineRunning; });
    }
    // The loop runs on for other clients: this one waits until the last of its handlers and
    // connections has let go of it (the close above bounds that).
    std::shared_ptr<Session> live, open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live = std::move(session);
    }
    {
      std::lock_guard<std::mutex> lock(sendMutex);
      open = std::move(openSession);
    }
    live.reset();
    open.reset();
    life.reset();
    std::unique_lock<std::mutex> lock(lifeMutex);
    lifeGone.wait(lock, [this] { return lifeEnded; });
  }

  // No attempt starts from here on, the pending pause is called off, and the connection ends
  // within `limit`. A second call changes nothing.
  void close(std::chrono::milliseconds limit) {
    std::shared_ptr<Session> live;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      closed = true;
      live = session;
    }
    net::post(strand, [this, hold = life] { reconnectTimer.cancel(); });
    if (live) live->shutdown(limit);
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
      startDeliveryLocked();
    }
    if (wake) deliveryReady.notify_one();
  }

  // The payload goes into a string the delivery thread has finished with, so that steady traffic
  // allocates nothing and each buffer is freed, if ever, by the thread that made it. With inline
  // delivery on, the delivery thread idle with nothing queued and no more bytes waiting on the
  // socket, the routine runs here at once; a flood keeps reading while the delivery thread
  // works through it.
  NextRead deliverMessage(int messageType, net::const_buffer payload, bool moreWaiting) override {
    if (takingEnded.load()) return NextRead::kStop;
    Event event;
    event.kind = Event::kMessage;
    event.messageType = messageType;
    if (!sparePayloads.empty()) {
      event.payload = std::move(sparePayloads.back());
      sparePayloads.pop_back();
    }
    event.payload.assign(static_cast<const char*>(payload.data()), payload.size());
    bool wake = false;
    bool more = true;
    bool inlineNow = false;
    {
      std::lock_guard<std::mutex> lock(deliveryMutex);
      // Under the lock that waitForDelivery takes: once stopReading() has set it, the count of
      // messages taken is final.
      if (stopping.load(std::memory_order_relaxed) || takingEnded.load()) return NextRead::kStop;
      ++messagesTaken;
      inlineNow =
          inlineDelivery && !moreWaiting && events.empty() && (deliveryWaiting || !deliveryRunning);
      if (inlineNow) {
        inlineRunning = true;
      } else {
        undeliveredBytes += payload.size();
        more = undeliveredBytes < kMaxUndeliveredBytes;
        if (!more) readingStopped = true;
        events.push_back(std::move(event));
        wake = deliveryWaiting;
        startDeliveryLocked();
        if (sparePayloads.empty()) sparePayloads.swap(spentPayloads);
      }
    }
    if (inlineNow) return deliverInline(event);
    if (wake) deliveryReady.notify_one();
    return more ? NextRead::kGoOn : NextRead::kPause;
  }

  // Runs one message's routine on the network thread; the delivery thread waits meanwhile, so
  // the routines still run one at a time and in order.
  NextRead deliverInline(Event& event) {
    runMessage(event);
    if (event.payload.capacity() <= kKeptPayloadBytes && sparePayloads.size() < kKeptPayloads) {
      sparePayloads.push_back(std::move(event.payload));
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(deliveryMutex);
      inlineRunning = false;
      ++messagesHandled;
      deliveryProgress.notify_all();
      // An event that came from another thread meanwhile waited for this routine to end.
      wake = !events.empty() && deliveryWaiting;
    }
    if (wake) deliveryReady.notify_one();
    return NextRead::kGoOn;
  }

  void stopReading() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      keeping = false;
    }
    std::lock_guard<std::mutex> lock(deliveryMutex);
    takingEnded.store(true);
  }

  bool waitForDelivery(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(deliveryMutex);
    const uint64_t taken = messagesTaken;
    return deliveryProgress.wait_until(lock, deadline, [&] { return messagesHandled >= taken; });
  }

  bool waitUntilEnded(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return sessionEnded.wait_until(lock, deadline, [&] { return session == nullptr; });
  }

  void opened(Session& opening) override {
    std::shared_ptr<Session> live;
    std::function<std::string()> makeGreeting;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live = session;
      makeGreeting = greeting;
    }
    if (live.get() != &opening) return;
    // Made on the network thread at this moment, so it carries the time of the connection.
    std::string first = makeGreeting ? localTextToWire(makeGreeting()) : std::string();
    KeptFrameReport report;
    {
      // Under the send mutex nothing can be sent in between: the greeting is the first frame,
      // the kept frames follow in order, then whatever is sent from now on.
      std::lock_guard<std::mutex> lock(sendMutex);
      report = kept.expireAndReport(Clock::now());
      opening.open(std::move(first), kept);
      openSession = live;
      keptWaiting.store(!kept.empty());
    }
    std::lock_guard<std::mutex> lock(mutex);
    status.store(1);
    openReport = report;
  }

  void proven(Session& provenSession) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (session.get() != &provenSession) return;
    Event event;
    event.kind = Event::kConnected;
    event.report = combined(carriedReport, openReport);
    carriedReport = {};
    openReport = {};
    deliver(std::move(event));
  }

  // Reports of connections that never proved themselves add up to the next one that does: the
  // losses of each, the frames waiting of the newest.
  static KeptFrameReport combined(const KeptFrameReport& older, const KeptFrameReport& newer) {
    return {newer.waiting, older.droppedForRoom + newer.droppedForRoom,
            older.droppedForAge + newer.droppedForAge};
  }

  bool hasKept() const override { return keptWaiting.load(std::memory_order_relaxed); }

  void pullKept(Session& writer) override {
    std::lock_guard<std::mutex> lock(sendMutex);
    writer.takeKept(kept);
    keptWaiting.store(!kept.empty());
  }

  // Any thread: one frame for the open connection, or for the kept frames when `keep` says so.
  // `held`: the frame may wait for releaseHeld() (see sendHeldWire). The bytes are copied once,
  // into the connection's queue or the kept frames.
  bool sendFrame(std::string_view frame, bool keep, bool held = false) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(sendMutex);
    if (openSession) {
      if (keep && !kept.empty()) {
        // A backlog is draining: this frame waits behind it.
        const bool isKept = kept.keep({std::string(frame), now});
        keptWaiting.store(!kept.empty());
        openSession->wantKept();
        return isKept;
      }
      if (openSession->offer(frame, keep, now, held) == Offer::kQueued) {
        if (keep && counters) counters->forwarded.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
    }
    if (!keep) return false;
    const bool isKept = kept.keep({std::string(frame), now});
    keptWaiting.store(!kept.empty());
    return isKept;
  }

  void ended(const void* ending, SessionEnd end,
             std::vector<KeptFrames::Frame> unwritten) override {
    {
      std::lock_guard<std::mutex> lock(sendMutex);
      if (openSession.get() == ending) openSession.reset();
      kept.putBack(std::move(unwritten));
      keptWaiting.store(!kept.empty());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (session.get() != ending) return;
      session.reset();
      sessionEnded.notify_all();
      status.store(-1);
      if (end.wasUpgraded && !end.wasProven) carriedReport = combined(carriedReport, openReport);
      openReport = {};
      Event event;
      event.kind = end.wasProven ? Event::kDisconnected : Event::kConnectFailed;
      event.failure = std::move(end.failure);
      deliver(std::move(event));
      if (!keeping || closed) return;
    }
    const bool proven = end.wasProven;
    net::post(strand, [this, hold = life, proven] {
      scheduleReconnect(proven ? backoff.afterDrop(true) : backoff.afterFailedAttempt());
    });
  }

  // The client's strand: the next attempt of keepConnected after `pause`.
  void scheduleReconnect(std::chrono::milliseconds pause) {
    reconnectTimer.expires_after(pause);
    reconnectTimer.async_wait([this, hold = life](beast::error_code ec) {
      if (ec) return;
      std::string url;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!keeping || closed) return;
        url = keptUrl;
      }
      connect(url);
    });
  }

  // Connect's work; false when an attempt or connection is on, or the client is closing.
  bool connect(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    if (session || closed || takingEnded.load()) return false;
    WsUrl parsed;
    if (!parseWsUrl(url, &parsed)) {
      status.store(-1);
      Event event;
      event.kind = Event::kConnectFailed;
      event.failure = {WsPhase::kAddress, "not a ws:// or wss:// address", 0};
      deliver(std::move(event));
      if (keeping) {
        net::post(strand, [this, hold = life] { scheduleReconnect(backoff.afterFailedAttempt()); });
      }
      return false;
    }
    if (parsed.secure) {
      session = std::make_shared<SessionImpl<true>>(ioc, life, *this, std::move(parsed), headers,
                                                    timeouts, limits, tlsContext());
    } else {
      session = std::make_shared<SessionImpl<false>>(ioc, life, *this, std::move(parsed), headers,
                                                     timeouts, limits);
    }
    status.store(0);
    session->start();
    return true;
  }

  // Takes every queued event at once and runs them in order; a stop drops the rest of the batch.
  void runDelivery() {
    std::vector<Event> batch;
    std::vector<std::string> spent;
    size_t batchBytes = 0;
    uint64_t batchMessages = 0;
    for (;;) {
      batch.clear();
      bool resume = false;
      {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        undeliveredBytes -= batchBytes;
        batchBytes = 0;
        if (batchMessages > 0) {
          messagesHandled += batchMessages;
          batchMessages = 0;
          deliveryProgress.notify_all();
        }
        if (readingStopped && undeliveredBytes < kMaxUndeliveredBytes / 2) {
          readingStopped = false;
          resume = true;
        }
      }
      // Before waiting: nothing more arrives while the connection does not read.
      if (resume) {
        std::shared_ptr<Session> live;
        {
          std::lock_guard<std::mutex> lock(mutex);
          live = session;
        }
        if (live) live->resumeReading();
      }
      {
        std::unique_lock<std::mutex> lock(deliveryMutex);
        for (std::string& payload : spent) {
          if (spentPayloads.size() >= kKeptPayloads) break;
          spentPayloads.push_back(std::move(payload));
        }
        spent.clear();
        if ((events.empty() || inlineRunning) && !stopping.load(std::memory_order_relaxed)) {
          deliveryWaiting = true;
          const bool woken = deliveryReady.wait_for(lock, deliveryIdleExit, [this] {
            return stopping.load(std::memory_order_relaxed) || (!events.empty() && !inlineRunning);
          });
          deliveryWaiting = false;
          if (!woken) {
            // Idle for long: the thread ends, and the next event starts another.
            if (events.empty() && !inlineRunning) {
              deliveryRunning = false;
              return;
            }
            continue;
          }
        }
        if (stopping.load(std::memory_order_relaxed)) return;
        batch.swap(events);
      }
      for (const Event& event : batch) batchBytes += event.payload.size();
      // Messages in a row form a run, closed before any other event and at the batch's end,
      // a stop's early return included.
      MessageRun run;
      {
        std::lock_guard<std::mutex> lock(mutex);
        run.begin = onBatchBegin;
        run.end = onBatchEnd;
      }
      for (Event& event : batch) {
        if (stopping.load()) return;
        if (event.kind == Event::kMessage) {
          run.open();
          runMessage(event);
          ++batchMessages;
          if (event.payload.capacity() <= kKeptPayloadBytes && spent.size() < kKeptPayloads) {
            spent.push_back(std::move(event.payload));
          }
          continue;
        }
        run.close();
        EventRoutine routine;
        {
          std::lock_guard<std::mutex> lock(mutex);
          routine = event.kind == Event::kConnected       ? onConnected
                    : event.kind == Event::kConnectFailed ? onConnectFailed
                                                          : onDisconnected;
          if (event.kind != Event::kConnected) lastFailure = std::move(event.failure);
          if (event.kind == Event::kConnected) lastKeptReport = event.report;
        }
        if (routine) routine();
      }
    }
  }

  // The batch routines around a run of messages: end() runs after every begin(), once.
  struct MessageRun {
    EventRoutine begin, end;
    bool opened = false;
    void open() {
      if (opened) return;
      opened = true;
      if (begin) begin();
    }
    void close() {
      if (!opened) return;
      opened = false;
      if (end) end();
    }
    ~MessageRun() { close(); }
  };

  // Runs the message routine with the event's payload as the current message; the payload
  // string is back in `event` afterwards.
  void runMessage(Event& event) {
    MessageRoutine routine;
    NoticeRoutine notice;
    {
      std::lock_guard<std::mutex> lock(mutex);
      routine = onMessage;
      notice = onNotice;
    }
    if (event.messageType == kTextFrame) {
      const size_t size = event.payload.size();
      if (const size_t replaced = replaceInvalidUtf8(event.payload); replaced > 0 && notice) {
        notice("a text frame of " + std::to_string(size) + " bytes held invalid UTF-8; " +
               std::to_string(replaced) + " bad sequence" + (replaced == 1 ? "" : "s") +
               " replaced with U+FFFD");
      }
    }
    if (routine) routine(event.messageType, event.payload);
    event.payload.clear();
  }

  // First members: the loop, when the client has one of its own, goes after everything that
  // uses it.
  std::unique_ptr<NetworkLoop> ownLoop;
  net::io_context& ioc;
  // The client's own work on the loop (the reconnect timer); each connection has its own strand.
  Strand strand;
  // Shared by every handler and connection of this client; the destructor waits for the last.
  std::shared_ptr<void> life;
  std::mutex lifeMutex;
  std::condition_variable lifeGone;
  bool lifeEnded = false;  // guarded by lifeMutex
  std::atomic<int> status{-1};

  std::mutex mutex;                   // guards the fields below
  std::unique_ptr<ssl::context> tls;  // for wss://; see tlsContext()
  Headers headers;
  WsTimeouts timeouts;
  WsLimits limits;
  std::shared_ptr<Session> session;  // the connection being made or up; null when none
  MessageRoutine onMessage;
  EventRoutine onConnected;
  EventRoutine onConnectFailed;
  EventRoutine onDisconnected;
  NoticeRoutine onNotice;
  EventRoutine onBatchBegin;  // around each run of messages on the delivery thread
  EventRoutine onBatchEnd;
  std::function<std::string()> greeting;  // the first frame of every connection (local text)
  WsFailure lastFailure;           // of the connect-failed or disconnected routine that ran last
  KeptFrameReport lastKeptReport;  // of the connected routine that ran last
  KeptFrameReport openReport;      // of the connection up and not yet proven
  KeptFrameReport carriedReport;   // of the connections since the last proven one
  std::condition_variable sessionEnded;  // notified when `session` becomes null
  std::string keptUrl;                   // keepConnected's URL
  bool keeping = false;                  // keepConnected was called
  bool closed = false;                   // the client is being destroyed: no more attempts

  // The client's strand only.
  Timer reconnectTimer;
  ReconnectBackoff backoff;

  // Lock order: sendMutex, then a session's own send mutex; mutex is never held with it.
  std::mutex sendMutex;                  // guards the fields below
  KeptFrames kept;                       // frames waiting for a connection, oldest first
  std::shared_ptr<Session> openSession;  // the connection that takes frames; null when none
  std::atomic<bool> keptWaiting{false};  // !kept.empty(), for the writer's look without a lock
  // What became of the frames of sendKeptText; null: not counted.
  std::shared_ptr<EventCounters> counters;

  std::mutex deliveryMutex;  // guards the fields below (stopping is also read without it)
  std::condition_variable deliveryReady;
  std::vector<Event> events;
  std::atomic<bool> stopping{false};
  std::atomic<bool> takingEnded{false};  // stopReading() ran: set under this mutex, read without
  std::condition_variable deliveryProgress;  // notified when messagesHandled grows
  uint64_t messagesTaken = 0;                // queued for the message routine, in all
  uint64_t messagesHandled = 0;              // ... and run through it
  bool deliveryWaiting = false;              // the delivery thread sleeps on deliveryReady
  bool inlineDelivery = false;               // setInlineDelivery(true)
  bool deliveryRunning = false;              // the delivery thread runs (or is being joined)
  std::chrono::milliseconds deliveryIdleExit{10000};  // it ends after this without an event
  bool inlineRunning = false;              // a message routine runs on the network thread
  std::vector<std::string> spentPayloads;  // emptied payload strings, for the network thread
  size_t undeliveredBytes = 0;             // payload bytes read and not yet run
  bool readingStopped = false;             // a connection waits for resumeReading()

  std::vector<std::string> sparePayloads;  // network thread only: strings to read into

  std::thread deliveryThread;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>(nullptr)) {}

WsClient::WsClient(NetworkLoop& loop) : impl_(std::make_unique<Impl>(&loop)) {}

WsClient::~WsClient() = default;

void WsClient::Init(MessageRoutine onMessage, EventRoutine onConnected,
                    EventRoutine onConnectFailed, EventRoutine onDisconnected) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->onMessage = std::move(onMessage);
  impl_->onConnected = std::move(onConnected);
  impl_->onConnectFailed = std::move(onConnectFailed);
  impl_->onDisconnected = std::move(onDisconnected);
}

void WsClient::setDeliveryIdleExit(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lock(impl_->deliveryMutex);
  impl_->deliveryIdleExit = idle;
}

void WsClient::setInlineDelivery(bool on) {
  std::lock_guard<std::mutex> lock(impl_->deliveryMutex);
  impl_->inlineDelivery = on;
}

void WsClient::SetRequestHeaders(const HeaderMap& headers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->headers = headers.pairs();
}

bool WsClient::Connect(const std::string& url, bool /*blocking*/) { return impl_->connect(url); }

void WsClient::keepConnected(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->keptUrl = url;
    impl_->keeping = true;
  }
  impl_->connect(url);
}

WsFailure WsClient::lastFailure() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastFailure;
}

void WsClient::setNoticeRoutine(NoticeRoutine onNotice) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->onNotice = std::move(onNotice);
}

void WsClient::setLimits(const WsLimits& limits) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->limits = limits;
}

int WsClient::GetConnectStatus() const { return impl_->status.load(); }

bool WsClient::SendTextTo(std::string_view localText) {
  return impl_->sendFrame(localTextToWire(localText), false);
}

bool WsClient::sendKeptText(std::string_view localText) {
  return impl_->sendFrame(localTextToWire(localText), true);
}

bool WsClient::sendKeptWire(std::string_view utf8) { return impl_->sendFrame(utf8, true); }

bool WsClient::sendHeldWire(std::string_view utf8) { return impl_->sendFrame(utf8, true, true); }

void WsClient::wakeHeldWriter() {
  std::lock_guard<std::mutex> lock(impl_->sendMutex);
  if (impl_->openSession) impl_->openSession->releaseHeld();
}

void WsClient::setBatchRoutines(EventRoutine begin, EventRoutine end) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->onBatchBegin = std::move(begin);
  impl_->onBatchEnd = std::move(end);
}

void WsClient::setGreeting(std::function<std::string()> makeLocalText) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->greeting = std::move(makeLocalText);
}

void WsClient::setKeptFrameLimits(const KeptFrameLimits& limits) {
  std::lock_guard<std::mutex> lock(impl_->sendMutex);
  impl_->kept.setLimits(limits);
  impl_->keptWaiting.store(!impl_->kept.empty());
}

void WsClient::setEventCounters(std::shared_ptr<EventCounters> counters) {
  std::lock_guard<std::mutex> lock(impl_->sendMutex);
  impl_->counters = std::move(counters);
  impl_->kept.setCounters(impl_->counters.get());
}

KeptFrameReport WsClient::lastKeptReport() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastKeptReport;
}

size_t WsClient::keptFrameCount() const {
  std::lock_guard<std::mutex> lock(impl_->sendMutex);
  return impl_->kept.size();
}

void WsClient::close(std::chrono::milliseconds limit) { impl_->close(limit); }

void WsClient::stopReading() { impl_->stopReading(); }

bool WsClient::waitForDelivery(std::chrono::steady_clock::time_point deadline) {
  return impl_->waitForDelivery(deadline);
}

uint64_t WsClient::messagesTaken() const {
  std::lock_guard<std::mutex> lock(impl_->deliveryMutex);
  return impl_->messagesTaken;
}

uint64_t WsClient::messagesHandled() const {
  std::lock_guard<std::mutex> lock(impl_->deliveryMutex);
  return impl_->messagesHandled;
}

bool WsClient::waitUntilEnded(std::chrono::steady_clock::time_point deadline) {
  return impl_->waitUntilEnded(deadline);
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
