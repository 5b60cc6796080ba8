// The `flag` of OneBot request events: an opaque text the application hands back in
// set_friend_add_request / set_group_add_request, carrying everything OPQ needs to answer the
// request, so an answer works after a restart of the bridge too (nothing is kept in memory).
//
//   friend request: "friend:" + ReqUid                              e.g. "friend:u_abc"
//   group request:  "group:" + GroupCode + ":" + MsgSeq + ":" + MsgType   e.g. "group:123:456:1"
//
// The events write flags with these functions and the actions read them back with the parsers;
// applications must treat them as opaque. Pure functions; any thread.
#ifndef BRIDGE_STORE_REQUEST_FLAGS_H_
#define BRIDGE_STORE_REQUEST_FLAGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// What answering a group join request or invitation needs (ON_EVENT_GROUP_SYSTEM_MSG_NOTIFY).
struct GroupRequestFlag {
  int64_t groupCode = 0;
  int64_t msgSeq = 0;
  int64_t msgType = 0;
};

std::string friendRequestFlag(std::string_view reqUid);
std::string groupRequestFlag(const GroupRequestFlag& request);

// The ReqUid of a friend request flag; nullopt for anything else (an empty Uid included).
std::optional<std::string> parseFriendRequestFlag(std::string_view flag);
// The values of a group request flag; nullopt for anything else (numbers must be decimal, the
// group positive).
std::optional<GroupRequestFlag> parseGroupRequestFlag(std::string_view flag);

}  // namespace bridge

#endif  // BRIDGE_STORE_REQUEST_FLAGS_H_
