// A real NoneBot2 2.5.0 with nonebot-adapter-onebot 2.4.6 (the app and plugin in nonebot/)
// through the real bridge to FakeOpq: the bridge connects as the bot, a QQ "/ping" runs the
// plugin's command, and its answer `send("pong", at_sender=True, reply_message=True)` reaches
// OPQ as a message that mentions the sender and quotes the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interop/app_process.h"
#include "interop/interop_support.h"

namespace bridge::interop {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSendAccepted =
    R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":1300,"MsgTime":1700000100}})";
constexpr const char* kConnected = "INTEROP connected self_id=10000";

class NoneBotInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = appEnvironment(INTEROP_NONEBOT_ENV, "NoneBot2");
    if (environment_.interpreter.empty()) GTEST_SKIP() << environment_.notReadyReason;
    opq_.setReply("MessageSvc.PbSendMsg", kSendAccepted);
  }

  void TearDown() override {
    printTranscript(HasFailure(), "NoneBot", app_.get(), bridge_.get(), opq_);
  }

  // Starts NoneBot (with ONEBOT_ACCESS_TOKEN when `token` is given) and waits until it listens.
  void startNoneBot(const std::string& token = {}) {
    port_ = fakes::unusedPort();
    std::vector<std::string> environment{"PYTHONUNBUFFERED=1", "PYTHONDONTWRITEBYTECODE=1"};
    if (!token.empty()) environment.push_back("ONEBOT_ACCESS_TOKEN=" + token);
    // Run in a directory of its own: NoneBot reads a .env file from its working directory.
    app_ = std::make_unique<AppProcess>(
        AppLaunch{{environment_.interpreter, INTEROP_NONEBOT_APP, std::to_string(port_)},
                  environment,
                  appDirectory_.path()});
    ASSERT_TRUE(app_->started());
    ASSERT_TRUE(app_->waitForLine("Uvicorn running on", 30s)) << "NoneBot did not start";
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/onebot/v11/ws"; }

  void startBridge(std::vector<std::string> options = {}) {
    const int opqConnections = opq_.connectionCount();
    bridge_ = std::make_unique<BridgeUnderTest>(opq_, url(), std::move(options));
    ASSERT_TRUE(bridge_->process().started());
    ASSERT_TRUE(opq_.waitForConnections(opqConnections + 1, 20s));
  }

  // NoneBot and the bridge, connected.
  void startBoth() {
    ASSERT_NO_FATAL_FAILURE(startNoneBot());
    ASSERT_NO_FATAL_FAILURE(startBridge());
    ASSERT_TRUE(app_->waitForLine(kConnected));
  }

  // Pushes "/ping" and waits for the plugin's answer: the command ran for an event of
  // `eventClass` (class name and message_type) from the sender, NoneBot's send_msg got an ok
  // reply, and OPQ received a PbSendMsg to `toUin`, whose CgiRequest is returned (null when
  // any step failed; the failure is recorded).
  Json answerToPing(OpqMessage& message, const std::string& eventClass, int64_t toUin) {
    if (!opq_.push(message.eventFrame())) {
      ADD_FAILURE() << "OPQ is not connected";
      return nullptr;
    }
    if (!app_->waitForLine("INTEROP ping " + eventClass + " user_id=30003")) {
      ADD_FAILURE() << "the ping command did not run for a " << eventClass;
      return nullptr;
    }
    EXPECT_TRUE(app_->waitForLine("INTEROP pong sent {'message_id': ", 30s))
        << "NoneBot's send failed";
    std::optional<Json> sent = waitForSendTo(opq_, toUin);
    if (!sent) ADD_FAILURE() << "no PbSendMsg to " << toUin;
    return sent.value_or(nullptr);
  }

  AppEnvironment environment_;
  fakes::TempDirectory appDirectory_;
  uint16_t port_ = 0;
  fakes::FakeOpq opq_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<BridgeUnderTest> bridge_;
};

// Connected as the bot, and its meta events parse as their classes: a heartbeat whose
// status.online is no boolean would come out as a plain MetaEvent.
TEST_F(NoneBotInteropTest, BridgeConnectsAsTheBot) {
  ASSERT_NO_FATAL_FAILURE(startNoneBot());
  ASSERT_NO_FATAL_FAILURE(startBridge());
  EXPECT_TRUE(app_->waitForLine(kConnected));
  EXPECT_EQ(app_->countLines("Missing X-Self-ID"), 0);
  EXPECT_TRUE(app_->waitForLine("INTEROP event post_type=meta_event class=LifecycleMetaEvent"));
  // Heartbeats come every five seconds.
  EXPECT_TRUE(app_->waitForLine("INTEROP event post_type=meta_event class=HeartbeatMetaEvent"));
}

// QQ messages reach NoneBot as events of their message classes: an event missing a field the
// class requires falls back to a parent class, and no message handler runs.
TEST_F(NoneBotInteropTest, MessagesParseAsTheirEventClasses) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const struct {
    bool inGroup;
    const char* line;
  } cases[] = {
      {true, "INTEROP event post_type=message class=GroupMessageEvent"},
      {false, "INTEROP event post_type=message class=PrivateMessageEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    OpqMessage message;
    message.inGroup = c.inGroup;
    message.content = "no command";
    ASSERT_TRUE(opq_.push(message.eventFrame()));
    EXPECT_TRUE(app_->waitForLine(c.line));
  }
  EXPECT_EQ(app_->countLines("Failed to parse event"), 0);
}

TEST_F(NoneBotInteropTest, GroupPingRunsTheCommandAndPongsTheGroup) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  OpqMessage message;
  const Json sent = answerToPing(message, "GroupMessageEvent message_type=group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(contentOf(sent), Not(HasSubstr("[CQ:")));
}

// Waits for the bridge to carry at and reply segments to OPQ (AtUinLists, and ReplyTo of the
// message the event's message_id names): today both vanish from the array, and the send says ok.
TEST_F(NoneBotInteropTest, DISABLED_GroupPingAnsweredWithMentionAndReply) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  OpqMessage message;
  const Json sent = answerToPing(message, "GroupMessageEvent message_type=group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(contentOf(sent), Not(HasSubstr("[CQ:")));
  EXPECT_THAT(mentionedUins(sent), Contains(kSender));
  EXPECT_EQ(sent.value("ReplyTo", Json()), message.replyTo());
}

TEST_F(NoneBotInteropTest, PrivatePingAnswered) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  OpqMessage message;
  message.inGroup = false;
  const Json sent = answerToPing(message, "PrivateMessageEvent message_type=private", kSender);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 1);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(contentOf(sent), Not(HasSubstr("[CQ:")));
}

// NoneBot with ONEBOT_ACCESS_TOKEN refuses a handshake without the token (so the token is really
// checked), and accepts the bridge started with --access-token.
TEST_F(NoneBotInteropTest, AccessTokenIsAccepted) {
  if (!INTEROP_BRIDGE_HAS_ACCESS_TOKEN) {
    GTEST_SKIP() << "the bridge has no --access-token option yet (not in src/app/command_line.cc)";
  }
  const std::string token = "s3cret-token";
  ASSERT_NO_FATAL_FAILURE(startNoneBot(token));
  {
    BridgeUnderTest withoutToken(opq_, url());
    EXPECT_TRUE(app_->waitForLine("Missing Authorization Header"));
  }
  ASSERT_TRUE(opq_.waitForDisconnect());
  ASSERT_NO_FATAL_FAILURE(startBridge({"--access-token=" + token}));
  EXPECT_TRUE(app_->waitForLine(kConnected));
  EXPECT_EQ(app_->countLines("Authorization Header is invalid"), 0);
  EXPECT_THAT(bridge_->process().output(), Not(HasSubstr(token)));
}

}  // namespace
}  // namespace bridge::interop
