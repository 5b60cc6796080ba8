#include "core/threads.h"
#include "events/worker_thread.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace bridge {

WorkerPool::WorkerPool(std::string name, int threads, std::chrono::milliseconds idleExit)
    : name_(std::move(name)),
      maxThreads_(static_cast<size_t>(std::max(threads, 1))),
      idleExit_(idleExit) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (waiting_ < tasks_.size()) {
      size_t alive = 0;
      for (const Worker& worker : workers_) alive += worker.ended ? 0 : 1;
      if (alive < maxThreads_) {
        startWorker();
        return true;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::startWorker() {
  // Ended workers have let go of mu_ for good: joining them here cannot wait for it.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = workers_.erase(it);
  }
  Worker& worker = workers_.emplace_back();
  worker.thread = std::thread([this, self = &worker] { run(self); });
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  {
    // No worker starts once stopping_ is set.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  // What the dropped tasks hold is released once no worker runs any more.
}

size_t WorkerPool::liveWorkers() {
  std::lock_guard lock(mu_);
  size_t alive = 0;
  for (const Worker& worker : workers_) alive += worker.ended ? 0 : 1;
  return alive;
}

void WorkerPool::run(Worker* self) {
  threads::nameThisThread(name_);
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_;
    const bool woken =
        wake_.wait_for(lock, idleExit_, [this] { return stopping_ || !tasks_.empty(); });
    --waiting_;
    if (stopping_ || !woken) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds is released outside the lock too
    lock.lock();
  }
  self->ended = true;
}

}  // namespace bridge
