// The token bucket on a clock the test moves by hand: the burst, the pace after it, fractional
// rates, and a pace that does not drift however the taker's polls fall.
#include "actions/token_bucket.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

class TokenBucketTest : public ::testing::Test {
 protected:
  TokenBucket bucket(double perSecond, size_t burst) {
    return TokenBucket(perSecond, burst, [this] { return now_; });
  }
  // Takes every token there is now (a broken bucket stops at a million); how many.
  static int takeAll(TokenBucket& bucket) {
    int taken = 0;
    while (taken < 1000000 && bucket.tryTake()) ++taken;
    return taken;
  }

  const Clock::time_point start_ = Clock::time_point() + 1000h;
  Clock::time_point now_ = start_;
};

TEST_F(TokenBucketTest, AFullBucketGivesItsBurstThenOneTokenPerInterval) {
  TokenBucket paced = bucket(4, 3);
  EXPECT_EQ(paced.interval(), 250ms);
  EXPECT_EQ(takeAll(paced), 3);
  EXPECT_EQ(paced.nextToken(), start_ + 250ms);
  now_ = start_ + 249ms;
  EXPECT_FALSE(paced.tryTake());
  now_ = start_ + 250ms;
  EXPECT_TRUE(paced.tryTake());
  EXPECT_FALSE(paced.tryTake());
  EXPECT_EQ(paced.nextToken(), start_ + 500ms);
  // Idle time fills the bucket up to its burst and no further.
  now_ = start_ + 1h;
  EXPECT_LE(paced.nextToken(), now_);
  EXPECT_EQ(takeAll(paced), 3);
  EXPECT_EQ(paced.nextToken(), now_ + 250ms);
}

// A taker that polls at uneven moments, each at most one interval after the last, has taken by
// every poll exactly the burst plus one token per whole interval since the start: lateness
// within the burst is made up, and nothing is given early. The steps come from a fixed
// sequence, so every run checks the same moments.
TEST_F(TokenBucketTest, ThePaceHoldsExactlyWhereverThePollsFall) {
  struct Case {
    double perSecond;
    size_t burst;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {0.5, 2, 2s},   {2.5, 2, 400ms},
      {1, 5, 1s},     {3, 4, 333'333'333ns},  // 1/3 s, rounded to the nanosecond
      {1000, 3, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perSecond);
    now_ = start_;
    TokenBucket paced = bucket(c.perSecond, c.burst);
    ASSERT_EQ(paced.interval(), c.interval);
    int64_t taken = takeAll(paced);
    uint64_t seed = 12345;
    for (int poll = 0; poll < 2000; ++poll) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      now_ += std::chrono::nanoseconds(1 + (seed >> 33) % c.interval.count());
      taken += takeAll(paced);
      const int64_t intervals = (now_ - start_) / c.interval;
      ASSERT_EQ(taken, static_cast<int64_t>(c.burst) + intervals) << "poll " << poll;
      ASSERT_GT(paced.nextToken(), now_);
      ASSERT_LE(paced.nextToken() - now_, c.interval);
    }
  }
}

TEST_F(TokenBucketTest, ValuesBelowTheLeastAllowedAreTakenAsIt) {
  for (double perSecond : {0.0, -1.0, 1e-12}) {
    SCOPED_TRACE(perSecond);
    now_ = start_;
    TokenBucket slow = bucket(perSecond, 0);
    EXPECT_TRUE(slow.tryTake());  // a burst of 1
    EXPECT_FALSE(slow.tryTake());
    EXPECT_GE(slow.nextToken() - now_, 24h * 365 * 30);
  }
  TokenBucket fast = bucket(1e12, 1);
  EXPECT_EQ(fast.interval(), 1ns);
}

}  // namespace
}  // namespace bridge
