#include "actions/action_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opq/testing/fake_opq_client.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Collects the replies the runner sends, in the order they went out.
class Replies {
 public:
  void add(std::string reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
    changed_.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return replies_.size() >= n; });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return replies_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> replies_;
};

TEST(ActionRunner, OneChatInOrderOtherChatsMeanwhile) {
  Replies replies;
  ActionRunner runner(4, [&](std::string reply) { replies.add(std::move(reply)); });
  FakeGate gate;
  // The first job of chat A holds; the rest of A waits behind it, B and unkeyed jobs do not.
  ASSERT_TRUE(runner.submit("group:1", [&] {
    gate.wait();
    return std::string("A0");
  }));
  for (int i = 1; i < 10; ++i) {
    runner.submit("group:1", [i] { return "A" + std::to_string(i); });
  }
  ASSERT_TRUE(gate.waitForWaiters(1));
  runner.submit("group:2", [] { return std::string("B0"); });
  runner.submit("", [] { return std::string("free"); });
  ASSERT_TRUE(replies.waitFor(2));
  std::vector<std::string> early = replies.all();
  EXPECT_EQ(early.size(), 2u);  // nothing of A went out while A0 held
  for (const std::string& reply : early) EXPECT_NE(reply[0], 'A') << reply;

  gate.open();
  ASSERT_TRUE(replies.waitFor(12));
  std::vector<std::string> order;
  for (const std::string& reply : replies.all()) {
    if (reply[0] == 'A') order.push_back(reply);
  }
  ASSERT_EQ(order.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], "A" + std::to_string(i));
  EXPECT_TRUE(runner.stop(2s));
}

TEST(ActionRunner, ManyChatsKeepTheirOwnOrder) {
  Replies replies;
  ActionRunner runner(4, [&](std::string reply) { replies.add(std::move(reply)); });
  constexpr int kChats = 10, kPerChat = 50;
  for (int i = 0; i < kPerChat; ++i) {
    for (int chat = 0; chat < kChats; ++chat) {
      runner.submit("group:" + std::to_string(chat),
                    [chat, i] { return std::to_string(chat) + ":" + std::to_string(i); });
    }
  }
  ASSERT_TRUE(replies.waitFor(kChats * kPerChat));
  std::vector<int> next(kChats, 0);
  for (const std::string& reply : replies.all()) {
    const int chat = std::stoi(reply.substr(0, reply.find(':')));
    EXPECT_EQ(std::stoi(reply.substr(reply.find(':') + 1)), next[chat]++) << reply;
  }
  // A reply goes out before its job counts as done; once stopped nothing is left.
  EXPECT_TRUE(runner.stop(5s));
  EXPECT_EQ(runner.pending(), 0u);
}

// Chats whose jobs all wait on OPQ must not queue behind each other: ten chats held at once get
// ten threads from a runner that started with two, and never more than the ceiling.
TEST(ActionRunner, GrowsWhileEveryWorkerIsBusy) {
  Replies replies;
  ActionRunner runner(2, [&](std::string reply) { replies.add(std::move(reply)); });
  EXPECT_EQ(runner.workerCount(), 2u);
  FakeGate gate;
  constexpr int kChats = 10;
  for (int chat = 0; chat < kChats; ++chat) {
    runner.submit("group:" + std::to_string(chat), [&gate, chat] {
      gate.wait();
      return std::to_string(chat);
    });
  }
  // Every chat's job is running at the same time, which takes a thread each.
  ASSERT_TRUE(gate.waitForWaiters(kChats));
  gate.open();
  ASSERT_TRUE(replies.waitFor(kChats));
  EXPECT_GE(runner.workerCount(), static_cast<size_t>(kChats));
  EXPECT_LE(runner.workerCount(), ActionRunner::kMaxWorkers);
  for (int i = 0; i < 200; ++i) runner.submit("group:" + std::to_string(i), [] { return "x"; });
  ASSERT_TRUE(replies.waitFor(kChats + 200));
  EXPECT_LE(runner.workerCount(), ActionRunner::kMaxWorkers);
  EXPECT_TRUE(runner.stop(2s));
}

// The threads added for a busy spell end once they have had nothing to do for the idle time,
// the base stays, and the next busy spell adds them again with no job lost.
TEST(ActionRunner, AddedWorkersEndWhenIdleAndComeBackForTheNextBusySpell) {
  Replies replies;
  ActionRunner runner(2, [&](std::string reply) { replies.add(std::move(reply)); });
  runner.setIdleExit(50ms);
  constexpr int kChats = 8;
  for (int spell = 0; spell < 3; ++spell) {
    FakeGate gate;
    for (int chat = 0; chat < kChats; ++chat) {
      ASSERT_TRUE(runner.submit("group:" + std::to_string(chat), [&gate, chat] {
        gate.wait();
        return std::to_string(chat);
      }));
    }
    // Every job runs at once: one thread each, whatever ended after the last spell.
    ASSERT_TRUE(gate.waitForWaiters(kChats)) << "spell " << spell;
    EXPECT_GE(runner.workerCount(), static_cast<size_t>(kChats));
    gate.open();
    ASSERT_TRUE(replies.waitFor(static_cast<size_t>(kChats * (spell + 1))));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runner.workerCount() > 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(runner.workerCount(), 2u) << "spell " << spell;
    EXPECT_EQ(runner.pending(), 0u);
  }
  EXPECT_EQ(replies.all().size(), static_cast<size_t>(3 * kChats));
  EXPECT_TRUE(runner.stop(2s));
}

// What waits is bounded per chat and in all; a job past a bound is refused at once, never run,
// with the number that wait in the bound that is full. Running jobs do not count.
TEST(ActionRunner, RefusesJobsPastTheQueueBounds) {
  Replies replies;
  ActionRunner runner(1, [&](std::string reply) { replies.add(std::move(reply)); },
                      {.total = 4, .perChat = 2});
  FakeGate gate;
  // Opens the gate however the test ends, before the runner goes.
  const std::unique_ptr<FakeGate, void (*)(FakeGate*)> openAtEnd(&gate,
                                                                 [](FakeGate* g) { g->open(); });
  // Every thread the runner can have holds a job of its own chat. Each is let start before the
  // next comes: a job not yet taken by a thread still counts as waiting.
  const int kHeld = static_cast<int>(ActionRunner::kMaxWorkers);
  for (int chat = 0; chat < kHeld; ++chat) {
    ASSERT_TRUE(runner.submit("group:" + std::to_string(chat), [&gate] {
      gate.wait();
      return std::string("held");
    }));
    ASSERT_TRUE(gate.waitForWaiters(chat + 1));
  }
  std::atomic<int> refusedRan{0};
  auto refused = [&refusedRan] {
    ++refusedRan;
    return std::string("refused job ran");
  };
  struct Step {
    const char* chatKey;
    ActionRunner::Admission::Outcome outcome;
    size_t waiting;
  } steps[] = {
      {"group:0", ActionRunner::Admission::kQueued, 0},
      {"group:0", ActionRunner::Admission::kQueued, 0},
      {"group:0", ActionRunner::Admission::kBusy, 2},  // the chat's bound
      {"", ActionRunner::Admission::kQueued, 0},
      {"", ActionRunner::Admission::kQueued, 0},
      {"", ActionRunner::Admission::kBusy, 4},         // the total's
      {"group:1", ActionRunner::Admission::kBusy, 4},  // its chat has room, the total not
      {"group:99", ActionRunner::Admission::kBusy, 4},
  };
  for (const Step& step : steps) {
    const bool accepted = step.outcome == ActionRunner::Admission::kQueued;
    const ActionRunner::Admission admission =
        accepted ? runner.submit(step.chatKey, [] { return std::string("queued"); })
                 : runner.submit(step.chatKey, refused);
    EXPECT_EQ(admission.outcome, step.outcome) << step.chatKey;
    if (!accepted) EXPECT_EQ(admission.waiting, step.waiting) << step.chatKey;
  }
  EXPECT_EQ(runner.pending(), static_cast<size_t>(kHeld) + 4);

  gate.open();
  ASSERT_TRUE(replies.waitFor(kHeld + 4));
  EXPECT_TRUE(runner.submit("group:0", [] { return std::string("after"); }));
  ASSERT_TRUE(replies.waitFor(kHeld + 5));
  EXPECT_TRUE(runner.stop(5s));
  EXPECT_EQ(refusedRan.load(), 0);
  EXPECT_EQ(replies.all().size(), static_cast<size_t>(kHeld) + 5);
}

TEST(ActionRunner, StopWaitsForRunningJobsUpToTheDeadline) {
  auto replies = std::make_shared<Replies>();
  auto gate = std::make_shared<FakeGate>();
  auto runner =
      std::make_unique<ActionRunner>(2, [replies](std::string reply) { replies->add(reply); });
  // The held job keeps what it uses alive itself: it outlives the runner.
  runner->submit("", [gate] {
    gate->wait();
    return std::string("late");
  });
  ASSERT_TRUE(gate->waitForWaiters(1));
  runner->submit("", [] { return std::string("quick"); });
  ASSERT_TRUE(replies->waitFor(1));
  // The held job does not finish within the deadline: stop gives up and says so.
  EXPECT_FALSE(runner->stop(100ms));
  EXPECT_FALSE(runner->submit("", [] { return std::string("after stop"); }));
  runner.reset();
  gate->open();  // the abandoned worker ends on its own and sends nothing
  EXPECT_FALSE(replies->waitFor(2, 200ms));

  // A runner whose jobs finish in time stops cleanly, after running what was queued.
  ActionRunner clean(1, [replies](std::string reply) { replies->add(reply); });
  for (int i = 0; i < 5; ++i) clean.submit("group:1", [] { return std::string("q"); });
  EXPECT_TRUE(clean.stop(5s));
  EXPECT_EQ(replies->all().size(), 6u);
}

}  // namespace
}  // namespace bridge
