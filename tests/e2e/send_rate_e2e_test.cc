// The real bridge started with a [rate_limit] table: the pace at which sends reach a fake OPQ
// (read from the times OPQ got them), "X_rate_limited" answered async at once, every send waiting
// its turn once the table says `enabled`, the queue's bound, and a stop that does not wait for
// tokens and says what it did not send.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "json/document.h"

namespace bridge::fakes {
namespace {

using Clock = std::chrono::steady_clock;

// A send OPQ accepted just now (the message store drops messages older than a week).
const std::string kAcceptedSend =
    R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":555,"MsgTime":)" +
    std::to_string(std::time(nullptr)) + "}}";

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

std::string groupSend(std::string_view action, int group, std::string_view text,
                      std::string_view echo) {
  return R"({"action":")" + std::string(action) + R"(","params":{"group_id":)" +
         std::to_string(group) + R"(,"message":")" + std::string(text) + R"("},"echo":")" +
         std::string(echo) + R"("})";
}

class SendRateE2eTest : public testing::Test {
 protected:
  void SetUp() override { opq_.setReply("MessageSvc.PbSendMsg", kAcceptedSend); }

  // Starts the bridge with these [rate_limit] keys and one reverse WebSocket to onebot_.
  void start(std::string_view rateLimit) {
    std::ofstream(configPath()) << "[opq]\nport = " << opq_.portText() << "\nqq = 10000\n\n"
                                << "[rate_limit]\n"
                                << rateLimit << "\n[[ws_reverse]]\nurl = \"" << onebot_.url()
                                << "\"\n";
    bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
    ASSERT_TRUE(bridge_->started());
    ++starts_;
    ASSERT_TRUE(onebot_.waitForConnections(starts_, 30s)) << bridge_->output();
    ASSERT_TRUE(opq_.waitForConnections(starts_, 30s)) << bridge_->output();
  }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  }

  std::string configPath() const { return configDirectory_.path() + "/bridge.toml"; }

  // Reply frames (those with a retcode) until `count` have come; in arrival order.
  std::vector<std::string> replies(size_t count, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> frames;
    while (frames.size() < count) {
      std::optional<std::string> frame = onebot_.nextFrameContaining("\"retcode\"", timeout);
      if (!frame) break;
      frames.push_back(*frame);
    }
    return frames;
  }

  std::vector<RecordedRequest> sends() const { return opq_.requestsFor("MessageSvc.PbSendMsg"); }

  FakeOpq opq_;
  FakeOneBot onebot_;
  TempDirectory configDirectory_;
  std::optional<BridgeProcess> bridge_;
  int starts_ = 0;  // bridges started by this test
};

// Sends to three chats through the bucket, plain ones with `enabled` and "X_rate_limited" ones
// without: OPQ gets each chat's in the order they were sent, and its n-th send (n from 0) no
// sooner than (n - burst + 1) intervals after the first frame left the application: the bucket
// held `burst` tokens then, and not one more comes before its time. The sends' spacing past the
// burst is the rate's: the median gap at most one and a half intervals, which a late wake-up
// now and then does not move.
TEST_F(SendRateE2eTest, SendsReachOpqInOrderPerChatAtTheBucketsPace) {
  struct Case {
    const char* name;
    const char* rateLimit;
    const char* suffix;   // on every action's name
    const char* replied;  // what every reply's status is
  } cases[] = {
      {"enabled, plain sends", "enabled = true\nfrequency = 10\nbucket = 3\n", "", "ok"},
      {"not enabled, rate-limited sends", "frequency = 10\nbucket = 3\n", "_rate_limited", "async"},
  };
  constexpr int kSends = 20;
  constexpr int kBurst = 3;
  constexpr auto kInterval = std::chrono::milliseconds(100);
  char tag = 'a';  // each case's texts: a0, a1, ..., then b0, ...
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.rateLimit));
    const size_t before = sends().size();
    const std::string suffix = c.suffix;
    std::vector<std::string> frames;
    std::vector<std::string> texts;
    for (int i = 0; i < kSends; ++i) {
      const std::string text = tag + std::to_string(i);
      texts.push_back(text);
      const std::string echo = std::to_string(i);
      switch (i % 3) {
        case 0:
          frames.push_back(groupSend("send_group_msg" + suffix, 71001, text, echo));
          break;
        case 1:
          frames.push_back(R"({"action":"send_private_msg)" + suffix +
                           R"(","params":{"user_id":72002,"message":")" + text + R"("},"echo":")" +
                           echo + "\"}");
          break;
        default:
          frames.push_back(R"({"action":"send_msg)" + suffix +
                           R"(","params":{"message_type":"group","group_id":73003,"message":")" +
                           text + R"("},"echo":")" + echo + "\"}");
          break;
      }
    }
    const Clock::time_point firstSent = Clock::now();
    for (const std::string& frame : frames) ASSERT_TRUE(onebot_.send(frame));
    const std::vector<std::string> answers = replies(kSends);
    ASSERT_EQ(answers.size(), static_cast<size_t>(kSends));
    for (const std::string& answer : answers) {
      EXPECT_EQ(parsed(answer).getText("status"), c.replied) << answer;
    }
    for (const std::string& text : texts) {
      const std::string content = R"("Content":")" + text + "\"";
      ASSERT_TRUE(opq_.peer().waitForHttpRequest(
          [&](const RecordedRequest& request) {
            return request.body.find(content) != std::string::npos;
          },
          60s))
          << text;
    }
    ++tag;

    std::vector<RecordedRequest> got = sends();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(got.size(), static_cast<size_t>(kSends));
    std::map<int64_t, std::vector<int>> perChat;
    for (const RecordedRequest& request : got) {
      const JsonDocument body = parsed(request.body);
      perChat[body.getInt64("CgiRequest.ToUin")].push_back(
          std::stoi(body.getText("CgiRequest.Content").substr(1)));
    }
    ASSERT_EQ(perChat.size(), 3u);
    for (const auto& [chat, order] : perChat) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << chat;
    }
    std::vector<Clock::time_point> arrived;
    for (const RecordedRequest& request : got) arrived.push_back(request.arrived);
    std::sort(arrived.begin(), arrived.end());
    for (int n = kBurst; n < kSends; ++n) {
      // 1 ms for the clocks' rounding: the bridge's wake-up and the fake's stamp.
      EXPECT_GE(arrived[n] - firstSent, kInterval * (n - kBurst + 1) - std::chrono::milliseconds(1))
          << "send " << n;
    }
    std::vector<Clock::duration> gaps;
    for (int n = kBurst; n < kSends; ++n) gaps.push_back(arrived[n] - arrived[n - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], kInterval * 3 / 2);

    bridge_->closeStdin();
    ASSERT_EQ(bridge_->waitExit(), 0) << bridge_->output();
    bridge_.reset();
    ASSERT_TRUE(onebot_.waitForDisconnect());
    ASSERT_TRUE(opq_.waitForDisconnect());
  }
}

// Without `enabled` only "X_rate_limited" sends wait. With one token in 1,000 s, the first goes
// at once and the next two wait: each is answered async at once all the same, one past the
// queue's bound of two is refused, and a plain send passes them by. The stop does not wait for
// the tokens: it ends at once and names each send it did not make.
TEST_F(SendRateE2eTest, RateLimitedSendsAreAnsweredAtOnceBoundedAndDroppedAtTheStop) {
  ASSERT_NO_FATAL_FAILURE(start("frequency = 0.001\nbucket = 1\nqueue = 2\n"));
  ASSERT_TRUE(onebot_.send(groupSend("send_group_msg_rate_limited", 74001, "r0", "r0")));
  ASSERT_TRUE(opq_.waitForRequest("MessageSvc.PbSendMsg", 30s));
  for (const char* echo : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(onebot_.send(groupSend("send_group_msg_rate_limited", 74001, echo, echo)));
  }
  ASSERT_TRUE(onebot_.send(groupSend("send_group_msg", 74001, "p", "p")));
  const std::vector<std::string> answers = replies(5);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], R"({"status":"async","retcode":1,"data":null,"echo":"r0"})");
  EXPECT_EQ(answers[1], R"({"status":"async","retcode":1,"data":null,"echo":"r1"})");
  EXPECT_EQ(answers[2], R"({"status":"async","retcode":1,"data":null,"echo":"r2"})");
  EXPECT_EQ(answers[3],
            R"({"status":"failed","retcode":100,"data":null,"message":"send queue full",)"
            R"("echo":"r3"})");
  EXPECT_EQ(parsed(answers[4]).getText("status"), "ok") << answers[4];
  EXPECT_EQ(parsed(answers[4]).getText("echo"), "p");
  std::vector<RecordedRequest> made = sends();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(parsed(made[0].body).getText("CgiRequest.Content"), "r0");
  EXPECT_EQ(parsed(made[1].body).getText("CgiRequest.Content"), "p");

  bridge_->closeStdin();
  ASSERT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  for (const char* echo : {"r1", "r2"}) {
    EXPECT_EQ(bridge_->countLines("not sent, the bridge is stopping: " +
                                  groupSend("send_group_msg_rate_limited", 74001, echo, echo)),
              1)
        << bridge_->output();
  }
  EXPECT_EQ(bridge_->countLines("2 queued sends were not sent: the bridge is stopping"), 1);
  EXPECT_EQ(sends().size(), 2u);
  bridge_.reset();
}

// With `enabled` every action that posts a message waits its turn: plain sends and a quick
// operation's reply, which past the bound are refused at once; an action that posts nothing is
// answered meanwhile. The sends still waiting at the stop are answered as not sent.
TEST_F(SendRateE2eTest, EnabledEverySendWaitsItsTurnAndTheStopAnswersTheWaitingOnes) {
  ASSERT_NO_FATAL_FAILURE(start("enabled = true\nfrequency = 0.001\nbucket = 1\nqueue = 2\n"));
  ASSERT_TRUE(onebot_.send(groupSend("send_group_msg", 75001, "p0", "p0")));
  std::vector<std::string> first = replies(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(parsed(first[0]).getText("status"), "ok") << first[0];
  ASSERT_TRUE(onebot_.send(groupSend("send_group_msg", 75001, "p1", "p1")));
  ASSERT_TRUE(onebot_.send(R"({"action":"send_private_msg","params":{"user_id":76002,)"
                           R"("message":"p2"},"echo":"p2"})"));
  ASSERT_TRUE(onebot_.send(groupSend("send_group_msg", 75001, "p3", "p3")));
  ASSERT_TRUE(onebot_.send(
      R"({"action":".handle_quick_operation","params":{"context":{"post_type":"message",)"
      R"("message_type":"group","group_id":75001,"user_id":76002,"message_id":1},)"
      R"("operation":{"reply":"q","at_sender":false}},"echo":"q"})"));
  ASSERT_TRUE(onebot_.send(R"({"action":"can_send_image","echo":"c"})"));
  const std::vector<std::string> answers = replies(3);
  ASSERT_EQ(answers.size(), 3u);
  const std::string full = R"({"status":"failed","retcode":100,"data":null,)"
                           R"("message":"send queue full","echo":)";
  EXPECT_EQ(answers[0], full + R"("p3"})");
  EXPECT_EQ(answers[1], full + R"("q"})");
  EXPECT_EQ(answers[2], R"({"status":"ok","retcode":0,"data":{"yes":true},"echo":"c"})");
  EXPECT_EQ(sends().size(), 1u);

  bridge_->closeStdin();
  const std::vector<std::string> stopped = replies(2);
  ASSERT_EQ(stopped.size(), 2u);
  const std::string notSent = R"({"status":"failed","retcode":103,"data":null,)"
                              R"("message":"the bridge is stopping: not sent","echo":)";
  EXPECT_EQ(stopped[0], notSent + R"("p1"})");
  EXPECT_EQ(stopped[1], notSent + R"("p2"})");
  ASSERT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  EXPECT_EQ(bridge_->countLines("not sent, the bridge is stopping: "), 2) << bridge_->output();
  EXPECT_EQ(sends().size(), 1u);
  bridge_.reset();
}

}  // namespace
}  // namespace bridge::fakes
