// The notice rows of the event table: members joining and leaving groups, recalled messages,
// and group file uploads (which OPQ reports as group messages).
//
// OPQ names members by Uid ("u_…"); the rows list the Uids they need (uidsOf*), and the intake
// hands the translators their QQ numbers in context.uins. An event whose principal member has no
// known QQ number is not forwarded (a console line says so).
#ifndef BRIDGE_EVENTS_NOTICES_H_
#define BRIDGE_EVENTS_NOTICES_H_

#include "events/event_table.h"

namespace bridge {

// ON_EVENT_GROUP_JOIN {MsgHead {FromUin: group, MsgType 33, MsgTime}, Event {Uid, AdminUid}}
// (AdminUid "" when nobody approved) → notice group_increase: user_id the new member; sub_type
// "invite" with operator_id the inviter when the group system notify of the request named one
// (MemberCache::takeInviter; the join itself never does), else "approve" with operator_id the
// admin who let them in, or the member when nobody is named. The member goes into the group's
// cached listing when the cache knows their nickname.
void uidsOfGroupJoin(const JsonDocument& event, std::vector<std::string>& uids);
EventOutcome translateGroupJoin(const JsonDocument& event, const EventContext& context);

// ON_EVENT_GROUP_EXIT {MsgHead {FromUin: group, MsgType 34, C2cCmd}, Event {Uid, AdminUid}}
// → notice group_decrease: sub_type "leave" (operator_id = user_id), "kick" when an admin other
// than the member is named (operator_id the admin), "kick_me" when the bot was removed or the
// group was dissolved (C2cCmd 212; user_id the bot). The member leaves the cached listing; for the
// bot the whole group is forgotten.
void uidsOfGroupExit(const JsonDocument& event, std::vector<std::string>& uids);
EventOutcome translateGroupExit(const JsonDocument& event, const EventContext& context);

// ON_EVENT_GROUP_MSG_REVOKE / ON_EVENT_FRIEND_MSG_REVOKE {MsgHead of the recalled message
// (FromUin, SenderUin, MsgSeq, MsgRandom, MsgTime, MsgUid; C2cCmd 17)} → notice group_recall
// {group_id, user_id the author, operator_id (the author: OPQ names no other), message_id} /
// friend_recall {user_id, message_id}, with `time` the recall's (context.now: the MsgTime is the
// message's). message_id is the store's id of the recalled message; a message the store has not
// seen is stored (without content) to give it one.
EventOutcome translateGroupRecall(const JsonDocument& event, const EventContext& context);
EventOutcome translateFriendRecall(const JsonDocument& event, const EventContext& context);

// A group message whose MsgBody has File {FileName, FileSize, PathId} → notice group_upload
// {group_id, user_id the sender, file {id: PathId, name, size, busid 0}}. Called by the message
// row; fromBot is set for the bot's own upload.
EventOutcome groupUploadNotice(const JsonDocument& event, const EventContext& context);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_NOTICES_H_
