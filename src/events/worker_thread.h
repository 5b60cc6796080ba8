// WorkerThread: one named thread that runs the tasks posted to it, one at a time, in the order
// they were posted. The event intake uses it for work that must not hold up OPQ's delivery
// thread (HTTP calls to OPQ).
//
// Threads: post() and stop() may be called from any thread except the worker itself (stop from
// a task would wait for itself). Tasks run on the worker only.
#ifndef BRIDGE_EVENTS_WORKER_THREAD_H_
#define BRIDGE_EVENTS_WORKER_THREAD_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bridge {

class WorkerThread {
 public:
  // Starts the thread; `name` (at most 15 characters) shows in ps and debuggers.
  explicit WorkerThread(std::string name);
  // stop().
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Queues `task`; false (and the task dropped) once stop() has begun.
  bool post(std::function<void()> task);

  // Lets the running task finish, drops the queued ones and joins the thread. Idempotent.
  void stop();

 private:
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;

  std::thread thread_;  // last: started once the members above exist
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_WORKER_THREAD_H_
