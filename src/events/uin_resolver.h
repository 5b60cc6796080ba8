// UinResolver: the QQ numbers of the OPQ Uids ("u_…") that events name, without ever holding
// up the thread that asks.
//
// Known Uids come from the member cache (its member listings and the profiles it remembers);
// any other is asked of OPQ with QueryUinByUid on the resolver's look-up threads, each call
// given at most kLookupTimeout, and the answer is remembered in the cache. A Uid OPQ could not
// tell (no answer in time, refused, no Uin in the reply) is remembered as such for
// kRememberFailuresFor, at most kMaxRememberedFailures of them (the oldest go first), so an
// unknown Uid is asked once in that time however many events name it. A look-up that could not
// reach OPQ at all says nothing about the Uid and is not remembered. Events that name a Uid
// while it is being asked share the one call.
//
// Threads: known() and resolve() may be called from any thread and never wait for OPQ; the
// calls run on kLookupThreads threads named "uin-lookup", which also run the `done` routines.
// stop() (and the destructor) from any thread but those.
#ifndef BRIDGE_EVENTS_UIN_RESOLVER_H_
#define BRIDGE_EVENTS_UIN_RESOLVER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/threads.h"
#include "events/worker_thread.h"

namespace bridge {

class MemberCache;
class OpqClient;

class UinResolver {
 public:
  using Clock = std::chrono::steady_clock;
  // The answer of a look-up: the QQ number, or nullopt when OPQ could not tell.
  using Done = std::function<void(std::optional<int64_t> uin)>;

  // A local OPQ answers QueryUinByUid in milliseconds; one that has not in this time is taken
  // to have no answer (rather than holding events for the HTTP client's minute).
  static constexpr std::chrono::milliseconds kLookupTimeout{3000};
  static constexpr std::chrono::seconds kRememberFailuresFor{300};
  static constexpr size_t kMaxRememberedFailures = 10000;
  // Look-ups that OPQ never answers hold one thread each for their time-out; the others go on.
  static constexpr int kLookupThreads = 4;

  enum class State {
    kKnown,    // uin holds the QQ number
    kFailed,   // OPQ could not tell, lately: not asked again yet
    kUnasked,  // resolve() would ask OPQ (or join the look-up under way)
  };
  struct Known {
    State state = State::kUnasked;
    int64_t uin = 0;
  };

  // `cache` and `opq` must outlive the resolver; `now` is the clock of the failure memory.
  UinResolver(MemberCache& cache, OpqClient& opq,
              std::function<Clock::time_point()> now = Clock::now);
  // stop().
  ~UinResolver();
  UinResolver(const UinResolver&) = delete;
  UinResolver& operator=(const UinResolver&) = delete;

  // What is known of `uid` without asking OPQ. An empty Uid is kFailed.
  Known known(std::string_view uid);

  // Calls `done` with the QQ number of `uid`: at once on this thread when known() would say
  // kKnown or kFailed, else on a look-up thread once OPQ has answered, failed or run out of
  // time (the look-up under way for the same Uid, if any, is joined). False, and `done` never
  // called, once stop() has begun.
  bool resolve(std::string_view uid, Done done);

  // Drops the look-ups not yet begun (their `done` routines are not called) and waits for those
  // under way, at most about kLookupTimeout. Idempotent.
  void stop();

 private:
  // Under mu_: known() without taking the lock.
  Known knownLocked(std::string_view uid);
  // One QueryUinByUid for `uid`, then every `done` that waits for it.
  void lookUp(const std::string& uid);
  // Under mu_: forgets failures past kRememberFailuresFor, and the oldest past the bound.
  void pruneFailures(Clock::time_point now);

  MemberCache& cache_;
  OpqClient& opq_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, Clock::time_point> failedAt_;
  // The failures in the order they were remembered, for pruning; an entry whose time differs
  // from failedAt_'s is a Uid remembered again since, and is skipped.
  std::deque<std::pair<std::string, Clock::time_point>> failureOrder_;
  std::unordered_map<std::string, std::vector<Done>> asking_;  // look-ups queued or running
  bool stopping_ = false;

  WorkerPool lookups_{std::string(threads::kUinLookup), kLookupThreads};  // last: stopped before what it uses
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_UIN_RESOLVER_H_
