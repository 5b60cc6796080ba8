#include "core/onebot_ways.h"

#include <algorithm>

#include "core/ascii.h"

namespace bridge {

bool EventFilter::takesMetaEvents() const {
  return postTypes.empty() ||
         std::find(postTypes.begin(), postTypes.end(), "meta_event") != postTypes.end();
}

std::string_view wayKindName(WayKind kind) {
  switch (kind) {
    case WayKind::kWsReverse:
      return "ws_reverse";
    case WayKind::kWs:
      return "ws";
    case WayKind::kHttp:
      return "http";
    case WayKind::kHttpPost:
      return "http_post";
  }
  return "";
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // Four decimal parts, each 0..255.
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// A blank or a control character in the path would end the request line early and let the rest
// pass for headers.
bool isUsableWebSocketUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  if (startsWithIgnoringCase(url, "wss://")) {
    url.remove_prefix(6);
  } else if (startsWithIgnoringCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return false;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    if (colon == 0 || authority.empty()) return false;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) return false;
  }
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 65535;
}

}  // namespace bridge
