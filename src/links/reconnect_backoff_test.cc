#include "links/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge {
namespace {

using std::chrono::milliseconds;

// Each step is what happened to the link: 'F' an attempt failed, 'H' a healthy connection
// ended, 'S' a connection ended before it proved healthy.
std::vector<long> pausesFor(const std::string& steps) {
  ReconnectBackoff backoff;
  std::vector<long> pauses;
  for (char step : steps) {
    const milliseconds pause =
        step == 'F' ? backoff.afterFailedAttempt() : backoff.afterDrop(step == 'H');
    pauses.push_back(static_cast<long>(pause.count()));
  }
  return pauses;
}

TEST(ReconnectBackoffTest, PausesForEachHistory) {
  struct Case {
    const char* name;
    std::string steps;
    std::vector<long> pauses;
  };
  const Case cases[] = {
      {"the first connection fails, then every retry",
       "FFFFFFF",
       {500, 1000, 2000, 4000, 5000, 5000, 5000}},
      {"a healthy link that drops is retried at once, then backs off",
       "HFFFF",
       {0, 500, 1000, 2000, 4000}},
      {"every healthy connection earns an immediate retry", "HFHFFH", {0, 500, 0, 500, 1000, 0}},
      {"connections that die young keep backing off", "HSSSSS", {0, 500, 1000, 2000, 4000, 5000}},
      {"a young connection after the start counts as a failure", "SF", {500, 1000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pausesFor(c.steps), c.pauses) << c.name;
  }
}

TEST(ReconnectBackoffTest, ALongOutageStaysAtTheLongestPause) {
  ReconnectBackoff backoff;
  for (int i = 0; i < 100000; ++i) backoff.afterFailedAttempt();
  EXPECT_EQ(backoff.afterFailedAttempt(), ReconnectBackoff::kLongestPause);
  EXPECT_EQ(backoff.afterDrop(true), milliseconds(0));
}

}  // namespace
}  // namespace bridge
