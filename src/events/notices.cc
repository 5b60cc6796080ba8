#include "events/notices.h"

#include <cstdint>
#include <optional>
#include <string>

#include "events/event_writer.h"
#include "json/document.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace bridge {
namespace {

constexpr int64_t kGroupDissolved = 212;  // C2cCmd of a group exit: the group was dissolved

void addUid(const JsonDocument& data, std::string_view path, std::vector<std::string>& uids) {
  std::string uid = data.getText(path);
  if (!uid.empty()) uids.push_back(std::move(uid));
}

// The id of a recalled message: the store's, or a new one for a message the store never saw,
// so that the application can still tell recalls apart. 0 without a store.
int32_t recalledMessageId(const EventContext& context, const JsonDocument& head, TargetType kind,
                          int64_t group, int64_t peer) {
  if (context.store == nullptr) return 0;
  const int64_t msgSeq = head.getInt64("MsgSeq");
  const std::optional<StoredMessage> known = kind == kGroupTarget
                                                 ? context.store->findGroupMessage(group, msgSeq)
                                                 : context.store->findPrivateMessage(peer, msgSeq);
  if (known) return known->id;
  StoredMessage message;
  message.kind = kind;
  message.group = group;
  message.peer = peer;
  message.sender = head.getInt64("SenderUin");
  message.senderNickname = head.getText("SenderNick");
  message.msgSeq = msgSeq;
  message.msgRandom = head.getInt64("MsgRandom");
  message.msgTime = head.getInt64("MsgTime");
  message.msgUid = head.getInt64("MsgUid");
  message.own = message.sender == context.selfId;
  message.segments = "[]";
  return context.store->store(message).id;
}

}  // namespace

void uidsOfGroupJoin(const JsonDocument& event, std::vector<std::string>& uids) {
  const JsonDocument data = eventData(event);
  addUid(data, "Event.Uid", uids);
  addUid(data, "Event.AdminUid", uids);
}

EventOutcome translateGroupJoin(const JsonDocument& event, const EventContext& context) {
  const JsonDocument data = eventData(event);
  const std::string uid = data.getText("Event.Uid");
  const std::optional<int64_t> member = uinOf(context, uid);
  if (!member) return unresolvedOutcome("ON_EVENT_GROUP_JOIN", "新成员", uid);
  const std::optional<int64_t> admin = uinOf(context, data.getText("Event.AdminUid"));
  const int64_t group = data.getInt64("MsgHead.FromUin");
  const int64_t joinTime = data.getInt64("MsgHead.MsgTime");

  std::optional<int64_t> inviter;
  if (context.members != nullptr) {
    inviter = context.members->takeInviter(group, uid);
    // The newcomer joins the cached listing only when the cache knows their nickname (OPQ's
    // QueryUinByUid answer for the Uid, or another group's listing); a half-known entry would be
    // served as member data. Without one, the listing lacks them and a look-up lists the group.
    if (std::optional<std::string> nick = context.members->nicknameOf(group, *member)) {
      OpqMember joined;
      joined.uin = *member;
      joined.uid = uid;
      joined.nick = std::move(*nick);
      joined.joinTime = joinTime > 0 ? joinTime : context.now;
      context.members->updateMember(group, joined);
    }
  }
  JsonDocument output = startEvent(context, joinTime, "notice", "notice_type", "group_increase");
  output.setText("sub_type", inviter ? "invite" : "approve");
  output.setInt64("group_id", group);
  output.setInt64("operator_id", inviter ? *inviter : admin.value_or(*member));
  output.setInt64("user_id", *member);
  return forwardableOutcome(output);
}

void uidsOfGroupExit(const JsonDocument& event, std::vector<std::string>& uids) {
  const JsonDocument data = eventData(event);
  addUid(data, "Event.Uid", uids);
  addUid(data, "Event.AdminUid", uids);
}

EventOutcome translateGroupExit(const JsonDocument& event, const EventContext& context) {
  const JsonDocument data = eventData(event);
  const std::string uid = data.getText("Event.Uid");
  const std::optional<int64_t> leaver = uinOf(context, uid);
  const std::optional<int64_t> admin = uinOf(context, data.getText("Event.AdminUid"));
  const bool dissolved = data.getInt64("MsgHead.C2cCmd") == kGroupDissolved;
  const int64_t group = data.getInt64("MsgHead.FromUin");
  if (!leaver && !dissolved) return unresolvedOutcome("ON_EVENT_GROUP_EXIT", "退群成员", uid);

  std::string_view subType;
  int64_t user = 0;
  int64_t operatorId = 0;
  if (dissolved || *leaver == context.selfId) {
    // The bot is out of the group: removed by an admin, or the group is gone.
    user = context.selfId;
    const bool removed = dissolved || (admin && *admin != context.selfId);
    subType = removed ? "kick_me" : "leave";
    operatorId = admin ? *admin : leaver.value_or(context.selfId);
  } else {
    user = *leaver;
    operatorId = admin.value_or(user);
    subType = operatorId != user ? "kick" : "leave";
  }

  if (context.members != nullptr) {
    if (user == context.selfId) {
      context.members->forgetGroup(group);
    } else {
      context.members->removeMember(group, user);
    }
  }
  JsonDocument output = startEvent(context, data.getInt64("MsgHead.MsgTime"), "notice",
                                   "notice_type", "group_decrease");
  output.setText("sub_type", subType);
  output.setInt64("group_id", group);
  output.setInt64("operator_id", operatorId);
  output.setInt64("user_id", user);
  return forwardableOutcome(output);
}

EventOutcome translateGroupRecall(const JsonDocument& event, const EventContext& context) {
  const JsonDocument head = eventData(event).getMember("", "MsgHead");
  const int64_t group = head.getInt64("FromUin");
  const int64_t author = head.getInt64("SenderUin");
  const int32_t messageId = recalledMessageId(context, head, kGroupTarget, group, 0);
  // The head is the recalled message's: its MsgTime is when it was sent, not recalled.
  JsonDocument output = startEvent(context, 0, "notice", "notice_type", "group_recall");
  output.setInt64("group_id", group);
  output.setInt64("user_id", author);
  output.setInt64("operator_id", author);
  output.setInt("message_id", messageId);
  return forwardableOutcome(output);
}

EventOutcome translateFriendRecall(const JsonDocument& event, const EventContext& context) {
  const JsonDocument head = eventData(event).getMember("", "MsgHead");
  // A message the bot sent has the bot as FromUin and the friend as ToUin.
  const int64_t from = head.getInt64("FromUin");
  const int64_t peer = from == context.selfId ? head.getInt64("ToUin") : from;
  const int32_t messageId = recalledMessageId(context, head, kPrivateTarget, 0, peer);
  JsonDocument output = startEvent(context, 0, "notice", "notice_type", "friend_recall");
  output.setInt64("user_id", head.getInt64("SenderUin"));
  output.setInt("message_id", messageId);
  return forwardableOutcome(output);
}

EventOutcome groupUploadNotice(const JsonDocument& event, const EventContext& context) {
  const JsonDocument data = eventData(event);
  const JsonDocument file = data.getMember("MsgBody", "File");
  const int64_t sender = data.getInt64("MsgHead.SenderUin");
  JsonDocument output = startEvent(context, data.getInt64("MsgHead.MsgTime"), "notice",
                                   "notice_type", "group_upload");
  output.setInt64("group_id", data.getInt64("MsgHead.FromUin"));
  output.setInt64("user_id", sender);
  JsonDocument written = output.at("file");
  written.setText("id", file.getText("PathId"));
  written.setText("name", file.getText("FileName"));
  written.setInt64("size", file.getInt64("FileSize"));
  // OPQ names no bus id; OneBot's is a number the standard leaves to the implementation.
  written.setInt64("busid", 0);
  EventOutcome outcome = forwardableOutcome(output);
  outcome.fromBot = sender == context.selfId;
  return outcome;
}

}  // namespace bridge
