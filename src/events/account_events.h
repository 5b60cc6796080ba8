// The rows of the account's own login: ON_EVENT_LOGIN_SUCCESS {Nick, Uin} and
// ON_EVENT_NETWORK_CHANGE {Nick, Uin, Content}. They make no OneBot event; they update
// context.account (the nickname, and whether OPQ has the account online, which the heartbeat and
// get_status report) and log one line; a login's nickname also goes into the bot's profile in
// context.members, where get_login_info finds it. An event naming another account (Uin) changes
// nothing. After a network change ("Will ReConnect After:…") OPQ reconnects by itself; the
// account counts as offline until its next login or message event (messages.h).
#ifndef BRIDGE_EVENTS_ACCOUNT_EVENTS_H_
#define BRIDGE_EVENTS_ACCOUNT_EVENTS_H_

#include "events/event_table.h"

namespace bridge {

EventOutcome translateLoginSuccess(const JsonDocument& event, const EventContext& context);
EventOutcome translateNetworkChange(const JsonDocument& event, const EventContext& context);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_ACCOUNT_EVENTS_H_
