// Operations on groups and their members. OPQ names a member by Uid, which comes from the
// member cache (or a listing of the group); a member the bridge cannot find is not asked for.
#include "actions/handlers.h"
#include "actions/member_lookup.h"

namespace bridge {
namespace {

// The standard's default ban: 30 minutes.
constexpr int64_t kDefaultBanSeconds = 1800;

ActionReply done(const OpqResult<OpqNothing>& result) {
  if (!result.ok()) return ActionReply::failure(kRetcodeOpqFailed, result.status.describe());
  return ActionReply::success();
}

// Why the member's Uid could not be had: OPQ failed to list the group, or the member is not in it.
ActionReply noUid(const OpqStatus& failure, int64_t group, int64_t user) {
  if (!failure.ok()) return ActionReply::failure(kRetcodeOpqFailed, failure.describe());
  return ActionReply::failure(
      kRetcodeNoData,
      "user " + std::to_string(user) + " is not a member of group " + std::to_string(group));
}

}  // namespace

ActionReply setGroupBan(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  const int64_t user = params.id("user_id");
  OpqStatus failure;
  std::optional<std::string> uid = memberUid(context, group, user, &failure);
  if (!uid) return noUid(failure, group, user);
  return done(context.opq.groupOp({.opCode = kGroupOpBan,
                                   .group = group,
                                   .uid = *uid,
                                   .banTime = params.duration("duration", kDefaultBanSeconds)}));
}

ActionReply setGroupKick(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  const int64_t user = params.id("user_id");
  OpqStatus failure;
  std::optional<std::string> uid = memberUid(context, group, user, &failure);
  if (!uid) return noUid(failure, group, user);
  ActionReply reply =
      done(context.opq.groupOp({.opCode = kGroupOpKick, .group = group, .uid = *uid}));
  if (reply.ok()) context.members.removeMember(group, user);
  return reply;
}

ActionReply setGroupCard(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  const int64_t user = params.id("user_id");
  OpqStatus failure;
  std::optional<std::string> uid = memberUid(context, group, user, &failure);
  if (!uid) return noUid(failure, group, user);
  const std::string card = params.text("card");
  ActionReply reply = done(
      context.opq.groupOp({.opCode = kGroupOpSetCard, .group = group, .uid = *uid, .nick = card}));
  if (reply.ok()) context.members.noteCard(group, user, card);
  return reply;
}

ActionReply setGroupLeave(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  ActionReply reply = done(context.opq.groupOp({.opCode = kGroupOpLeave, .group = group}));
  if (reply.ok()) context.members.forgetGroup(group);
  return reply;
}

}  // namespace bridge
