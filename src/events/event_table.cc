#include "events/event_table.h"

#include "events/messages.h"

namespace bridge {
namespace {

constexpr EventRow kEventTable[] = {
    // A group message; OPQ also reports the bot's own sends under this name.
    {"ON_EVENT_GROUP_NEW_MSG", translateGroupMessageEvent, ForwardRule::kMessage},
    // A friend message or a temporary chat that started in a group.
    {"ON_EVENT_FRIEND_NEW_MSG", translateFriendMessageEvent, ForwardRule::kMessage},
};

}  // namespace

std::span<const EventRow> eventTable() { return kEventTable; }

const EventRow* findEventRow(std::string_view eventName) {
  for (const EventRow& row : kEventTable) {
    if (row.name == eventName) return &row;
  }
  return nullptr;
}

}  // namespace bridge
