// Group moderation: mutes a group member for a number of seconds with OPQ's "SsoGroup.Op".
//
// OPQ names the member by its Uid, which OneBot actions do not carry; it comes from the member
// cache, filled by listing the group (actions/group_queries.h) when missing.
//
// Thread behaviour: any thread. Blocks on the member-list requests of a cache miss and on the
// mute request.
#ifndef BRIDGE_ACTIONS_MODERATION_H_
#define BRIDGE_ACTIONS_MODERATION_H_

#include <cstdint>
#include <string_view>

#include "actions/action_context.h"
#include "actions/replies.h"

namespace bridge {

// Mutes userId in groupId for duration seconds (0 lifts a mute). groupId and userId are the
// action's texts. A member whose Uid cannot be found is still asked for, with an empty Uid, and
// OPQ's refusal comes back in the status.
OpqStatus banGroupMember(ActionContext& context, std::string_view groupId, std::string_view userId,
                         int32_t duration);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_MODERATION_H_
