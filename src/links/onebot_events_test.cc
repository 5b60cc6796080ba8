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

TEST(KeptEventsLineTest, SaysWhatWasKeptAndWhatWasLost) {
  const std::string kept =
      "[OneBot link] 1000 events kept while the application was away now go out, in order";
  const std::string full =
      "; 20 older ones were dropped because the buffer was full (--event-buffer, "
      "--event-buffer-bytes)";
  const std::string old = "; 3 were dropped as too old to answer (--event-max-age)";
  const struct {
    KeptFrameReport report;
    std::string line;
  } cases[] = {
      {{0, 0, 0}, ""},
      {{1000, 0, 0}, kept},
      {{1, 0, 0}, "[OneBot link] 1 event kept while the application was away now go out, in order"},
      {{1000, 20, 0}, kept + full},
      {{1000, 0, 3}, kept + old},
      {{1000, 20, 3}, kept + full + old},
      {{0, 0, 3},
       "[OneBot link] 0 events kept while the application was away now go out, in order" + old},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptEventsLine(c.report), c.line) << c.report.waiting;
  }
}

TEST(StopEventsLineTest, SaysWhetherEveryEventTakenFromOpqWasWritten) {
  const struct {
    uint64_t taken, unhandled;
    size_t unwritten;
    std::string line;
  } cases[] = {
      {0, 0, 0, ""},
      {28311, 0, 0,
       "[bridge] stop: 28311 events taken from OPQ in all; every one for the application was "
       "written to it"},
      {1, 0, 0,
       "[bridge] stop: 1 event taken from OPQ in all; every one for the application was written "
       "to it"},
      {500, 40, 0,
       "[bridge] stop: 500 events taken from OPQ in all; 40 were not handled in the "
       "stop's time"},
      {500, 0, 1,
       "[bridge] stop: 500 events taken from OPQ in all; 1 event for the application was not "
       "written to it (it was away, or did not take them in the stop's time)"},
      {500, 40, 16,
       "[bridge] stop: 500 events taken from OPQ in all; 40 were not handled in the stop's time, "
       "and 16 events for the application were not written to it (it was away, or did not take "
       "them in the stop's time)"},
      // Kept from before OPQ was ever read (a restart of the application only).
      {0, 0, 3,
       "[bridge] stop: 0 events taken from OPQ in all; 3 events for the application were not "
       "written to it (it was away, or did not take them in the stop's time)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopEventsLine(c.taken, c.unhandled, c.unwritten), c.line) << c.taken;
  }
}

}  // namespace
}  // namespace bridge
