#include "links/reconnect_backoff.h"

#include <algorithm>

namespace bridge {

std::chrono::milliseconds ReconnectBackoff::afterDrop(bool wasHealthy) {
  if (wasHealthy) attempts_ = 0;
  return next();
}

std::chrono::milliseconds ReconnectBackoff::afterFailedAttempt() { return next(); }

std::chrono::milliseconds ReconnectBackoff::next() {
  const int attempt = attempts_;
  // Counting stops once the pauses have reached their longest; no overflow in a long outage.
  attempts_ = std::min(attempts_ + 1, 64);
  if (attempt == 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds pause = kFirstPause;
  for (int i = 1; i < attempt && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

}  // namespace bridge
