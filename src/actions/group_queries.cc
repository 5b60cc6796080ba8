// Group lists and member lists.
#include "actions/handlers.h"
#include "actions/member_lookup.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

JsonDocument memberEntry(const OpqMember& entry, int64_t group) {
  JsonDocument member;
  member.load();
  member.setInt64("user_id", entry.uin);
  member.setInt64("group_id", group);
  member.setText("nickname", entry.nick);
  member.setText("role", memberRoleName(entry.memberFlag));
  member.setInt64("join_time", entry.joinTime);
  member.setInt64("last_sent_time", entry.lastSpeakTime);
  member.setText("level", std::to_string(entry.level));
  return member;
}

}  // namespace

ActionReply getGroupList(const ActionParams& params, ActionContext& context) {
  OpqResult<std::vector<OpqGroup>> groups = context.opq.allGroups();
  if (!groups.ok()) return ActionReply::failure(kRetcodeOpqFailed, groups.status.describe());
  JsonDocument data = JsonDocument::newArray();
  for (size_t i = 0; i < groups.value.size(); ++i) {
    const OpqGroup& group = groups.value[i];
    const std::string to = "[" + std::to_string(i) + "].";
    data.setText(to + "group_create_time", std::to_string(group.createTime));
    data.setText(to + "group_id", std::to_string(group.groupCode));
    data.setText(to + "group_level", "0");
    data.setText(to + "group_memo", "");
    data.setText(to + "group_name", group.groupName);
    data.setText(to + "max_member_count", std::to_string(group.maxMemberCount));
    data.setText(to + "member_count", std::to_string(group.memberCount));
  }
  return ActionReply::success(data);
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

}  // namespace bridge
