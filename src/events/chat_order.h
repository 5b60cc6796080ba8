// ChatOrder: the events of each chat go out in the order they came, while the events of
// different chats pass each other. An event that waits for something (the QQ numbers of the
// Uids it names) holds up only the later events of its own chat, never those of other chats,
// and never the thread that admits events.
//
// A chat is a text key (events/event_table.h, eventChat); events with the same key are one
// chat. Each admitted event is queued behind whatever of its chat is still queued; the front of
// a chat's queue goes out as soon as it waits for nothing, then the next, and so on.
//
// Threads: admit() and quiet() are called from one thread at a time (the intake's delivery
// thread); finish(), pending() and waitUntilIdle() from any thread. Deliveries run outside the
// lock, on the thread whose call let them go: finish() delivers the event it finished and the
// ready ones behind it. The deliveries of one chat never overlap and keep the admission order;
// those of different chats may run at the same time on different threads.
#ifndef BRIDGE_EVENTS_CHAT_ORDER_H_
#define BRIDGE_EVENTS_CHAT_ORDER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bridge {

class ChatOrder {
 public:
  using Ticket = uint64_t;
  using Delivery = std::function<void()>;

  // True when nothing of `chat` is queued or going out: an event of it that waits for nothing
  // may then be delivered by the caller at once, since no other event of the chat can be
  // queued before the caller's next admit().
  bool quiet(std::string_view chat) const;

  // Queues the next event of `chat`, delivered by `deliver`. One that `waits` goes out after
  // finish() with the returned ticket and after the events of its chat queued before it; one
  // that does not goes out right after those (at once, on this thread, when the chat is quiet).
  Ticket admit(std::string_view chat, bool waits, Delivery deliver);

  // The event of `ticket` waits no longer. Delivers it and the ready events behind it on this
  // thread, unless an earlier event of its chat still waits (then they go when that one is
  // finished) or another thread is delivering the chat's events (that one goes on with them).
  // A ticket that is unknown or finished already is ignored.
  void finish(Ticket ticket);

  // Events queued and not yet delivered (being delivered counts).
  size_t pending() const;
  // Waits until pending() is 0; false when `limit` passes first.
  bool waitUntilIdle(std::chrono::milliseconds limit) const;

 private:
  struct Entry {
    Ticket ticket = 0;
    bool ready = false;
    Delivery deliver;
  };
  struct Chat {
    std::deque<Entry> queue;  // oldest first; the front is waiting unless delivering
    bool delivering = false;  // a thread is in drain() for this chat
  };

  // Delivers the ready front entries of `key` (lock held on entry and exit, released around
  // each delivery); drops the chat once its queue is empty.
  void drain(std::unique_lock<std::mutex>& lock, const std::string& key);

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  // Guarded by mu_:
  std::unordered_map<std::string, Chat> chats_;          // chats with an event queued or going out
  std::unordered_map<Ticket, std::string> waitingChat_;  // the chat of each waiting ticket
  Ticket nextTicket_ = 1;
  size_t pending_ = 0;
};

}  // namespace bridge

#endif  // BRIDGE_EVENTS_CHAT_ORDER_H_
