// TokenBucket: how fast the bridge lets sends go to OPQ. It holds at most `burst` tokens, starts
// full, and gains `perSecond` tokens a second; each send takes one. QQ ends accounts that send
// too fast, so the bucket bounds both the burst and the long-run rate.
//
// It is kept as the moment the bucket would next be empty of debt (the "theoretical arrival
// time" of a virtual scheduler) rather than as a count of fractional tokens, so the pacing is
// exact integer arithmetic on the clock and does not drift however long it runs: the n-th token
// past the burst comes at the start plus n intervals, also when the taker was late for earlier
// ones (by up to burst - 1 intervals, which the bucket had room to keep).
//
// The clock is a routine given at construction, so tests drive it by hand.
//
// Threads: none of its own and no lock; its owner serializes the calls.
#ifndef BRIDGE_ACTIONS_TOKEN_BUCKET_H_
#define BRIDGE_ACTIONS_TOKEN_BUCKET_H_

#include <chrono>
#include <cstddef>
#include <functional>

namespace bridge {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // perSecond above 0 (a fraction is fine), burst from 1; values below are taken as the least
  // allowed (1e-9 tokens a second, about one in 32 years; a burst of 1).
  explicit TokenBucket(double perSecond, size_t burst, Now now = Clock::now);

  // Takes a token when the bucket holds one now; false (nothing taken) otherwise.
  bool tryTake();
  // When the bucket next holds a token: now or earlier when it holds one already.
  Clock::time_point nextToken() const;
  // The bucket's clock.
  Clock::time_point now() const { return now_(); }
  // The time one token takes to come.
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds tolerance_;  // burst - 1 intervals: how early a token may be taken
  Now now_;
  Clock::time_point due_;  // a full bucket is due_ <= now
};

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_TOKEN_BUCKET_H_
