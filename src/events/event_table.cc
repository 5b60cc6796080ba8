#include "events/event_table.h"

#include "events/account_events.h"
#include "events/event_writer.h"
#include "events/messages.h"
#include "events/notices.h"
#include "events/requests.h"
#include "json/document.h"

namespace bridge {
namespace {

constexpr EventRow kEventTable[] = {
    // A group message (or a group file upload); OPQ also reports the bot's own sends so.
    {"ON_EVENT_GROUP_NEW_MSG", translateGroupMessageEvent, ForwardRule::kMessage},
    // A friend message or a temporary chat that started in a group.
    {"ON_EVENT_FRIEND_NEW_MSG", translateFriendMessageEvent, ForwardRule::kMessage},
    {"ON_EVENT_GROUP_JOIN", translateGroupJoin, ForwardRule::kAlways, uidsOfGroupJoin},
    {"ON_EVENT_GROUP_EXIT", translateGroupExit, ForwardRule::kAlways, uidsOfGroupExit},
    {"ON_EVENT_GROUP_MSG_REVOKE", translateGroupRecall, ForwardRule::kAlways},
    {"ON_EVENT_FRIEND_MSG_REVOKE", translateFriendRecall, ForwardRule::kAlways},
    // Join requests, invitations of the bot, admin changes.
    {"ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", translateGroupSystemNotify, ForwardRule::kAlways,
     uidsOfGroupSystemNotify},
    // Friend requests and accepted ones.
    {"ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY", translateFriendSystemNotify, ForwardRule::kAlways,
     uidsOfFriendSystemNotify},
    {"ON_EVENT_LOGIN_SUCCESS", translateLoginSuccess, ForwardRule::kNever},
    {"ON_EVENT_NETWORK_CHANGE", translateNetworkChange, ForwardRule::kNever},
};

}  // namespace

std::span<const EventRow> eventTable() { return kEventTable; }

const EventRow* findEventRow(std::string_view eventName) {
  for (const EventRow& row : kEventTable) {
    if (row.name == eventName) return &row;
  }
  return nullptr;
}

std::string eventChat(const JsonDocument& event, std::string_view botQq) {
  const JsonDocument data = eventData(event);
  if (data.typeAt("MsgHead") == kJsonObject) {
    const JsonDocument head = data.getMember("", "MsgHead");
    const std::string from = head.getText("FromUin");
    // Without a FromType, a group event is known by its name (as the translators assume).
    const int32_t fromType = head.getInt("FromType");
    const bool group = fromType == kGroupTarget ||
                       (fromType != kPrivateTarget && fromType != kTemporaryTarget &&
                        event.getText("CurrentPacket.EventName").starts_with("ON_EVENT_GROUP"));
    if (group) return "g" + from;
    return "u" + (from == botQq ? head.getText("ToUin") : from);
  }
  if (std::string group = data.getText("GroupCode"); !group.empty() && group != "0") {
    return "g" + group;
  }
  if (std::string requester = data.getText("ReqUid"); !requester.empty()) return "r" + requester;
  return {};
}

std::optional<int64_t> uinOf(const EventContext& context, std::string_view uid) {
  if (uid.empty() || context.uins == nullptr) return std::nullopt;
  for (const auto& [known, uin] : *context.uins) {
    if (known == uid) return uin;
  }
  return std::nullopt;
}

}  // namespace bridge
