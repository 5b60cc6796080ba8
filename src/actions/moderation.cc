#include "actions/moderation.h"

#include "actions/group_queries.h"
#include "core/bridge_settings.h"
#include "json/document.h"
#include "opq/opq_api.h"
#include "store/member_cache.h"

namespace bridge {

std::string banRequest(int64_t groupNumber, std::string_view uid, int32_t duration) {
  JsonDocument request;
  request.load();
  request.setText("CgiCmd", "SsoGroup.Op");
  request.setInt("CgiRequest.OpCode", 4691);
  // OpCode 4691 takes the group in Uin; the member is named by Uid alone.
  request.setInt64("CgiRequest.Uin", groupNumber);
  request.setText("CgiRequest.Uid", uid);
  request.setInt("CgiRequest.BanTime", duration);
  return request.toText();
}

OpqOutcome banGroupMember(std::string_view botQq, std::string_view groupId, std::string_view userId,
                          int32_t duration) {
  // The cache is keyed by the decimal text of OPQ's member list, so a user_id written otherwise
  // ("0123") misses and lists the group again.
  std::string uid = memberUidCache().read(userId, "Uid", "");
  if (uid.empty()) {
    getGroupMemberList(botQq, groupId);
    uid = memberUidCache().read(userId, "Uid", "");
  }
  JsonDocument reply;
  return postToOpq(opqCommandUrl(bridgeSettings().opqPort, botQq),
                   banRequest(leadingDecimal(groupId), uid, duration), reply);
}

}  // namespace bridge
