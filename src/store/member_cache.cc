#include "store/member_cache.h"

#include <utility>

namespace bridge {

std::string_view memberRoleName(int memberFlag) {
  if (memberFlag == 1) return "owner";
  if (memberFlag == 2) return "admin";
  return "member";
}

SenderDetails senderDetailsOf(const OpqMember& member) {
  return SenderDetails{
      .role = std::string(memberRoleName(member.memberFlag)),
      .level = std::to_string(member.level),
      .title = member.title,
  };
}

MemberCache::MemberCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool MemberCache::freshLocked(const Listing& listing) const {
  return now_() - listing.loaded < kKeepFor;
}

void MemberCache::rememberPairLocked(std::string_view uid, int64_t uin) {
  if (uid.empty() || uin <= 0) return;
  if (uinOfUid_.size() >= kMaxAccounts && uinOfUid_.find(std::string(uid)) == uinOfUid_.end()) {
    uinOfUid_.clear();
    uidOfUin_.clear();
    profiles_.clear();
  }
  uinOfUid_[std::string(uid)] = uin;
  uidOfUin_[uin] = std::string(uid);
}

void MemberCache::keepCardLocked(int64_t group, int64_t uin, std::string_view card) {
  auto inGroup = cards_.find(group);
  if (card.empty()) {
    if (inGroup == cards_.end()) return;
    cardCount_ -= inGroup->second.erase(uin);
    if (inGroup->second.empty()) cards_.erase(inGroup);
    return;
  }
  if (cardCount_ >= kMaxAccounts) {
    cards_.clear();
    cardCount_ = 0;
  }
  auto [at, added] = cards_[group].insert_or_assign(uin, std::string(card));
  if (added) ++cardCount_;
}

void MemberCache::storeGroup(int64_t group, std::vector<OpqMember> members) {
  Listing listing;
  listing.members = std::move(members);
  listing.indexOfUin.reserve(listing.members.size());
  std::lock_guard lock(mu_);
  listing.loaded = now_();
  auto keptCards = cards_.find(group);
  for (size_t i = 0; i < listing.members.size(); ++i) {
    OpqMember& member = listing.members[i];
    listing.indexOfUin[member.uin] = i;
    rememberPairLocked(member.uid, member.uin);
    if (!member.card.empty()) {
      keepCardLocked(group, member.uin, member.card);
      keptCards = cards_.find(group);  // the insertion may have cleared or rehashed cards_
    } else if (keptCards != cards_.end()) {
      auto card = keptCards->second.find(member.uin);
      if (card != keptCards->second.end()) member.card = card->second;
    }
  }
  groups_[group] = std::move(listing);
}

void MemberCache::updateMember(int64_t group, const OpqMember& member) {
  std::lock_guard lock(mu_);
  rememberPairLocked(member.uid, member.uin);
  keepCardLocked(group, member.uin, member.card);
  auto found = groups_.find(group);
  if (found == groups_.end()) return;
  Listing& listing = found->second;
  auto at = listing.indexOfUin.find(member.uin);
  if (at != listing.indexOfUin.end()) {
    listing.members[at->second] = member;
  } else {
    listing.indexOfUin[member.uin] = listing.members.size();
    listing.members.push_back(member);
  }
}

void MemberCache::noteCard(int64_t group, int64_t uin, std::string_view card) {
  if (uin <= 0) return;
  std::lock_guard lock(mu_);
  keepCardLocked(group, uin, card);
  auto found = groups_.find(group);
  if (found == groups_.end()) return;
  auto at = found->second.indexOfUin.find(uin);
  if (at != found->second.indexOfUin.end()) found->second.members[at->second].card = card;
}

void MemberCache::removeMember(int64_t group, int64_t uin) {
  std::lock_guard lock(mu_);
  keepCardLocked(group, uin, "");
  auto found = groups_.find(group);
  if (found == groups_.end()) return;
  Listing& listing = found->second;
  auto at = listing.indexOfUin.find(uin);
  if (at == listing.indexOfUin.end()) return;
  listing.members.erase(listing.members.begin() + static_cast<ptrdiff_t>(at->second));
  listing.indexOfUin.clear();
  for (size_t i = 0; i < listing.members.size(); ++i) {
    listing.indexOfUin[listing.members[i].uin] = i;
  }
}

void MemberCache::forgetGroup(int64_t group) {
  std::lock_guard lock(mu_);
  groups_.erase(group);
  if (auto cards = cards_.find(group); cards != cards_.end()) {
    cardCount_ -= cards->second.size();
    cards_.erase(cards);
  }
}

std::optional<OpqMember> MemberCache::member(int64_t group, int64_t uin) const {
  std::lock_guard lock(mu_);
  auto found = groups_.find(group);
  if (found == groups_.end() || !freshLocked(found->second)) return std::nullopt;
  auto at = found->second.indexOfUin.find(uin);
  if (at == found->second.indexOfUin.end()) return std::nullopt;
  return found->second.members[at->second];
}

std::optional<std::vector<OpqMember>> MemberCache::members(int64_t group) const {
  std::lock_guard lock(mu_);
  auto found = groups_.find(group);
  if (found == groups_.end() || !freshLocked(found->second)) return std::nullopt;
  return found->second.members;
}

std::optional<OpqMember> MemberCache::memberInAnyGroup(int64_t uin) const {
  std::lock_guard lock(mu_);
  for (const auto& [group, listing] : groups_) {
    auto at = listing.indexOfUin.find(uin);
    if (at != listing.indexOfUin.end()) return listing.members[at->second];
  }
  return std::nullopt;
}

bool MemberCache::hasFreshListing(int64_t group) const {
  std::lock_guard lock(mu_);
  auto found = groups_.find(group);
  return found != groups_.end() && freshLocked(found->second);
}

std::optional<std::string> MemberCache::nicknameOf(int64_t group, int64_t uin) const {
  std::lock_guard lock(mu_);
  auto nickIn = [uin](const Listing& listing) -> const std::string* {
    auto at = listing.indexOfUin.find(uin);
    if (at == listing.indexOfUin.end()) return nullptr;
    const std::string& nick = listing.members[at->second].nick;
    return nick.empty() ? nullptr : &nick;
  };
  auto own = groups_.find(group);
  if (own != groups_.end()) {
    if (const std::string* nick = nickIn(own->second)) return *nick;
  }
  if (auto profile = profiles_.find(uin);
      profile != profiles_.end() && !profile->second.nick.empty()) {
    return profile->second.nick;
  }
  for (const auto& [code, listing] : groups_) {
    if (code == group) continue;
    if (const std::string* nick = nickIn(listing)) return *nick;
  }
  return std::nullopt;
}

std::optional<int64_t> MemberCache::uinOfUid(std::string_view uid) const {
  std::lock_guard lock(mu_);
  auto found = uinOfUid_.find(std::string(uid));
  if (found == uinOfUid_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> MemberCache::uidOfUin(int64_t uin) const {
  std::lock_guard lock(mu_);
  auto found = uidOfUin_.find(uin);
  if (found == uidOfUin_.end()) return std::nullopt;
  return found->second;
}

void MemberCache::rememberProfile(const OpqUserProfile& profile) {
  if (profile.uin <= 0) return;
  std::lock_guard lock(mu_);
  rememberPairLocked(profile.uid, profile.uin);
  if (profiles_.size() >= kMaxAccounts) profiles_.clear();
  profiles_[profile.uin] = profile;
}

std::optional<OpqUserProfile> MemberCache::profileOfUin(int64_t uin) const {
  std::lock_guard lock(mu_);
  auto found = profiles_.find(uin);
  if (found == profiles_.end()) return std::nullopt;
  return found->second;
}

void MemberCache::rememberInviter(int64_t group, std::string_view uid, int64_t inviter) {
  if (uid.empty() || inviter <= 0) return;
  std::lock_guard lock(mu_);
  if (inviters_.size() >= kMaxInviters) inviters_.clear();
  inviters_[{group, std::string(uid)}] = inviter;
}

std::optional<int64_t> MemberCache::takeInviter(int64_t group, std::string_view uid) {
  std::lock_guard lock(mu_);
  auto found = inviters_.find({group, std::string(uid)});
  if (found == inviters_.end()) return std::nullopt;
  const int64_t inviter = found->second;
  inviters_.erase(found);
  return inviter;
}

void MemberCache::clear() {
  std::lock_guard lock(mu_);
  groups_.clear();
  uinOfUid_.clear();
  uidOfUin_.clear();
  profiles_.clear();
  cards_.clear();
  cardCount_ = 0;
  inviters_.clear();
}

}  // namespace bridge
