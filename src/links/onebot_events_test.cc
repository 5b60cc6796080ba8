#include "links/onebot_events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace bridge {
namespace {

TEST(LifecycleConnectEventTest, OneBlankAfterEachColonAndBareNumbers) {
  const struct {
    const char* botQq;
    int32_t time;
    const char* event;
  } cases[] = {
      {"10001", 5,
       R"({"meta_event_type": "lifecycle","post_type": "meta_event","self_id": 10001,)"
       R"("sub_type": "connect","time": 5})"},
      {"3000000001", 1700000000,
       R"({"meta_event_type": "lifecycle","post_type": "meta_event","self_id": 3000000001,)"
       R"("sub_type": "connect","time": 1700000000})"},
      {"10001", -28800,
       R"({"meta_event_type": "lifecycle","post_type": "meta_event","self_id": 10001,)"
       R"("sub_type": "connect","time": -28800})"},
      // Inserted as typed, even when that makes the text invalid JSON.
      {"bot", 7,
       R"({"meta_event_type": "lifecycle","post_type": "meta_event","self_id": bot,)"
       R"("sub_type": "connect","time": 7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.botQq);
    EXPECT_EQ(lifecycleConnectEvent(c.botQq, c.time), c.event);
  }
}

// Sets TZ for one scope and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

constexpr std::time_t kHour = 3600;
constexpr std::time_t kJanuary2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::time_t kJuly2024 = 1719792000;     // 2024-07-01 00:00:00 UTC

TEST(TimestampTest, CountsFromLocalEightOClockOnNewYearsDay1970) {
  const struct {
    const char* zone;
    std::time_t unixTime;
    int64_t expected;
  } cases[] = {
      {"CST-8", kJanuary2024, kJanuary2024},
      {"Asia/Shanghai", kJuly2024, kJuly2024},
      {"CST-8", 5, 5},             // local 1970-01-01 08:00:05
      {"UTC0", 8 * kHour + 5, 5},  // local 1970-01-01 08:00:05 too
      {"UTC0", kJanuary2024, kJanuary2024 - 8 * kHour},
      {"JST-9", kJanuary2024, kJanuary2024 + 1 * kHour},
      {"EST5EDT,M3.2.0,M11.1.0", kJanuary2024, kJanuary2024 - 13 * kHour},
      {"EST5EDT,M3.2.0,M11.1.0", kJuly2024, kJuly2024 - 12 * kHour},  // summer time
      {"<+0530>-5:30", kJanuary2024, kJanuary2024 - 8 * kHour + 5 * kHour + 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.unixTime));
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(localTimestampAt(c.unixTime), c.expected);
  }
}

TEST(TimestampTest, CurrentTimestampIsUnixTimeAtUtcPlusEightAndEightHoursLessAtUtc) {
  const struct {
    const char* zone;
    std::time_t offset;
  } cases[] = {{"CST-8", 0}, {"UTC0", -8 * kHour}, {"EST5", -13 * kHour}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    const std::time_t before = std::time(nullptr);
    const int32_t stamp = currentTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(stamp, before + c.offset);
    EXPECT_LE(stamp, after + c.offset);
  }
}

}  // namespace
}  // namespace bridge
