// MemberCache: what the bridge knows about the members of the bot's groups and about accounts
// it has looked up, so that member operations (which OPQ names by Uid, "u_…") and events (which
// carry Uids and need roles) do not ask OPQ every time.
//
// Per group it keeps the member listing (OPQ's member pages) with the time it was loaded; a
// listing is fresh for kKeepFor (10 minutes), after which member() no longer returns it and the
// caller lists the group again. Uid <-> QQ number pairs never change, so they are kept apart
// from the listings and stay known after a listing expires: every listed member adds one, and
// so does every QueryUinByUid answer (rememberProfile). clear() forgets everything (the OneBot
// action clean_cache).
//
// Group cards: OPQ's current member pages carry no GroupCard (only the old API's did); a member's
// card is seen in the MsgHead.GroupInfo.GroupCard of the member's group messages (noteCard). The
// cache keeps the last card known of each member apart from the listings, so a new listing
// without cards keeps them; a page that does carry a GroupCard is newer than what was kept and
// replaces it. A member who leaves loses the card, as in QQ.
//
// Inviters: OPQ's join event names no inviter; the group system notify of the request does
// (InvitorUid). rememberInviter keeps it until the join comes (takeInviter).
//
// Threads: every member may be called from any thread at once (one mutex). Results are copies.
#ifndef BRIDGE_STORE_MEMBER_CACHE_H_
#define BRIDGE_STORE_MEMBER_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message/message_event.h"
#include "opq/opq_client.h"

namespace bridge {

// OneBot's role for OPQ's MemberFlag: 1 "owner", 2 "admin", anything else "member".
std::string_view memberRoleName(int memberFlag);
// A listed member as a group message's event shows its sender: role, level and title.
SenderDetails senderDetailsOf(const OpqMember& member);

class MemberCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kKeepFor{10};
  // Bounds the Uid pairs and profiles: past it they are dropped and learnt anew, so a long run
  // cannot grow the cache without end.
  static constexpr size_t kMaxAccounts = 200000;

  // `now` is the clock the listing ages are read from (tests pass their own).
  explicit MemberCache(std::function<Clock::time_point()> now = Clock::now);

  // Bounds the pending inviters: past it they are dropped (those joins then read as approved).
  static constexpr size_t kMaxInviters = 10000;

  // The group's listing becomes `members`, loaded now; each member's Uid pair is remembered. A
  // member whose page gave no card gets the card kept for them; one whose page gave a card
  // keeps that.
  void storeGroup(int64_t group, std::vector<OpqMember> members);
  // Adds or replaces one member in the group's listing (from an event or an action), without
  // changing when the listing was loaded; a group without a listing gets none (the member's Uid
  // pair is still remembered). member.card becomes the card kept for them ("" forgets it).
  void updateMember(int64_t group, const OpqMember& member);
  // The member's group card as their group message showed it ("" : none); the listing's entry,
  // if there is one, follows.
  void noteCard(int64_t group, int64_t uin, std::string_view card);
  // Removes a member from the group's listing (left or kicked), and the card kept for them.
  void removeMember(int64_t group, int64_t uin);
  // Forgets the group's listing and its cards (the bot left it).
  void forgetGroup(int64_t group);

  // The member from a fresh listing of the group; nullopt when the group has no fresh listing
  // or the listing has no such member.
  std::optional<OpqMember> member(int64_t group, int64_t uin) const;
  // A fresh listing of the whole group, in OPQ's order; nullopt when there is none.
  std::optional<std::vector<OpqMember>> members(int64_t group) const;
  // The member's entry in any group's listing, however old (the bot's own nickname, say);
  // nullopt when no listing has it.
  std::optional<OpqMember> memberInAnyGroup(int64_t uin) const;
  // Whether the group's listing is fresh.
  bool hasFreshListing(int64_t group) const;
  // The account's QQ nickname as far as the cache knows it, without asking OPQ: the group's
  // listing however old, else a QueryUinByUid answer, else any other group's listing. nullopt
  // when none of them has a non-empty one.
  std::optional<std::string> nicknameOf(int64_t group, int64_t uin) const;

  // Uid pairs, from any listing however old and from remembered profiles.
  std::optional<int64_t> uinOfUid(std::string_view uid) const;
  std::optional<std::string> uidOfUin(int64_t uin) const;

  // A QueryUinByUid answer (or a friend list entry made into one); also remembers its pair.
  void rememberProfile(const OpqUserProfile& profile);
  std::optional<OpqUserProfile> profileOfUin(int64_t uin) const;

  // The QQ number of whoever invited `uid` into `group` (from the group system notify), kept
  // until taken; takeInviter gives it once and forgets it.
  void rememberInviter(int64_t group, std::string_view uid, int64_t inviter);
  std::optional<int64_t> takeInviter(int64_t group, std::string_view uid);

  // Forgets every listing, pair, profile, card and inviter.
  void clear();

 private:
  struct Listing {
    Clock::time_point loaded;
    std::vector<OpqMember> members;
    std::unordered_map<int64_t, size_t> indexOfUin;
  };

  bool freshLocked(const Listing& listing) const;
  void rememberPairLocked(std::string_view uid, int64_t uin);
  // Keeps `card` as the member's ("" forgets theirs).
  void keepCardLocked(int64_t group, int64_t uin, std::string_view card);

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<int64_t, Listing> groups_;
  std::unordered_map<std::string, int64_t> uinOfUid_;
  std::unordered_map<int64_t, std::string> uidOfUin_;
  std::unordered_map<int64_t, OpqUserProfile> profiles_;
  std::unordered_map<int64_t, std::unordered_map<int64_t, std::string>> cards_;  // group, uin
  size_t cardCount_ = 0;  // the cards in cards_, bounded by kMaxAccounts
  std::map<std::pair<int64_t, std::string>, int64_t> inviters_;  // (group, uid) -> inviter
};

}  // namespace bridge

#endif  // BRIDGE_STORE_MEMBER_CACHE_H_
