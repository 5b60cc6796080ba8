// A real NoneBot2 2.5.0 with nonebot-adapter-onebot 2.4.6 (the app and plugin in nonebot/)
// through the real bridge to FakeOpq: the bridge connects as the bot, a QQ "/ping" runs the
// plugin's command, and its answer `send("pong", at_sender=True, reply_message=True)` reaches
// OPQ as a message that mentions the sender and quotes the message. Most cases use the reverse
// WebSocket; the last ones the other ways NoneBot has (ONEBOT_WS_URLS, HTTP POST with the API).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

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

// OPQ's answer to a send, of now: the store drops what is older than a week, and would drop a
// send of long ago before its echo came to be matched with it.
std::string sendAccepted() {
  return R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":1300,"MsgTime":)" +
         std::to_string(std::time(nullptr)) + "}}";
}
constexpr const char* kConnected = "INTEROP connected self_id=10000";

class NoneBotInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = appEnvironment(INTEROP_NONEBOT_ENV, "NoneBot2");
    if (environment_.interpreter.empty()) GTEST_SKIP() << environment_.notReadyReason;
    opq_.setReply("MessageSvc.PbSendMsg", sendAccepted());
  }

  void TearDown() override {
    printTranscript(HasFailure(), "NoneBot", app_.get(), bridge_.get(), opq_);
  }

  // Starts NoneBot (with ONEBOT_ACCESS_TOKEN when `token` is given, and the `settings`, NAME=value
  // as its .env would hold them) and waits until it listens.
  void startNoneBot(const std::string& token = {}, const std::vector<std::string>& settings = {}) {
    port_ = fakes::unusedPort();
    std::vector<std::string> environment{"PYTHONUNBUFFERED=1", "PYTHONDONTWRITEBYTECODE=1"};
    if (!token.empty()) environment.push_back("ONEBOT_ACCESS_TOKEN=" + token);
    environment.insert(environment.end(), settings.begin(), settings.end());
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

  // The bridge run from a configuration file with these way tables, waiting until it logs
  // `listening` (the line of the server NoneBot needs) and has connected to OPQ.
  void startConfiguredBridge(const std::string& wayTables, const std::string& listening) {
    bridge_ = std::make_unique<BridgeUnderTest>(opq_, BridgeUnderTest::Ways{wayTables});
    ASSERT_TRUE(bridge_->process().started());
    ASSERT_TRUE(bridge_->process().waitForLine(listening, 20s)) << "the bridge does not listen";
    ASSERT_TRUE(opq_.waitForConnection(20s));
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

// The at and reply segments reach OPQ: AtUinLists, and ReplyTo of the message the event's
// message_id names.
TEST_F(NoneBotInteropTest, GroupPingAnsweredWithMentionAndReply) {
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

// An OPQ message event with this MsgBody: to the group kGroup (fromType 2) or from kSender
// privately (1 a friend, 3 a temporary chat that started in kGroup).
std::string opqMessageEvent(int fromType, int64_t msgSeq, const Json& body) {
  const bool group = fromType == 2;
  Json head = {{"FromUin", group ? kGroup : kSender},
               {"ToUin", kBotQq},
               {"FromType", fromType},
               {"SenderUin", kSender},
               {"SenderNick", "alice"},
               {"MsgType", group           ? 82
                           : fromType == 3 ? 141
                                           : 166},
               {"C2cCmd", group ? 0 : 11},
               {"MsgSeq", msgSeq},
               {"MsgTime", 1700000000},
               {"MsgRandom", 42},
               {"MsgUid", 7300000000000000001u}};
  if (group) head["GroupInfo"] = {{"GroupCard", "alice-card"}, {"GroupCode", kGroup}};
  if (fromType == 3) {
    head["C2CTempMessageHead"] = {
        {"C2CType", 0}, {"Sig", ""}, {"GroupUin", kGroup}, {"GroupCode", kGroup}};
  }
  return Json{{"CurrentQQ", kBotQq},
              {"CurrentPacket",
               {{"EventName", group ? "ON_EVENT_GROUP_NEW_MSG" : "ON_EVENT_FRIEND_NEW_MSG"},
                {"EventData", {{"MsgHead", head}, {"MsgBody", body}}}}}}
      .dump();
}

// Every kind of message content reaches NoneBot's handlers intact, in the bridge's string form
// and in its array form alike: each case is the OPQ message and the message event the plugin
// sees (class, sub_type, the store's id, whether it is addressed to the bot, the segments).
void expectMessagesIntact(fakes::FakeOpq& opq, AppProcess& app) {
  const struct {
    const char* name;
    int fromType;
    Json body;
    std::string seen;
  } cases[] = {
      {"text with CQ-code characters",
       2,
       {{"SubMsgType", 0}, {"Content", "a [x] & b,c"}},
       R"(GroupMessageEvent sub_type=normal message_id=1 to_me=False group_id=20002 )"
       R"(segments=[["text",{"text":"a [x] & b,c"}]])"},
      {"a mention in the middle and a face",
       2,
       {{"Content", "hi @cat look [表情14]"}, {"AtUinLists", {{{"Uin", 10001}, {"Nick", "cat"}}}}},
       R"(GroupMessageEvent sub_type=normal message_id=2 to_me=False group_id=20002 )"
       R"(segments=[["text",{"text":"hi "}],["at",{"qq":"10001"}],["text",{"text":" look "}],)"
       R"(["face",{"id":"14"}]])"},
      {"a mention of the bot in front addresses the bot",
       2,
       {{"Content", "@bot hello"}, {"AtUinLists", {{{"Uin", kBotQq}, {"Nick", "bot"}}}}},
       R"(GroupMessageEvent sub_type=normal message_id=3 to_me=True group_id=20002 )"
       R"(segments=[["text",{"text":"hello"}]])"},
      {"an image with QQ's address",
       2,
       {{"Content", "pic"},
        {"Images",
         {{{"FileId", 1},
           {"FileMd5", "m8LnEJiF4uODRgDNi0e2SQ=="},
           {"FileSize", 10},
           {"Url", "http://gchat.qpic.cn/download?appid=1407&fileid=a,b"}}}}},
       R"(GroupMessageEvent sub_type=normal message_id=4 to_me=False group_id=20002 )"
       R"(segments=[["text",{"text":"pic"}],["image",{"file":"m8LnEJiF4uODRgDNi0e2SQ==.image",)"
       R"("url":"http://gchat.qpic.cn/download?appid=1407&fileid=a,b"}]])"},
      {"voice alone",
       2,
       {{"Content", ""}, {"Voice", {{"FileMd5", "V1"}, {"FileSize", 3}, {"Url", "http://v/1"}}}},
       R"(GroupMessageEvent sub_type=normal message_id=5 to_me=False group_id=20002 )"
       R"(segments=[["record",{"file":"V1.amr","url":"http://v/1"}]])"},
      {"a JSON card",
       2,
       {{"SubMsgType", 51}, {"Content", R"({"app":"x","a":[1,2]})"}},
       R"(GroupMessageEvent sub_type=normal message_id=6 to_me=False group_id=20002 )"
       R"(segments=[["json",{"data":"{\"app\":\"x\",\"a\":[1,2]}"}]])"},
      {"a friend's message",
       1,
       {{"SubMsgType", 0}, {"Content", "hi"}},
       R"(PrivateMessageEvent sub_type=friend message_id=7 to_me=True group_id=None )"
       R"(segments=[["text",{"text":"hi"}]])"},
      // The adapter keeps fields its models do not name: handlers see the chat's group.
      {"a temporary chat",
       3,
       {{"SubMsgType", 0}, {"Content", "from the group"}},
       R"(PrivateMessageEvent sub_type=group message_id=8 to_me=True group_id=20002 )"
       R"(segments=[["text",{"text":"from the group"}]])"},
  };
  int64_t msgSeq = 500;
  int seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(opq.push(opqMessageEvent(c.fromType, ++msgSeq, c.body)));
    const std::optional<std::string> line = app.waitForLine("INTEROP message ", 20s, ++seen);
    ASSERT_TRUE(line) << "NoneBot saw no message event";
    EXPECT_EQ(*line, "INTEROP message " + c.seen);
  }
  EXPECT_EQ(app.countLines("Failed to parse event"), 0);
}

TEST_F(NoneBotInteropTest, MessagesArriveIntactInTheStringForm) {
  ASSERT_NO_FATAL_FAILURE(startNoneBot());
  ASSERT_NO_FATAL_FAILURE(startBridge({"--message-format=string"}));
  ASSERT_TRUE(app_->waitForLine(kConnected));
  expectMessagesIntact(opq_, *app_);
}

TEST_F(NoneBotInteropTest, MessagesArriveIntactInTheArrayForm) {
  ASSERT_NO_FATAL_FAILURE(startNoneBot());
  ASSERT_NO_FATAL_FAILURE(startBridge({"--message-format=array"}));
  ASSERT_TRUE(app_->waitForLine(kConnected));
  expectMessagesIntact(opq_, *app_);
}

// NoneBot with ONEBOT_ACCESS_TOKEN refuses a handshake without the token (so the token is really
// checked), and accepts the bridge started with --access-token.
TEST_F(NoneBotInteropTest, AccessTokenIsAccepted) {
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

// NoneBot refuses a bridge at a path it does not serve, and a second bridge for a bot it has:
// each bridge says so once, with the address and the likely causes, the one that fits among them.
TEST_F(NoneBotInteropTest, RefusalsAreNamedWithTheirLikelyCauses) {
  ASSERT_NO_FATAL_FAILURE(startNoneBot());
  const std::string wrongPath = "ws://127.0.0.1:" + std::to_string(port_) + "/onebot/v12/ws";
  {
    BridgeUnderTest atWrongPath(opq_, wrongPath);
    const std::optional<std::string> line = atWrongPath.process().waitForLine(
        "[OneBot link] connection failed at upgrade: HTTP 403", 30s);
    ASSERT_TRUE(line) << atWrongPath.process().output();
    EXPECT_THAT(*line, HasSubstr("the application at " + wrongPath));
    EXPECT_THAT(*line, HasSubstr("path is not one the application serves"));
  }
  ASSERT_TRUE(opq_.waitForDisconnect());
  ASSERT_NO_FATAL_FAILURE(startBridge());
  ASSERT_TRUE(app_->waitForLine(kConnected));
  // Another bridge for the same bot (on another OPQ, so its own account lock lets it start).
  fakes::FakeOpq otherOpq;
  BridgeUnderTest second(otherOpq, url());
  ASSERT_TRUE(app_->waitForLine("There's already a bot"));
  const std::optional<std::string> line =
      second.process().waitForLine("another bridge for the same bot", 30s);
  ASSERT_TRUE(line) << second.process().output();
  EXPECT_THAT(*line, HasSubstr("the application at " + url()));
  EXPECT_EQ(second.process().countLines("[OneBot link] connection"), 1)
      << second.process().output();
}

// NoneBot as a client of the bridge's WebSocket server (ONEBOT_WS_URLS, its websockets driver):
// it takes the bot from the lifecycle event, which must be the connection's first frame, sends
// the token as a Bearer header, and answers on the same connection.
TEST_F(NoneBotInteropTest, GroupPingAnsweredThroughTheForwardWebSocket) {
  const std::string token = "forward-token";
  const uint16_t bridgePort = fakes::unusedPort();
  ASSERT_NO_FATAL_FAILURE(startConfiguredBridge(
      "[[ws]]\nport = " + std::to_string(bridgePort) + "\naccess_token = \"" + token + "\"\n",
      "[ws[0]] listening on ws://127.0.0.1:" + std::to_string(bridgePort)));
  ASSERT_NO_FATAL_FAILURE(startNoneBot(
      token, {"DRIVER=~fastapi+~websockets",
              "ONEBOT_WS_URLS=[\"ws://127.0.0.1:" + std::to_string(bridgePort) + "/\"]"}));
  ASSERT_TRUE(app_->waitForLine(kConnected)) << "NoneBot did not take the bot";
  EXPECT_TRUE(bridge_->process().waitForLine("[ws[0]] 127.0.0.1:"));
  OpqMessage message;
  const Json sent = answerToPing(message, "GroupMessageEvent message_type=group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(mentionedUins(sent), Contains(kSender));
  EXPECT_EQ(sent.value("ReplyTo", Json()), message.replyTo());
}

// NoneBot over HTTP (its httpx driver): the bridge posts the event to /onebot/v11/http, signed
// with ONEBOT_SECRET over the body's bytes (NoneBot answers 403 to a wrong signature and 401 to
// none, and the command never runs), and NoneBot calls send_msg on the bridge's HTTP API from
// ONEBOT_API_ROOTS with its token as a Bearer header.
TEST_F(NoneBotInteropTest, GroupPingAnsweredThroughHttpPostAndTheHttpApi) {
  const std::string token = "api-token";
  const std::string secret = "post-secret";
  const uint16_t apiPort = fakes::unusedPort();
  ASSERT_NO_FATAL_FAILURE(startNoneBot(token, {"DRIVER=~fastapi+~httpx", "ONEBOT_SECRET=" + secret,
                                               R"(ONEBOT_API_ROOTS={"10000": "http://127.0.0.1:)" +
                                                   std::to_string(apiPort) + R"(/"})"}));
  ASSERT_NO_FATAL_FAILURE(startConfiguredBridge(
      "[[http]]\nport = " + std::to_string(apiPort) + "\naccess_token = \"" + token +
          "\"\n\n[[http_post]]\nurl = \"http://127.0.0.1:" + std::to_string(port_) +
          "/onebot/v11/http\"\nsecret = \"" + secret + "\"\n",
      "[http[0]] listening on http://127.0.0.1:" + std::to_string(apiPort)));
  OpqMessage message;
  // Text beyond ASCII: the signature covers the body's UTF-8 bytes as they were sent.
  message.content = "/ping 你好";
  const Json sent = answerToPing(message, "GroupMessageEvent message_type=group", kGroup);
  EXPECT_TRUE(app_->waitForLine(kConnected)) << "NoneBot took no bot from the post";
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(mentionedUins(sent), Contains(kSender));
  EXPECT_EQ(sent.value("ReplyTo", Json()), message.replyTo());
  EXPECT_EQ(app_->countLines("Signature"), 0);
}

// Two bots through one bridge: two [[account]] tables on one OPQ. Each bot answers "/ping" in
// its own group, as itself: every send goes to OPQ with its account's qq=.
class NoneBotAccountsInteropTest : public NoneBotInteropTest {
 protected:
  static constexpr int64_t kFirst = 10001;
  static constexpr int64_t kSecond = 10002;
  static constexpr int64_t kSecondGroup = 20003;

  // The bridge with both accounts, each with the way tables `ways` below it.
  void startAccounts(const std::string& ways) {
    opq_.setReply("/v1/clusterinfo",
                  R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"QQUsers":[{"QQ":"10001"},)"
                  R"({"QQ":"10002"}]}})");
    std::string config = "[opq]\nport = " + opq_.portText() + "\n";
    for (int64_t account : {kFirst, kSecond}) {
      config += "\n[[account]]\nqq = " + std::to_string(account) + "\n" + ways;
    }
    bridge_ = std::make_unique<BridgeUnderTest>(BridgeUnderTest::Config{config, {kFirst, kSecond}});
    ASSERT_TRUE(bridge_->process().started());
    ASSERT_TRUE(opq_.waitForConnection(20s));
  }

  void bothBotsAnswerInTheirOwnGroups() {
    ASSERT_TRUE(app_->waitForLine("INTEROP connected self_id=10001")) << "the first bot is missing";
    ASSERT_TRUE(app_->waitForLine("INTEROP connected self_id=10002"))
        << "the second bot is missing";
    struct Case {
      int64_t account;
      int64_t group;
    } cases[] = {{kSecond, kSecondGroup}, {kFirst, kGroup}};
    for (const Case& c : cases) {
      SCOPED_TRACE("bot " + std::to_string(c.account));
      OpqMessage message;
      message.account = c.account;
      message.group = c.group;
      message.msgSeq = 1000 + c.account;
      ASSERT_TRUE(opq_.push(message.eventFrame()));
      std::string sentAs;
      const std::optional<Json> sent = waitForSendTo(opq_, c.group, &sentAs);
      ASSERT_TRUE(sent) << "no pong in group " << c.group;
      EXPECT_EQ(sentAs, std::to_string(c.account));
      EXPECT_EQ(sent->value("ToType", Json()), 2);
      EXPECT_THAT(contentOf(*sent), HasSubstr("pong"));
      EXPECT_EQ(sent->value("ReplyTo", Json()), message.replyTo());
    }
    // Each group heard from its own bot only: one pong each.
    int pongs = 0;
    for (const fakes::RecordedRequest& request : opq_.requestsFor("MessageSvc.PbSendMsg")) {
      ++pongs;
      const Json body = Json::parse(request.body, nullptr, false);
      const int64_t group = body["CgiRequest"].value("ToUin", int64_t{0});
      EXPECT_EQ(request.queryValue("qq"), std::to_string(group == kGroup ? kFirst : kSecond));
    }
    EXPECT_EQ(pongs, 2);
  }
};

// Each account with a reverse WebSocket to the same NoneBot, which tells them apart by
// X-Self-ID.
TEST_F(NoneBotAccountsInteropTest, TwoBotsThroughOneBridgeEachAnswerPingInTheirOwnGroup) {
  ASSERT_NO_FATAL_FAILURE(startNoneBot());
  ASSERT_NO_FATAL_FAILURE(startAccounts("[[account.ws_reverse]]\nurl = \"" + url() + "\"\n"));
  ASSERT_NO_FATAL_FAILURE(bothBotsAnswerInTheirOwnGroups());
}

// Both accounts on one WebSocket server of the bridge; NoneBot connects once per bot, naming
// it by ?self_id= in ONEBOT_WS_URLS.
TEST_F(NoneBotAccountsInteropTest, TwoBotsOnOneSharedWebSocketServerEachAnswerPing) {
  const uint16_t bridgePort = fakes::unusedPort();
  const std::string address = "ws://127.0.0.1:" + std::to_string(bridgePort);
  ASSERT_NO_FATAL_FAILURE(
      startAccounts("[[account.ws]]\nport = " + std::to_string(bridgePort) + "\n"));
  ASSERT_TRUE(bridge_->process().waitForLine("listening on " + address + "/ for the accounts"));
  ASSERT_NO_FATAL_FAILURE(startNoneBot(
      {}, {"DRIVER=~fastapi+~websockets", "ONEBOT_WS_URLS=[\"" + address + "/?self_id=10001\", \"" +
                                              address + "/?self_id=10002\"]"}));
  ASSERT_NO_FATAL_FAILURE(bothBotsAnswerInTheirOwnGroups());
}

}  // namespace
}  // namespace bridge::interop
