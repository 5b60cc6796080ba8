// Finding group members for the actions: the member cache first, OPQ's member pages on a miss
// (which refills the cache for the group).
//
// Any thread; blocks on OPQ on a cache miss.
#ifndef BRIDGE_ACTIONS_MEMBER_LOOKUP_H_
#define BRIDGE_ACTIONS_MEMBER_LOOKUP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_context.h"
#include "json/document.h"

namespace bridge {

// Every page of the group's members from OPQ; a complete listing is stored in the cache, and
// the result is the stored listing (with the cards the cache keeps for its members).
OpqResult<std::vector<OpqMember>> listGroup(ActionContext& context, int64_t group);

// The member's Uid: known pairs first, else the group is listed once. nullopt when the group's
// listing does not have the member, or when it could not be fetched (*failure then says why).
std::optional<std::string> memberUid(ActionContext& context, int64_t group, int64_t user,
                                     OpqStatus* failure);

// The OneBot member-info object of `member` in `group` (get_group_member_info, list entries).
JsonDocument memberEntry(const OpqMember& member, int64_t group);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_MEMBER_LOOKUP_H_
