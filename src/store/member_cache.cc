#include "store/member_cache.h"

#include <utility>

namespace bridge {

std::string_view memberRoleName(int memberFlag) {
  if (memberFlag == 1) return "owner";
  if (memberFlag == 2) return "admin";
  return "member";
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

void MemberCache::storeGroup(int64_t group, std::vector<OpqMember> members) {
  Listing listing;
  listing.members = std::move(members);
  listing.indexOfUin.reserve(listing.members.size());
  std::lock_guard lock(mu_);
  listing.loaded = now_();
  for (size_t i = 0; i < listing.members.size(); ++i) {
    listing.indexOfUin[listing.members[i].uin] = i;
    rememberPairLocked(listing.members[i].uid, listing.members[i].uin);
  }
  groups_[group] = std::move(listing);
}

void MemberCache::updateMember(int64_t group, const OpqMember& member) {
  std::lock_guard lock(mu_);
  rememberPairLocked(member.uid, member.uin);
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

void MemberCache::removeMember(int64_t group, int64_t uin) {
  std::lock_guard lock(mu_);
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

void MemberCache::clear() {
  std::lock_guard lock(mu_);
  groups_.clear();
  uinOfUid_.clear();
  uidOfUin_.clear();
  profiles_.clear();
}

}  // namespace bridge
