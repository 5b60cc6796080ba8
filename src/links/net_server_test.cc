#include "links/net_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "links/network_loop.h"

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A blocking HTTP/WebSocket client on one connection, as a test's peer.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            const std::string& body = "",
                                            const std::string& contentType = "") {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return res;
  }

  tcp::socket& socket() { return stream_.socket(); }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

TEST(NetServerTest, AnswersRequestsOnAKeptAliveConnectionFromAnyThread) {
  NetServer server;
  std::vector<std::thread> answerers;
  std::mutex mutex;
  server.setRequestRoutine([&](NetRequest request, NetServer::Responder respond) {
    // The answer comes later from another thread, as an action's would.
    std::lock_guard<std::mutex> lock(mutex);
    answerers.emplace_back([request = std::move(request), respond = std::move(respond)] {
      NetResponse response;
      response.body = request.method + " " + request.path + " ?" + request.query + " " +
                      std::string(request.header("content-type")) + " " + request.body;
      respond(std::move(response));
    });
  });
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;
  Client client(server.port());
  auto first = client.request(http::verb::get, "/get_status?a=1");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "GET /get_status ?a=1  ");
  EXPECT_EQ(first[http::field::content_type], "application/json");
  auto second = client.request(http::verb::post, "/send_msg", "{\"x\":1}", "application/json");
  EXPECT_EQ(second.body(), "POST /send_msg ? application/json {\"x\":1}");
  server.stop();
  for (std::thread& t : answerers) t.join();
}

TEST(NetServerTest, TakesWebSocketUpgradesItAcceptsAndRefusesTheOthers) {
  NetServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  server.setWebSocket(
      [](const NetRequest& request) { return request.path == "/" ? 0 : 404; },
      {[&](const std::shared_ptr<WsConnection>& connection, const NetRequest& request) {
         connection->send("{\"hello\":\"" + std::string(request.header("x-who")) + "\"}");
       },
       [&](const std::shared_ptr<WsConnection>& connection, bool text, std::string_view data) {
         std::lock_guard<std::mutex> lock(mutex);
         seen.push_back((text ? "text " : "binary ") + std::string(data));
         changed.notify_all();
         // Answered from another thread.
         std::thread([connection, data = std::string(data)] {
           connection->send("re " + data);
         }).detach();
       },
       [&](const std::shared_ptr<WsConnection>&) {
         std::lock_guard<std::mutex> lock(mutex);
         seen.push_back("closed");
         changed.notify_all();
       }});
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error)) << error;

  {
    // An upgrade the routine refuses is answered with its status.
    Client client(server.port());
    http::request<http::string_body> req(http::verb::get, "/elsewhere", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    http::write(client.socket(), req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(client.socket(), buffer, res);
    EXPECT_EQ(res.result_int(), 404);
  }

  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set("X-Who", "app"); }));
  ws.handshake("127.0.0.1", "/");
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "{\"hello\":\"app\"}");
  buffer.consume(buffer.size());
  ws.text(true);
  ws.write(net::buffer(std::string("ping")));
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "re ping");
  buffer.consume(buffer.size());
  ws.binary(true);
  ws.write(net::buffer(std::string("\x01\x02")));
  ws.read(buffer);
  buffer.consume(buffer.size());

  // The stop ends the connection with a close frame the client reads.
  server.stop();
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return seen.size() == 3; });
  EXPECT_EQ(seen[0], "text ping");
  EXPECT_EQ(seen[1], "binary \x01\x02");
  EXPECT_EQ(seen[2], "closed");
}

// Servers on one shared loop serve side by side; one stopped ends its WebSocket connections
// with a close frame, takes no connection more and calls none of its routines from then on,
// while the other, on the same loop, answers on.
TEST(NetServerTest, ServersOnOneLoopServeSideBySideAndOneStoppedTakesNoMore) {
  NetworkLoop loop;
  NetServer a(loop);
  NetServer b(loop);
  std::atomic<int> callsOfA{0};
  a.setRequestRoutine([&](NetRequest, NetServer::Responder respond) {
    ++callsOfA;
    NetResponse response;
    response.body = "a";
    respond(std::move(response));
  });
  a.setWebSocket(
      [&](const NetRequest&) {
        ++callsOfA;
        return 0;
      },
      {.opened = [&](const std::shared_ptr<WsConnection>&, const NetRequest&) { ++callsOfA; },
       .message = [&](const std::shared_ptr<WsConnection>&, bool, std::string_view) { ++callsOfA; },
       .closed = [&](const std::shared_ptr<WsConnection>&) { ++callsOfA; }});
  b.setRequestRoutine([](NetRequest request, NetServer::Responder respond) {
    NetResponse response;
    response.body = "b " + request.path;
    respond(std::move(response));
  });
  std::string error;
  ASSERT_TRUE(a.listen("127.0.0.1", 0, &error)) << error;
  ASSERT_TRUE(b.listen("127.0.0.1", 0, &error)) << error;
  const uint16_t portA = a.port();

  Client keptAlive(b.port());
  EXPECT_EQ(keptAlive.request(http::verb::get, "/one").body(), "b /one");
  EXPECT_EQ(Client(portA).request(http::verb::get, "/").body(), "a");
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), portA));
  ws.handshake("127.0.0.1", "/");
  ws.write(net::buffer(std::string("hello")));
  // The request, the upgrade, the open and the message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (callsOfA.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(callsOfA.load(), 4);

  // The peer reads meanwhile, so it answers the close frame.
  beast::error_code ec;
  std::thread reader([&] {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
  });
  a.stop();
  const int callsAtStop = callsOfA.load();
  reader.join();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), portA), ec);
  EXPECT_TRUE(ec) << "the stopped server still accepts";
  EXPECT_EQ(keptAlive.request(http::verb::get, "/two").body(), "b /two");
  EXPECT_EQ(Client(b.port()).request(http::verb::get, "/three").body(), "b /three");
  // ... and the close, heard by the time stop() returned.
  EXPECT_EQ(callsAtStop, 5);
  EXPECT_EQ(callsOfA.load(), callsAtStop);
}

TEST(NetServerTest, APortInUseIsSaidNotRaised) {
  NetServer first;
  std::string error;
  ASSERT_TRUE(first.listen("127.0.0.1", 0, &error));
  NetServer second;
  EXPECT_FALSE(second.listen("127.0.0.1", first.port(), &error));
  EXPECT_EQ(error, "Address already in use");
}

TEST(NetServerTest, ABodyPastTheLimitIsRefusedWith413) {
  NetServer server;
  NetServerLimits limits;
  limits.maxBodyBytes = 16;
  server.setLimits(limits);
  server.setRequestRoutine([](NetRequest, NetServer::Responder respond) { respond({}); });
  std::string error;
  ASSERT_TRUE(server.listen("127.0.0.1", 0, &error));
  Client client(server.port());
  auto res = client.request(http::verb::post, "/x", std::string(100, 'a'), "text/plain");
  EXPECT_EQ(res.result_int(), 413);
}

TEST(NetServerTest, QueryStringsDecodeAsFormsDo) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parseQueryString("group_id=1&message=%E4%BD%A0+x&flag&=v&&a=b=c"),
            (Pairs{{"group_id", "1"}, {"message", "你 x"}, {"flag", ""}, {"", "v"}, {"a", "b=c"}}));
  EXPECT_EQ(parseQueryString("x=%zz%4"), (Pairs{{"x", "%zz%4"}}));
  EXPECT_EQ(percentDecode("/send_msg%3F+"), "/send_msg?+");
}

}  // namespace
}  // namespace bridge
