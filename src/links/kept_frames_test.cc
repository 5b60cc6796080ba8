#include "links/kept_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge {
namespace {

using Clock = KeptFrames::Clock;
using std::chrono::seconds;

const Clock::time_point kStart{};

KeptFrames::Frame frame(const std::string& bytes, int atSecond = 0) {
  return {bytes, kStart + seconds(atSecond)};
}

std::vector<std::string> takeAll(KeptFrames& kept, int atSecond = 0) {
  std::vector<std::string> texts;
  for (KeptFrames::Frame& f : kept.take(SIZE_MAX, kStart + seconds(atSecond))) {
    texts.push_back(std::move(f.bytes));
  }
  return texts;
}

TEST(KeptFramesTest, FullDropsTheOldestAndCountsThem) {
  struct Case {
    const char* name;
    KeptFrameLimits limits;
    int frames;  // "f0", "f1", ... kept in order
    std::vector<std::string> left;
    size_t droppedForRoom;
  };
  const Case cases[] = {
      {"within both limits", {5, 1 << 20, seconds(300)}, 3, {"f0", "f1", "f2"}, 0},
      {"by count", {3, 1 << 20, seconds(300)}, 5, {"f2", "f3", "f4"}, 2},
      // Each frame costs its 2 bytes and 64 of bookkeeping.
      {"by bytes", {100, 3 * 66, seconds(300)}, 5, {"f2", "f3", "f4"}, 2},
      {"off", {0, 1 << 20, seconds(300)}, 3, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptFrames kept;
    kept.setLimits(c.limits);
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(kept.keep(frame("f" + std::to_string(i))), c.limits.maxFrames > 0);
    }
    const KeptFrameReport report = kept.expireAndReport(kStart);
    EXPECT_EQ(report.waiting, c.left.size());
    EXPECT_EQ(report.droppedForRoom, c.droppedForRoom);
    EXPECT_EQ(report.droppedForAge, 0u);
    EXPECT_EQ(takeAll(kept), c.left);
    EXPECT_EQ(kept.bytes(), 0u);
    // A report covers one outage: the next one starts from nothing.
    EXPECT_EQ(kept.expireAndReport(kStart).droppedForRoom, 0u);
  }
}

TEST(KeptFramesTest, FramesOlderThanTheLimitAreDroppedWhenTaken) {
  KeptFrames kept;
  kept.setLimits({100, 1 << 20, seconds(300)});
  kept.keep(frame("old", 0));
  kept.keep(frame("older than 300 s at 301", 0));
  kept.keep(frame("young", 100));
  const KeptFrameReport report = kept.expireAndReport(kStart + seconds(301));
  EXPECT_EQ(report.waiting, 1u);
  EXPECT_EQ(report.droppedForAge, 2u);
  EXPECT_EQ(takeAll(kept, 301), std::vector<std::string>{"young"});

  // Frames that age while a connection drains the backlog are dropped on the way too.
  kept.keep(frame("a", 400));
  kept.keep(frame("b", 500));
  EXPECT_EQ(takeAll(kept, 750), std::vector<std::string>{"b"});
  EXPECT_EQ(kept.expireAndReport(kStart + seconds(750)).droppedForAge, 1u);

  // No age limit.
  kept.setLimits({100, 1 << 20, seconds(0)});
  kept.keep(frame("ancient", 0));
  EXPECT_EQ(takeAll(kept, 1000000), std::vector<std::string>{"ancient"});
}

TEST(KeptFramesTest, UnwrittenFramesGoBackInFrontInOrder) {
  KeptFrames kept;
  kept.setLimits({4, 1 << 20, seconds(300)});
  kept.keep(frame("new 1"));
  kept.keep(frame("new 2"));
  kept.putBack({frame("unwritten 1"), frame("unwritten 2"), frame("unwritten 3")});
  // Five frames, room for four: the oldest, the first unwritten one, goes.
  EXPECT_EQ(kept.expireAndReport(kStart).droppedForRoom, 1u);
  EXPECT_EQ(takeAll(kept),
            (std::vector<std::string>{"unwritten 2", "unwritten 3", "new 1", "new 2"}));
}

TEST(KeptFramesTest, TakeStopsAtTheRoomButAlwaysGivesOne) {
  KeptFrames kept;
  kept.setLimits({100, 1 << 20, seconds(300)});
  for (const char* text : {"aaaa", "bbbb", "cccc"}) kept.keep(frame(text));
  // 68 bytes each with the bookkeeping.
  EXPECT_EQ(kept.take(140, kStart).size(), 2u);
  EXPECT_EQ(kept.take(10, kStart).size(), 1u);
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(kept.take(1000, kStart).empty());
}

// The session's counters see every frame once as kept, and then once as handed on or dropped;
// one put back by a broken connection is not kept a second time.
TEST(KeptFramesTest, TheCountersFollowEachFrame) {
  struct Counts {
    uint64_t forwarded, kept, dropped;
  };
  const auto counts = [](const EventCounters& c) {
    return Counts{c.forwarded.load(), c.kept.load(), c.dropped.load()};
  };
  const auto same = [](Counts a, Counts b) {
    return a.forwarded == b.forwarded && a.kept == b.kept && a.dropped == b.dropped;
  };
  EventCounters counters;
  KeptFrames kept;
  kept.setLimits({3, 1 << 20, seconds(10)});
  kept.setCounters(&counters);
  for (int i = 0; i < 5; ++i) kept.keep(frame("f" + std::to_string(i)));
  EXPECT_TRUE(same(counts(counters), {0, 5, 2}));               // two went for room
  std::vector<KeptFrames::Frame> taken = kept.take(1, kStart);  // at least one, whatever room
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(same(counts(counters), {1, 5, 2}));
  kept.putBack(std::move(taken));
  EXPECT_TRUE(same(counts(counters), {1, 5, 2}));
  // Handed on again after the put back, it counts again; the others are too old by then.
  kept.keep(frame("late", 15));
  EXPECT_EQ(takeAll(kept, 15), (std::vector<std::string>{"late"}));
  EXPECT_TRUE(same(counts(counters), {2, 6, 5}));

  EventCounters off;
  KeptFrames none;
  none.setLimits({0, 1 << 20, seconds(10)});
  none.setCounters(&off);
  EXPECT_FALSE(none.keep(frame("lost")));
  none.putBack({frame("a"), frame("b")});
  EXPECT_TRUE(same(counts(off), {0, 0, 3}));
}

}  // namespace
}  // namespace bridge
