#include "events/uin_resolver.h"

#include "opq/opq_client.h"
#include "store/member_cache.h"

namespace bridge {

UinResolver::UinResolver(MemberCache& cache, OpqClient& opq, std::function<Clock::time_point()> now)
    : cache_(cache), opq_(opq), now_(std::move(now)) {}

UinResolver::~UinResolver() { stop(); }

UinResolver::Known UinResolver::known(std::string_view uid) {
  std::lock_guard lock(mu_);
  return knownLocked(uid);
}

UinResolver::Known UinResolver::knownLocked(std::string_view uid) {
  if (uid.empty()) return {State::kFailed, 0};
  if (std::optional<int64_t> uin = cache_.uinOfUid(uid)) return {State::kKnown, *uin};
  const auto failed = failedAt_.find(std::string(uid));
  if (failed == failedAt_.end()) return {};
  if (now_() - failed->second < kRememberFailuresFor) return {State::kFailed, 0};
  failedAt_.erase(failed);  // its entry in failureOrder_ is skipped when pruned
  return {};
}

bool UinResolver::resolve(std::string_view uid, Done done) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  const Known now = knownLocked(uid);
  if (now.state != State::kUnasked) {
    lock.unlock();
    done(now.state == State::kKnown ? std::optional<int64_t>(now.uin) : std::nullopt);
    return true;
  }
  std::string key(uid);
  auto [waiting, first] = asking_.try_emplace(key);
  waiting->second.push_back(std::move(done));
  if (!first) return true;  // the look-up under way answers this one too
  if (!lookups_.post([this, key] { lookUp(key); })) {
    asking_.erase(key);
    return false;
  }
  return true;
}

void UinResolver::lookUp(const std::string& uid) {
  // The client logs a failed call itself.
  OpqResult<OpqUserProfile> profile =
      opq_.queryUinByUid(uid, OpqCallOptions{.timeout = kLookupTimeout});
  std::optional<int64_t> uin;
  if (profile.ok() && profile.value.uin != 0) {
    // The answer is about the Uid asked, whatever OPQ wrote back in its Uid. It goes into the
    // cache before the look-up ends, so a resolve() after that finds it there.
    profile.value.uid = uid;
    cache_.rememberProfile(profile.value);
    uin = profile.value.uin;
  }
  std::vector<Done> waiting;
  {
    std::lock_guard lock(mu_);
    if (!uin && profile.status.failure != OpqFailure::kConnect) {
      const Clock::time_point now = now_();
      failedAt_[uid] = now;
      failureOrder_.emplace_back(uid, now);
      pruneFailures(now);
    }
    auto asked = asking_.find(uid);
    if (asked != asking_.end()) {
      waiting = std::move(asked->second);
      asking_.erase(asked);
    }
  }
  for (Done& done : waiting) done(uin);
}

void UinResolver::pruneFailures(Clock::time_point now) {
  while (!failureOrder_.empty()) {
    const auto& [uid, at] = failureOrder_.front();
    if (failedAt_.size() <= kMaxRememberedFailures && now - at < kRememberFailuresFor) break;
    const auto remembered = failedAt_.find(uid);
    if (remembered != failedAt_.end() && remembered->second == at) failedAt_.erase(remembered);
    failureOrder_.pop_front();
  }
}

void UinResolver::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  lookups_.stop();
  std::lock_guard lock(mu_);
  asking_.clear();
}

}  // namespace bridge
