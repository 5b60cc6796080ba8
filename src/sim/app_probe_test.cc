#include "sim/app_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bridge::sim {
namespace {

using namespace std::chrono_literals;

TEST(AppEndpointOfUrlTest, TakesWebSocketAddressesOnly) {
  const struct {
    const char* url;
    const char* host;
    uint16_t port;
  } good[] = {
      {"ws://127.0.0.1:8080/onebot/v11/ws", "127.0.0.1", 8080},
      {"ws://localhost:5140", "localhost", 5140},
      {"ws://example.test/path?x=1", "example.test", 80},
      {"wss://example.test", "example.test", 443},
      {"ws://[::1]:8080/ws", "::1", 8080},
      {"ws://[::1]", "::1", 80},
      {"ws://host:65535#frag", "host", 65535},
  };
  for (const auto& c : good) {
    std::string why;
    std::optional<AppEndpoint> endpoint = appEndpointOfUrl(c.url, &why);
    ASSERT_TRUE(endpoint) << c.url << ": " << why;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
  }
  const char* bad[] = {
      "",
      "http://127.0.0.1:8080/",
      "127.0.0.1:8080",
      "ws://",
      "ws://:8080/",
      "ws://h:0",
      "ws://h:65536",
      "ws://h:80x",
      "ws://h:",
      "ws://::1:80/",
      "ws://[::1",
      "ws://[::1]x",
      "ws://u@h:80",
      "WS2://h:80/x",
  };
  for (const char* url : bad) {
    std::string why;
    EXPECT_FALSE(appEndpointOfUrl(url, &why)) << url;
    EXPECT_FALSE(why.empty()) << url;
  }
}

SocketAddress v4(const char* text, uint16_t port) {
  SocketAddress out;
  out.bytes[10] = out.bytes[11] = 0xff;
  inet_pton(AF_INET, text, out.bytes.data() + 12);
  out.port = port;
  return out;
}

SocketAddress v6(const char* text, uint16_t port) {
  SocketAddress out;
  inet_pton(AF_INET6, text, out.bytes.data());
  out.port = port;
  return out;
}

// Lines as a little-endian Linux writes them: the address words in the machine's order.
TEST(EstablishedConnectionsTest, ListsTheEstablishedSocketsOfBothFamilies) {
  if (htonl(1) == 1) GTEST_SKIP() << "the sample lines are a little-endian machine's";
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D2F4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        "
      "0 2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D2F6 0100007F:1F90 06 00000000:00000000 03:00000F2A 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   3: 0F00020A:8CA2 0101A8C0:0050 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3 1 0000000000000000 20 4 30 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000\n"
      "   1: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:1414 01 "
      "00000000:00000000\n"
      "   2: broken line\n";
  EXPECT_EQ(establishedConnections(tcp),
            (std::vector<TcpConnection>{{v4("127.0.0.1", 0xD2F4), v4("127.0.0.1", 8080)},
                                        {v4("10.2.0.15", 0x8CA2), v4("192.168.1.1", 80)}}));
  // An IPv4 peer of an IPv6 socket is the same address as the plain IPv4 one.
  EXPECT_EQ(establishedConnections(tcp6),
            (std::vector<TcpConnection>{{v6("::1", 0xC350), v6("::1", 8080)},
                                        {v4("127.0.0.1", 0xC352), v4("127.0.0.1", 5140)}}));
  EXPECT_TRUE(establishedConnections("").empty());
}

// A listening socket on 127.0.0.1 that the test accepts from by hand.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void listen() { ::listen(fd_, 8); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A client connection to the listener, accepted, as the bridge's link to the application is.
class Link {
 public:
  explicit Link(Listener& listener) : client_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    connected_ = ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    server_ = ::accept(listener.fd(), nullptr, nullptr);
  }
  ~Link() {
    ::close(client_);
    if (server_ >= 0) ::close(server_);
  }
  bool connected() const { return connected_ && server_ >= 0; }

 private:
  int client_;
  int server_ = -1;
  bool connected_ = false;
};

// Takes a connection from the listener's queue, waiting up to `wait` for one; false when none
// came.
bool acceptPending(Listener& listener, std::chrono::milliseconds wait = 0ms) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(wait.count())) != 1) return false;
  const int fd = ::accept(listener.fd(), nullptr, nullptr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(AppProbeTest, TellsDownFromUpFromLinked) {
  Listener listener;
  AppProbe probe(AppEndpoint{"127.0.0.1", listener.port()});

  // Bound but not listening: connections are refused, as when the application is not running.
  AppProbeResult down = probe.probe(1s);
  EXPECT_EQ(down.state, AppState::kDown) << down.detail;
  EXPECT_NE(down.detail.find("nothing accepts"), std::string::npos) << down.detail;

  listener.listen();
  AppProbeResult up = probe.probe(1s);
  ASSERT_TRUE(up.linkChecked) << "this test needs /proc/net/tcp";
  EXPECT_EQ(up.state, AppState::kUp) << up.detail;
  ASSERT_TRUE(acceptPending(listener, 5s)) << "the probe of a listener connected to it";
  {
    Link link(listener);
    ASSERT_TRUE(link.connected());
    // A connection just opened may be a handshake about to be refused: not yet a link.
    EXPECT_EQ(probe.probe(1s).state, AppState::kUp);
    ASSERT_TRUE(acceptPending(listener, 5s));
    AppProbeResult linked = probe.probe(1s);
    EXPECT_EQ(linked.state, AppState::kLinked) << linked.detail;
    // The connection that stayed told it all: the application got no connection from the probe.
    EXPECT_FALSE(acceptPending(listener));
  }
  // The link's end is seen at once: its sockets are no longer established.
  EXPECT_EQ(probe.probe(1s).state, AppState::kUp);

  listener.close();
  EXPECT_EQ(probe.probe(1s).state, AppState::kDown);
}

// A bridge whose handshakes are refused opens a new connection each time: none of them stays,
// so the application is never shown linked.
TEST(AppProbeTest, ConnectionsThatComeAndGoAreNoLink) {
  Listener listener;
  listener.listen();
  AppProbe probe(AppEndpoint{"127.0.0.1", listener.port()});
  for (int attempt = 0; attempt < 3; ++attempt) {
    Link handshake(listener);
    ASSERT_TRUE(handshake.connected());
    AppProbeResult result = probe.probe(1s);
    EXPECT_EQ(result.state, AppState::kUp) << "attempt " << attempt << ": " << result.detail;
    acceptPending(listener, 5s);
  }
}

}  // namespace
}  // namespace bridge::sim
