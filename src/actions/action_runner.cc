#include "actions/action_runner.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "core/threads.h"

namespace bridge {

ActionRunner::ActionRunner(size_t workers, SendRoutine send, ActionQueueLimits limits)
    : state_(std::make_shared<State>()),
      maxWorkers_(std::max<size_t>(workers == 0 ? 1 : workers, kMaxWorkers)) {
  state_->send = std::move(send);
  state_->limits = limits;
  if (workers == 0) workers = 1;
  std::lock_guard lock(state_->mu);
  state_->baseWorkers = workers;
  for (size_t i = 0; i < workers; ++i) startWorker();
}

void ActionRunner::startWorker() {
  // A thread that ended let go of the mutex for good before we took it: the join is at once.
  for (const size_t slot : state_->endedSlots) workers_[slot].join();
  state_->endedSlots.clear();
  size_t slot = state_->baseWorkers;
  while (slot < workers_.size() && workers_[slot].joinable()) ++slot;
  if (workers_.size() < state_->baseWorkers) slot = workers_.size();
  if (slot == workers_.size()) workers_.emplace_back();
  ++state_->liveWorkers;
  workers_[slot] = std::thread([state = state_, slot] {
    threads::nameThisThread(std::string(threads::kActions) + std::to_string(slot));
    work(state, slot);
  });
}

void ActionRunner::growIfBusy() {
  // Ready tasks beyond the workers waiting for them would sit until a running job ends.
  if (state_->ready.size() > state_->waitingWorkers && state_->liveWorkers < maxWorkers_) {
    startWorker();
  }
}

ActionRunner::~ActionRunner() { stop(std::chrono::seconds(2)); }

ActionRunner::Admission ActionRunner::submit(std::string chatKey, Job job) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return {Admission::kStopping};
  const ActionQueueLimits& limits = state_->limits;
  Chat* chat = nullptr;
  if (!chatKey.empty()) {
    auto found = state_->chats.find(chatKey);
    if (found != state_->chats.end()) {
      chat = &found->second;
      const size_t chatWaiting = chat->waiting.size() + (chat->headStarted ? 0 : 1);
      if (limits.perChat != 0 && chatWaiting >= limits.perChat) {
        return {Admission::kBusy, chatWaiting};
      }
    }
  }
  if (limits.total != 0 && state_->queued >= limits.total) {
    return {Admission::kBusy, state_->queued};
  }
  ++state_->queued;
  state_->showQueued();
  if (chat != nullptr) {
    // A task of this chat is queued or running: this one waits behind it.
    chat->waiting.push_back(std::move(job));
    return {};
  }
  if (!chatKey.empty()) state_->chats.try_emplace(chatKey);
  state_->ready.push_back(Task{std::move(chatKey), std::move(job)});
  state_->wake.notify_one();
  growIfBusy();
  return {};
}

void ActionRunner::work(const std::shared_ptr<State>& state, size_t slot) {
  std::unique_lock lock(state->mu);
  const auto hasWork = [&] { return !state->ready.empty() || state->stopping; };
  while (true) {
    ++state->waitingWorkers;
    const bool woken = slot < state->baseWorkers
                           ? (state->wake.wait(lock, hasWork), true)
                           : state->wake.wait_for(lock, state->idleExit, hasWork);
    --state->waitingWorkers;
    if (!woken) {
      // An added thread with nothing to do for a while: the runner is back to its base.
      --state->liveWorkers;
      state->endedSlots.push_back(slot);
      return;
    }
    if (state->ready.empty() || state->abandon) {
      if (state->stopping) return;
      continue;
    }
    Task task = std::move(state->ready.front());
    state->ready.pop_front();
    --state->queued;
    state->showQueued();
    ++state->running;
    if (!task.chatKey.empty()) {
      auto chat = state->chats.find(task.chatKey);
      if (chat != state->chats.end()) chat->second.headStarted = true;
    }
    lock.unlock();
    std::string reply = task.job();
    if (!reply.empty() && state->send && !state->abandon) state->send(std::move(reply));
    lock.lock();
    --state->running;
    if (!task.chatKey.empty()) {
      auto chat = state->chats.find(task.chatKey);
      if (chat != state->chats.end()) {
        if (chat->second.waiting.empty()) {
          state->chats.erase(chat);
        } else {
          // The chat's next task goes to the back of the ready queue, so one busy chat does not
          // keep a worker to itself.
          state->ready.push_back(Task{task.chatKey, std::move(chat->second.waiting.front())});
          chat->second.waiting.pop_front();
          chat->second.headStarted = false;
          state->wake.notify_one();
        }
      }
    }
    state->idle.notify_all();
  }
}

bool ActionRunner::stop(std::chrono::milliseconds deadline) {
  std::lock_guard stopLock(stopMutex_);
  if (stopped_) return true;
  stopped_ = true;
  bool finished;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    finished = state_->idle.wait_for(lock, deadline,
                                     [&] { return state_->running == 0 && state_->queued == 0; });
    if (!finished) {
      state_->abandon = true;
      state_->ready.clear();
      state_->chats.clear();
      state_->queued = 0;
      state_->showQueued();
      state_->wake.notify_all();
    }
  }
  // No worker is added once stopping is set, so the list is final.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) {
    if (!worker.joinable()) continue;  // a slot whose thread ended and was joined
    if (finished) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  return finished;
}

void ActionRunner::setQueueGauge(Gauge* gauge) {
  std::lock_guard lock(state_->mu);
  state_->queueGauge = gauge;
  state_->showQueued();
}

size_t ActionRunner::workerCount() const {
  std::lock_guard lock(state_->mu);
  return state_->liveWorkers;
}

void ActionRunner::setIdleExit(std::chrono::milliseconds idle) {
  std::lock_guard lock(state_->mu);
  state_->idleExit = idle;
}

size_t ActionRunner::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->running + state_->queued;
}

}  // namespace bridge
