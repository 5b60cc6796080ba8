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
// Threads: every member may be called from any thread at once (one mutex). Results are copies.
#ifndef BRIDGE_STORE_MEMBER_CACHE_H_
#define BRIDGE_STORE_MEMBER_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opq/opq_client.h"

namespace bridge {

// OneBot's role for OPQ's MemberFlag: 1 "owner", 2 "admin", anything else "member".
std::string_view memberRoleName(int memberFlag);

class MemberCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kKeepFor{10};
  // Bounds the Uid pairs and profiles: past it they are dropped and learnt anew, so a long run
  // cannot grow the cache without end.
  static constexpr size_t kMaxAccounts = 200000;

  // `now` is the clock the listing ages are read from (tests pass their own).
  explicit MemberCache(std::function<Clock::time_point()> now = Clock::now);

  // The group's listing becomes `members`, loaded now; each member's Uid pair is remembered.
  void storeGroup(int64_t group, std::vector<OpqMember> members);
  // Adds or replaces one member in the group's listing (from an event), without changing when
  // the listing was loaded; a group without a listing gets none (the member's Uid pair is still
  // remembered).
  void updateMember(int64_t group, const OpqMember& member);
  // Removes a member from the group's listing (left or kicked).
  void removeMember(int64_t group, int64_t uin);
  // Forgets the group's listing (the bot left it).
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

  // Uid pairs, from any listing however old and from remembered profiles.
  std::optional<int64_t> uinOfUid(std::string_view uid) const;
  std::optional<std::string> uidOfUin(int64_t uin) const;

  // A QueryUinByUid answer (or a friend list entry made into one); also remembers its pair.
  void rememberProfile(const OpqUserProfile& profile);
  std::optional<OpqUserProfile> profileOfUin(int64_t uin) const;

  // Forgets every listing, pair and profile.
  void clear();

 private:
  struct Listing {
    Clock::time_point loaded;
    std::vector<OpqMember> members;
    std::unordered_map<int64_t, size_t> indexOfUin;
  };

  bool freshLocked(const Listing& listing) const;
  void rememberPairLocked(std::string_view uid, int64_t uin);

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<int64_t, Listing> groups_;
  std::unordered_map<std::string, int64_t> uinOfUid_;
  std::unordered_map<int64_t, std::string> uidOfUin_;
  std::unordered_map<int64_t, OpqUserProfile> profiles_;
};

}  // namespace bridge

#endif  // BRIDGE_STORE_MEMBER_CACHE_H_
