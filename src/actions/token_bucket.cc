#include "actions/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace bridge {
namespace {

constexpr double kLeastRate = 1e-9;
// The longest span the bucket reckons with (about 32 years), so that no product overflows.
constexpr int64_t kLongestNanoseconds = 1'000'000'000'000'000'000;

std::chrono::nanoseconds intervalOf(double perSecond) {
  // NaN fails the comparison too.
  if (!(perSecond > kLeastRate)) return std::chrono::nanoseconds(kLongestNanoseconds);
  const double nanoseconds = 1e9 / perSecond;
  // A token every nanosecond is as fast as the clock can tell.
  if (nanoseconds < 1) return std::chrono::nanoseconds(1);
  return std::chrono::nanoseconds(std::llround(nanoseconds));
}

std::chrono::nanoseconds toleranceOf(std::chrono::nanoseconds interval, size_t burst) {
  const uint64_t early = std::max<size_t>(burst, 1) - 1;
  const uint64_t most = static_cast<uint64_t>(kLongestNanoseconds / interval.count());
  return interval * static_cast<int64_t>(std::min(early, most));
}

}  // namespace

TokenBucket::TokenBucket(double perSecond, size_t burst, Now now)
    : interval_(intervalOf(perSecond)),
      tolerance_(toleranceOf(interval_, burst)),
      now_(std::move(now)),
      due_(now_()) {}

bool TokenBucket::tryTake() {
  const Clock::time_point at = now_();
  if (at < due_ - tolerance_) return false;
  due_ = std::max(due_, at) + interval_;
  return true;
}

TokenBucket::Clock::time_point TokenBucket::nextToken() const { return due_ - tolerance_; }

}  // namespace bridge
