#include "sim/opq_wire.h"

#include <cctype>

namespace bridge::sim {

bool isOpqPath(std::string_view path) { return path == kEventPath || path.substr(0, 4) == "/v1/"; }

std::string cgiCmdOf(const RecordedRequest& request) {
  constexpr std::string_view kName = "\"CgiCmd\"";
  const std::string& body = request.body;
  size_t at = body.find(kName);
  if (at == std::string::npos) return {};
  at += kName.size();
  auto skipBlanks = [&] {
    while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
  };
  skipBlanks();
  if (at >= body.size() || body[at] != ':') return {};
  ++at;
  skipBlanks();
  if (at >= body.size() || body[at] != '"') return {};
  const size_t end = body.find('"', ++at);
  if (end == std::string::npos) return {};
  return body.substr(at, end - at);
}

std::string commandKeyOf(const RecordedRequest& request) {
  std::string cgiCmd = cgiCmdOf(request);
  return cgiCmd.empty() ? request.path() : cgiCmd;
}

}  // namespace bridge::sim
