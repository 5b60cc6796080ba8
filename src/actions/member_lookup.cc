#include "actions/member_lookup.h"

#include <utility>

namespace bridge {

OpqResult<std::vector<OpqMember>> listGroup(ActionContext& context, int64_t group) {
  OpqResult<std::vector<OpqMember>> members = context.opq.allMembers(group);
  if (!members.ok()) return members;
  context.members.storeGroup(group, std::move(members.value));
  // The stored listing carries the cards the cache kept, which OPQ's pages do not.
  members.value = context.members.members(group).value_or(std::vector<OpqMember>{});
  return members;
}

std::optional<std::string> memberUid(ActionContext& context, int64_t group, int64_t user,
                                     OpqStatus* failure) {
  if (std::optional<std::string> uid = context.members.uidOfUin(user)) return uid;
  OpqResult<std::vector<OpqMember>> listed = listGroup(context, group);
  if (!listed.ok()) {
    *failure = listed.status;
    return std::nullopt;
  }
  return context.members.uidOfUin(user);
}

}  // namespace bridge
