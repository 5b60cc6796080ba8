// The send queue: driven by hand on a clock of the test's (order, pace, bound, stop), and with
// its own pacer thread on the real clock.
#include "actions/send_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = SendQueue::Clock;

// What the sends' routines did, in the order they did it.
class Journal {
 public:
  SendQueue::Send send(int id) {
    return {[this, id] { add("go " + std::to_string(id)); },
            [this, id] { add("not sent " + std::to_string(id)); }};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(entries_);
    return out;
  }
  // Waits until `count` entries are there (at most 20 s); the entries so far.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 20s, [&] { return entries_.size() >= count; });
    return entries_;
  }
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;  // guarded by mu_
};

using Entries = std::vector<std::string>;

class SendQueueTest : public ::testing::Test {
 protected:
  TokenBucket::Now clock() {
    return [this] { return now_; };
  }

  const Clock::time_point start_ = Clock::time_point() + 1000h;
  Clock::time_point now_ = start_;
  Journal journal_;
};

TEST_F(SendQueueTest, SendsGoInTheOrderTheyCameAtTheBucketsPace) {
  SendQueue queue(2, 2, 100, clock());
  for (int id = 0; id < 6; ++id) {
    ASSERT_EQ(queue.push(journal_.send(id)), SendQueue::Admission::kQueued);
  }
  // The burst at once, then one each half second, each at its moment and not before.
  EXPECT_EQ(queue.releaseDue(), start_ + 500ms);
  EXPECT_EQ(journal_.take(), (Entries{"go 0", "go 1"}));
  now_ = start_ + 499ms;
  EXPECT_EQ(queue.releaseDue(), start_ + 500ms);
  EXPECT_TRUE(journal_.take().empty());
  now_ = start_ + 500ms;
  EXPECT_EQ(queue.releaseDue(), start_ + 1s);
  EXPECT_EQ(journal_.take(), (Entries{"go 2"}));
  // A send that comes meanwhile waits behind the others.
  ASSERT_EQ(queue.push(journal_.send(6)), SendQueue::Admission::kQueued);
  // Late by more than the bucket keeps: two tokens, no more.
  now_ = start_ + 5s;
  EXPECT_EQ(queue.releaseDue(), start_ + 5500ms);
  EXPECT_EQ(journal_.take(), (Entries{"go 3", "go 4"}));
  EXPECT_EQ(queue.length(), 2u);
  now_ = start_ + 6s;
  EXPECT_EQ(queue.releaseDue(), Clock::time_point::max());
  EXPECT_EQ(journal_.take(), (Entries{"go 5", "go 6"}));
  EXPECT_EQ(queue.length(), 0u);
}

TEST_F(SendQueueTest, PastItsBoundASendIsRefusedAtOnceAndRoomComesBackAsSendsGo) {
  SendQueue queue(1, 1, 3, clock());
  for (int id = 0; id < 3; ++id) {
    ASSERT_EQ(queue.push(journal_.send(id)), SendQueue::Admission::kQueued);
  }
  EXPECT_EQ(queue.push(journal_.send(3)), SendQueue::Admission::kFull);
  EXPECT_EQ(queue.length(), 3u);
  queue.releaseDue();
  EXPECT_EQ(queue.push(journal_.send(4)), SendQueue::Admission::kQueued);
  EXPECT_EQ(queue.push(journal_.send(5)), SendQueue::Admission::kFull);
  now_ += 10s;
  queue.releaseDue();
  // The refused ones never ran either routine.
  EXPECT_EQ(journal_.take(), (Entries{"go 0", "go 1"}));
}

TEST_F(SendQueueTest, StopTellsEveryWaitingSendItWasNotSentOldestFirst) {
  SendQueue queue(1, 1, 100, clock());
  for (int id = 0; id < 4; ++id) queue.push(journal_.send(id));
  queue.releaseDue();
  EXPECT_EQ(queue.stop(), 3u);
  EXPECT_EQ(journal_.take(), (Entries{"go 0", "not sent 1", "not sent 2", "not sent 3"}));
  EXPECT_EQ(queue.push(journal_.send(9)), SendQueue::Admission::kStopping);
  now_ += 10s;
  EXPECT_EQ(queue.releaseDue(), Clock::time_point::max());
  EXPECT_EQ(queue.stop(), 0u);
  EXPECT_TRUE(journal_.take().empty());
}

// The pacer thread on the real clock: sends go by themselves, in order, on "send-pacer"; a
// stop with sends whose tokens are far off ends at once and says what was not sent.
TEST(SendQueuePacerTest, ThePacerThreadLetsSendsGoAndAStopNeedsNoToken) {
  Journal journal;
  std::string threadName;
  {
    SendQueue queue(1000, 1, 100);
    queue.start();
    for (int id = 0; id < 20; ++id) queue.push(journal.send(id));
    queue.push({[&] {
                  char name[16] = {};
                  pthread_getname_np(pthread_self(), name, sizeof name);
                  threadName = name;
                  journal.add("named");
                },
                {}});
    const Entries entries = journal.waitFor(21);
    ASSERT_EQ(entries.size(), 21u);
    for (int id = 0; id < 20; ++id) EXPECT_EQ(entries[id], "go " + std::to_string(id));
    EXPECT_EQ(threadName, "send-pacer");
    journal.take();
  }
  // One token in 1,000 s: the first goes, the others wait until the stop.
  SendQueue slow(0.001, 1, 100);
  slow.start();
  for (int id = 0; id < 3; ++id) slow.push(journal.send(id));
  ASSERT_EQ(journal.waitFor(1), (Entries{"go 0"}));
  EXPECT_EQ(slow.stop(), 2u);
  EXPECT_EQ(journal.take(), (Entries{"go 0", "not sent 1", "not sent 2"}));
}

}  // namespace
}  // namespace bridge
