// ActionContext: what an action handler works with. Handlers take everything through it, so a
// unit test runs them against an in-memory OPQ client, a fresh member cache and no store.
//
// Threads: the referenced objects are each safe for use from several threads at once; the
// context itself is read-only while actions run.
#ifndef BRIDGE_ACTIONS_ACTION_CONTEXT_H_
#define BRIDGE_ACTIONS_ACTION_CONTEXT_H_

#include <string>

#include "opq/opq_client.h"
#include "store/member_cache.h"

namespace bridge {

class MessageStore;

struct ActionContext {
  OpqClient& opq;
  MemberCache& members;
  MessageStore* messages = nullptr;  // nullptr: no message store (ids are then not kept)
  std::string botQq;                 // the bot's QQ number as typed
};

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_ACTION_CONTEXT_H_
