#include "events/uin_resolver.h"

#include <string>

#include "opq/opq_client.h"
#include "store/member_cache.h"

namespace bridge {

UinResolver::UinResolver(MemberCache& cache, OpqClient& opq) : cache_(cache), opq_(opq) {}

std::optional<int64_t> UinResolver::cached(std::string_view uid) const {
  if (uid.empty()) return std::nullopt;
  return cache_.uinOfUid(uid);
}

std::optional<int64_t> UinResolver::resolve(std::string_view uid) {
  if (uid.empty()) return std::nullopt;
  if (std::optional<int64_t> known = cache_.uinOfUid(uid)) return known;
  // The client logs a failed call itself.
  OpqResult<OpqUserProfile> profile = opq_.queryUinByUid(uid);
  if (!profile.ok() || profile.value.uin == 0) return std::nullopt;
  // The answer is about the Uid asked, whatever OPQ wrote back in its Uid.
  profile.value.uid = std::string(uid);
  cache_.rememberProfile(profile.value);
  return profile.value.uin;
}

}  // namespace bridge
