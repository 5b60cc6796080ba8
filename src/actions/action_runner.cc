#include "actions/action_runner.h"

#include <pthread.h>

#include <utility>

namespace bridge {

ActionRunner::ActionRunner(size_t workers, SendRoutine send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([state = state_, i] {
      const std::string name = "actions-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      work(state);
    });
  }
}

ActionRunner::~ActionRunner() { stop(std::chrono::seconds(2)); }

bool ActionRunner::submit(std::string chatKey, Job job) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  ++state_->queued;
  if (!chatKey.empty()) {
    auto [chat, fresh] = state_->chats.try_emplace(chatKey);
    if (!fresh) {
      // A task of this chat is queued or running: this one waits behind it.
      chat->second.waiting.push_back(std::move(job));
      return true;
    }
  }
  state_->ready.push_back(Task{std::move(chatKey), std::move(job)});
  state_->wake.notify_one();
  return true;
}

void ActionRunner::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (true) {
    state->wake.wait(lock, [&] { return !state->ready.empty() || state->stopping; });
    if (state->ready.empty() || state->abandon) {
      if (state->stopping) return;
      continue;
    }
    Task task = std::move(state->ready.front());
    state->ready.pop_front();
    --state->queued;
    ++state->running;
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
      state_->wake.notify_all();
    }
  }
  for (std::thread& worker : workers_) {
    if (finished) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  workers_.clear();
  return finished;
}

size_t ActionRunner::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->running + state_->queued;
}

}  // namespace bridge
