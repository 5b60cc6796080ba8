#include "sim/peer_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace bridge::sim {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A blocking WebSocket client: enough to open a connection at a path and read what comes.
class TestClient {
 public:
  TestClient(uint16_t port, const std::string& path) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    net::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", path);
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  void write(const std::string& text) { ws_.write(net::buffer(text)); }

 private:
  net::io_context ioc_;
  beast::websocket::stream<tcp::socket> ws_;
};

// What a route's callbacks saw.
struct RouteLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<WsClientId> opened;
  std::vector<std::string> texts;

  WsRoute route() {
    return WsRoute{[this](WsClientId id, const RecordedRequest&) {
                     std::lock_guard lock(mu);
                     opened.push_back(id);
                     changed.notify_all();
                   },
                   [this](WsClientId, const WsFrame& frame) {
                     std::lock_guard lock(mu);
                     texts.push_back(frame.data);
                     changed.notify_all();
                   },
                   {}};
  }
  bool waitFor(size_t openCount, size_t textCount) {
    std::unique_lock lock(mu);
    return changed.wait_for(
        lock, 10s, [&] { return opened.size() >= openCount && texts.size() >= textCount; });
  }
};

TEST(PeerServerTest, RoutedPathsHaveTheirOwnClientsAndAreNotRecordedAsThePrimaryPeer) {
  PeerServer server("/ws");
  ASSERT_TRUE(server.listening());
  RouteLog page;
  server.setWsRoute("/page", page.route());

  TestClient primaryA(server.port(), "/ws?qq=1");
  TestClient primaryB(server.port(), "/ws");
  TestClient pageClient(server.port(), "/page");
  ASSERT_TRUE(server.waitForConnections(2, 10s));
  ASSERT_TRUE(page.waitFor(1, 0));

  pageClient.write("from the page");
  ASSERT_TRUE(page.waitFor(1, 1));
  primaryA.write("from the peer");
  ASSERT_TRUE(server.nextTextContaining("from the peer", 10s));
  EXPECT_EQ(server.connectionCount(), 2);
  EXPECT_EQ(server.frames().size(), 1u);  // the page's text is not the peer's
  EXPECT_EQ(server.openConnectionCount(), 2);

  EXPECT_EQ(server.broadcastFrame(WsFrame{false, "event"}), 2);
  EXPECT_EQ(primaryA.read(), "event");
  EXPECT_EQ(primaryB.read(), "event");
  ASSERT_TRUE(server.sendTo(page.opened[0], WsFrame{false, "only the page"}));
  EXPECT_EQ(pageClient.read(), "only the page");
  EXPECT_EQ(server.broadcast("/page", WsFrame{false, "pages"}), 1);
  EXPECT_EQ(pageClient.read(), "pages");
  EXPECT_FALSE(server.sendTo(9999, WsFrame{false, "nobody"}));
}

TEST(PeerServerTest, QueryValuesAreFoundByExactName) {
  RecordedRequest request;
  request.target = "/v1/LuaApiCaller?funcname=MagicCgiCmd&timeout=10&qq=10000&flag";
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"funcname", "MagicCgiCmd"},
               {"qq", "10000"},
               {"timeout", "10"},
               {"q", ""},
               {"flag", ""},
               {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(request.queryValue(c.name), c.value) << c.name;
  EXPECT_EQ(request.path(), "/v1/LuaApiCaller");
}

}  // namespace
}  // namespace bridge::sim
