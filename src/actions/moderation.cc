#include "actions/moderation.h"

#include "actions/group_queries.h"

namespace bridge {

OpqStatus banGroupMember(ActionContext& context, std::string_view groupId, std::string_view userId,
                         int32_t duration) {
  const int64_t group = leadingDecimal(groupId);
  const int64_t user = leadingDecimal(userId);
  std::optional<std::string> uid = context.members.uidOfUin(user);
  if (!uid) {
    listGroup(context, group);
    uid = context.members.uidOfUin(user);
  }
  return context.opq
      .groupOp(OpqGroupOpRequest{
          .opCode = kGroupOpBan, .group = group, .uid = uid.value_or(""), .banTime = duration})
      .status;
}

}  // namespace bridge
