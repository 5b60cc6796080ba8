// Answers to friend requests and group join requests or invitations, through the flag the
// request event carried (store/request_flags.h).
#include "actions/handlers.h"
#include "store/request_flags.h"

namespace bridge {

ActionReply setFriendAddRequest(const ActionParams& params, ActionContext& context) {
  std::optional<std::string> reqUid = parseFriendRequestFlag(params.text("flag"));
  if (!reqUid) {
    return ActionReply::failure(kRetcodeBadParams, "flag is not the flag of a friend request");
  }
  const bool approve = params.flag("approve", true);
  OpqResult<OpqNothing> done = context.opq.answerFriendRequest({*reqUid, approve ? 3 : 5});
  if (!done.ok()) return ActionReply::failure(kRetcodeOpqFailed, done.status.describe());
  return ActionReply::success();
}

ActionReply setGroupAddRequest(const ActionParams& params, ActionContext& context) {
  std::optional<GroupRequestFlag> request = parseGroupRequestFlag(params.text("flag"));
  if (!request) {
    return ActionReply::failure(kRetcodeBadParams, "flag is not the flag of a group request");
  }
  const bool approve = params.flag("approve", true);
  OpqResult<OpqNothing> done = context.opq.answerGroupRequest(
      {request->msgSeq, request->msgType, request->groupCode, approve ? 1 : 2});
  if (!done.ok()) return ActionReply::failure(kRetcodeOpqFailed, done.status.describe());
  return ActionReply::success();
}

}  // namespace bridge
