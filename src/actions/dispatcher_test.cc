// The dispatcher with its workers, as the OneBot link drives it: frames as they come on the
// wire, binary frames, the queue bounds under a flood, and the console line of each frame.
#include "actions/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "json/text_templates.h"
#include "metrics/bridge_metrics.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

const std::string kSent = R"({"MsgSeq":555,"MsgTime":)" + std::to_string(std::time(nullptr)) + "}";
constexpr std::string_view kNotJson =
    R"({"status":"failed","retcode":1400,"data":null,"message":"the frame is not valid JSON"})";

// A dispatcher whose replies and log lines are collected; OPQ is the in-memory client.
class DispatcherTest : public ::testing::Test {
 protected:
  explicit DispatcherTest(ActionQueueLimits limits = {})
      : dispatcher_(
            context_, [this](std::string_view reply) { add(replies_, reply); },
            [this](LogLevel, std::string_view line) { add(lines_, line); }, 2, limits) {
    context_.stats = &stats_;
  }
  ~DispatcherTest() override {
    gate_.open();  // a test that failed half-way must not leave workers held
    dispatcher_.stop(5s);
  }

  // The replies once there are at least n (fewer after the time-out).
  std::vector<std::string> replies(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return replies_.size() >= n; });
    return replies_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  FakeGate gate_;  // where a test's OPQ may hold its calls
  FakeOpqClient opq_;
  MemberCache members_;
  BridgeStats stats_;
  ActionContext context_{opq_, members_, nullptr, "10000"};

 private:
  void add(std::vector<std::string>& to, std::string_view text) {
    std::lock_guard lock(mu_);
    to.emplace_back(text);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> replies_;  // guarded by mu_
  std::vector<std::string> lines_;    // guarded by mu_

 protected:
  // Last: its workers use the members above.
  ActionDispatcher dispatcher_;
};

// What the link's conversion to local text would hide is refused on the wire: a raw control
// character or a bad escape in a string, a NUL after the frame. Their JSON forms are taken.
TEST_F(DispatcherTest, WireFramesAreHeldToTheGrammarAsSent) {
  struct Case {
    std::string frame;
    std::string reply;
  } cases[] = {
      {"{\"action\":\"can_send_image\",\"echo\":\"a\tb\"}", std::string(kNotJson)},
      {"{\"action\":\"can_send_image\",\"echo\":\"a\x01\"}", std::string(kNotJson)},
      {R"({"action":"can_send_image","echo":"a\qb"})", std::string(kNotJson)},
      {std::string(R"({"action":"can_send_image"})") + std::string(1, '\0'), std::string(kNotJson)},
      {"{\"action\":\"can_send_image\",\"echo\":1 2}", std::string(kNotJson)},
      {R"({"action":"can_send_image","echo":"a\tb\u0001\\q"})",
       R"({"status":"ok","retcode":0,"data":{"yes":true},"echo":"a\tb\u0001\u005Cq"})"},
      {"{\"action\":\"can_send_image\",\"echo\":\"\xE4\xB8\xAD\"}",
       "{\"status\":\"ok\",\"retcode\":0,\"data\":{\"yes\":true},\"echo\":\"\xE4\xB8\xAD\"}"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    dispatcher_.onWireFrame(c.frame);
    const std::vector<std::string> all = replies(++n);
    ASSERT_EQ(all.size(), n);
    // As the link writes it to the application.
    EXPECT_EQ(localToUtf8Plain(bridgeEscapesToJson(all.back())), c.reply);
  }
  EXPECT_EQ(stats_.packetReceived.load(), static_cast<int64_t>(n));
  EXPECT_EQ(stats_.packetSent.load(), static_cast<int64_t>(n));
}

// A binary frame is answered like any frame that is no action: one failed reply, no echo.
TEST_F(DispatcherTest, BinaryFramesGetTheirOneReply) {
  dispatcher_.onBinaryFrame();
  dispatcher_.onWireFrame(R"({"action":"can_send_image","echo":"after"})");
  const std::vector<std::string> all = replies(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(
      all[0],
      R"({"status":"failed","retcode":1400,"data":null,"message":"binary frames are not supported"})");
  EXPECT_EQ(all[1], R"({"status":"ok","retcode":0,"data":{"yes":true},"echo":"after"})");
  // "收到了字节集！" in the local code page.
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines()[0], "\xCA\xD5\xB5\xBD\xC1\xCB\xD7\xD6\xBD\xDA\xBC\xAF\xA3\xA1");
  EXPECT_EQ(stats_.packetReceived.load(), 2);
}

class BoundedDispatcherTest : public DispatcherTest {
 protected:
  BoundedDispatcherTest() : DispatcherTest({.total = 8, .perChat = 3}) {}
};

// A flood on one chat while OPQ holds its first send: what fits the chat's bound waits, every
// action past it is answered "busy" at once with its echo, and none of those reaches OPQ.
TEST_F(BoundedDispatcherTest, AFloodIsAnsweredBusyPastTheBound) {
  opq_.setHandler([this](const FakeOpqCall&) {
    gate_.wait();
    return FakeOpqReply::data(kSent);
  });
  auto send = [this](int group, int i) {
    dispatcher_.onFrame(R"({"action":"send_group_msg","params":{"group_id":)" +
                        std::to_string(group) + R"(,"message":"m"},"echo":)" + std::to_string(i) +
                        "}");
  };
  send(1, 0);
  ASSERT_TRUE(gate_.waitForWaiters(1));
  for (int i = 1; i <= 13; ++i) send(1, i);
  // 0 runs, 1..3 wait; 4..13 are refused without waiting for OPQ.
  std::vector<std::string> early = replies(10);
  ASSERT_EQ(early.size(), 10u);
  for (int i = 4; i <= 13; ++i) {
    EXPECT_EQ(early[i - 4], R"({"status":"failed","retcode":100,"data":null,)"
                            R"("message":"busy: 3 actions waiting","echo":)" +
                                std::to_string(i) + "}");
  }
  // A second action on each of five more chats waits behind the first, which OPQ holds: the
  // 8 waiting fill the total bound, and an async action past it gets the busy reply as its one
  // reply, not "async".
  for (int group = 2; group <= 6; ++group) {
    send(group, 100 + group);
    // Started, so that only the waiting ones count.
    ASSERT_TRUE(gate_.waitForWaiters(group));
    send(group, 200 + group);
  }
  dispatcher_.onFrame(R"({"action":"send_group_msg_async","params":{"group_id":8,"message":"m"},)"
                      R"("echo":"a"})");
  std::vector<std::string> busy = replies(11);
  ASSERT_EQ(busy.size(), 11u);
  EXPECT_EQ(busy[10], R"({"status":"failed","retcode":100,"data":null,)"
                      R"("message":"busy: 8 actions waiting","echo":"a"})");

  gate_.open();
  const std::vector<std::string> all = replies(11 + 4 + 10);
  ASSERT_EQ(all.size(), 25u);
  for (size_t i = 11; i < all.size(); ++i) {
    EXPECT_NE(all[i].find(R"("status":"ok")"), std::string::npos) << all[i];
  }
  EXPECT_EQ(opq_.calls("MessageSvc.PbSendMsg").size(), 14u);
  EXPECT_EQ(replies(26, 200ms).size(), 25u);  // one reply each, no more
}

// The count of one action's answers with this retcode.
double answered(const BridgeMetrics& metrics, std::string_view action, int retcode) {
  for (const MetricFamily& family : metrics.collect()) {
    if (family.name != "opqbridge_actions_total") continue;
    for (const MetricSample& sample : family.samples) {
      const MetricLabels labels = {{"action", std::string(action)},
                                   {"retcode", std::to_string(retcode)}};
      if (sample.labels == labels) return sample.value;
    }
  }
  return 0;
}

// Every answer counts once under its action and retcode, whether it came at once or from a
// worker, and the action queue's gauge follows the actions waiting to run.
TEST(DispatcherMetricsTest, EachAnswerIsCountedAndTheQueueShowsWhatWaits) {
  FakeGate gate;
  FakeOpqClient opq;
  opq.setHandler([&](const FakeOpqCall&) {
    gate.wait();
    return FakeOpqReply::data(kSent);
  });
  MemberCache members;
  MetricsRegistry registry;
  BridgeMetrics metrics(registry, {});
  ActionContext context{opq, members, nullptr, "10000"};
  context.metrics = &metrics;
  std::mutex mu;
  std::condition_variable changed;
  size_t replies = 0;
  ActionDispatcher dispatcher(
      context,
      [&](std::string_view) {
        std::lock_guard lock(mu);
        ++replies;
        changed.notify_all();
      },
      [](LogLevel, std::string_view) {}, 2, {.total = 8, .perChat = 3});
  const std::string send = R"({"action":"send_group_msg","params":{"group_id":1,"message":"m"}})";
  dispatcher.onFrame(send);
  ASSERT_TRUE(gate.waitForWaiters(1));
  for (int i = 0; i < 3; ++i) dispatcher.onFrame(send);
  EXPECT_EQ(metrics.actionQueueLength().value(), 3);
  dispatcher.onFrame(send);  // past the chat's bound
  dispatcher.onFrame(R"({"action":"send_group_msg","params":{"group_id":"x","message":"m"}})");
  dispatcher.onFrame(R"({"action":"no_such_thing"})");
  dispatcher.onFrame(R"({"action":"made_up_too"})");
  dispatcher.onFrame(R"({"action":"send_like","params":{"user_id":1}})");
  dispatcher.onWireFrame("not json");
  dispatcher.onBinaryFrame();
  dispatcher.onFrame(R"({"no":"action"})");
  gate.open();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return replies == 12; }));
  }
  EXPECT_EQ(metrics.actionQueueLength().value(), 0);
  EXPECT_EQ(answered(metrics, "send_group_msg", 0), 4);
  EXPECT_EQ(answered(metrics, "send_group_msg", 100), 2);  // busy, and the bad group_id
  EXPECT_EQ(answered(metrics, "unknown", 1404), 2);
  EXPECT_EQ(answered(metrics, "send_like", 1404), 1);
  EXPECT_EQ(answered(metrics, "invalid", 1400), 3);
  dispatcher.stop(5s);
}

// The console line of a frame keeps at most 100 bytes, cut where a character begins.
TEST(CutForLog, CutsWhereACharacterBeginsAndSaysHowMuchIsLeft) {
  const std::string ellipsis = "\xA1\xAD";
  struct Case {
    std::string text;
    size_t max;
    std::string line;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijk", 10, "abcdefghij" + ellipsis + " (1 bytes more)"},
      // A two-byte character of the local code page that would cross the limit goes whole.
      {"abcdefghi\xD6\xD0z", 10, "abcdefghi" + ellipsis + " (3 bytes more)"},
      {"abcdefgh\xD6\xD0z", 10, "abcdefgh\xD6\xD0" + ellipsis + " (1 bytes more)"},
      // A four-byte GB18030 character, an escape and a surrogate pair's two escapes alike.
      {"abcdefg\x81\x30\x81\x30", 10, "abcdefg" + ellipsis + " (4 bytes more)"},
      {"abcdefg\\u00E9x", 10, "abcdefg" + ellipsis + " (7 bytes more)"},
      {"ab\\uD83D\\uDE00x", 10, "ab" + ellipsis + " (13 bytes more)"},
      {"ab\\uD83D\\uDE00x", 14, "ab\\uD83D\\uDE00" + ellipsis + " (1 bytes more)"},
      // A backslash that begins no escape is one character.
      {"abcdefghi\\u12", 10, "abcdefghi\\" + ellipsis + " (3 bytes more)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutForLog(c.text, c.max), c.line) << c.text;
  }
}

}  // namespace
}  // namespace bridge
