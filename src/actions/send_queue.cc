#include "actions/send_queue.h"

#include <algorithm>
#include <utility>

#include "core/threads.h"

namespace bridge {

SendQueue::SendQueue(double perSecond, size_t burst, size_t bound, TokenBucket::Now now)
    : bound_(std::max<size_t>(bound, 1)), bucket_(perSecond, burst, std::move(now)) {}

SendQueue::~SendQueue() { stop(); }

void SendQueue::start() {
  std::lock_guard lock(mu_);
  started_ = true;
  if (!waiting_.empty()) startPacer();
}

void SendQueue::startPacer() {
  if (stopping_ || pacer_.joinable()) return;
  pacer_ = std::thread([this] {
    threads::nameThisThread(threads::kSendPacer);
    run();
  });
}

SendQueue::Admission SendQueue::push(Send send) {
  std::lock_guard lock(mu_);
  if (stopping_) return Admission::kStopping;
  if (waiting_.size() >= bound_) return Admission::kFull;
  waiting_.push_back(std::move(send));
  if (started_) startPacer();
  changed_.notify_one();
  return Admission::kQueued;
}

SendQueue::Clock::time_point SendQueue::releaseDue() {
  while (true) {
    Send next;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || waiting_.empty()) return Clock::time_point::max();
      if (!bucket_.tryTake()) return bucket_.nextToken();
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Outside the lock: `go` hands the send to the workers, and pushes go on meanwhile.
    if (next.go) next.go();
  }
}

void SendQueue::run() {
  while (true) {
    const Clock::time_point next = releaseDue();
    std::unique_lock lock(mu_);
    if (next == Clock::time_point::max()) {
      // Nothing waited when releaseDue() looked: the next push (or the stop) is what to wait for.
      changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    } else {
      // Pushes behind the first waiting send change nothing about when it goes.
      changed_.wait_until(lock, next, [&] { return stopping_; });
    }
    if (stopping_) return;
  }
}

size_t SendQueue::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    stopping_ = true;
    changed_.notify_all();
  }
  if (pacer_.joinable()) pacer_.join();
  std::deque<Send> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
  }
  for (Send& send : left) {
    if (send.notSent) send.notSent();
  }
  return left.size();
}

size_t SendQueue::length() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace bridge
