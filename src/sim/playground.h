// The chat page's side of the world: what a person does in the page (writes as a group member
// or a friend, recalls a message, presses an event button) turned into world changes and the
// OPQ events QQ would give the bot, and the snapshot of the world the page draws.
//
// Pure functions of the world and their arguments; the caller holds the world's lock.
#ifndef BRIDGE_SIM_PLAYGROUND_H_
#define BRIDGE_SIM_PLAYGROUND_H_

#include <string>
#include <string_view>
#include <vector>

#include "sim/world.h"

namespace bridge::sim {

struct PageOutcome {
  Json result;               // {"ok":true,…} or {"ok":false,"error":text}
  std::vector<Json> events;  // event frames for every event client
  bool changed = false;      // the world changed
};

// {"chat":"group:G"|"friend:U"|"temp:G:U","from":UIN,"content":text,"mentions":[UIN,…],
//  "images":[{"base64":…}]}: a message from `from`. Content holds "@Name" for each mention and
// "[表情N]" for faces, as QQ writes them; UIN 0 mentions everyone.
PageOutcome sendAsUser(World& world, const Json& request, int64_t now, std::string_view fileBase);

// {"chat":key,"seq":N}: the sender takes back their own message.
PageOutcome recallAsUser(World& world, const Json& request, int64_t now);

// {"kind":…, …}: the event buttons. Kinds: "member_join" {group, uin?, nick?},
// "member_leave" {group, uin}, "friend_request" {uin?, nick?, comment?},
// "group_invitation" {invitor?, groupName?}, "join_request" {group, uin?, nick?, comment?},
// "admin_set" / "admin_unset" {group}, "login" {}.
PageOutcome runPageEvent(World& world, const Json& request, int64_t now);

// What the page draws: the bot, groups with members and roles, friends, every chat with its
// entries, pending requests.
Json pageState(const World& world, int64_t now);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_PLAYGROUND_H_
