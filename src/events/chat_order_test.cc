#include "events/chat_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Runs a script of steps against one ChatOrder on one thread:
//   "a g1 wait"  admits event a of chat g1, waiting
//   "a g1"       admits event a of chat g1, ready
//   "finish a"   finishes event a (an event never admitted has ticket 0, which is unknown)
// A chat written "-" is the empty key, the account's own events.
// Deliveries append the event's name to delivered(), space-separated.
class Script {
 public:
  void step(const std::string& line) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "finish") {
      order_.finish(tickets_[second]);
      return;
    }
    if (second == "-") second.clear();
    tickets_[first] = order_.admit(second, third == "wait", [this, name = first] {
      if (!delivered_.empty()) delivered_ += " ";
      delivered_ += name;
    });
  }
  const std::string& delivered() const { return delivered_; }
  ChatOrder& order() { return order_; }

 private:
  ChatOrder order_;
  std::map<std::string, ChatOrder::Ticket> tickets_;
  std::string delivered_;
};

struct Step {
  const char* op;
  const char* deliveredSoFar;
};

struct Interleaving {
  const char* name;
  std::vector<Step> steps;
};

TEST(ChatOrderTest, Interleavings) {
  const Interleaving cases[] = {
      {"ready events of quiet chats go at once",
       {{"a g1", "a"}, {"b g2", "a b"}, {"c g1", "a b c"}}},
      {"a waiting event holds its own chat only",
       {{"a g1 wait", ""}, {"b g1", ""}, {"c g2", "c"}, {"d u7", "c d"}, {"finish a", "c d a b"}}},
      {"a later event finished first still waits for the earlier",
       {{"a g1 wait", ""}, {"b g1 wait", ""}, {"finish b", ""}, {"finish a", "a b"}}},
      {"ready events between waiting ones go as far as the next wait",
       {{"a g1 wait", ""},
        {"b g1", ""},
        {"c g1 wait", ""},
        {"d g1", ""},
        {"finish a", "a b"},
        {"e g1", "a b"},
        {"finish c", "a b c d e"}}},
      {"two chats waiting at once are released independently",
       {{"a g1 wait", ""},
        {"b g2 wait", ""},
        {"c g1", ""},
        {"d g2", ""},
        {"finish b", "b d"},
        {"e g2", "b d e"},
        {"finish a", "b d e a c"}}},
      {"a chat that emptied starts afresh",
       {{"a g1 wait", ""},
        {"finish a", "a"},
        {"b g1", "a b"},
        {"c g1 wait", "a b"},
        {"finish c", "a b c"}}},
      {"unknown and repeated finishes change nothing",
       {{"finish z", ""},
        {"a g1 wait", ""},
        {"b g1", ""},
        {"finish a", "a b"},
        {"finish a", "a b"},
        {"c g1 wait", "a b"},
        {"finish a", "a b"},
        {"finish c", "a b c"}}},
      {"the account's own events are one chat",
       {{"a - wait", ""}, {"b -", ""}, {"c g1", "c"}, {"finish a", "c a b"}}},
  };
  for (const Interleaving& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    for (const Step& step : c.steps) {
      script.step(step.op);
      EXPECT_EQ(script.delivered(), step.deliveredSoFar) << "after \"" << step.op << "\"";
    }
    EXPECT_EQ(script.order().pending(), 0u);
  }
}

TEST(ChatOrderTest, QuietAndPendingFollowTheQueue) {
  Script script;
  EXPECT_TRUE(script.order().quiet("g1"));
  script.step("a g1 wait");
  script.step("b g1");
  EXPECT_FALSE(script.order().quiet("g1"));
  EXPECT_TRUE(script.order().quiet("g2"));
  EXPECT_EQ(script.order().pending(), 2u);
  EXPECT_FALSE(script.order().waitUntilIdle(0ms));
  script.step("finish a");
  EXPECT_TRUE(script.order().quiet("g1"));
  EXPECT_TRUE(script.order().waitUntilIdle(0ms));
}

// Finishes coming from several threads at once, as look-ups end on their threads: each chat's
// deliveries keep the admission order and never overlap, and every event goes out once.
TEST(ChatOrderTest, FinishesFromManyThreadsKeepEachChatInOrder) {
  constexpr int kChats = 5;
  constexpr int kEventsPerChat = 400;
  ChatOrder order;
  std::mutex mu;
  std::vector<std::vector<int>> delivered(kChats);  // guarded by mu
  std::atomic<int> inChat[kChats] = {};
  std::atomic<bool> overlapped{false};
  std::vector<ChatOrder::Ticket> waiting;
  for (int i = 0; i < kChats * kEventsPerChat; ++i) {
    const int chat = i % kChats;
    const bool waits = i % 3 != 0;
    const ChatOrder::Ticket ticket = order.admit("g" + std::to_string(chat), waits, [&, chat, i] {
      if (inChat[chat].fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        delivered[chat].push_back(i);
      }
      inChat[chat].fetch_sub(1);
    });
    if (waits) waiting.push_back(ticket);
  }
  // Finished in a shuffled order, by four threads at once.
  std::shuffle(waiting.begin(), waiting.end(), std::mt19937(20));
  std::vector<std::thread> finishers;
  for (size_t t = 0; t < 4; ++t) {
    finishers.emplace_back([&, t] {
      for (size_t k = t; k < waiting.size(); k += 4) order.finish(waiting[k]);
    });
  }
  for (std::thread& finisher : finishers) finisher.join();
  ASSERT_TRUE(order.waitUntilIdle(10s));
  EXPECT_FALSE(overlapped);
  for (int chat = 0; chat < kChats; ++chat) {
    ASSERT_EQ(delivered[chat].size(), static_cast<size_t>(kEventsPerChat)) << chat;
    for (int k = 0; k < kEventsPerChat; ++k) EXPECT_EQ(delivered[chat][k], k * kChats + chat);
  }
}

}  // namespace
}  // namespace bridge
