#include "actions/group_queries.h"

#include "actions/replies.h"
#include "core/bridge_settings.h"
#include "opq/opq_api.h"
#include "store/member_cache.h"

namespace bridge {

std::string groupListRequest() {
  JsonDocument request;
  request.load();
  request.setText("CgiCmd", "GetGroupLists");
  request.makeObject("CgiRequest");
  return request.toText();
}

std::string memberListRequest(int64_t groupNumber, std::string_view lastBuffer) {
  JsonDocument request;
  request.load();
  request.setText("CgiCmd", "GetGroupMemberLists");
  request.setInt64("CgiRequest.Uin", groupNumber);
  request.setText("CgiRequest.LastBuffer", lastBuffer);
  return request.toText();
}

std::string_view memberRole(int64_t memberFlag) {
  if (memberFlag == 1) return "owner";
  if (memberFlag == 2) return "admin";
  return "member";
}

int appendMemberPage(const JsonDocument& page, int64_t groupNumber, JsonDocument& reply,
                     int nextIndex) {
  const int count = page.count("ResponseData.MemberLists");
  JsonDocument member;
  for (int i = 0; i < count; ++i) {
    const std::string entry = "ResponseData.MemberLists[" + std::to_string(i) + "].";
    const int64_t uin = page.getInt64(entry + "Uin");
    member.load();
    member.setInt64("user_id", uin);
    member.setInt64("group_id", groupNumber);
    member.setText("nickname", page.getText(entry + "Nick"));
    member.setText("role", memberRole(page.getInt64(entry + "MemberFlag")));
    member.setInt64("join_time", page.getInt64(entry + "JoinTime"));
    member.setInt64("last_sent_time", page.getInt64(entry + "LastSpeakTime"));
    member.setText("level", page.getText(entry + "Level"));
    reply.setElement("data", nextIndex++, member);
    member.clear();
    memberUidCache().write(std::to_string(uin), "Uid", page.getText(entry + "Uid"));
  }
  return nextIndex;
}

std::string getGroupList(std::string_view botQq) {
  JsonDocument groups;
  OpqOutcome outcome =
      postToOpq(opqCommandUrl(bridgeSettings().opqPort, botQq), groupListRequest(), groups);
  if (!outcome.accepted) return failedReply(kRetcodeOpqFailed, outcome.errorText);

  JsonDocument reply;
  reply.load();
  // An empty list is still a list: applications iterate over data.
  reply.makeArray("data");
  const int count = groups.count("ResponseData.GroupLists");
  for (int i = 0; i < count; ++i) {
    const std::string from = "ResponseData.GroupLists[" + std::to_string(i) + "].";
    const std::string to = "data[" + std::to_string(i) + "].";
    // OPQ's numbers are passed on as the strings of their literal text.
    reply.setText(to + "group_create_time", groups.getText(from + "CreateTime"));
    reply.setText(to + "group_id", groups.getText(from + "GroupCode"));
    reply.setText(to + "group_level", "0");
    reply.setText(to + "group_memo", "");
    reply.setText(to + "group_name", groups.getText(from + "GroupName"));
    reply.setText(to + "max_member_count", groups.getText(from + "GroupCnt"));
    reply.setText(to + "member_count", groups.getText(from + "MemberCnt"));
  }
  reply.setInt("retcode", 0);
  reply.setText("status", "ok");
  return reply.toText();
}

std::string getGroupMemberList(std::string_view botQq, std::string_view groupId) {
  const std::string url = opqCommandUrl(bridgeSettings().opqPort, botQq);
  const int64_t groupNumber = leadingDecimal(groupId);

  JsonDocument reply;
  reply.load();
  reply.setInt64("retcode", 0);
  reply.setText("status", "ok");
  reply.makeArray("data");

  std::string lastBuffer;
  int nextIndex = 0;
  for (int request = 0; request < kMaxMemberListRequests; ++request) {
    JsonDocument page;
    OpqOutcome outcome = postToOpq(url, memberListRequest(groupNumber, lastBuffer), page);
    // Half a member list would look like a complete one to the application.
    if (!outcome.accepted) return failedReply(kRetcodeOpqFailed, outcome.errorText);
    nextIndex = appendMemberPage(page, groupNumber, reply, nextIndex);
    lastBuffer = page.getText("ResponseData.LastBuffer");
    if (lastBuffer.empty()) break;
  }
  return reply.toText();
}

}  // namespace bridge
