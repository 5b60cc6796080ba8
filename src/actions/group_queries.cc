// Group and member look-ups.
#include "actions/handlers.h"
#include "actions/member_lookup.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

JsonDocument groupEntry(const OpqGroup& group) {
  JsonDocument entry;
  entry.load();
  entry.setInt64("group_id", group.groupCode);
  entry.setText("group_name", group.groupName);
  entry.setInt64("member_count", group.memberCount);
  entry.setInt64("max_member_count", group.maxMemberCount);
  return entry;
}

}  // namespace

JsonDocument memberEntry(const OpqMember& member, int64_t group) {
  JsonDocument entry;
  entry.load();
  entry.setInt64("group_id", group);
  entry.setInt64("user_id", member.uin);
  entry.setText("nickname", member.nick);
  entry.setText("card", member.card);
  // OPQ's member pages tell neither sex, age nor area.
  entry.setText("sex", "unknown");
  entry.setInt64("age", 0);
  entry.setText("area", "");
  entry.setInt64("join_time", member.joinTime);
  entry.setInt64("last_sent_time", member.lastSpeakTime);
  entry.setText("level", std::to_string(member.level));
  entry.setText("role", memberRoleName(member.memberFlag));
  entry.setBool("unfriendly", false);
  entry.setText("title", member.title);
  entry.setInt64("title_expire_time", 0);
  entry.setBool("card_changeable", false);
  return entry;
}

ActionReply getGroupList(const ActionParams& params, ActionContext& context) {
  OpqResult<std::vector<OpqGroup>> groups = context.opq.allGroups();
  if (!groups.ok()) return ActionReply::failure(kRetcodeOpqFailed, groups.status.describe());
  JsonDocument data = JsonDocument::newArray();
  for (size_t i = 0; i < groups.value.size(); ++i) {
    data.setElement("", static_cast<int>(i), groupEntry(groups.value[i]));
  }
  return ActionReply::success(data);
}

ActionReply getGroupInfo(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  OpqResult<std::vector<OpqGroup>> groups = context.opq.allGroups();
  if (!groups.ok()) return ActionReply::failure(kRetcodeOpqFailed, groups.status.describe());
  for (const OpqGroup& entry : groups.value) {
    if (entry.groupCode == group) return ActionReply::success(groupEntry(entry));
  }
  return ActionReply::failure(kRetcodeNoData, "the bot is not in group " + std::to_string(group));
}

ActionReply getGroupMemberList(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  OpqResult<std::vector<OpqMember>> members = listGroup(context, group);
  // Half a member list would look like a complete one to the application.
  if (!members.ok()) return ActionReply::failure(kRetcodeOpqFailed, members.status.describe());
  JsonDocument data = JsonDocument::newArray();
  for (size_t i = 0; i < members.value.size(); ++i) {
    data.setElement("", static_cast<int>(i), memberEntry(members.value[i], group));
  }
  return ActionReply::success(data);
}

ActionReply getGroupMemberInfo(const ActionParams& params, ActionContext& context) {
  const int64_t group = params.id("group_id");
  const int64_t user = params.id("user_id");
  std::optional<OpqMember> member;
  if (!params.flag("no_cache", false)) member = context.members.member(group, user);
  // An entry without a nickname is no member data (an event may have added it half known):
  // OPQ's listing says who the member is.
  if (!member || member->nick.empty()) {
    OpqResult<std::vector<OpqMember>> listed = listGroup(context, group);
    if (!listed.ok()) return ActionReply::failure(kRetcodeOpqFailed, listed.status.describe());
    member = context.members.member(group, user);
  }
  if (!member) {
    return ActionReply::failure(
        kRetcodeNoData,
        "user " + std::to_string(user) + " is not a member of group " + std::to_string(group));
  }
  return ActionReply::success(memberEntry(*member, group));
}

}  // namespace bridge
