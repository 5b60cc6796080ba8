// What the simulator can tell about the OneBot application behind the bridge without speaking
// to it or to the bridge: whether anything accepts TCP connections at the application's address,
// and whether a TCP connection to that address stays open on this machine. In the playground the
// bridge is the application's only client, so a connection that stays open is the bridge's link
// (a refused handshake holds its connection for a moment only); a WebSocket handshake of our own
// would show up in the application as a second bot, so the probe never sends a byte.
//
// Pure functions, and AppProbe, whose probe() blocks its caller for at most one connect time-out
// per address; one thread at a time.
#ifndef BRIDGE_SIM_APP_PROBE_H_
#define BRIDGE_SIM_APP_PROBE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::sim {

// Where the application listens, from its reverse-WebSocket URL.
struct AppEndpoint {
  std::string host;  // as written, without the brackets of an IPv6 literal
  uint16_t port = 0;
};

// "ws://HOST[:PORT][/…]" or "wss://…" (port 80 or 443 when absent); nullopt, and why, for any
// other text.
std::optional<AppEndpoint> appEndpointOfUrl(std::string_view url, std::string* why);

// An IPv4 or IPv6 address with its port, IPv4 held as its IPv4-mapped IPv6 form so the two
// families compare equal.
struct SocketAddress {
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

struct TcpConnection {
  SocketAddress local;
  SocketAddress remote;
  bool operator==(const TcpConnection&) const = default;
};

// The ESTABLISHED sockets listed in the text of /proc/net/tcp or /proc/net/tcp6; lines that are
// not socket lines are skipped.
std::vector<TcpConnection> establishedConnections(std::string_view procNetTcp);

enum class AppState {
  kDown,    // nothing accepted a connection at the address
  kUp,      // something accepts connections there; no connection to it stays open
  kLinked,  // a connection to the address has stayed open since the previous look
};

struct AppProbeResult {
  AppState state = AppState::kDown;
  bool linkChecked = false;  // /proc/net/tcp could be read; without it kUp says nothing of links
  std::string detail;        // one line for a person: what was found, or why not
};

// Looks at the application again and again, remembering what it saw the time before.
class AppProbe {
 public:
  explicit AppProbe(AppEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Resolves the endpoint and looks for the connections to any of its addresses in
  // /proc/net/tcp and /proc/net/tcp6: kLinked when one of them was open at the previous look
  // too. Else it tries a TCP connection to each address in turn, closed at once with nothing
  // sent: kUp when one was accepted, else kDown.
  AppProbeResult probe(std::chrono::milliseconds connectTimeout);

 private:
  const AppEndpoint endpoint_;
  std::vector<TcpConnection> lastSeen_;  // the connections to the endpoint at the previous look
};

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_APP_PROBE_H_
