// Group queries: the bot's group list and one group's member list, fetched from OPQ and turned
// into OneBot v11 replies. Listing a group also records every member's OPQ Uid in
// memberUidCache(), which the ban needs.
//
// Thread behaviour: called on the OneBot link's delivery thread only (memberUidCache() has no
// lock). Each call blocks on its HTTP requests to OPQ.
#ifndef BRIDGE_ACTIONS_GROUP_QUERIES_H_
#define BRIDGE_ACTIONS_GROUP_QUERIES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace bridge {

// OPQ asks for a next page as long as it names a LastBuffer; this bounds an OPQ that loops.
inline constexpr int kMaxMemberListRequests = 100;

// The get_group_list reply without echo: {"data":[{group_create_time, group_id, group_level,
// group_memo, group_name, max_member_count, member_count}, ...],"retcode":0,"status":"ok"},
// every value a JSON string; or a failed reply (retcode 100) when OPQ did not answer or refused.
std::string getGroupList(std::string_view botQq);

// The get_group_member_list reply without echo: {"retcode":0,"status":"ok","data":[{user_id,
// group_id, nickname, role, join_time, last_sent_time, level}, ...]} with the members of every
// page one after another; or a failed reply when a page could not be fetched. groupId is the
// action's params.group_id text. Writes memberUidCache() for every member seen.
std::string getGroupMemberList(std::string_view botQq, std::string_view groupId);

// The OPQ request bodies (local text, plain ASCII for ASCII input).
std::string groupListRequest();
std::string memberListRequest(int64_t groupNumber, std::string_view lastBuffer);

// "owner" for MemberFlag 1, "admin" for 2, "member" for anything else.
std::string_view memberRole(int64_t memberFlag);

// Appends the members of one OPQ member-list page (ResponseData.MemberLists) to the "data"
// array of reply, starting at index nextIndex, and records each member's Uid. Returns the next
// free index.
int appendMemberPage(const JsonDocument& page, int64_t groupNumber, JsonDocument& reply,
                     int nextIndex);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_GROUP_QUERIES_H_
