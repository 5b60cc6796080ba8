// The event frames the simulated OPQ pushes on its event WebSocket, shaped as OPQ gives them:
// {"CurrentQQ":BOT,"CurrentPacket":{"EventName":…,"EventData":{…}}}.
//
// Pure functions of the world; any thread that holds the world.
#ifndef BRIDGE_SIM_OPQ_EVENTS_H_
#define BRIDGE_SIM_OPQ_EVENTS_H_

#include <string>
#include <string_view>

#include "sim/world.h"

namespace bridge::sim {

inline constexpr int kGroupMessageType = 82;
inline constexpr int kFriendMessageType = 166;
inline constexpr int kTemporaryMessageType = 141;
inline constexpr int kJoinMessageType = 33;
inline constexpr int kExitMessageType = 34;
inline constexpr int kRevokeC2cCmd = 17;

// Group notify MsgTypes.
inline constexpr int kNotifyJoinRequest = 1;
inline constexpr int kNotifyInvitation = 2;
inline constexpr int kNotifyAdminSet = 3;
inline constexpr int kNotifyAdminUnset = 15;

Json eventFrame(const World& world, std::string_view eventName, Json eventData);

// Where a file's bytes are served, as the Url of an image in an event: base is
// "http://127.0.0.1:PORT"; the URL holds "&" like QQ's own.
std::string fileUrl(std::string_view base, int64_t fileId);

// A message of a chat as OPQ reports it: ON_EVENT_GROUP_NEW_MSG for a group chat,
// ON_EVENT_FRIEND_NEW_MSG for a friend's or a temporary chat. A message of the bot itself is the
// echo OPQ sends of what the bot sent (SenderUin = the bot). In a group, SenderNick is the name
// QQ showed (the card, else the nickname) and GroupInfo.GroupCard the sender's card ("" for
// none); a friend's SenderNick is empty.
Json messageEvent(const World& world, const Chat& chat, const ChatEntry& entry,
                  std::string_view fileBase);

// ON_EVENT_GROUP_MSG_REVOKE / ON_EVENT_FRIEND_MSG_REVOKE: the revoked message's MsgHead with
// C2cCmd 17.
Json revokeEvent(const World& world, const Chat& chat, const ChatEntry& entry);

// ON_EVENT_GROUP_JOIN {MsgHead, Event {AdminUid, Uid}} (AdminUid "" when nobody approved; OPQ
// names no inviter here, the request's group notify does) and ON_EVENT_GROUP_EXIT {MsgHead,
// Event {Uid}, AdminUid too when an admin removed the member}.
Json groupJoinEvent(const World& world, const Group& group, const Person& joiner,
                    std::string_view adminUid, int64_t now);
Json groupExitEvent(const World& world, const Group& group, const Person& leaver,
                    std::string_view adminUid, int64_t now);

// ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY for a pending request (join request or invitation, Status 1).
Json groupRequestEvent(const World& world, const GroupRequest& request);
// ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY for the bot made admin (set) or no longer admin, by actor.
Json adminChangeEvent(const World& world, const Group& group, const Person& actor, bool set,
                      int64_t msgSeq);
// ON_EVENT_FRIEND_SYSTEM_MSG_NOTIFY: Status 1 pending, 3 accepted.
Json friendRequestEvent(const World& world, const FriendRequest& request, int status);
// ON_EVENT_LOGIN_SUCCESS {Nick, Uin}.
Json loginSuccessEvent(const World& world);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_OPQ_EVENTS_H_
