// The rows of OPQ's system notifications: requests to the bot (a friend request, a request to
// join a group the bot manages, an invitation of the bot into a group) and the admin changes OPQ
// reports the same way.
//
// A request's `flag` (store/request_flags.h) carries what OPQ needs to answer it, so
// set_friend_add_request / set_group_add_request work after a restart of the bridge too.
#ifndef BRIDGE_EVENTS_REQUESTS_H_
#define BRIDGE_EVENTS_REQUESTS_H_

#include "events/event_table.h"

namespace bridge {

// ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY {GroupCode, GroupName, ReqUid, ReqUidNick, InvitorUid,
// ActorUid, MsgAdditional, MsgSeq, MsgType, Status}, by MsgType:
//   1 or 6 (a join request; sources differ), Status 1 → request group "add": user_id the
//     requester, comment MsgAdditional, flag of (GroupCode, MsgSeq, MsgType);
//   2 (the bot invited), Status 1 → request group "invite": user_id the inviter (InvitorUid, else
//     ReqUid);
//   3 / 15 → notice group_admin "set" / "unset" for ReqUid; the cached listing follows.
// An InvitorUid of a request (1, 6, 2) is kept in context.members for the join that follows
// (notices.h), which names no inviter.
// Anything else (other MsgTypes, requests already dealt with) is an unhandled kind. A requester
// whose QQ number is unknown gives user_id 0: the flag still answers the request.
void uidsOfGroupSystemNotify(const JsonDocument& event, std::vector<std::string>& uids);
EventOutcome translateGroupSystemNotify(const JsonDocument& event, const EventContext& context);

// ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY {ReqUid, ReqUidNick, MsgAdditional, Status, Src, ReqTime}:
// Status 1 (pending) → request friend {user_id, comment MsgAdditional, flag of ReqUid}, time
// ReqTime; Status 3 (accepted) → notice friend_add {user_id}; other statuses are unhandled kinds.
void uidsOfFriendSystemNotify(const JsonDocument& event, std::vector<std::string>& uids);
EventOutcome translateFriendSystemNotify(const JsonDocument& event, const EventContext& context);

}  // namespace bridge

#endif  // BRIDGE_EVENTS_REQUESTS_H_
