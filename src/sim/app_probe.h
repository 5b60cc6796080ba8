// What the simulator can tell about the OneBot application behind the bridge without speaking
// to it or to the bridge: whether anything accepts TCP connections at the application's address,
// and whether a TCP connection to that address is open on this machine. In the playground the
// bridge is the application's only client, so an open connection is the bridge's link; a
// WebSocket handshake of our own would show up in the application as a second bot, so the probe
// never sends a byte.
//
// Pure functions apart from probeApp(), which blocks its caller (any thread) for at most one
// connect time-out per address.
#ifndef BRIDGE_SIM_APP_PROBE_H_
#define BRIDGE_SIM_APP_PROBE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The remote ends of the ESTABLISHED sockets listed in the text of /proc/net/tcp or
// /proc/net/tcp6; lines that are not socket lines are skipped.
std::vector<SocketAddress> establishedRemotes(std::string_view procNetTcp);

enum class AppState {
  kDown,    // nothing accepted a connection at the address
  kUp,      // something accepts connections there; no connection to it is open
  kLinked,  // something accepts connections there and a connection to it is open
};

struct AppProbeResult {
  AppState state = AppState::kDown;
  bool linkChecked = false;  // /proc/net/tcp could be read; without it kUp says nothing of links
  std::string detail;        // one line for a person: what was found, or why not
};

// Resolves the endpoint and looks for an open connection to any of its addresses in
// /proc/net/tcp and /proc/net/tcp6: kLinked when there is one. Else it tries a TCP connection to
// each address in turn, closed at once with nothing sent: kUp when one was accepted.
AppProbeResult probeApp(const AppEndpoint& endpoint, std::chrono::milliseconds connectTimeout);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_APP_PROBE_H_
