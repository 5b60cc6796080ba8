#include "actions/group_queries.h"

#include "actions/replies.h"

namespace bridge {

std::string_view memberRole(int64_t memberFlag) {
  return memberRoleName(static_cast<int>(memberFlag));
}

void appendMembers(const std::vector<OpqMember>& members, int64_t groupNumber,
                   JsonDocument& reply) {
  int nextIndex = reply.count("data");
  JsonDocument member;
  for (const OpqMember& entry : members) {
    member.load();
    member.setInt64("user_id", entry.uin);
    member.setInt64("group_id", groupNumber);
    member.setText("nickname", entry.nick);
    member.setText("role", memberRole(entry.memberFlag));
    member.setInt64("join_time", entry.joinTime);
    member.setInt64("last_sent_time", entry.lastSpeakTime);
    member.setText("level", std::to_string(entry.level));
    reply.setElement("data", nextIndex++, member);
    member.clear();
  }
}

std::string getGroupList(ActionContext& context) {
  OpqResult<std::vector<OpqGroup>> groups = context.opq.allGroups();
  if (!groups.ok()) return failedReply(kRetcodeOpqFailed, groups.status.describe());

  JsonDocument reply;
  reply.load();
  // An empty list is still a list: applications iterate over data.
  reply.makeArray("data");
  for (size_t i = 0; i < groups.value.size(); ++i) {
    const OpqGroup& group = groups.value[i];
    const std::string to = "data[" + std::to_string(i) + "].";
    reply.setText(to + "group_create_time", std::to_string(group.createTime));
    reply.setText(to + "group_id", std::to_string(group.groupCode));
    reply.setText(to + "group_level", "0");
    reply.setText(to + "group_memo", "");
    reply.setText(to + "group_name", group.groupName);
    reply.setText(to + "max_member_count", std::to_string(group.maxMemberCount));
    reply.setText(to + "member_count", std::to_string(group.memberCount));
  }
  reply.setInt("retcode", 0);
  reply.setText("status", "ok");
  return reply.toText();
}

OpqResult<std::vector<OpqMember>> listGroup(ActionContext& context, int64_t groupNumber) {
  OpqResult<std::vector<OpqMember>> members = context.opq.allMembers(groupNumber);
  if (members.ok()) context.members.storeGroup(groupNumber, members.value);
  return members;
}

std::string getGroupMemberList(ActionContext& context, std::string_view groupId) {
  const int64_t groupNumber = leadingDecimal(groupId);
  OpqResult<std::vector<OpqMember>> members = listGroup(context, groupNumber);
  // Half a member list would look like a complete one to the application.
  if (!members.ok()) return failedReply(kRetcodeOpqFailed, members.status.describe());

  JsonDocument reply;
  reply.load();
  reply.setInt64("retcode", 0);
  reply.setText("status", "ok");
  reply.makeArray("data");
  appendMembers(members.value, groupNumber, reply);
  return reply.toText();
}

}  // namespace bridge
