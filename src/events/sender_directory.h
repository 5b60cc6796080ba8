// SenderDirectory: the role, level and title of a group message's sender, from the member cache,
// without ever waiting for OPQ.
//
// A sender the cache does not know (no fresh listing of the group) reads as unknown at once, and
// the group's member listing is fetched in the background, so the group's next messages carry
// the roles. A group is fetched once at a time; after a failed fetch it is not tried again for
// kRetryAfter, so an OPQ that fails is not asked for every message.
//
// Threads: lookup() may be called from any thread (the intake calls it on OPQ's delivery thread);
// fetches run on the directory's own thread, "member-refresh", until it is destroyed.
#ifndef BRIDGE_EVENTS_SENDER_DIRECTORY_H_
#define BRIDGE_EVENTS_SENDER_DIRECTORY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/threads.h"
#include "events/worker_thread.h"
#include "message/message_event.h"
#include "opq/opq_message.h"

namespace bridge {

class MemberCache;
class OpqClient;

class SenderDirectory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetryAfter{60};

  // `cache` and `opq` must outlive the directory. `now` is the clock of the retry pause.
  SenderDirectory(MemberCache& cache, OpqClient& opq,
                  std::function<Clock::time_point()> now = Clock::now);
  // Waits for a fetch under way to end.
  ~SenderDirectory();

  // What the cache knows of the member; nullopt when it does not know the group's members (a
  // fetch is then started unless one runs or failed within kRetryAfter) or the member.
  std::optional<SenderDetails> lookup(int64_t group, int64_t uin);

 private:
  void fetch(int64_t group);

  MemberCache& cache_;
  OpqClient& opq_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  // Guarded by mu_: per group, whether a fetch is queued or running, and when the last one
  // failed.
  struct GroupState {
    bool fetching = false;
    std::optional<Clock::time_point> failedAt;
  };
  std::unordered_map<int64_t, GroupState> groups_;

  WorkerThread worker_{std::string(threads::kMemberRefresh)};  // last: stopped before the members its tasks use
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_SENDER_DIRECTORY_H_
