#include "core/onebot_ways.h"

namespace bridge {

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

}  // namespace bridge
