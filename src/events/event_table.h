// The event table: every OPQ event the bridge understands, one row per CurrentPacket.EventName.
//
// A row names the event, the translator that turns it into what the bridge does with it (a
// OneBot event, console lines, a change of the bridge's own state), the OPQ Uids ("u_…") the
// translator needs as QQ numbers, and when the result goes to the OneBot application. The table
// is the index of the events the bridge handles; a new event is one row plus its translator beside
// its kin (messages.cc for chat messages, notices.cc for group and friend notices, requests.cc for
// OPQ's system notifications, account_events.cc for the account's own login). Names without a row
// are not forwarded (the intake logs the first event of each such name).
//
// Translators are functions of the event and the context; what they change (the message store,
// the member cache, the account state) is reached through the context and safe for any thread.
// Nothing fails: a missing field reads as "" or 0.
#ifndef BRIDGE_EVENTS_EVENT_TABLE_H_
#define BRIDGE_EVENTS_EVENT_TABLE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/console_log.h"
#include "core/enums.h"
#include "events/event_text.h"

namespace bridge {

class AccountState;
class JsonDocument;
class MemberCache;
class MessageStore;
class SenderDirectory;

// When a translated event goes to the OneBot application. Every rule holds back events of
// another account served by the same OPQ.
enum class ForwardRule {
  kMessage,  // a chat message: forwarded unless it is the bot's own (OPQ echoes what it sends)
  kAlways,   // a notice or a request: forwarded
  kNever,    // changes the bridge's own state only
};

// The QQ numbers of the Uids an event names, as far as they could be found.
using ResolvedUins = std::vector<std::pair<std::string, int64_t>>;

// What a translator reads besides the event. Every pointer may be null (a unit test without it):
// the translator then does without.
struct EventContext {
  std::string_view botQq;                         // the bridge's account
  int64_t selfId = 0;                             // the same as a number
  int64_t now = 0;                                // Unix seconds
  MessageFormat format = MessageFormat::kString;  // how messages are written
  bool otherAccount = false;                      // CurrentQQ names another account of the same OPQ
  bool ownAsSent = false;  // the bot's own messages are written as "message_sent" events
  // The frame as received, for logging it whole (its local text is made when a line asks for
  // it); nullptr: a line shows none.
  const EventText* eventText = nullptr;
  // Where messages get their OneBot ids; nullptr when the bridge has no store (every id is 0).
  MessageStore* store = nullptr;
  SenderDirectory* senders = nullptr;  // nullptr: no member is known
  MemberCache* members = nullptr;      // kept up to date by joins, exits and admin changes
  AccountState* account = nullptr;     // the account's login, from OPQ's login events
  const ResolvedUins* uins = nullptr;  // the row's Uids that have a QQ number
  // The console shows info lines; when it does not, a translator need not make them.
  bool infoLines = true;
};

// The QQ number of `uid` among context.uins; nullopt for an empty or unresolved Uid.
std::optional<int64_t> uinOf(const EventContext& context, std::string_view uid);

// The local text of context.eventText; empty when there is none.
inline std::string_view localEventText(const EventContext& context) {
  return context.eventText != nullptr ? context.eventText->local() : std::string_view();
}

// What a translator made of one event.
struct EventOutcome {
  std::string eventJson;  // the OneBot event (local text); empty when there is none
  // Console lines after the translation's own line, in order: per-event lines info, lines about
  // an event that cannot go out warn (core/console_log.h).
  std::vector<ConsoleLine> lines;
  bool forwardable = false;  // eventJson is worth sending (a message with content, ...)
  bool fromBot = false;      // a message the bot's own account sent
  bool chatMessage = false;  // eventJson is a message event (not a notice made of one)
  // A kind of this event the bridge does not handle (e.g. "MsgType=13"); the intake logs the
  // first event of each name and kind whole.
  std::string unhandledKind;
};

// `event` is the whole frame as parsed ({"CurrentQQ", "CurrentPacket": {"EventName",
// "EventData"}}); it is only read.
using EventTranslator = EventOutcome (*)(const JsonDocument& event, const EventContext& context);

// Appends the Uids of `event` the translator needs as QQ numbers (empty ones may be left out).
using UidCollector = void (*)(const JsonDocument& event, std::vector<std::string>& uids);

struct EventRow {
  std::string_view name;  // OPQ's CurrentPacket.EventName
  EventTranslator translate;
  ForwardRule forward;
  UidCollector uidsOf = nullptr;  // nullptr: the event names no Uid
};

// Every row, in no particular order; names are unique.
std::span<const EventRow> eventTable();

// The row of `eventName`, or nullptr when the bridge has none.
const EventRow* findEventRow(std::string_view eventName);

// The chat `event` belongs to, the unit in which the intake keeps OPQ's order (events of
// different chats may pass each other): "g" + the group for a group's messages and notices,
// "u" + the other party for a private or temporary chat (the bot's own echoed sends name the
// bot as FromUin), "r" + ReqUid for a friend request, "" for the account's own events (login,
// network) and anything else. Events with a MsgHead are placed by it (FromType; without one,
// an ON_EVENT_GROUP_… name says group), the system notifies by their GroupCode or ReqUid.
// `botQq` is the bridge's account.
std::string eventChat(const JsonDocument& event, std::string_view botQq);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_EVENT_TABLE_H_
