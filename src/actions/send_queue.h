// SendQueue: the sends that wait for a token of a TokenBucket, in the order they came, and the
// thread that lets each go when its token is there. The dispatcher puts the sends [rate_limit]
// paces here ("X_rate_limited" always; with `enabled` every action that posts a message), so a
// burst of them reaches OPQ at the bucket's rate, one chat's in the order they came.
//
// A send is two routines: `go`, called when its turn comes (it hands the send on to the action
// workers and must not block: every later send waits for it), and `notSent`, called in its place
// when the queue stops before its turn. Exactly one of the two runs for each queued send, once.
//
// The queue is bounded: past `bound` waiting sends push() refuses at once (kFull), so an
// application that sends far faster than the rate costs a bounded amount of memory and learns
// so at once.
//
// Threads: after start(), the first push() starts "send-pacer" (core/threads.h), the one thread
// that waits for tokens and calls `go`; a bridge that never queues a send has no such thread.
// push(), length() and stop() may be called from any thread; push() never waits for a token, so
// the OneBot links' delivery threads that call it are never held up. `notSent` runs on the thread
// that calls stop(). Without start() nothing goes by itself: releaseDue() lets go what is due on
// its caller's thread, which is how the tests drive the queue on a clock of their own.
#ifndef BRIDGE_ACTIONS_SEND_QUEUE_H_
#define BRIDGE_ACTIONS_SEND_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "actions/token_bucket.h"

namespace bridge {

class SendQueue {
 public:
  using Clock = TokenBucket::Clock;

  struct Send {
    std::function<void()> go;       // its turn: on the pacer thread (or releaseDue's caller)
    std::function<void()> notSent;  // stopped first: on stop()'s caller
  };
  enum class Admission { kQueued, kFull, kStopping };

  // perSecond and burst as TokenBucket takes them; bound: the most sends that wait (from 1).
  SendQueue(double perSecond, size_t burst, size_t bound, TokenBucket::Now now = Clock::now);
  // stop().
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Starts the pacer thread. Once; not after stop().
  void start();

  // Queues a send behind those already waiting. Not queued (the send is dropped, neither of its
  // routines runs): kFull when `bound` sends wait, kStopping once stop() has begun.
  Admission push(Send send);

  // Lets go, oldest first, each waiting send whose token is there, calling its `go` on this
  // thread; returns when the next waiting send's token comes, or Clock::time_point::max() when
  // none waits. Nothing goes once stop() has begun. Only one thread at a time may call it (the
  // pacer thread, once started).
  Clock::time_point releaseDue();

  // Takes no more sends, ends the pacer thread (a `go` running finishes first) and calls
  // `notSent` for each send still waiting, oldest first; returns how many there were. It never
  // waits for a token, however many sends wait. Later calls return 0.
  size_t stop();

  // Sends waiting for their token.
  size_t length() const;

 private:
  // Starts the pacer unless it runs or the queue stops; mu_ held.
  void startPacer();
  void run();

  const size_t bound_;
  std::thread pacer_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a send came, or stopping
  // Guarded by mu_:
  TokenBucket bucket_;
  std::deque<Send> waiting_;
  bool stopping_ = false;
  bool started_ = false;  // start() was called: a push starts the pacer when none runs
};

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_SEND_QUEUE_H_
