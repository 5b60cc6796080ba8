// The two links of the real bridge under faults: frames that are broken or too large, peers
// that go away, a console nobody reads.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"

namespace bridge::fakes {
namespace {

constexpr std::string_view kBotQq = "10000";
constexpr std::string_view kMessageEvent = R"("post_type":"message")";

// A group message for the bot from someone else, with this Content (as it stands in JSON).
std::string groupEvent(std::string_view content) {
  return std::string(R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
                     R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,)"
                     R"("SenderUin":30003,"SenderNick":"alice","MsgType":82,"C2cCmd":0,)"
                     R"("MsgSeq":1234,"MsgTime":1700000000,"MsgRandom":42,)"
                     R"("MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"",)"
                     R"("GroupCode":20002,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,)"
                     R"("Content":")") +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

std::string contentField(std::string_view content) {
  return R"("message":")" + std::string(content) + R"(")";
}

class LinksE2eTest : public testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {opq_.portText(), onebot_.url(), std::string(kBotQq)};
    args.insert(args.end(), options.begin(), options.end());
    bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, args, {}});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_.waitForConnection());
    ASSERT_TRUE(opq_.waitForConnection());
    ASSERT_TRUE(onebot_.nextFrameContaining(R"("sub_type": "connect")"));
  }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->resumeReading();
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0);
  }

  // The next message event; every frame before it that is no message event is skipped.
  std::string nextMessageEvent() {
    return onebot_.nextFrameContaining(kMessageEvent).value_or("<no message event>");
  }

  // Pushes a good event and waits for it on the OneBot side.
  void expectForwarded(std::string_view content) {
    ASSERT_TRUE(opq_.push(groupEvent(content)));
    EXPECT_NE(nextMessageEvent().find(contentField(content)), std::string::npos) << content;
  }

  FakeOpq opq_;
  FakeOneBot onebot_;
  std::optional<BridgeProcess> bridge_;
};

TEST_F(LinksE2eTest, InvalidUtf8IsRepairedOnBothLinksAndTheLinksStayUp) {
  start();
  // From OPQ: the event goes on with U+FFFD where the bad byte was.
  const std::string event = groupEvent("bad \xFF byte");
  ASSERT_TRUE(opq_.push(event));
  const std::string repaired = nextMessageEvent();
  EXPECT_NE(repaired.find(contentField("bad \\uFFFD byte")), std::string::npos) << repaired;
  ASSERT_TRUE(bridge_->waitForLine("[OPQ link] a text frame of " + std::to_string(event.size()) +
                                   " bytes held invalid UTF-8; 1 bad sequence replaced"));
  expectForwarded("the next one");

  // From the application: the action is still answered.
  ASSERT_TRUE(onebot_.send("{\"action\":\"get_login_info\",\"echo\":\"cut \xE4\xB8\"}"));
  const std::optional<std::string> reply = onebot_.nextFrameContaining(R"("echo")");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("retcode":0)"), std::string::npos) << *reply;
  ASSERT_TRUE(bridge_->waitForLine("[OneBot link] a text frame of"));

  EXPECT_EQ(opq_.connectionCount(), 1);
  EXPECT_EQ(onebot_.connectionCount(), 1);
  EXPECT_EQ(bridge_->countLines("connection lost"), 0);
}

TEST_F(LinksE2eTest, AnOversizedFrameIsLoggedAndTheLinkReconnectsAtOnce) {
  start({"--max-frame-bytes=65536"});
  expectForwarded("before");
  ASSERT_TRUE(opq_.push(groupEvent(std::string(70000, 'x'))));
  ASSERT_TRUE(bridge_->waitForLine(
      "[OPQ link] connection lost at read: a message larger than 65536 bytes; reconnecting"));
  ASSERT_TRUE(opq_.waitForConnections(2));
  expectForwarded("after");

  ASSERT_TRUE(onebot_.send(std::string(70000, ' ') + R"({"action":"get_login_info"})"));
  ASSERT_TRUE(bridge_->waitForLine(
      "[OneBot link] connection lost at read: a message larger than 65536 bytes; reconnecting"));
  ASSERT_TRUE(onebot_.waitForConnections(2));
  ASSERT_TRUE(onebot_.nextFrameContaining(R"("sub_type": "connect")"));
  expectForwarded("on the new OneBot connection");
}

TEST_F(LinksE2eTest, AFullStandardOutputDoesNotStopForwarding) {
  start();
  // Nobody reads the bridge's console: its pipe fills after a few dozen events.
  bridge_->pauseReading();
  constexpr int kEvents = 12000;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(opq_.push(groupEvent("n" + std::to_string(i))));
  for (int i = 0; i < kEvents; ++i) {
    const std::string event = nextMessageEvent();
    ASSERT_NE(event.find(contentField("n" + std::to_string(i))), std::string::npos)
        << "event " << i << ": " << event;
  }
  // Actions are still answered.
  ASSERT_TRUE(onebot_.send(R"({"action":"get_login_info","echo":"still there"})"));
  ASSERT_TRUE(onebot_.nextFrameContaining(R"("echo":"still there")"));
  // Once the console is read again it says what it could not write.
  bridge_->resumeReading();
  const std::optional<std::string> dropped = bridge_->waitForLine("[console] ");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(std::regex_match(
      *dropped,
      std::regex(R"(\[console\] \d+ log lines? dropped: standard output did not keep up)")))
      << *dropped;
}

TEST(LinksFailureE2eTest, AFailingLinkSaysWhyOnceAndKeepsTrying) {
  FakeOneBot onebot;
  const uint16_t opqPort = unusedPort();
  std::optional<FakePeer> notOpq;
  // Something else on OPQ's port: it answers the upgrade with 404, every time.
  notOpq.emplace("/not-the-event-socket", opqPort);
  BridgeProcess bridge({BRIDGE_BINARY_PATH, {std::to_string(opqPort), onebot.url(), "10000"}, {}});
  ASSERT_TRUE(onebot.waitForConnection());
  ASSERT_TRUE(notOpq->waitForHttpRequestCount(3, 30s));
  const std::string failure =
      "[OPQ link] connection failed at upgrade: HTTP 404 Not Found; retrying (the same failure "
      "is not logged again)";
  ASSERT_TRUE(bridge.waitForLine(failure));
  EXPECT_EQ(bridge.countLines("[OPQ link]"), 1) << bridge.output();

  // OPQ comes up on its port: connected, and the log says after how many attempts.
  const int attempts = notOpq->httpRequestCount();
  notOpq.reset();
  FakeOpq opq(opqPort);
  ASSERT_TRUE(opq.waitForConnection(30s));
  const std::optional<std::string> connected = bridge.waitForLine("[OPQ link] connected after ");
  ASSERT_TRUE(connected);
  const int reported = std::stoi(connected->substr(connected->find("after ") + 6));
  EXPECT_GE(reported, attempts);
  EXPECT_EQ(bridge.countLines(failure), 1);
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
}

}  // namespace
}  // namespace bridge::fakes
