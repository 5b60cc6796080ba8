#include "events/sender_directory.h"

#include <string>
#include <utility>
#include <vector>

#include "opq/opq_client.h"
#include "store/member_cache.h"

namespace bridge {

SenderDirectory::SenderDirectory(MemberCache& cache, OpqClient& opq,
                                 std::function<Clock::time_point()> now)
    : cache_(cache), opq_(opq), now_(std::move(now)) {}

SenderDirectory::~SenderDirectory() { worker_.stop(); }

std::optional<SenderDetails> SenderDirectory::lookup(int64_t group, int64_t uin) {
  if (std::optional<OpqMember> member = cache_.member(group, uin)) return senderDetailsOf(*member);
  // A fresh listing without the member: someone who joined since; the listing ages out soon.
  if (cache_.hasFreshListing(group)) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    GroupState& state = groups_[group];
    if (state.fetching) return std::nullopt;
    if (state.failedAt && now_() - *state.failedAt < kRetryAfter) return std::nullopt;
    state.fetching = true;
  }
  worker_.post([this, group] { fetch(group); });
  return std::nullopt;
}

void SenderDirectory::fetch(int64_t group) {
  // The client logs a failed call itself.
  OpqResult<std::vector<OpqMember>> members = opq_.allMembers(group);
  if (members.ok()) cache_.storeGroup(group, std::move(members.value));
  std::lock_guard lock(mu_);
  GroupState& state = groups_[group];
  state.fetching = false;
  if (members.ok()) {
    state.failedAt.reset();
  } else {
    state.failedAt = now_();
  }
}

}  // namespace bridge
