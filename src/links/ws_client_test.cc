#include "links/ws_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "json/text_templates.h"
#include "links/network_loop.h"

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Only a safety net against hanging forever; no case depends on how fast anything is.
constexpr auto kWait = std::chrono::seconds(30);

// A one-shot flag that threads wait for.
class Signal {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    ready_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return ready_.wait_for(lock, kWait, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool set_ = false;
};

// What the test server has seen.
struct ServerLog {
  struct Request {
    std::string target;
    Fields fields;  // in the order they came
  };
  std::vector<Request> requests;
  int upgraded = 0;
  int pings = 0;  // ping frames from the client (answered by Beast unless stalled)
  std::vector<std::string> frames;  // payloads received from the client
  int ended = 0;                    // connections over, for any reason
  int endedByClose = 0;             // ... of them with the client's close frame
  int lastCloseCode = -1;
};

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual void start() = 0;
  virtual void accept() = 0;
  virtual void send(std::string payload, bool binary) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
  virtual void resumeReading() = 0;
};

// A real Beast WebSocket server on 127.0.0.1 (ephemeral port) with its own thread. Plain
// WebSocket, or WebSocket over TLS when given a TLS context. Operations act on the latest
// connection.
class TestServer {
 public:
  explicit TestServer(ssl::context* tls = nullptr, unsigned short port = 0)
      : tls_(tls), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)) {
    acceptLoop();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view rest = "/") const {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) +
           std::string(rest);
  }

  // While held, an upgrade request is recorded but not answered until releaseUpgrade.
  void holdUpgrades() { holdUpgrades_ = true; }
  void releaseUpgrade() { latest()->accept(); }
  // Upgrade requests are answered with this HTTP status (and no upgrade); 0 upgrades again.
  void refuseUpgrades(int status) { refuseStatus_ = status; }
  int refuseStatus() const { return refuseStatus_; }
  // Connections are upgraded but then never read from: pings go unanswered.
  void stallAfterUpgrade() { stallAfterUpgrade_ = true; }
  void readAfterUpgrade() { stallAfterUpgrade_ = false; }  // for connections from now on
  void resumeReading() { latest()->resumeReading(); }      // of a stalled connection
  bool stallingAfterUpgrade() const { return stallAfterUpgrade_; }
  void send(std::string payload, bool binary = false) {
    latest()->send(std::move(payload), binary);
  }
  void closeClient() { latest()->close(); }
  void dropClient() { latest()->drop(); }
  // Connections from now on are ended right after their upgrade: with a close frame of this code
  // and reason, or, for code 0, by dropping the socket. -1: they stay up.
  void endAfterUpgrade(int closeCode, std::string reason = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    endCode_ = closeCode;
    endReason_ = std::move(reason);
  }
  std::pair<int, std::string> endAfterUpgrade() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {endCode_, endReason_};
  }
  // Runs on the server's thread for every frame received, after it is logged.
  void setFrameHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    frameHook_ = std::move(hook);
  }

  bool waitUntil(const std::function<bool(const ServerLog&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return done(log_); });
  }
  ServerLog log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  template <class Update>
  void record(Update update) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      update(log_);
    }
    changed_.notify_all();
  }
  void recordFrame(std::string payload) {
    std::function<void(const std::string&)> hook;
    record([&](ServerLog& log) { log.frames.push_back(payload); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = frameHook_;
    }
    if (hook) hook(payload);
  }
  bool holdingUpgrades() const { return holdUpgrades_; }

 private:
  void acceptLoop();
  std::shared_ptr<ServerConnection> latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.back();
  }

  net::io_context ioc_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  std::atomic<bool> holdUpgrades_{false};
  std::atomic<bool> stallAfterUpgrade_{false};
  std::atomic<int> refuseStatus_{0};
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  ServerLog log_;
  std::vector<std::shared_ptr<ServerConnection>> connections_;
  std::function<void(const std::string&)> frameHook_;
  int endCode_ = -1;
  std::string endReason_;
  std::thread thread_;
};

template <bool kSecure>
class ServerConnectionImpl final
    : public ServerConnection,
      public std::enable_shared_from_this<ServerConnectionImpl<kSecure>> {
  using Transport =
      std::conditional_t<kSecure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  template <class... Args>
  ServerConnectionImpl(TestServer& server, tcp::socket socket, Args&... args)
      : server_(server), ws_(std::move(socket), args...) {}

  void start() override {
    if constexpr (kSecure) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (!ec) self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void accept() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->ws_.async_accept(self->request_, [self](beast::error_code ec) {
        if (ec) return self->over(ec);
        self->ws_.control_callback(
            [self = self.get()](websocket::frame_type kind, beast::string_view) {
              if (kind == websocket::frame_type::ping) {
                self->server_.record([](ServerLog& log) { ++log.pings; });
              }
            });
        self->server_.record([](ServerLog& log) { ++log.upgraded; });
        if (const auto [code, reason] = self->server_.endAfterUpgrade(); code == 0) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().close(ignored);
          return;
        } else if (code > 0) {
          self->ws_.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(code), reason),
              [self](beast::error_code) {});
        }
        if (!self->server_.stallingAfterUpgrade()) self->read();
        self->upgraded_ = true;
        for (auto& action : self->afterUpgrade_) action();
        self->afterUpgrade_.clear();
      });
    });
  }

  void send(std::string payload, bool binary) override {
    whenUpgraded([this, payload, binary] {
      queue_.emplace_back(payload, binary);
      if (queue_.size() == 1) write();
    });
  }

  void close() override {
    whenUpgraded([this] {
      ws_.async_close(websocket::close_code::normal,
                      [self = this->shared_from_this()](beast::error_code) {});
    });
  }

  void drop() override {
    whenUpgraded([this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void resumeReading() override {
    whenUpgraded([this] {
      if (reading_) return;
      read();
    });
  }

 private:
  // The client may act on its connection before the server's upgrade answer has completed;
  // nothing else may write to the stream until it has.
  void whenUpgraded(std::function<void()> action) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), action = std::move(action)] {
      if (self->upgraded_) {
        action();
      } else {
        self->afterUpgrade_.push_back(action);
      }
    });
  }

  void readRequest() {
    http::async_read(
        ws_.next_layer(), buffer_, request_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return;
          ServerLog::Request seen;
          seen.target = std::string(self->request_.target());
          for (const auto& field : self->request_) {
            seen.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
          }
          self->server_.record([&](ServerLog& log) { log.requests.push_back(std::move(seen)); });
          if (const int status = self->server_.refuseStatus(); status != 0)
            return self->refuse(status);
          if (!self->server_.holdingUpgrades()) self->accept();
        });
  }

  void refuse(int status) {
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    response->body() = "no";
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = this->shared_from_this(), response](beast::error_code, size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(
                            tcp::socket::shutdown_both, ignored);
                      });
  }

  void read() {
    reading_ = true;
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->over(ec);
      std::string payload = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->server_.recordFrame(std::move(payload));
      self->read();
    });
  }

  void write() {
    ws_.text(!queue_.front().second);
    ws_.async_write(net::buffer(queue_.front().first),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return;
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  void over(beast::error_code ec) {
    bool byClose = ec == websocket::error::closed;
    int code = byClose ? static_cast<int>(ws_.reason().code) : -1;
    server_.record([&](ServerLog& log) {
      ++log.ended;
      if (byClose) {
        ++log.endedByClose;
        log.lastCloseCode = code;
      }
    });
  }

  TestServer& server_;
  websocket::stream<Transport> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool upgraded_ = false;
  bool reading_ = false;
  std::vector<std::function<void()>> afterUpgrade_;
};

void TestServer::acceptLoop() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<ServerConnection> connection;
    if (tls_) {
      connection = std::make_shared<ServerConnectionImpl<true>>(*this, std::move(socket), *tls_);
    } else {
      connection = std::make_shared<ServerConnectionImpl<false>>(*this, std::move(socket));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(connection);
    }
    connection->start();
    acceptLoop();
  });
}

// One client and everything its routines saw. The client is the last member, so it goes first
// and its routines never outlive what they write to.
struct Link {
  struct Message {
    int type;
    std::string text;  // local text, as the links' users read a JSON text
    std::string data;
  };

  // Most cases watch a connection from its upgrade on: it counts as made at once.
  static WsTimeouts madeAtOnce() {
    WsTimeouts timeouts;
    timeouts.settle = std::chrono::milliseconds(0);
    return timeouts;
  }

  Link() : Link(nullptr) {}
  // On `loop` when given, else on a loop of the client's own.
  explicit Link(NetworkLoop* loop) : client(loop != nullptr ? WsClient(*loop) : WsClient()) {
    client.setTimeouts(madeAtOnce());
    client.Init(
        [this](int type, std::string_view payload) {
          if (whileInRoutine) whileInRoutine(type, payload);
          update([&] {
            messages.push_back({type, utf8JsonToLocal(payload), std::string(payload)});
            routines += 'm';
          });
        },
        [this] {
          update([&] {
            connectedStatus.push_back(client.GetConnectStatus());
            reports.push_back(client.lastKeptReport());
            routines += 'c';
          });
        },
        [this] {
          update([&] {
            ++failed;
            failures.push_back(client.lastFailure());
            routines += 'f';
          });
        },
        [this] {
          update([&] {
            ++disconnected;
            failures.push_back(client.lastFailure());
            routines += 'd';
          });
        });
    client.setNoticeRoutine(
        [this](std::string_view note) { update([&] { notices.emplace_back(note); }); });
  }

  template <class Change>
  void update(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, done);
  }
  bool connectAndWait(const std::string& url) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = connectedStatus.size();
    }
    return client.Connect(url) && waitUntil([&] { return connectedStatus.size() > before; });
  }

  std::function<void(int, std::string_view)> whileInRoutine;  // set before Connect
  std::mutex mutex;                                           // guards the fields below
  std::condition_variable changed;
  std::vector<int> connectedStatus;  // GetConnectStatus() seen by each connected routine
  int failed = 0;
  int disconnected = 0;
  std::vector<WsFailure> failures;  // of every connect-failed and disconnected routine, in order
  std::vector<KeptFrameReport> reports;  // of every connected routine
  std::vector<std::string> notices;
  std::vector<Message> messages;
  std::string routines;  // c connected, m message, f connect failed, d disconnected, in order
  WsClient client;
};

TEST(WsClientTest, ReportsConnectingThenConnected) {
  TestServer server;
  server.holdUpgrades();
  Link link;
  EXPECT_EQ(link.client.GetConnectStatus(), -1);

  ASSERT_TRUE(link.client.Connect(server.url()));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.requests.size() == 1; }));
  EXPECT_EQ(link.client.GetConnectStatus(), 0);
  EXPECT_FALSE(link.client.SendTextTo("too early"));
  EXPECT_FALSE(link.client.Connect(server.url())) << "a second Connect while connecting";

  server.releaseUpgrade();
  ASSERT_TRUE(link.waitUntil([&] { return link.connectedStatus.size() == 1; }));
  EXPECT_EQ(link.connectedStatus[0], 1);
  EXPECT_EQ(link.client.GetConnectStatus(), 1);

  EXPECT_FALSE(link.client.Connect(server.url())) << "a second Connect while connected";
  EXPECT_TRUE(link.client.SendTextTo("still up"));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 1; }));
  EXPECT_EQ(server.log().frames[0], "still up");
  EXPECT_EQ(server.log().requests.size(), 1u);
  EXPECT_EQ(link.failed + link.disconnected, 0);
}

TEST(WsClientTest, UpgradeRequestCarriesTargetAndTheLastHeadersInOrder) {
  struct Case {
    std::string rest;  // what follows host:port in the URL
    std::string target;
  };
  const Case cases[] = {
      {"/onebot/v11/ws", "/onebot/v11/ws"},
      {"/ws?access_token=a%20b&x=1", "/ws?access_token=a%20b&x=1"},
      {"", "/"},
      {"?k=v", "/?k=v"},
      {"/p#fragment", "/p"},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    Link link;
    HeaderMap first;
    first.CreateByDatas({"X-Old", "gone"});
    link.client.SetRequestHeaders(first);
    HeaderMap headers;
    headers.CreateByDatas({"X-Dropped", "by the next call"});
    headers.CreateByDatas(
        {"User-Agent", "OPQ1.0", "X-Client-Role", "Universal", "X-Self-ID", "10000"});
    link.client.SetRequestHeaders(headers);
    size_t before = server.log().requests.size();
    ASSERT_TRUE(link.connectAndWait(server.url(c.rest)));

    ServerLog::Request request = server.log().requests.at(before);
    EXPECT_EQ(request.target, c.target);
    Fields ours;
    std::string host;
    for (const auto& [name, value] : request.fields) {
      if (name.rfind("X-", 0) == 0 || name == "User-Agent") ours.emplace_back(name, value);
      if (name == "Host") host = value;
    }
    EXPECT_EQ(
        ours,
        (Fields{{"User-Agent", "OPQ1.0"}, {"X-Client-Role", "Universal"}, {"X-Self-ID", "10000"}}));
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  }
}

TEST(WsClientTest, UnusableAddressesFailTheConnect) {
  unsigned short closedPort;
  {
    net::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  struct Case {
    std::string url;
    bool accepted;  // Connect's result: the URL could be used
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/ws", true},
      {"http://127.0.0.1:8080/", false},
      {"ws://", false},
      {"ws://127.0.0.1:99999/", false},
      {"ws://127.0.0.1:port/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Link link;
    EXPECT_EQ(link.client.Connect(c.url), c.accepted);
    ASSERT_TRUE(link.waitUntil([&] { return link.failed == 1; }));
    EXPECT_EQ(link.client.GetConnectStatus(), -1);
    EXPECT_FALSE(link.client.SendTextTo("nobody there"));
    EXPECT_TRUE(link.connectedStatus.empty());
    EXPECT_EQ(link.disconnected, 0);
  }
}

TEST(WsClientTest, DisconnectionIsReportedAndTheLinkCanReconnect) {
  struct Case {
    const char* name;
    void (TestServer::*end)();
  };
  const Case cases[] = {
      {"close frame", &TestServer::closeClient},
      {"connection dropped", &TestServer::dropClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Link link;
    ASSERT_TRUE(link.connectAndWait(server.url()));
    (server.*c.end)();
    ASSERT_TRUE(link.waitUntil([&] { return link.disconnected == 1; }));
    EXPECT_EQ(link.client.GetConnectStatus(), -1);
    EXPECT_EQ(link.failed, 0);

    ASSERT_TRUE(link.connectAndWait(server.url()));
    EXPECT_EQ(link.client.GetConnectStatus(), 1);
    EXPECT_TRUE(link.client.SendTextTo("back"));
    ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 1; }));
  }
}

TEST(WsClientTest, TimeOutsEndAStalledPeer) {
  struct Case {
    const char* what;
    void (TestServer::*stall)();
    bool wasConnected;
  };
  const Case cases[] = {
      {"upgrade never answered", &TestServer::holdUpgrades, false},
      {"pings never answered", &TestServer::stallAfterUpgrade, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    (server.*c.stall)();
    Link link;
    WsTimeouts timeouts = Link::madeAtOnce();
    timeouts.handshake = std::chrono::milliseconds(100);
    timeouts.idle = std::chrono::milliseconds(100);
    link.client.setTimeouts(timeouts);
    ASSERT_TRUE(link.client.Connect(server.url()));
    ASSERT_TRUE(link.waitUntil([&] { return link.failed + link.disconnected == 1; }));
    EXPECT_EQ(link.disconnected, c.wasConnected ? 1 : 0);
    EXPECT_EQ(link.connectedStatus.size(), c.wasConnected ? 1u : 0u);
    EXPECT_EQ(link.client.GetConnectStatus(), -1);
  }
}

TEST(WsClientTest, PingsKeepAQuietPeerConnected) {
  TestServer server;
  Link link;
  WsTimeouts timeouts = Link::madeAtOnce();
  // Long enough that a busy machine still answers a ping within half of it.
  timeouts.idle = std::chrono::seconds(1);
  link.client.setTimeouts(timeouts);
  ASSERT_TRUE(link.connectAndWait(server.url()));
  // Three pings span more than one idle period; each pong kept the link up.
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.pings >= 3; }));
  EXPECT_EQ(link.client.GetConnectStatus(), 1);
  EXPECT_EQ(link.disconnected, 0);
}

TEST(WsClientTest, DeliversMessagesInOrderWithTheirTextAndBytes) {
  struct Case {
    std::string payload;
    bool binary;
    int type;
    std::string text;  // local text: code page 936, \uXXXX for what it cannot hold
  };
  const Case cases[] = {
      {"hello [CQ:face,id=1]", false, 1, "hello [CQ:face,id=1]"},
      {"\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80", false, 1, "\xD6\xD0\xCE\xC4\\uD83D\\uDE00"},
      {std::string("\x00\xFF\x80z", 4), true, 2, ""},
      {"", false, 1, ""},
      // Beyond the default limit of 16 MiB per message, raised below.
      {std::string(17 << 20, 'x'), true, 2, ""},
  };
  TestServer server;
  Link link;
  WsLimits limits;
  limits.maxMessageBytes = size_t{64} << 20;
  link.client.setLimits(limits);
  ASSERT_TRUE(link.connectAndWait(server.url()));
  for (const Case& c : cases) server.send(c.payload, c.binary);
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == std::size(cases); }));

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Link::Message& got = link.messages[i];
    EXPECT_EQ(got.type, cases[i].type);
    EXPECT_EQ(got.data.size(), cases[i].payload.size());
    EXPECT_TRUE(got.data == cases[i].payload);
    if (!cases[i].binary) {
      EXPECT_EQ(got.text, cases[i].text);
    }
  }
}

// With inline delivery, a message on a quiet link runs its routine on the network thread (no
// hand-off); under a flood and behind a routine that blocks, messages queue for the delivery
// thread; either way the routines run one at a time and in arrival order.
TEST(WsClientTest, InlineDeliveryKeepsTheRoutinesInOrderAndOneAtATime) {
  TestServer server;
  Link link;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::mutex namesMutex;
  std::vector<std::string> threadNames;  // guarded by namesMutex, one per message
  Signal unblock;
  link.whileInRoutine = [&](int, std::string_view payload) {
    if (running.fetch_add(1) != 0) ++overlaps;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(namesMutex);
      threadNames.emplace_back(name);
    }
    if (payload == "block") unblock.wait();
    running.fetch_sub(1);
  };
  link.client.setInlineDelivery(true);
  ASSERT_TRUE(link.connectAndWait(server.url()));

  server.send("quiet");
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(namesMutex);
    EXPECT_EQ(threadNames.at(0), "ws-net");
  }

  constexpr int kFlood = 3000;
  server.send("block");
  for (int i = 0; i < kFlood; ++i) server.send("n" + std::to_string(i));
  // The blocked routine holds the rest; they wait, in order, and run once it returns.
  unblock.notify();
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == 2 + kFlood; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(link.messages[1].data, "block");
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(link.messages[2 + i].data, "n" + std::to_string(i));
  }
  EXPECT_EQ(link.routines, "c" + std::string(2 + kFlood, 'm'));
}

// The threads of this process named `name` right now.
size_t threadsNamed(std::string_view name) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++count;
  }
  return count;
}

// A link with nothing to deliver lets its delivery thread end; the next event starts it again,
// and nothing is lost or reordered across the gap.
TEST(WsClientTest, AnIdleDeliveryThreadEndsAndTheNextEventStartsIt) {
  TestServer server;
  Link link;
  link.client.setDeliveryIdleExit(std::chrono::milliseconds(20));
  ASSERT_TRUE(link.connectAndWait(server.url()));
  server.send("first");
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == 1; }));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (threadsNamed("ws-delivery") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(threadsNamed("ws-delivery"), 0u);
  for (int i = 0; i < 100; ++i) server.send("again " + std::to_string(i));
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == 101; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(link.messages[1 + i].data, "again " + std::to_string(i));
  EXPECT_EQ(link.routines, "c" + std::string(101, 'm'));
}

TEST(WsClientTest, SendsLocalTextAsUtf8) {
  TestServer server;
  Link link;
  ASSERT_TRUE(link.connectAndWait(server.url()));
  ASSERT_TRUE(link.client.SendTextTo("\xD6\xD0\xCE\xC4 ok"));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 1; }));
  EXPECT_EQ(server.log().frames[0], "\xE4\xB8\xAD\xE6\x96\x87 ok");
}

std::string concurrentFrame(int sender, int sequence) {
  std::string frame = std::to_string(sender) + ":" + std::to_string(sequence) + ":";
  for (int i = 0; i < 64; ++i) frame += static_cast<char>('a' + (sender * 7 + sequence + i) % 26);
  return frame;
}

TEST(WsClientTest, FramesFromManyThreadsArriveIntact) {
  constexpr int kSenders = 8;
  constexpr int kFramesEach = 1000;
  TestServer server;
  Link link;
  ASSERT_TRUE(link.connectAndWait(server.url()));

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kFramesEach; ++i) link.client.SendTextTo(concurrentFrame(s, i));
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(server.waitUntil(
      [](const ServerLog& log) { return log.frames.size() == kSenders * kFramesEach; }));

  // Every frame whole, each sender's frames in the order it sent them.
  std::vector<int> next(kSenders, 0);
  for (const std::string& frame : server.log().frames) {
    int sender = std::stoi(frame.substr(0, frame.find(':')));
    ASSERT_GE(sender, 0);
    ASSERT_LT(sender, kSenders);
    ASSERT_EQ(frame, concurrentFrame(sender, next[sender])) << "frame damaged or out of order";
    ++next[sender];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kFramesEach));
}

// Frames queued while the writer is busy go out gathered into one write; the buffers that
// gather them are reused from batch to batch (and let go after a large one). Frames of sizes
// that shrink and grow from one to the next, large ones among them, come out whole: a byte
// left over from an earlier batch, or one missing, shows as a damaged frame.
TEST(WsClientTest, FramesOfEverySizeGatheredIntoBatchesArriveWhole) {
  static constexpr size_t kSizes[] = {3,  70000, 1,       4097, (size_t{1} << 20) + 1,
                                      10, 0,     2 << 20, 5,    600};
  constexpr int kRounds = 6;
  TestServer server;
  Link link;
  ASSERT_TRUE(link.connectAndWait(server.url()));
  auto frameOf = [](int round, size_t index) {
    const size_t size = kSizes[index];
    std::string frame = std::to_string(round) + "/" + std::to_string(index) + ":";
    for (size_t i = 0; frame.size() < size + 8; ++i) {
      frame += static_cast<char>('a' + (round * 13 + index * 7 + i) % 26);
    }
    return frame;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (size_t index = 0; index < std::size(kSizes); ++index) {
      ASSERT_TRUE(link.client.SendTextTo(frameOf(round, index)));
    }
  }
  const size_t total = kRounds * std::size(kSizes);
  ASSERT_TRUE(server.waitUntil([&](const ServerLog& log) { return log.frames.size() >= total; }));
  const std::vector<std::string> frames = server.log().frames;
  ASSERT_EQ(frames.size(), total);
  for (size_t i = 0; i < total; ++i) {
    const int round = static_cast<int>(i / std::size(kSizes));
    const size_t index = i % std::size(kSizes);
    ASSERT_EQ(frames[i], frameOf(round, index)) << "frame " << i << " damaged or out of order";
  }
  // The connection is as good as before: a frame of the moment still goes through.
  ASSERT_TRUE(link.client.SendTextTo("after"));
  ASSERT_TRUE(
      server.waitUntil([&](const ServerLog& log) { return log.frames.size() == total + 1; }));
  EXPECT_EQ(server.log().frames.back(), "after");
}

// Frames a link's routine sends held, for another link's peer, wait for the end of the run of
// messages that made them or for the bound (32 frames), whichever first, and never longer:
// they all arrive, in order. Each run is a batch of queued messages: the message before it
// ("queue N") waits in its routine until N more are queued, so they reach the delivery thread
// together; it sends nothing, so the other link's writer is idle when the run starts.
TEST(WsClientTest, HeldFramesGoOutAtTheBoundAndAtTheEndOfTheirRun) {
  constexpr int kLongRun = 40;  // past one bound of held frames
  constexpr int kShortRun = 5;  // below it: only the run's end sends them
  TestServer appServer;
  Link app;
  TestServer opqServer;
  Link opq;
  std::atomic<bool> boundArrived{false};
  Signal waiting[2];  // the "queue N" routine of each run has begun
  opq.whileInRoutine = [&](int, std::string_view payload) {
    if (payload.starts_with("queue ")) {
      const uint64_t wanted =
          opq.client.messagesTaken() + std::stoi(std::string(payload.substr(6)));
      waiting[payload == "queue " + std::to_string(kLongRun) ? 0 : 1].notify();
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (opq.client.messagesTaken() < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      return;
    }
    const int index = std::stoi(std::string(payload.substr(1)));
    app.client.sendHeldWire("f" + std::to_string(index));
    if (index == kLongRun - 1) {
      // Only the bound can have sent f0..f31: the run goes on until this routine returns.
      boundArrived =
          appServer.waitUntil([](const ServerLog& log) { return log.frames.size() >= 32; });
    }
  };
  opq.client.setBatchRoutines([&] { opq.update([&] { opq.routines += 'b'; }); },
                              [&] {
                                app.client.wakeHeldWriter();
                                opq.update([&] { opq.routines += 'e'; });
                              });
  ASSERT_TRUE(app.connectAndWait(appServer.url()));
  ASSERT_TRUE(opq.connectAndWait(opqServer.url()));

  int next = 0;
  for (const int run : {kLongRun, kShortRun}) {
    SCOPED_TRACE(run);
    opqServer.send("queue " + std::to_string(run));
    ASSERT_TRUE(waiting[run == kLongRun ? 0 : 1].wait());
    for (int i = 0; i < run; ++i) opqServer.send("m" + std::to_string(next++));
    ASSERT_TRUE(appServer.waitUntil(
        [&](const ServerLog& log) { return log.frames.size() >= static_cast<size_t>(next); }));
    std::vector<std::string> expected;
    for (int i = 0; i < next; ++i) expected.push_back("f" + std::to_string(i));
    EXPECT_EQ(appServer.log().frames, expected);
  }
  EXPECT_TRUE(boundArrived.load());
  // Each run closed by its end routine: a waiting message alone, then the batch behind it.
  ASSERT_TRUE(
      opq.waitUntil([&] { return opq.routines.size() == 1 + 6 + 2 + kLongRun + 2 + kShortRun; }));
  EXPECT_EQ(opq.routines,
            "cbmeb" + std::string(kLongRun, 'm') + "ebmeb" + std::string(kShortRun, 'm') + "e");
  // A frame sent held outside any run waits only for the writer's wake-up.
  ASSERT_TRUE(app.client.sendHeldWire("alone"));
  app.client.wakeHeldWriter();
  ASSERT_TRUE(appServer.waitUntil(
      [&](const ServerLog& log) { return log.frames.size() == static_cast<size_t>(next) + 1; }));
  EXPECT_EQ(appServer.log().frames.back(), "alone");
}

TEST(WsClientTest, BlockedRoutineHoldsUpNeitherSendsNorTheOtherLink) {
  TestServer serverA;
  TestServer serverB;
  Signal routineEntered, sendArrived, otherLinkDelivered, routineDone;
  bool releasedInsideRoutine = false;
  serverA.setFrameHook([&](const std::string& frame) {
    if (frame == "sent while blocked") sendArrived.notify();
  });

  Link linkB;
  linkB.whileInRoutine = [&](int, std::string_view) { otherLinkDelivered.notify(); };
  Link linkA;
  linkA.whileInRoutine = [&](int, std::string_view payload) {
    routineEntered.notify();
    releasedInsideRoutine = sendArrived.wait() && otherLinkDelivered.wait() && payload == "block";
    routineDone.notify();
  };
  ASSERT_TRUE(linkA.connectAndWait(serverA.url()));
  ASSERT_TRUE(linkB.connectAndWait(serverB.url()));

  serverA.send("block");
  ASSERT_TRUE(routineEntered.wait());
  EXPECT_TRUE(linkA.client.SendTextTo("sent while blocked"));
  serverB.send("for the other link");
  ASSERT_TRUE(routineDone.wait());
  EXPECT_TRUE(releasedInsideRoutine);
}

// Clients on one shared loop: each gets its own messages, all and in order, while a routine of
// one blocks; the blocked client still sends, the others read and send on; one destroyed while
// the loop runs on ends its connection cleanly and takes nothing from the others.
TEST(WsClientTest, ClientsOnOneLoopDeliverInOrderAndABlockedRoutineHoldsUpNoOther) {
  NetworkLoop loop;
  constexpr int kClients = 3;
  constexpr int kMessages = 300;
  TestServer servers[kClients];
  Signal routineEntered, sendArrived, othersDelivered, routineDone;
  std::atomic<int> othersSeen{0};
  bool releasedInsideRoutine = false;
  servers[0].setFrameHook([&](const std::string& frame) {
    if (frame == "sent while blocked") sendArrived.notify();
  });
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < kClients; ++i) links.push_back(std::make_unique<Link>(&loop));
  links[0]->whileInRoutine = [&](int, std::string_view payload) {
    if (payload != "block") return;
    routineEntered.notify();
    releasedInsideRoutine = sendArrived.wait() && othersDelivered.wait();
    routineDone.notify();
  };
  for (int i = 1; i < kClients; ++i) {
    links[i]->whileInRoutine = [&](int, std::string_view payload) {
      if (payload == "last" && ++othersSeen == kClients - 1) othersDelivered.notify();
    };
  }
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(links[i]->connectAndWait(servers[i].url()));
  // One network thread for all three: the test's own servers name none of theirs so.
  EXPECT_EQ(threadsNamed("ws-net"), 1u);

  servers[0].send("block");
  ASSERT_TRUE(routineEntered.wait());
  for (int i = 0; i < kClients; ++i) {
    for (int m = 0; m < kMessages; ++m)
      servers[i].send(std::to_string(i) + "-" + std::to_string(m));
  }
  for (int i = 1; i < kClients; ++i) servers[i].send("last");
  EXPECT_TRUE(links[0]->client.SendTextTo("sent while blocked"));
  ASSERT_TRUE(routineDone.wait());
  EXPECT_TRUE(releasedInsideRoutine);

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const size_t expected = kMessages + 1;  // "block" or "last" besides the numbered ones
    ASSERT_TRUE(links[i]->waitUntil([&] { return links[i]->messages.size() == expected; }));
    std::lock_guard<std::mutex> lock(links[i]->mutex);
    const size_t first = i == 0 ? 1 : 0;
    for (int m = 0; m < kMessages; ++m) {
      ASSERT_EQ(links[i]->messages[first + m].data, std::to_string(i) + "-" + std::to_string(m));
    }
  }

  // The last client goes while the loop runs on: a clean close for its server, and the others
  // keep reading and sending.
  links[2].reset();
  ASSERT_TRUE(servers[2].waitUntil([](const ServerLog& log) { return log.ended == 1; }));
  EXPECT_EQ(servers[2].log().endedByClose, 1);
  servers[1].send("after");
  ASSERT_TRUE(links[1]->waitUntil([&] { return links[1]->messages.size() == kMessages + 2; }));
  EXPECT_TRUE(links[1]->client.SendTextTo("still here"));
  ASSERT_TRUE(servers[1].waitUntil([](const ServerLog& log) {
    return !log.frames.empty() && log.frames.back() == "still here";
  }));
  links.clear();  // before the loop they run on
}

TEST(WsClientTest, DestructionEndsTheConnectionCleanly) {
  {
    TestServer server;
    auto link = std::make_unique<Link>();
    ASSERT_TRUE(link->connectAndWait(server.url()));
    // Frames queued just before go out, whole and in order, ahead of the close frame.
    constexpr int kQueued = 200;
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(link->client.SendTextTo(concurrentFrame(0, i)));
    link.reset();
    ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.ended == 1; }));
    std::vector<std::string> expected;
    for (int i = 0; i < kQueued; ++i) expected.push_back(concurrentFrame(0, i));
    EXPECT_EQ(server.log().frames, expected);
    EXPECT_EQ(server.log().endedByClose, 1);
    EXPECT_EQ(server.log().lastCloseCode, static_cast<int>(websocket::close_code::normal));
  }
  {
    // Destroyed while the upgrade is still unanswered: the attempt is abandoned, so the server's
    // late answer finds the socket gone and no close frame ever comes.
    TestServer server;
    server.holdUpgrades();
    auto link = std::make_unique<Link>();
    ASSERT_TRUE(link->client.Connect(server.url()));
    ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.requests.size() == 1; }));
    link.reset();
    server.releaseUpgrade();
    ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.ended == 1; }));
    EXPECT_EQ(server.log().endedByClose, 0);
  }
}

unsigned short unusedPort() {
  net::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(WsClientTest, FailuresNameTheirPhaseAndCause) {
  struct Case {
    const char* what;
    std::function<void(TestServer&)> arrange;  // before the connect
    std::function<void(TestServer&)> act;      // once connected (only when `connects`)
    std::string url;                           // empty: the server's
    bool connects;
    WsPhase phase;
    std::string text;  // a part of the failure's text
    int httpStatus;
  };
  const std::string closedUrl = "ws://127.0.0.1:" + std::to_string(unusedPort()) + "/ws";
  const Case cases[] = {
      {"nothing listens", {}, {}, closedUrl, false, WsPhase::kConnect, "refused", 0},
      {"not a WebSocket address",
       {},
       {},
       "http://127.0.0.1:1/",
       false,
       WsPhase::kAddress,
       "ws://",
       0},
      {"upgrade refused with 403",
       [](TestServer& s) { s.refuseUpgrades(403); },
       {},
       "",
       false,
       WsPhase::kUpgrade,
       "HTTP 403 Forbidden",
       403},
      {"upgrade refused with 401",
       [](TestServer& s) { s.refuseUpgrades(401); },
       {},
       "",
       false,
       WsPhase::kUpgrade,
       "HTTP 401 Unauthorized",
       401},
      {"upgrade never answered",
       [](TestServer& s) { s.holdUpgrades(); },
       {},
       "",
       false,
       WsPhase::kUpgrade,
       "timeout",
       0},
      {"the peer closes",
       {},
       [](TestServer& s) { s.closeClient(); },
       "",
       true,
       WsPhase::kRead,
       "closed by the peer (code 1000)",
       0},
      {"the peer drops the socket",
       {},
       [](TestServer& s) { s.dropClient(); },
       "",
       true,
       WsPhase::kRead,
       "",
       0},
      {"pings never answered",
       [](TestServer& s) { s.stallAfterUpgrade(); },
       {},
       "",
       true,
       WsPhase::kRead,
       "no sign of life from the peer for 200 ms",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    if (c.arrange) c.arrange(server);
    Link link;
    WsTimeouts timeouts = Link::madeAtOnce();
    timeouts.handshake = std::chrono::milliseconds(200);
    timeouts.idle = std::chrono::milliseconds(200);
    link.client.setTimeouts(timeouts);
    link.client.Connect(c.url.empty() ? server.url() : c.url);
    if (c.connects) {
      ASSERT_TRUE(link.waitUntil([&] { return link.connectedStatus.size() == 1; }));
      if (c.act) c.act(server);
    }
    ASSERT_TRUE(link.waitUntil([&] { return link.failures.size() == 1; }));
    EXPECT_EQ(link.disconnected, c.connects ? 1 : 0);
    const WsFailure& failure = link.failures[0];
    EXPECT_EQ(failure.phase, c.phase) << phaseName(failure.phase);
    EXPECT_NE(failure.text.find(c.text), std::string::npos) << failure.text;
    EXPECT_FALSE(failure.text.empty());
    EXPECT_EQ(failure.httpStatus, c.httpStatus);
    EXPECT_EQ(link.client.lastFailure(), failure);
  }
}

TEST(WsClientTest, AMessageOverTheLimitEndsTheConnection) {
  TestServer server;
  Link link;
  WsLimits limits;
  limits.maxMessageBytes = 1024;
  link.client.setLimits(limits);
  ASSERT_TRUE(link.connectAndWait(server.url()));
  server.send(std::string(1024, 'a'));
  server.send(std::string(1025, 'b'));
  ASSERT_TRUE(link.waitUntil([&] { return link.disconnected == 1; }));
  ASSERT_EQ(link.messages.size(), 1u);
  EXPECT_EQ(link.messages[0].data, std::string(1024, 'a'));
  EXPECT_EQ(link.failures.at(0).phase, WsPhase::kRead);
  EXPECT_EQ(link.failures.at(0).text, "a message larger than 1024 bytes");
}

TEST(WsClientTest, InvalidUtf8InATextFrameIsRepairedAndTheLinkStaysUp) {
  TestServer server;
  Link link;
  ASSERT_TRUE(link.connectAndWait(server.url()));
  server.send("bad \xFF byte and a cut \xE4\xB8");
  server.send("bad \xFF byte");
  server.send("\xE4\xB8\xAD next");
  server.send(std::string("\xFF binary", 8), true);
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == 4; }));
  EXPECT_EQ(link.messages[0].type, 1);
  EXPECT_EQ(link.messages[0].data, "bad \xEF\xBF\xBD byte and a cut \xEF\xBF\xBD");
  EXPECT_EQ(link.messages[1].data, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(link.messages[2].type, 1);
  EXPECT_EQ(link.messages[2].text, "\xD6\xD0 next");
  // Binary frames are bytes, never repaired.
  EXPECT_EQ(link.messages[3].type, 2);
  EXPECT_EQ(link.messages[3].data, std::string("\xFF binary", 8));
  EXPECT_EQ(
      link.notices,
      (std::vector<std::string>{
          "a text frame of 23 bytes held invalid UTF-8; 2 bad sequences replaced with U+FFFD",
          "a text frame of 10 bytes held invalid UTF-8; 1 bad sequence replaced with U+FFFD"}));
  EXPECT_EQ(link.disconnected, 0);
  EXPECT_EQ(link.client.GetConnectStatus(), 1);
}

TEST(WsClientTest, AKeptLinkComesBackAfterEveryEnd) {
  const unsigned short port = unusedPort();
  Link link;
  link.client.keepConnected("ws://127.0.0.1:" + std::to_string(port) + "/");
  // Started before its peer: the attempts go on until the server is there.
  ASSERT_TRUE(link.waitUntil([&] { return link.failed >= 2; }));
  TestServer server(nullptr, port);
  ASSERT_TRUE(link.waitUntil([&] { return link.connectedStatus.size() == 1; }));

  // A healthy connection that ends is made again.
  server.send("proof of health");
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() == 1; }));
  server.closeClient();
  ASSERT_TRUE(link.waitUntil([&] { return link.connectedStatus.size() == 2; }));

  // A peer that refuses is asked again and again until it accepts.
  server.refuseUpgrades(503);
  server.dropClient();
  ASSERT_TRUE(link.waitUntil([&] { return link.failed >= 4; }));
  server.refuseUpgrades(0);
  ASSERT_TRUE(link.waitUntil([&] { return link.connectedStatus.size() == 3; }));
  EXPECT_EQ(link.client.GetConnectStatus(), 1);
  EXPECT_EQ(link.failures.back().httpStatus, 503);
  EXPECT_TRUE(link.client.SendTextTo("back"));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return !log.frames.empty(); }));
  EXPECT_EQ(server.log().frames.back(), "back");
}

std::string numbered(int i) { return "frame " + std::to_string(i); }

TEST(WsClientTest, TheGreetingIsTheFirstFrameOfEveryConnection) {
  TestServer server;
  Link link;
  std::atomic<int> greetings{0};
  link.client.setGreeting([&] { return "greeting " + std::to_string(++greetings); });
  // Frames pour in from another thread all along, before and during the connections.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) link.client.SendTextTo("busy");
  });
  for (int connection = 1; connection <= 3; ++connection) {
    SCOPED_TRACE(connection);
    const size_t before = server.log().frames.size();
    ASSERT_TRUE(link.connectAndWait(server.url()));
    ASSERT_TRUE(
        server.waitUntil([&](const ServerLog& log) { return log.frames.size() > before + 1; }));
    EXPECT_EQ(server.log().frames[before], "greeting " + std::to_string(connection));
    server.closeClient();
    ASSERT_TRUE(link.waitUntil([&] { return link.disconnected == connection; }));
  }
  sending = false;
  sender.join();
}

TEST(WsClientTest, KeptFramesWaitForTheNextConnectionInOrder) {
  TestServer server;
  Link link;
  link.client.setGreeting([] { return std::string("hello"); });
  KeptFrameLimits limits;
  limits.maxFrames = 5;
  link.client.setKeptFrameLimits(limits);
  // No connection yet: kept frames wait, the oldest go when there are too many; others are lost.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(link.client.sendKeptText(numbered(i)));
  EXPECT_FALSE(link.client.SendTextTo("not kept"));
  EXPECT_EQ(link.client.keptFrameCount(), 5u);

  ASSERT_TRUE(link.connectAndWait(server.url()));
  ASSERT_TRUE(link.client.sendKeptText("after the connection"));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 7; }));
  EXPECT_EQ(server.log().frames,
            (std::vector<std::string>{"hello", numbered(3), numbered(4), numbered(5), numbered(6),
                                      numbered(7), "after the connection"}));
  ASSERT_EQ(link.reports.size(), 1u);
  EXPECT_EQ(link.reports[0].waiting, 5u);
  EXPECT_EQ(link.reports[0].droppedForRoom, 3u);
  EXPECT_EQ(link.reports[0].droppedForAge, 0u);
  EXPECT_EQ(link.client.keptFrameCount(), 0u);

  // Off: nothing waits.
  Link off;
  off.client.setKeptFrameLimits({0, 1 << 20, std::chrono::seconds(300)});
  EXPECT_FALSE(off.client.sendKeptText("lost"));
}

TEST(WsClientTest, APeerThatStopsReadingLosesItsConnectionAndTheUnwrittenFramesAreKept) {
  TestServer server;
  server.stallAfterUpgrade();
  Link link;
  link.client.setGreeting([] { return std::string("hello"); });
  WsLimits limits;
  limits.maxWriteQueueBytes = 256 << 10;
  link.client.setLimits(limits);
  ASSERT_TRUE(link.connectAndWait(server.url()));
  // The socket's buffers fill, then the queue; the frame that finds it full ends the connection.
  const std::string padding(1000, 'p');
  int sent = 0;
  while (sent < 200000 && link.client.GetConnectStatus() == 1) {
    ASSERT_TRUE(link.client.sendKeptText(numbered(sent++) + " " + padding));
  }
  ASSERT_TRUE(link.waitUntil([&] { return link.disconnected == 1; }));
  EXPECT_EQ(link.failures.at(0).phase, WsPhase::kWrite);
  EXPECT_NE(link.failures.at(0).text.find("262144 bytes waiting to be written"), std::string::npos)
      << link.failures.at(0).text;
  const size_t kept = link.client.keptFrameCount();
  // The full queue held about 256 frames; what the network thread was writing at the moment
  // and how much the socket took first vary with the machine's load, so only a part is sure.
  EXPECT_GT(kept, 100u) << "the queue's frames came back";

  // A connection that reads gets them, in order and none missing up to the last one sent.
  server.readAfterUpgrade();
  const size_t before = server.log().frames.size();
  ASSERT_TRUE(link.connectAndWait(server.url()));
  ASSERT_TRUE(server.waitUntil(
      [&](const ServerLog& log) { return log.frames.size() == before + 1 + kept; }));
  const std::vector<std::string> frames = server.log().frames;
  EXPECT_EQ(frames[before], "hello");
  const int first = sent - static_cast<int>(kept);
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(frames[before + 1 + i], numbered(first + static_cast<int>(i)) + " " + padding);
  }
}

TEST(WsClientTest, CloseEndsWithinItsLimitWhenThePeerNeverAnswers) {
  TestServer server;
  server.stallAfterUpgrade();
  Link link;
  WsTimeouts timeouts = Link::madeAtOnce();
  timeouts.handshake = std::chrono::seconds(60);
  timeouts.idle = std::chrono::seconds(60);
  link.client.setTimeouts(timeouts);
  ASSERT_TRUE(link.connectAndWait(server.url()));
  link.client.close(std::chrono::milliseconds(100));
  // Far less than the time-outs above: the limit, not the peer, ended it.
  std::unique_lock<std::mutex> lock(link.mutex);
  EXPECT_TRUE(link.changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return link.disconnected == 1; }));
  lock.unlock();
  EXPECT_FALSE(link.client.Connect(server.url())) << "a closed client connects no more";
}

TEST(WsClientTest, AConnectionCountsAsMadeOnceItHasProvenItself) {
  struct Case {
    const char* what;
    int endCode;  // the server ends each connection right after its upgrade; -1 keeps it
    std::chrono::milliseconds settle;
    bool serverSpeaks;     // the server sends a message once upgraded
    std::string routines;  // what the client's routines saw, in order
    std::string failureText;
  };
  const Case cases[] = {
      {"closed at once", 1008, std::chrono::seconds(60), false, "f",
       "closed by the peer (code 1008: invalid x-self-id)"},
      {"dropped at once", 0, std::chrono::seconds(60), false, "f", ""},
      {"a message proves it", -1, std::chrono::seconds(60), true, "cm", ""},
      {"staying up proves it", -1, std::chrono::milliseconds(100), false, "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server;
    server.endAfterUpgrade(c.endCode, "invalid x-self-id");
    Link link;
    WsTimeouts timeouts;
    timeouts.settle = c.settle;
    link.client.setTimeouts(timeouts);
    ASSERT_TRUE(link.client.Connect(server.url()));
    ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.upgraded == 1; }));
    if (c.endCode < 0 && c.settle > std::chrono::seconds(1)) {
      // Up, and taking frames, but not yet made: nothing has been reported.
      ASSERT_TRUE(link.client.sendKeptText("early"));
      ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 1; }));
      EXPECT_EQ(link.client.GetConnectStatus(), 1);
      std::lock_guard<std::mutex> lock(link.mutex);
      EXPECT_EQ(link.routines, "");
    }
    if (c.serverSpeaks) server.send("hello");
    ASSERT_TRUE(link.waitUntil([&] { return link.routines.size() == c.routines.size(); }));
    EXPECT_EQ(link.routines, c.routines);
    if (c.routines == "f") {
      EXPECT_EQ(link.failures.at(0).phase, WsPhase::kRead);
      EXPECT_NE(link.failures.at(0).text.find(c.failureText), std::string::npos)
          << link.failures.at(0).text;
      EXPECT_EQ(link.client.GetConnectStatus(), -1);
    } else {
      EXPECT_EQ(link.connectedStatus.at(0), 1);
      // A made connection's end is a disconnection.
      server.closeClient();
      ASSERT_TRUE(link.waitUntil([&] { return link.disconnected == 1; }));
      EXPECT_EQ(link.failed, 0);
    }
  }
}

TEST(WsClientTest, KeptFramesWrittenToAConnectionThatDidNotProveItselfComeBack) {
  TestServer server;
  Link link;
  WsTimeouts unproven;
  unproven.settle = std::chrono::seconds(60);
  link.client.setTimeouts(unproven);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(link.client.sendKeptText(numbered(i)));
  ASSERT_TRUE(link.client.Connect(server.url()));
  // The peer reads them all, then ends the connection without a word: it refused them.
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 10; }));
  server.closeClient();
  ASSERT_TRUE(link.waitUntil([&] { return link.failed == 1; }));
  EXPECT_EQ(link.client.keptFrameCount(), 10u);

  // The next connection that takes them gets them all, in order.
  link.client.setTimeouts(Link::madeAtOnce());
  ASSERT_TRUE(link.connectAndWait(server.url()));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 20; }));
  const std::vector<std::string> frames = server.log().frames;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frames[10 + i], numbered(i));
  ASSERT_EQ(link.reports.size(), 1u);
  EXPECT_EQ(link.reports[0].waiting, 10u);
}

TEST(WsClientTest, StopReadingTakesNothingMoreAndEverythingTakenIsDelivered) {
  TestServer server;
  Link link;
  ASSERT_TRUE(link.connectAndWait(server.url()));
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) server.send(numbered(i));
  ASSERT_TRUE(link.waitUntil([&] { return link.messages.size() >= 10; }));
  link.client.stopReading();
  ASSERT_TRUE(link.client.waitForDelivery(std::chrono::steady_clock::now() + kWait));
  const uint64_t taken = link.client.messagesTaken();
  EXPECT_EQ(link.client.messagesHandled(), taken);
  {
    std::lock_guard<std::mutex> lock(link.mutex);
    ASSERT_EQ(link.messages.size(), taken);
    for (size_t i = 0; i < link.messages.size(); ++i) {
      ASSERT_EQ(link.messages[i].data, numbered(static_cast<int>(i)));
    }
  }
  // The connection stays up for sends, and nothing more is taken.
  server.send("after the stop");
  ASSERT_TRUE(link.client.SendTextTo("still sending"));
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 1; }));
  EXPECT_EQ(link.client.messagesTaken(), taken);
  link.client.close(kWait);
  ASSERT_TRUE(link.client.waitUntilEnded(std::chrono::steady_clock::now() + kWait));
  EXPECT_EQ(link.client.messagesTaken(), taken);

  // No connection is made from then on.
  Link stopped;
  stopped.client.stopReading();
  EXPECT_FALSE(stopped.client.Connect(server.url()));
}

TEST(WsClientTest, CloseWritesTheKeptFramesBeforeTheCloseFrame) {
  TestServer server;
  server.stallAfterUpgrade();
  Link link;
  link.client.setGreeting([] { return std::string("hello"); });
  WsLimits limits;
  limits.maxWriteQueueBytes = 64 << 10;
  link.client.setLimits(limits);
  // Far more than the sockets' buffers hold: while the peer does not read, most stay kept.
  constexpr int kFrames = 8000;
  const std::string padding(4000, 'k');
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(link.client.sendKeptText(numbered(i) + " " + padding));
  }
  ASSERT_TRUE(link.connectAndWait(server.url()));
  ASSERT_GT(link.client.keptFrameCount(), 0u);
  link.client.close(kWait);
  server.resumeReading();
  ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.ended == 1; }));
  EXPECT_EQ(server.log().endedByClose, 1);
  const std::vector<std::string> frames = server.log().frames;
  ASSERT_EQ(frames.size(), 1u + kFrames);
  EXPECT_EQ(frames[0], "hello");
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(frames[1 + i], numbered(i) + " " + padding);
  ASSERT_TRUE(link.client.waitUntilEnded(std::chrono::steady_clock::now() + kWait));
  EXPECT_EQ(link.client.keptFrameCount(), 0u);
}

// A self-signed certificate for `name` with its key, made with OpenSSL at test time.
struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

bool addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

TestCertificate makeSelfSignedCertificate(const std::string& name) {
  TestCertificate result;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (!key || !certificate) return result;
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  std::string altName = "DNS:" + name;
  if (addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
      addExtension(certificate, NID_subject_alt_name, altName.c_str()) &&
      X509_sign(certificate, key, EVP_sha256()) > 0) {
    BIO* certificateBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificateBio, certificate);
    result.certificatePem = bioText(certificateBio);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    result.keyPem = bioText(keyBio);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return result;
}

// The SNI name a TLS server was given, recorded by its servername callback.
class ServerNameSeen {
 public:
  static int record(SSL* ssl, int*, void* self) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto* seen = static_cast<ServerNameSeen*>(self);
    std::lock_guard<std::mutex> lock(seen->mutex_);
    seen->name_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }
  std::string name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }

 private:
  std::mutex mutex_;  // guards name_
  std::string name_;
};

TEST(WsClientTest, SecureLinkAcceptsOnlyATrustedCertificateForTheHost) {
  struct Case {
    const char* what;
    std::string certificateName;
    bool trusted;
    bool connects;
  };
  const Case cases[] = {
      {"self-signed, not trusted", "localhost", false, false},
      {"trusted", "localhost", true, true},
      {"trusted, for another host", "other.invalid", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCertificate certificate = makeSelfSignedCertificate(c.certificateName);
    ASSERT_FALSE(certificate.certificatePem.empty());
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain(net::buffer(certificate.certificatePem));
    tls.use_private_key(net::buffer(certificate.keyPem), ssl::context::pem);
    ServerNameSeen serverName;
    SSL_CTX_set_tlsext_servername_callback(tls.native_handle(), &ServerNameSeen::record);
    SSL_CTX_set_tlsext_servername_arg(tls.native_handle(), &serverName);
    TestServer server(&tls);
    Link link;
    if (c.trusted) {
      ASSERT_TRUE(link.client.addTrustedCertificate(certificate.certificatePem));
    }

    ASSERT_TRUE(link.client.Connect(server.url("/ws")));
    ASSERT_TRUE(link.waitUntil([&] { return link.failed + link.connectedStatus.size() == 1; }));
    EXPECT_EQ(link.client.GetConnectStatus(), c.connects ? 1 : -1);
    EXPECT_EQ(server.log().requests.size(), c.connects ? 1u : 0u);
    // The server had the name before it sent the certificate the client judged.
    EXPECT_EQ(serverName.name(), "localhost");
    if (c.connects) {
      EXPECT_TRUE(link.client.SendTextTo("over tls"));
      ASSERT_TRUE(server.waitUntil([](const ServerLog& log) { return log.frames.size() == 1; }));
      EXPECT_EQ(server.log().frames[0], "over tls");
    }
  }
  WsClient client;
  EXPECT_FALSE(client.addTrustedCertificate("not a certificate"));
}

}  // namespace
}  // namespace bridge
