#include "events/account_events.h"

#include <cstdint>
#include <string>

#include "events/event_writer.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "store/account_state.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

// Whether the event is about this bot's account: a Uin naming another one is not.
bool aboutThisAccount(const JsonDocument& data, const EventContext& context) {
  const int64_t uin = data.getInt64("Uin");
  return uin == 0 || uin == context.selfId;
}

}  // namespace

EventOutcome translateLoginSuccess(const JsonDocument& event, const EventContext& context) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kLoggedIn = utf8ToLocalEscaped("OPQ: 账号已登录,昵称:");
  const JsonDocument data = eventData(event);
  EventOutcome outcome;
  if (!aboutThisAccount(data, context)) return outcome;
  const std::string nick = data.getText("Nick");
  if (context.account != nullptr) context.account->loggedIn(nick);
  // get_login_info reads the account's nickname from the profiles the member cache keeps.
  if (context.members != nullptr && !nick.empty()) {
    OpqUserProfile profile =
        context.members->profileOfUin(context.selfId).value_or(OpqUserProfile{});
    profile.uin = context.selfId;
    profile.nick = nick;
    context.members->rememberProfile(profile);
  }
  outcome.lines.emplace_back(LogLevel::kInfo, kLoggedIn + nick);
  return outcome;
}

EventOutcome translateNetworkChange(const JsonDocument& event, const EventContext& context) {
  static const std::string kOffline = utf8ToLocalEscaped("OPQ: 账号与QQ的连接已断开,等待重新登录:");
  const JsonDocument data = eventData(event);
  EventOutcome outcome;
  if (!aboutThisAccount(data, context)) return outcome;
  if (context.account != nullptr) context.account->wentOffline();
  outcome.lines.emplace_back(LogLevel::kWarn, kOffline + data.getText("Content"));
  return outcome;
}

}  // namespace bridge
