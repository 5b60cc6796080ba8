#include "app/supervision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "links/network_loop.h"
#include "onebot/meta_events.h"

namespace bridge {
namespace {

constexpr char kGroup[] = "123456";
constexpr char kBotQq[] = "10001";
constexpr int32_t kTime = 1700000000;

// The links, the clock and the console of one loop, all in memory. Each wait is one tick.
struct FakeBridge {
  int oneBot = 1;
  int opq = 1;
  std::string day = "2026-12-24";
  std::deque<int32_t> draws;
  std::vector<std::pair<int32_t, int32_t>> drawBounds;
  int tick = 0;
  int lastTick = 0;
  std::vector<std::pair<int, std::string>> lines;  // tick, UTF-8 text
  std::vector<int> signIns;                        // ticks at which "签到" went out
  std::vector<std::string> actions;
  std::vector<std::string> sent;
  std::function<void(FakeBridge&)> afterWait;

  SupervisionSeam seam(std::string group = kGroup) {
    SupervisionSeam s;
    s.botQq = kBotQq;
    s.signInGroup = group;
    s.keepRunning = [this] { return tick < lastTick; };
    s.today = [this] { return day; };
    s.timestamp = [] { return kTime; };
    s.wait = [this](int milliseconds) {
      EXPECT_EQ(milliseconds, 5000);
      ++tick;
      if (afterWait) afterWait(*this);
    };
    s.random = [this](int32_t lo, int32_t hi) {
      drawBounds.emplace_back(lo, hi);
      if (draws.empty()) return lo;
      const int32_t value = draws.front();
      draws.pop_front();
      return value;
    };
    s.log = [this](std::string_view line) { lines.emplace_back(tick, localToUtf8Plain(line)); };
    s.oneBotStatus = [this] { return oneBot; };
    s.opqStatus = [this] { return opq; };
    s.sendToOneBot = [this](std::string_view text) {
      actions.push_back("heartbeat");
      sent.emplace_back(text);
    };
    s.sendSignIn = [this](std::string_view group) {
      EXPECT_EQ(group, kGroup);
      signIns.push_back(tick);
    };
    return s;
  }

  void run(int ticks, SupervisionCounters& counters, std::string group = kGroup) {
    lastTick = ticks;
    const SupervisionSeam s = seam(std::move(group));
    supervisionLoop(5000, s, counters);
  }
};

std::string scheduleLine(int minutes) {
  return "[自动签到]将在" + std::to_string(minutes) + "分钟后在[" + kGroup + "]执行签到";
}
const std::string kSignedIn = std::string("[自动签到]在[") + kGroup + "]执行了签到";

TEST(SupervisionScheduleTest, FirstLineAnnouncesTheDrawnBlocks) {
  FakeBridge bridge;
  bridge.draws = {37};
  SupervisionCounters counters;
  bridge.run(0, counters);
  EXPECT_EQ(bridge.lines, (std::vector<std::pair<int, std::string>>{{0, scheduleLine(370)}}));
  EXPECT_EQ(bridge.drawBounds, (std::vector<std::pair<int32_t, int32_t>>{{1, 72}}));
  EXPECT_EQ(counters.signInBlocks, 37);
}

struct ScheduleCase {
  const char* name;
  std::deque<int32_t> draws;
  int newDayAtTick;  // the date changes after this tick; 0: never
  int ticks;
  std::vector<int> signIns;
  std::vector<std::pair<int, std::string>> lines;
};

TEST(SupervisionScheduleTest, BlocksCountDownToTheSignIn) {
  const ScheduleCase cases[] = {
      {"a draw of 1: 10 minutes, then 0, then the sign-in and the next schedule",
       {1, 4},
       0,
       240,
       {240},
       {{0, scheduleLine(10)}, {120, scheduleLine(0)}, {240, kSignedIn}, {240, scheduleLine(30)}}},
      {"a second attempt on the same date sends nothing and restarts inside a block",
       {1, 1, 3, 50},
       0,
       430,
       {240},
       {{0, scheduleLine(10)},
        {120, scheduleLine(0)},
        {240, kSignedIn},
        {240, scheduleLine(0)},
        {360, scheduleLine(20)},
        {430, scheduleLine(10)}}},
      {"the next day's attempt signs in again, blocks after the first",
       {1, 2, 5},
       300,
       480,
       {240, 480},
       {{0, scheduleLine(10)},
        {120, scheduleLine(0)},
        {240, kSignedIn},
        {240, scheduleLine(10)},
        {360, scheduleLine(0)},
        {480, kSignedIn},
        {480, scheduleLine(40)}}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge;
    bridge.draws = c.draws;
    if (c.newDayAtTick > 0) {
      bridge.afterWait = [at = c.newDayAtTick](FakeBridge& b) {
        if (b.tick == at) b.day = "2026-12-25";
      };
    }
    SupervisionCounters counters;
    bridge.run(c.ticks, counters);
    EXPECT_EQ(bridge.signIns, c.signIns);
    EXPECT_EQ(bridge.lines, c.lines);
    EXPECT_EQ(counters.lastSignInDate, bridge.day);
  }
}

TEST(SupervisionScheduleTest, NoGroupMeansNoSignInAndNoLines) {
  FakeBridge bridge;
  SupervisionCounters counters;
  bridge.run(500, counters, "");
  EXPECT_TRUE(bridge.lines.empty());
  EXPECT_TRUE(bridge.signIns.empty());
  EXPECT_TRUE(bridge.drawBounds.empty());
  EXPECT_EQ(bridge.sent.size(), 500u);  // the heartbeats go on
}

// What a Supervision on a real loop did, from the loop's thread, with the thread it ran on.
struct TimedRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;  // "heartbeat", "sign-in", or a line (UTF-8)
  int offLoop = 0;                   // seam calls that did not come from the loop's thread
};

// The same schedule as supervisionLoop's, on a timer of the network loop: every round a
// heartbeat, the sign-in after 240 of them (a draw of 1), each call on the loop's thread; once
// stop() has returned nothing more runs, and a later start() starts nothing.
TEST(SupervisionTimerTest, RunsTheRoundsOnTheLoopAndEndsAtStop) {
  NetworkLoop loop;
  TimedRecord record;
  const auto note = [&](std::string entry) {
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      record.entries.push_back(std::move(entry));
      if (!loop.onLoopThread()) ++record.offLoop;
    }
    record.changed.notify_all();
  };
  SupervisionSeam seam;
  seam.botQq = kBotQq;
  seam.signInGroup = kGroup;
  seam.today = [] { return std::string("2026-12-24"); };
  seam.timestamp = [] { return kTime; };
  seam.random = [](int32_t lo, int32_t) { return lo; };
  seam.log = [&](std::string_view line) { note(localToUtf8Plain(line)); };
  seam.oneBotStatus = [] { return 1; };
  seam.opqStatus = [] { return 1; };
  seam.sendToOneBot = [&](std::string_view text) {
    EXPECT_EQ(text, heartbeatText(kBotQq, kTime, true, true));
    note("heartbeat");
  };
  seam.sendSignIn = [&](std::string_view group) {
    EXPECT_EQ(group, kGroup);
    note("sign-in");
  };
  Supervision supervision(std::move(seam), loop, std::chrono::milliseconds(1));
  supervision.start();
  supervision.start();  // a second start changes nothing
  {
    std::unique_lock<std::mutex> lock(record.mutex);
    ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count(record.entries.begin(), record.entries.end(), "sign-in") == 1;
    }));
    std::vector<std::string> lines;
    size_t heartbeatsBefore = 0;
    for (const std::string& entry : record.entries) {
      if (entry == "sign-in") break;
      if (entry == "heartbeat") {
        ++heartbeatsBefore;
      } else {
        lines.push_back(entry);
      }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{scheduleLine(10), scheduleLine(0)}));
    EXPECT_EQ(heartbeatsBefore, 240u);
    EXPECT_EQ(record.offLoop, 0);
  }
  supervision.stop();
  const auto entriesNow = [&] {
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.entries.size();
  };
  const size_t atStop = entriesNow();
  supervision.start();
  // Whatever was posted before the round trip has run by its end.
  std::promise<void> roundTrip;
  loop.post([&] { roundTrip.set_value(); });
  ASSERT_EQ(roundTrip.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(entriesNow(), atStop);
}

TEST(SupervisionTickTest, HeartbeatWheneverOneBotIsUp) {
  struct Case {
    int oneBot;
    int opq;
    TickAction action;
    const char* recorded;  // what reached the fake links; "" for nothing
  };
  const Case cases[] = {
      {-1, -1, TickAction::kNothing, ""},
      {-1, 0, TickAction::kNothing, ""},
      {-1, 1, TickAction::kNothing, ""},
      {0, -1, TickAction::kNothing, ""},
      {0, 0, TickAction::kNothing, ""},
      {0, 1, TickAction::kNothing, ""},
      // OPQ down or coming back: the application still hears from the bridge.
      {1, -1, TickAction::kHeartbeat, "heartbeat"},
      {1, 0, TickAction::kHeartbeat, "heartbeat"},
      {1, 1, TickAction::kHeartbeat, "heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "OneBot " << c.oneBot << ", OPQ " << c.opq);
    FakeBridge bridge;
    const SupervisionSeam seam = bridge.seam();
    EXPECT_EQ(supervisionTick(seam, c.oneBot, c.opq), c.action);
    const std::vector<std::string> expected =
        *c.recorded ? std::vector<std::string>{c.recorded} : std::vector<std::string>{};
    EXPECT_EQ(bridge.actions, expected);
    if (c.action == TickAction::kHeartbeat) {
      ASSERT_EQ(bridge.sent.size(), 1u);
      EXPECT_EQ(bridge.sent[0], heartbeatText(kBotQq, kTime, c.opq == 1, c.opq == 1));
    }
  }
}

// OPQ connected is not enough: an account that OPQ reports offline makes the heartbeat offline.
TEST(SupervisionTickTest, HeartbeatIsOnlineWhenOpqIsUpAndHasTheAccountLoggedIn) {
  const struct {
    int opq;
    std::optional<bool> accountOnline;  // nullopt: the seam leaves it empty
    bool online;
  } cases[] = {
      {1, std::nullopt, true}, {1, true, true},          {1, false, false},
      {0, true, false},        {0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OPQ " << c.opq << ", account "
                                    << (c.accountOnline ? (*c.accountOnline ? "on" : "off") : "-"));
    FakeBridge bridge;
    SupervisionSeam seam = bridge.seam();
    if (c.accountOnline) {
      seam.accountOnline = [online = *c.accountOnline] { return online; };
    }
    ASSERT_EQ(supervisionTick(seam, 1, c.opq), TickAction::kHeartbeat);
    ASSERT_EQ(bridge.sent.size(), 1u);
    EXPECT_EQ(bridge.sent[0], heartbeatText(kBotQq, kTime, c.online, c.online));
  }
}

TEST(SupervisionTickTest, LoopSendsAHeartbeatOnEveryTickOfAnUpOneBotLink) {
  FakeBridge bridge;
  bridge.oneBot = -1;
  bridge.opq = -1;
  bridge.afterWait = [](FakeBridge& b) {
    if (b.tick == 2) b.oneBot = 1;  // the OneBot application accepted the connection
    if (b.tick == 3) b.opq = 1;     // OPQ is back
    if (b.tick == 4) b.opq = 0;     // ... and reconnecting again
  };
  SupervisionCounters counters;
  bridge.run(6, counters, "");
  ASSERT_EQ(bridge.sent, (std::vector<std::string>{heartbeatText(kBotQq, kTime, false, false),
                                                   heartbeatText(kBotQq, kTime, true, true),
                                                   heartbeatText(kBotQq, kTime, false, false),
                                                   heartbeatText(kBotQq, kTime, false, false)}));
}

TEST(RandomTest, DrawsStayWithinBounds) {
  const std::pair<int32_t, int32_t> bounds[] = {{1, 72}, {1, 120}, {5, 5}, {-3, 3}};
  for (const auto& [lo, hi] : bounds) {
    std::set<int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const int32_t value = randomBetween(lo, hi);
      ASSERT_GE(value, lo);
      ASSERT_LE(value, hi);
      seen.insert(value);
    }
    EXPECT_EQ(seen.size() > 1, lo != hi) << lo << ".." << hi;
  }
}

TEST(RandomTest, CounterFormula) {
  struct Case {
    uint32_t counter;
    int32_t lo, hi, value;
  };
  // (t × 214013 + 2531011) mod 2^32, then bits 16..30: t = 0 gives 38, t = 1 gives 41,
  // t = 2^32 - 1 wraps to 2316998 and gives 35.
  const Case cases[] = {
      {0, 0, 99, 38}, {1, 0, 99, 41}, {0xFFFFFFFFu, 0, 99, 35}, {0, 1, 72, 39}, {1, 10, 20, 18},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(randomFromCounter(c.counter, c.lo, c.hi), c.value) << c.counter;
  }
}

}  // namespace
}  // namespace bridge
