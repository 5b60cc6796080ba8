#include "sim/app_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bridge::sim {
namespace {

constexpr int kEstablished = 0x01;  // TCP_ESTABLISHED as /proc/net/tcp writes the state

std::optional<uint16_t> portOf(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool hexValue(std::string_view text, uint32_t* value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *value, 16);
  return !text.empty() && error == std::errc() && stop == end;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word
// of the address as the number its bytes make in the machine's own order, so copying the number
// back into memory restores the bytes in network order.
std::optional<SocketAddress> procAddress(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  uint32_t port = 0;
  if (!hexValue(text.substr(colon + 1), &port) || port > 65535) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<uint16_t>(port);
  if (address.size() == 8) {
    uint32_t word = 0;
    if (!hexValue(address, &word)) return std::nullopt;
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &word, 4);
    return out;
  }
  if (address.size() != 32) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    if (!hexValue(address.substr(i * 8, 8), &word)) return std::nullopt;
    std::memcpy(out.bytes.data() + i * 4, &word, 4);
  }
  return out;
}

SocketAddress addressOf(const sockaddr* address) {
  SocketAddress out;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &v4->sin_addr, 4);
    out.port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
    out.port = ntohs(v6->sin6_port);
  }
  return out;
}

// 0 when a TCP connection to the address was accepted within the time-out, else the errno.
int tryConnect(const addrinfo& address, std::chrono::milliseconds timeout) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  ::close(fd);
  return error;
}

std::string readFile(const char* path, bool* readable) {
  std::ifstream in(path);
  if (!in) return {};
  *readable = true;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<AppEndpoint> appEndpointOfUrl(std::string_view url, std::string* why) {
  uint16_t defaultPort = 0;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    defaultPort = 80;
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    defaultPort = 443;
    rest = url.substr(6);
  } else {
    *why = "not a ws:// or wss:// address";
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    *why = "a user name in the address is not supported";
    return std::nullopt;
  }
  AppEndpoint endpoint{{}, defaultPort};
  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *why = "an IPv6 address without its closing ']'";
      return std::nullopt;
    }
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      *why = "text after the IPv6 address";
      return std::nullopt;
    }
    hasPort = !after.empty();
    if (hasPort) portText = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
      *why = "an IPv6 address is written in brackets, like [::1]";
      return std::nullopt;
    }
    endpoint.host = std::string(authority.substr(0, colon));
    hasPort = colon != std::string_view::npos;
    if (hasPort) portText = authority.substr(colon + 1);
  }
  if (endpoint.host.empty()) {
    *why = "no host";
    return std::nullopt;
  }
  if (hasPort) {
    std::optional<uint16_t> port = portOf(portText);
    if (!port) {
      *why = "the port is not a number from 1 to 65535";
      return std::nullopt;
    }
    endpoint.port = *port;
  }
  return endpoint;
}

std::vector<TcpConnection> establishedConnections(std::string_view procNetTcp) {
  std::vector<TcpConnection> connections;
  while (!procNetTcp.empty()) {
    const size_t newline = procNetTcp.find('\n');
    std::string_view line = procNetTcp.substr(0, newline);
    procNetTcp =
        newline == std::string_view::npos ? std::string_view() : procNetTcp.substr(newline + 1);
    // "  sl  local_address rem_address   st …": the first four fields are all we need.
    std::string_view fields[4];
    size_t count = 0;
    while (count < 4) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t stop = std::min(line.find(' '), line.size());
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (count < 4 || !fields[0].ends_with(':')) continue;
    uint32_t state = 0;
    if (!hexValue(fields[3], &state) || state != kEstablished) continue;
    std::optional<SocketAddress> local = procAddress(fields[1]);
    std::optional<SocketAddress> remote = procAddress(fields[2]);
    if (local && remote) connections.push_back(TcpConnection{*local, *remote});
  }
  return connections;
}

AppProbeResult AppProbe::probe(std::chrono::milliseconds connectTimeout) {
  const std::string where =
      (endpoint_.host.find(':') != std::string::npos ? "[" + endpoint_.host + "]"
                                                     : endpoint_.host) +
      ":" + std::to_string(endpoint_.port);
  AppProbeResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(endpoint_.port);
  if (const int error = ::getaddrinfo(endpoint_.host.c_str(), service.c_str(), &hints, &found)) {
    lastSeen_.clear();
    result.detail = "cannot resolve " + endpoint_.host + ": " + ::gai_strerror(error);
    return result;
  }
  std::vector<const addrinfo*> candidates;
  std::vector<SocketAddress> addresses;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (address->ai_family != AF_INET && address->ai_family != AF_INET6) continue;
    candidates.push_back(address);
    addresses.push_back(addressOf(address->ai_addr));
  }

  // A connection that stays open answers both questions, and costs the application nothing.
  // One that is new may be a handshake about to be refused: it counts at the next look.
  bool readable = false;
  const std::string sockets =
      readFile("/proc/net/tcp", &readable) + readFile("/proc/net/tcp6", &readable);
  result.linkChecked = readable;
  std::vector<TcpConnection> seen;
  for (const TcpConnection& connection : establishedConnections(sockets)) {
    if (std::find(addresses.begin(), addresses.end(), connection.remote) != addresses.end()) {
      seen.push_back(connection);
    }
  }
  const bool stayed = std::any_of(seen.begin(), seen.end(), [&](const TcpConnection& c) {
    return std::find(lastSeen_.begin(), lastSeen_.end(), c) != lastSeen_.end();
  });
  lastSeen_ = std::move(seen);
  if (stayed) {
    ::freeaddrinfo(found);
    result.state = AppState::kLinked;
    result.detail = "a connection to " + where + " is open";
    return result;
  }

  int lastError = EADDRNOTAVAIL;
  for (const addrinfo* address : candidates) {
    lastError = tryConnect(*address, connectTimeout);
    if (lastError == 0) break;
  }
  ::freeaddrinfo(found);
  if (lastError != 0) {
    result.detail =
        "nothing accepts connections at " + where + " (" + std::strerror(lastError) + ")";
    return result;
  }
  result.state = AppState::kUp;
  result.detail = readable ? where + " accepts connections, but no connection to it stays open"
                           : where +
                                 " accepts connections; whether the bridge is linked to it "
                                 "cannot be seen on this system";
  return result;
}

}  // namespace bridge::sim
