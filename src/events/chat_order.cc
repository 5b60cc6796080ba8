#include "events/chat_order.h"

#include <utility>

namespace bridge {

bool ChatOrder::quiet(std::string_view chat) const {
  std::lock_guard lock(mu_);
  return chats_.find(std::string(chat)) == chats_.end();
}

ChatOrder::Ticket ChatOrder::admit(std::string_view chat, bool waits, Delivery deliver) {
  std::unique_lock lock(mu_);
  const Ticket ticket = nextTicket_++;
  std::string key(chat);
  auto [entry, created] = chats_.try_emplace(key);
  entry->second.queue.push_back(Entry{ticket, !waits, std::move(deliver)});
  ++pending_;
  if (waits) {
    waitingChat_.emplace(ticket, std::move(key));
  } else if (created) {
    // Nothing of the chat was ahead of it.
    drain(lock, key);
  }
  return ticket;
}

void ChatOrder::finish(Ticket ticket) {
  std::unique_lock lock(mu_);
  const auto waiting = waitingChat_.find(ticket);
  if (waiting == waitingChat_.end()) return;
  const std::string key = std::move(waiting->second);
  waitingChat_.erase(waiting);
  Chat& chat = chats_.at(key);
  for (Entry& entry : chat.queue) {
    if (entry.ticket == ticket) {
      entry.ready = true;
      break;
    }
  }
  if (chat.delivering || !chat.queue.front().ready) return;
  drain(lock, key);
}

void ChatOrder::drain(std::unique_lock<std::mutex>& lock, const std::string& key) {
  // References into the map stay valid while other chats come and go; only this call erases
  // the chat, and no other thread delivers it meanwhile.
  Chat& chat = chats_.at(key);
  chat.delivering = true;
  while (!chat.queue.empty() && chat.queue.front().ready) {
    Delivery deliver = std::move(chat.queue.front().deliver);
    chat.queue.pop_front();
    lock.unlock();
    deliver();
    deliver = nullptr;  // what it holds goes outside the lock too
    lock.lock();
    --pending_;
  }
  chat.delivering = false;
  if (chat.queue.empty()) chats_.erase(key);
  if (pending_ == 0) idle_.notify_all();
}

size_t ChatOrder::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool ChatOrder::waitUntilIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
}

}  // namespace bridge
