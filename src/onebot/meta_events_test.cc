#include "onebot/meta_events.h"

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

// OneBot's `time` is Unix time: the machine's time zone must not move it.
TEST(TimestampTest, CurrentTimestampIsUnixTimeInEveryTimeZone) {
  for (const char* zone : {"CST-8", "UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone scoped(zone);
    const std::time_t before = std::time(nullptr);
    const int32_t stamp = currentTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST(HeartbeatTextTest, ExactText) {
  struct Case {
    bool online;
    bool good;
    const char* text;
  };
  const Case cases[] = {
      {true, true,
       R"({"interval":5000,"meta_event_type":"heartbeat","post_type":"meta_event",)"
       R"("self_id":10001,"status":{"online":true,"good":true},"time":1700000000})"},
      {false, false,
       R"({"interval":5000,"meta_event_type":"heartbeat","post_type":"meta_event",)"
       R"("self_id":10001,"status":{"online":false,"good":false},"time":1700000000})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatText("10001", 1700000000, c.online, c.good), c.text);
  }
}

}  // namespace
}  // namespace bridge
