#include "links/link_health.h"

#include <utility>

namespace bridge {

LinkHealth::LinkHealth(std::string name, bool explainsTokenRefusals)
    : name_(std::move(name)), explainsTokenRefusals_(explainsTokenRefusals) {}

std::string LinkHealth::failed(const WsFailure& failure, bool wasConnected) {
  if (failure.phase == WsPhase::kNone) return {};
  if (!wasConnected) ++failedAttempts_;
  // A lost connection is always news; a failed attempt only when it fails differently.
  if (!wasConnected && failure == lastLogged_) return {};
  lastLogged_ = failure;
  std::string line = "[" + name_ + "] ";
  line += wasConnected ? "connection lost" : "connection failed";
  line += std::string(" at ") + phaseName(failure.phase) + ": " + failure.text;
  if (explainsTokenRefusals_ && (failure.httpStatus == 401 || failure.httpStatus == 403)) {
    line +=
        " - the application refused the bridge's access token: set --access-token to the token "
        "the application expects (or remove the token from the application)";
  }
  line += wasConnected ? "; reconnecting" : "; retrying (the same failure is not logged again)";
  return line;
}

std::string LinkHealth::connected() {
  const int attempts = failedAttempts_;
  failedAttempts_ = 0;
  const bool wasFailing = lastLogged_.phase != WsPhase::kNone;
  lastLogged_ = WsFailure{};
  if (!wasFailing || attempts == 0) return {};
  return "[" + name_ + "] connected after " + std::to_string(attempts) + " failed attempt" +
         (attempts == 1 ? "" : "s");
}

}  // namespace bridge
