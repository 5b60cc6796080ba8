// Group moderation: operations on members, which OPQ names by Uid.
#include "actions/handlers.h"
#include "actions/member_lookup.h"

namespace bridge {

ActionReply setGroupBan(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  const int64_t user = params.id("user_id");
  std::optional<std::string> uid = memberUid(context, group, user);
  // A member the bridge cannot find is still asked for, with an empty Uid, and OPQ's refusal
  // comes back.
  OpqResult<OpqNothing> done =
      context.opq.groupOp({.opCode = kGroupOpBan,
                           .group = group,
                           .uid = uid.value_or(""),
                           .banTime = static_cast<int64_t>(params.duration("duration", 0))});
  if (!done.ok()) return ActionReply::failure(kRetcodeOpqFailed, done.status.describe());
  return ActionReply::success();
}

}  // namespace bridge
