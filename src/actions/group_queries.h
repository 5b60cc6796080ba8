// Group queries: the bot's group list and one group's member list, fetched from OPQ and turned
// into OneBot v11 replies. Listing a group also stores the listing in the member cache, which
// the member operations read Uids from.
//
// Thread behaviour: any thread; each call blocks on its requests to OPQ.
#ifndef BRIDGE_ACTIONS_GROUP_QUERIES_H_
#define BRIDGE_ACTIONS_GROUP_QUERIES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_context.h"
#include "json/document.h"

namespace bridge {

// The get_group_list reply without echo: {"data":[{group_create_time, group_id, group_level,
// group_memo, group_name, max_member_count, member_count}, ...],"retcode":0,"status":"ok"},
// every value a JSON string; or a failed reply (retcode 100) when OPQ did not answer or refused.
std::string getGroupList(ActionContext& context);

// The get_group_member_list reply without echo: {"retcode":0,"status":"ok","data":[{user_id,
// group_id, nickname, role, join_time, last_sent_time, level}, ...]} with the members of every
// page one after another; or a failed reply when a page could not be fetched. groupId is the
// action's params.group_id text. Stores the listing in the member cache.
std::string getGroupMemberList(ActionContext& context, std::string_view groupId);

// Every page of the group's members from OPQ; a complete listing is stored in the member cache.
OpqResult<std::vector<OpqMember>> listGroup(ActionContext& context, int64_t groupNumber);

// "owner" for MemberFlag 1, "admin" for 2, "member" for anything else.
std::string_view memberRole(int64_t memberFlag);

// Appends the members to the "data" array of reply as OneBot member entries.
void appendMembers(const std::vector<OpqMember>& members, int64_t groupNumber, JsonDocument& reply);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_GROUP_QUERIES_H_
