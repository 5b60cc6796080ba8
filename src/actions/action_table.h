// The action table: every OneBot action the bridge knows is one row, with its handler, the
// parameters it takes and how its chat is found (for the order of actions on one chat). The
// table is the index of what the bridge does; a new action is one row plus its handler.
//
// Handlers are functions of the checked parameters and the context; they block on OPQ and may
// run on any worker thread at once (their shared objects are thread-safe).
#ifndef BRIDGE_ACTIONS_ACTION_TABLE_H_
#define BRIDGE_ACTIONS_ACTION_TABLE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_context.h"
#include "actions/action_params.h"
#include "actions/replies.h"

namespace bridge {

using ActionHandler = ActionReply (*)(const ActionParams& params, ActionContext& context);

// Which chat an action acts on; actions on the same chat run in arrival order.
enum class ChatOrder {
  kNone,           // no chat: runs in parallel with everything
  kGroup,          // params.group_id
  kUser,           // params.user_id's private chat (where sends to that user queue)
  kSendTarget,     // where a send goes (group, or user)
  kStoredMessage,  // the chat of the stored message params.message_id
  kEventChat,      // the chat of the message event params.context (group, or user)
};

struct ActionRow {
  std::string_view name;
  ActionHandler handler;
  std::vector<ParamRule> params;
  ChatOrder order = ChatOrder::kNone;
  // The action and its reply are logged as "name:<frame>" lines.
  bool logsExchange = false;
};

// Every row, in the order of the table.
std::span<const ActionRow> actionTable();
// The row of `name`; nullptr when the bridge has none.
const ActionRow* findAction(std::string_view name);
// Whether `name` is a standard action that OPQ cannot back (answered 1404 "not supported").
bool isUnsupportedAction(std::string_view name);

// The chat key of an action for the runner ("group:N", "user:N"; empty for none).
std::string chatKeyOf(const ActionRow& row, const ActionParams& params,
                      const ActionContext& context);

// Whether the action posts a message to a chat: a send, or a quick operation that replies to a
// message. [rate_limit] with `enabled` paces exactly these.
bool postsMessage(const ActionRow& row, const ActionParams& params);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_ACTION_TABLE_H_
