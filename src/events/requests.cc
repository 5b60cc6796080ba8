#include "events/requests.h"

#include <cstdint>
#include <optional>
#include <string>

#include "events/event_writer.h"
#include "json/document.h"
#include "store/member_cache.h"
#include "store/request_flags.h"

namespace bridge {
namespace {

// Group notify MsgTypes.
constexpr int64_t kJoinRequest = 1;
constexpr int64_t kJoinRequestToo = 6;  // some sources report join requests so
constexpr int64_t kInvitation = 2;
constexpr int64_t kAdminSet = 3;
constexpr int64_t kAdminUnset = 15;

// Notify Statuses.
constexpr int64_t kPending = 1;
constexpr int64_t kFriendAccepted = 3;

EventOutcome unhandled(std::string kind) {
  EventOutcome outcome;
  outcome.unhandledKind = std::move(kind);
  return outcome;
}

EventOutcome groupAdminNotice(const JsonDocument& data, const EventContext& context, bool set) {
  const std::string uid = data.getText("ReqUid");
  const std::optional<int64_t> member = uinOf(context, uid);
  if (!member) return unresolvedOutcome("ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY", "管理员", uid);
  const int64_t group = data.getInt64("GroupCode");
  if (context.members != nullptr) {
    if (std::optional<OpqMember> known = context.members->member(group, *member)) {
      known->memberFlag = set ? 2 : 0;
      context.members->updateMember(group, *known);
    }
  }
  JsonDocument output = startEvent(context, 0, "notice", "notice_type", "group_admin");
  output.setText("sub_type", set ? "set" : "unset");
  output.setInt64("group_id", group);
  output.setInt64("user_id", *member);
  return forwardableOutcome(output);
}

EventOutcome groupRequest(const JsonDocument& data, const EventContext& context, int64_t msgType) {
  const bool invitation = msgType == kInvitation;
  std::string uid = invitation ? data.getText("InvitorUid") : "";
  if (uid.empty()) uid = data.getText("ReqUid");
  const int64_t group = data.getInt64("GroupCode");
  JsonDocument output = startEvent(context, 0, "request", "request_type", "group");
  output.setText("sub_type", invitation ? "invite" : "add");
  output.setInt64("group_id", group);
  output.setInt64("user_id", uinOf(context, uid).value_or(0));
  output.setText("comment", data.getText("MsgAdditional"));
  output.setText("flag", groupRequestFlag(GroupRequestFlag{
                             .groupCode = group,
                             .msgSeq = data.getInt64("MsgSeq"),
                             .msgType = msgType,
                         }));
  return forwardableOutcome(output);
}

// OPQ's join event names no inviter; the request's notify does, in whatever Status it comes.
void rememberInviter(const JsonDocument& data, const EventContext& context) {
  if (context.members == nullptr) return;
  const std::optional<int64_t> inviter = uinOf(context, data.getText("InvitorUid"));
  if (!inviter) return;
  context.members->rememberInviter(data.getInt64("GroupCode"), data.getText("ReqUid"), *inviter);
}

}  // namespace

void uidsOfGroupSystemNotify(const JsonDocument& event, std::vector<std::string>& uids) {
  const JsonDocument data = eventData(event);
  for (std::string_view path : {"ReqUid", "InvitorUid"}) {
    std::string uid = data.getText(path);
    if (!uid.empty()) uids.push_back(std::move(uid));
  }
}

EventOutcome translateGroupSystemNotify(const JsonDocument& event, const EventContext& context) {
  const JsonDocument data = eventData(event);
  const int64_t msgType = data.getInt64("MsgType");
  const int64_t status = data.getInt64("Status");
  if (msgType == kJoinRequest || msgType == kJoinRequestToo || msgType == kInvitation) {
    rememberInviter(data, context);
  }
  switch (msgType) {
    case kAdminSet:
    case kAdminUnset:
      return groupAdminNotice(data, context, msgType == kAdminSet);
    case kJoinRequest:
    case kJoinRequestToo:
    case kInvitation:
      if (status == kPending) return groupRequest(data, context, msgType);
      return unhandled("MsgType=" + std::to_string(msgType) + " Status=" + std::to_string(status));
    default:
      return unhandled("MsgType=" + std::to_string(msgType));
  }
}

void uidsOfFriendSystemNotify(const JsonDocument& event, std::vector<std::string>& uids) {
  std::string uid = eventData(event).getText("ReqUid");
  if (!uid.empty()) uids.push_back(std::move(uid));
}

EventOutcome translateFriendSystemNotify(const JsonDocument& event, const EventContext& context) {
  const JsonDocument data = eventData(event);
  const std::string uid = data.getText("ReqUid");
  const int64_t status = data.getInt64("Status");
  if (status == kPending) {
    JsonDocument output =
        startEvent(context, data.getInt64("ReqTime"), "request", "request_type", "friend");
    output.setInt64("user_id", uinOf(context, uid).value_or(0));
    output.setText("comment", data.getText("MsgAdditional"));
    output.setText("flag", friendRequestFlag(uid));
    return forwardableOutcome(output);
  }
  if (status == kFriendAccepted) {
    const std::optional<int64_t> user = uinOf(context, uid);
    if (!user) return unresolvedOutcome("ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY", "新好友", uid);
    JsonDocument output =
        startEvent(context, data.getInt64("ReqTime"), "notice", "notice_type", "friend_add");
    output.setInt64("user_id", *user);
    return forwardableOutcome(output);
  }
  return unhandled("Status=" + std::to_string(status));
}

}  // namespace bridge
