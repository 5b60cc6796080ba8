// UinResolver: the QQ numbers of the OPQ Uids ("u_…") that events name. Known Uids come from the
// member cache (its member listings and the profiles it remembers); any other is asked of OPQ
// with QueryUinByUid once, and the answer is remembered in the cache, so each Uid costs at most
// one call while the cache keeps it. A call that fails is not remembered: the next event with
// that Uid asks again.
//
// Threads: cached() may be called from any thread and never waits; resolve() blocks for the OPQ
// call and is called by the intake's resolver thread only (so one Uid is never asked twice at
// once).
#ifndef BRIDGE_EVENTS_UIN_RESOLVER_H_
#define BRIDGE_EVENTS_UIN_RESOLVER_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace bridge {

class MemberCache;
class OpqClient;

class UinResolver {
 public:
  // `cache` and `opq` must outlive the resolver.
  UinResolver(MemberCache& cache, OpqClient& opq);

  std::optional<int64_t> cached(std::string_view uid) const;
  // The cached number, else OPQ's answer (nullopt when OPQ fails or names no Uin).
  std::optional<int64_t> resolve(std::string_view uid);

 private:
  MemberCache& cache_;
  OpqClient& opq_;
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_UIN_RESOLVER_H_
