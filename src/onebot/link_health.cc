#include "onebot/link_health.h"

#include <algorithm>
#include <utility>

namespace bridge {
namespace {

bool containsTokenNoCase(std::string_view name) {
  static constexpr std::string_view kToken = "token";
  for (size_t at = 0; at + kToken.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < kToken.size()) {
      char c = name[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kToken[i]) break;
      ++i;
    }
    if (i == kToken.size()) return true;
  }
  return false;
}

// A failed attempt that got past the handshake: the peer took the connection and ended it
// before it counted as made.
bool endedAfterHandshake(const WsFailure& failure) {
  return failure.phase == WsPhase::kRead || failure.phase == WsPhase::kWrite;
}

// Whether the peer said why, with a close frame (see WsClient's read failures).
bool hasCloseCode(const WsFailure& failure) {
  return failure.text.starts_with("closed by the peer (code");
}

// Whether a failed attempt is the one logged last, for the log's purpose. A peer that ends every
// connection at once does so with a close frame one time and a reset or an end of stream the
// next, as the race between its close and the bridge's first frames goes: all one refusal. Only
// a close frame's code and reason are news, once.
bool sameFailure(const WsFailure& logged, const WsFailure& now) {
  if (endedAfterHandshake(logged) && endedAfterHandshake(now)) {
    return !hasCloseCode(now) || logged.text == now.text;
  }
  return logged == now;
}

constexpr std::string_view kOtherCauses =
    "the access token is not the one it expects (--access-token), another bridge for the same "
    "bot is connected to it already";

}  // namespace

std::string urlForLog(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const size_t fragment = url.find('#', query);
  const std::string_view params =
      url.substr(query + 1, fragment == std::string_view::npos ? fragment : fragment - query - 1);
  std::string shown(url.substr(0, query + 1));
  size_t at = 0;
  while (at <= params.size()) {
    const size_t end = std::min(params.find('&', at), params.size());
    const std::string_view param = params.substr(at, end - at);
    const size_t equals = param.find('=');
    if (equals != std::string_view::npos && containsTokenNoCase(param.substr(0, equals))) {
      shown.append(param.substr(0, equals + 1)).append("***");
    } else {
      shown.append(param);
    }
    if (end == params.size()) break;
    shown += '&';
    at = end + 1;
  }
  if (fragment != std::string_view::npos) shown.append(url.substr(fragment));
  return shown;
}

LinkHealth::LinkHealth(std::string name, bool explainsRefusals, std::string url)
    : name_(std::move(name)), explainsRefusals_(explainsRefusals), url_(urlForLog(url)) {}

std::string LinkHealth::refusalAdvice(const WsFailure& failure, bool afterHandshake) const {
  if (!explainsRefusals_) return {};
  const std::string application = "the application at " + url_;
  if (afterHandshake) {
    return application +
           " accepted the connection and ended it at once; likely causes, in this order: it "
           "expects another bot account (the X-Self-ID header, the bot's QQ number; Koishi: the "
           "bot's selfId), " +
           std::string(kOtherCauses);
  }
  if (failure.httpStatus == 401) {
    return application +
           " refused the bridge's access token: set --access-token to the token the application "
           "expects (or remove the token from the application)";
  }
  if (failure.httpStatus == 403) {
    return application +
           " refused the handshake; likely causes, in this order: the address's path is not one "
           "the application serves (NoneBot2 answers 403 for an unknown path; its own is "
           "/onebot/v11/ws), " +
           std::string(kOtherCauses);
  }
  return {};
}

std::string LinkHealth::failed(const WsFailure& failure, bool wasConnected) {
  if (failure.phase == WsPhase::kNone) return {};
  if (!wasConnected) ++failedAttempts_;
  // A lost connection is always news; a failed attempt only when it fails differently.
  if (!wasConnected && lastWasAttempt_ && sameFailure(lastLogged_, failure)) return {};
  lastLogged_ = failure;
  lastWasAttempt_ = !wasConnected;
  const bool afterHandshake = !wasConnected && endedAfterHandshake(failure);
  std::string line = "[" + name_ + "] ";
  line += wasConnected     ? "connection lost at "
          : afterHandshake ? "connection ended right after the handshake, at "
                           : "connection failed at ";
  line += std::string(phaseName(failure.phase)) + ": " + failure.text;
  if (const std::string advice = refusalAdvice(failure, afterHandshake); !advice.empty()) {
    line += " - " + advice;
  }
  line += wasConnected ? "; reconnecting" : "; retrying (the same failure is not logged again)";
  return line;
}

std::string LinkHealth::connected() {
  const int attempts = failedAttempts_;
  failedAttempts_ = 0;
  const bool wasFailing = lastLogged_.phase != WsPhase::kNone;
  lastLogged_ = WsFailure{};
  lastWasAttempt_ = false;
  if (!wasFailing || attempts == 0) return {};
  return "[" + name_ + "] connected after " + std::to_string(attempts) + " failed attempt" +
         (attempts == 1 ? "" : "s");
}

}  // namespace bridge
