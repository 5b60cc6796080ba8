// WorkerPool: a few named threads that take the tasks posted to them from one queue, oldest
// first. WorkerThread is the pool of one: its tasks run one at a time, in the order they were
// posted. The event intake uses them for work that must not hold up OPQ's delivery thread (HTTP
// calls to OPQ); a pool of several lets one call that OPQ never answers hold up only its own
// thread.
//
// Threads: post() and stop() may be called from any thread except a worker itself (stop from a
// task would wait for itself). Tasks run on the workers only.
#ifndef BRIDGE_EVENTS_WORKER_THREAD_H_
#define BRIDGE_EVENTS_WORKER_THREAD_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bridge {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one); `name` (at most 15 characters) shows in ps and
  // debuggers for each of them.
  WorkerPool(std::string name, int threads);
  // stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (and the task dropped) once stop() has begun.
  bool post(std::function<void()> task);

  // Lets the running tasks finish, drops the queued ones and joins the threads. Idempotent.
  void stop();

 private:
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;

  std::vector<std::thread> threads_;  // last: started once the members above exist
};

class WorkerThread : public WorkerPool {
 public:
  explicit WorkerThread(std::string name) : WorkerPool(std::move(name), 1) {}
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_WORKER_THREAD_H_
