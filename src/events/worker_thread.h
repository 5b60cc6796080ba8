// WorkerPool: a few named threads that take the tasks posted to them from one queue, oldest
// first. WorkerThread is the pool of one: its tasks run one at a time, in the order they were
// posted. The event intake uses them for work that must not hold up OPQ's delivery thread (HTTP
// calls to OPQ); a pool of several lets one call that OPQ never answers hold up only its own
// thread.
//
// A pool at rest holds no thread: a worker starts when a task finds none waiting (up to the
// pool's size) and ends once it has waited kIdleExit for a task.
//
// Threads: post() and stop() may be called from any thread except a worker itself (stop from a
// task would wait for itself). Tasks run on the workers only.
#ifndef BRIDGE_EVENTS_WORKER_THREAD_H_
#define BRIDGE_EVENTS_WORKER_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bridge {

class WorkerPool {
 public:
  // How long a worker waits for a task before it ends.
  static constexpr std::chrono::seconds kIdleExit{10};

  // A pool of up to `threads` threads (at least one), none started yet; `name` (at most 15
  // characters) shows in ps and debuggers for each of them. A worker ends after `idleExit`
  // without a task.
  WorkerPool(std::string name, int threads,
             std::chrono::milliseconds idleExit = std::chrono::milliseconds(kIdleExit));
  // stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (and the task dropped) once stop() has begun.
  bool post(std::function<void()> task);

  // Lets the running tasks finish, drops the queued ones and joins the threads. Idempotent.
  void stop();

  // Workers alive now (for tests).
  size_t liveWorkers();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by mu_: run() has returned, or is about to
  };
  // Starts a worker; mu_ held.
  void startWorker();
  void run(Worker* self);

  const std::string name_;
  const size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  size_t waiting_ = 0;         // workers waiting for a task
  std::list<Worker> workers_;  // alive, and ended ones not yet joined
};

class WorkerThread : public WorkerPool {
 public:
  explicit WorkerThread(std::string name,
                        std::chrono::milliseconds idleExit = std::chrono::milliseconds(kIdleExit))
      : WorkerPool(std::move(name), 1, idleExit) {}
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_WORKER_THREAD_H_
