// ActionRunner: the worker threads that carry out OneBot actions off the OneBot link's delivery
// thread, in parallel, while the actions on one chat keep their order.
//
// Each job has a chat key ("group:N", "user:N"; empty for a job bound to no chat). Jobs with the
// same key run one after another in the order they were submitted (a bot's messages to one
// chat never change order, a recall never overtakes its send); jobs with different keys, and
// every job without one, run in parallel on the workers. A job's reply goes out through the
// send routine as soon as that job finishes.
//
// The jobs waiting to run are bounded, in all and per chat (ActionQueueLimits): a job past
// either bound is not queued, and submit() says how many wait, so the caller answers at once.
// An application that sends faster than OPQ answers thus costs a bounded amount of memory.
//
// Most of a job's time is spent waiting on OPQ, so a fixed pool would let four slow chats hold
// up every other one. The runner starts with `workers` threads and, when a job is ready while
// every thread is busy, adds one more, up to kMaxWorkers (or `workers` when that is larger); an
// added thread ends after 10 s without a job (setIdleExit), so an idle runner holds `workers`.
//
// Threads: the workers are named "actions-N". submit() and stop() may be called from any
// thread; the send routine runs on a worker thread, one call per job.
#ifndef BRIDGE_ACTIONS_ACTION_RUNNER_H_
#define BRIDGE_ACTIONS_ACTION_RUNNER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metrics/registry.h"

namespace bridge {

// How many jobs may wait to run (queued, not yet started). 0 in either field: no bound there.
struct ActionQueueLimits {
  size_t total = 10000;   // over every chat, and the jobs bound to none
  size_t perChat = 1000;  // on one chat key
};

class ActionRunner {
 public:
  static constexpr size_t kDefaultWorkers = 4;
  static constexpr size_t kMaxWorkers = 16;
  // A job returns its reply frame; an empty reply sends nothing.
  using Job = std::function<std::string()>;
  using SendRoutine = std::function<void(std::string reply)>;

  // What submit() did with a job.
  struct Admission {
    enum Outcome { kQueued, kBusy, kStopping };
    Outcome outcome = kQueued;
    // kBusy: the jobs waiting in the bound that is full (the chat's, else the total).
    size_t waiting = 0;
    explicit operator bool() const { return outcome == kQueued; }
  };

  ActionRunner(size_t workers, SendRoutine send, ActionQueueLimits limits = {});
  // stop(2 s) unless stopped.
  ~ActionRunner();
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  // Queues a job. Not queued (the job is dropped, never run): kBusy when its chat or the whole
  // queue already holds as many waiting jobs as the limits allow; kStopping once stop() has
  // begun.
  Admission submit(std::string chatKey, Job job);

  // Takes no more jobs, lets the workers finish what is running and queued for at most
  // `deadline`, and joins them. True when everything finished in time. Otherwise the jobs still
  // queued are dropped and the workers still running are left to end on their own (detached,
  // with the runner's shared state kept alive for them): the caller is shutting down and must
  // not wait on a stuck OPQ request. Idempotent.
  bool stop(std::chrono::milliseconds deadline);

  // Jobs queued or running (for tests and the status counters).
  size_t pending() const;
  // The gauge that shows how many jobs wait to run (queued, not started), set whenever that
  // changes; nullptr: none. It must outlive the workers, also those stop() leaves running.
  void setQueueGauge(Gauge* gauge);
  // Threads running now (the `workers` of the constructor, and those added that have not ended).
  size_t workerCount() const;
  // How long an added thread waits for a job before it ends (10 s); for tests.
  void setIdleExit(std::chrono::milliseconds idle);

 private:
  struct Task {
    std::string chatKey;
    Job job;
  };
  struct Chat {
    std::deque<Job> waiting;   // behind the one that is queued or running
    bool headStarted = false;  // the one in front is running, not in `ready`
  };
  struct State {
    SendRoutine send;
    ActionQueueLimits limits;
    mutable std::mutex mu;
    std::condition_variable wake;  // a task is ready, or stopping
    std::condition_variable idle;  // a task finished
    // Guarded by mu:
    std::deque<Task> ready;
    std::unordered_map<std::string, Chat> chats;  // keys with a task queued or running
    size_t running = 0;
    size_t queued = 0;          // tasks in ready and in the chats' waiting lists
    size_t waitingWorkers = 0;  // workers blocked on `wake`
    size_t baseWorkers = 0;     // the threads of slots below this never end before stop()
    size_t liveWorkers = 0;
    std::chrono::milliseconds idleExit{10000};
    std::vector<size_t> endedSlots;  // added threads that ended, not yet joined
    bool stopping = false;
    Gauge* queueGauge = nullptr;  // guarded by mu
    // Past the deadline: queued tasks are dropped and replies no longer sent (the links are
    // going away). Read outside mu before a send.
    std::atomic<bool> abandon{false};
    // With mu held.
    void showQueued() {
      if (queueGauge != nullptr) queueGauge->set(static_cast<int64_t>(queued));
    }
  };

  static void work(const std::shared_ptr<State>& state, size_t slot);
  // Starts one more worker, in the lowest free slot. Called with state_->mu held.
  void startWorker();
  // Adds a worker when a task is ready and none is free to take it. Called with state_->mu held.
  void growIfBusy();

  std::shared_ptr<State> state_;
  size_t maxWorkers_;
  std::vector<std::thread> workers_;  // guarded by state_->mu; by slot, "actions-SLOT"
  bool stopped_ = false;              // touched by stop() only, which runs once in practice
  std::mutex stopMutex_;
};

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_ACTION_RUNNER_H_
