// ActionContext: what an action handler works with. Handlers take everything through it, so a
// unit test runs them against an in-memory OPQ client, a fresh member cache and no store.
//
// Threads: the referenced objects are each safe for use from several threads at once; the
// context itself is read-only while actions run.
#ifndef BRIDGE_ACTIONS_ACTION_CONTEXT_H_
#define BRIDGE_ACTIONS_ACTION_CONTEXT_H_

#include <functional>
#include <string>

#include "core/bridge_stats.h"
#include "core/enums.h"
#include "opq/opq_client.h"
#include "store/member_cache.h"

namespace bridge {

class AccountState;
class BridgeMetrics;
class MessageStore;

struct ActionContext {
  OpqClient& opq;
  MemberCache& members;
  MessageStore* messages = nullptr;  // nullptr: no message store (ids are then not kept)
  std::string botQq;                 // the bot's QQ number as typed
  // How a reply writes the messages it holds when the frame's session does not say: the form
  // the events use.
  MessageFormat messageFormat = MessageFormat::kString;
  // Whether OPQ's event link is up (get_status); empty: not known.
  std::function<bool()> opqOnline;
  // What OPQ's login events said (the nickname, whether the account is online); nullptr: none.
  AccountState* account = nullptr;
  BridgeStats* stats = nullptr;  // nullptr: nothing is counted
  // Where each action's outcome is counted, and what get_status reports of the metrics;
  // nullptr: neither.
  BridgeMetrics* metrics = nullptr;
  // Several accounts run in the process: get_status names this one (self_id).
  bool namesAccount = false;
};

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_ACTION_CONTEXT_H_
