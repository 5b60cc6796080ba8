// A real Koishi 4.18.11 with koishi-plugin-adapter-onebot 6.9.4 (the app in koishi/) through the
// real bridge to FakeOpq: the bot comes online (the adapter's get_login_info and
// get_guild_service_profile answered), a QQ "/ping" runs the command, and its answer (a quote of
// the message, a mention of the sender and " pong") reaches OPQ as such; bot.getMessageList
// lists a group from the bridge's message store. Most cases use
// `protocol: ws-reverse`; the last ones `ws` and `http`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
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
// Universal.Status.ONLINE is 1; the user comes from get_login_info.
constexpr const char* kOnline = "INTEROP status onebot 10000 1 user=10000";

class KoishiInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = appEnvironment(INTEROP_KOISHI_ENV, "Koishi");
    if (environment_.interpreter.empty()) GTEST_SKIP() << environment_.notReadyReason;
    opq_.setReply("MessageSvc.PbSendMsg", sendAccepted());
  }

  void TearDown() override {
    printTranscript(HasFailure(), "Koishi", app_.get(), bridge_.get(), opq_);
  }

  // Koishi on port_, its adapter waiting for its bot at url(), or with these connection
  // settings (JSON, see koishi/app.js).
  void startKoishi(const std::string& connection = {}) {
    std::vector<std::string> argv{environment_.interpreter, INTEROP_KOISHI_APP,
                                  std::to_string(port_)};
    if (!connection.empty()) argv.push_back(connection);
    app_ = std::make_unique<AppProcess>(
        AppLaunch{std::move(argv),
                  {std::string("NODE_PATH=") + INTEROP_KOISHI_ENV + "/node_modules"},
                  appDirectory_.path()});
    ASSERT_TRUE(app_->started());
    ASSERT_TRUE(app_->waitForLine("INTEROP ready", 30s)) << "Koishi did not start";
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/onebot"; }

  // The bridge run from a configuration file with these way tables, waiting until it logs
  // `listening` (the line of the server Koishi needs) and has connected to OPQ.
  void startConfiguredBridge(const std::string& wayTables, const std::string& listening) {
    bridge_ = std::make_unique<BridgeUnderTest>(opq_, BridgeUnderTest::Ways{wayTables});
    ASSERT_TRUE(bridge_->process().started());
    ASSERT_TRUE(bridge_->process().waitForLine(listening, 20s)) << "the bridge does not listen";
    ASSERT_TRUE(opq_.waitForConnection(20s));
  }

  // Koishi and the bridge, connected and online.
  void startBoth() {
    ASSERT_NO_FATAL_FAILURE(startKoishi());
    bridge_ = std::make_unique<BridgeUnderTest>(opq_, url());
    ASSERT_TRUE(bridge_->process().started());
    ASSERT_TRUE(opq_.waitForConnection(20s));
    ASSERT_TRUE(app_->waitForLine(kOnline)) << "the bot did not come online";
  }

  // Pushes "/ping" and waits for the command's answer: the command ran for a message of
  // `kind` ("group", "private") from the sender, Koishi's send got an ok reply, and OPQ received
  // a PbSendMsg to `toUin`, whose CgiRequest is returned (null when any step failed; the
  // failure is recorded).
  Json answerToPing(OpqMessage& message, const std::string& kind, int64_t toUin) {
    if (!opq_.push(message.eventFrame())) {
      ADD_FAILURE() << "OPQ is not connected";
      return nullptr;
    }
    if (!app_->waitForLine("INTEROP ping " + kind + " id=")) {
      ADD_FAILURE() << "the ping command did not run for a " << kind << " message";
      return nullptr;
    }
    EXPECT_TRUE(app_->waitForLine("INTEROP pong sent [", 30s)) << "Koishi's send failed";
    std::optional<Json> sent = waitForSendTo(opq_, toUin);
    if (!sent) ADD_FAILURE() << "no PbSendMsg to " << toUin;
    return sent.value_or(nullptr);
  }

  AppEnvironment environment_;
  fakes::TempDirectory appDirectory_;
  fakes::FakeOpq opq_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<BridgeUnderTest> bridge_;
  // Koishi's server.
  uint16_t port_ = fakes::unusedPort();
};

// The adapter makes both calls at connect and the bot goes online only when both have been
// answered, and get_login_info successfully.
TEST_F(KoishiInteropTest, BridgeComesOnline) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  EXPECT_TRUE(bridge_->process().waitForLine(R"("action":"get_login_info")"));
  EXPECT_TRUE(bridge_->process().waitForLine(R"("action":"get_guild_service_profile")"));
  EXPECT_EQ(app_->countLines("INTEROP status onebot 10000 0"), 0) << "the bot went offline";
}

// The command runs for a group message and its answer goes to the group as text.
TEST_F(KoishiInteropTest, GroupPingRunsTheCommandAndPongsTheGroup) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  OpqMessage message;
  const Json sent = answerToPing(message, "group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(contentOf(sent), Not(HasSubstr("[CQ:")));
}

// The at and quote segments reach OPQ: AtUinLists, and ReplyTo of the message that h.quote
// names by the event's message_id.
TEST_F(KoishiInteropTest, GroupPingAnsweredWithQuoteAndMention) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  OpqMessage message;
  const Json sent = answerToPing(message, "group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(contentOf(sent), Not(HasSubstr("[CQ:")));
  EXPECT_THAT(mentionedUins(sent), Contains(kSender));
  EXPECT_EQ(sent.value("ReplyTo", Json()), message.replyTo());
}

// A private message runs the command too; the answer goes to the sender.
TEST_F(KoishiInteropTest, PrivatePingAnswered) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  OpqMessage message;
  message.inGroup = false;
  const Json sent = answerToPing(message, "private", kSender);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 1);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(contentOf(sent), Not(HasSubstr("[CQ:")));
}

// bot.getMessageList on a group: the adapter asks the bridge for the group's history and gets
// the messages OPQ pushed and the bot's own answer, in the order they came, each with the id
// Koishi had for it; then, paging back, those before the last one.
TEST_F(KoishiInteropTest, GetMessageListGivesTheGroupsMessagesInOrder) {
  // A send of now: the store drops what is older than a week.
  opq_.setReply("MessageSvc.PbSendMsg",
                R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":1300,)"
                R"("MsgTime":)" +
                    std::to_string(std::time(nullptr)) + "}}");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // Each message as Koishi saw it: its id, or the failure recorded.
  auto push = [&](const std::string& content, int64_t msgSeq) -> std::string {
    OpqMessage message;
    message.content = content;
    message.msgSeq = msgSeq;
    message.msgRandom = 5000 + msgSeq;
    EXPECT_TRUE(opq_.push(message.eventFrame()));
    const std::optional<std::string> seen =
        app_->waitForLine("content=" + Json(content).dump(), 30s);
    if (!seen) {
      ADD_FAILURE() << "Koishi did not see " << content;
      return {};
    }
    const size_t at = seen->find(" id=") + 4;
    return seen->substr(at, seen->find(' ', at) - at);
  };
  const std::string first = push("first words", 3001);
  const std::string ping = push("/ping", 3002);
  ASSERT_TRUE(app_->waitForLine("INTEROP pong sent [", 30s)) << "Koishi's send failed";
  const std::string second = push("second words", 3003);
  const std::string history = push("/history", 3004);

  auto listed = [&](const std::string& prefix) -> Json {
    const std::optional<std::string> line = app_->waitForLine("INTEROP " + prefix + " [", 30s);
    if (!line) {
      ADD_FAILURE() << "no " << prefix << " line; " << app_->countLines("history failed")
                    << " failures";
      return Json::array();
    }
    return Json::parse(line->substr(line->find('[')), nullptr, false);
  };
  auto contents = [](const Json& page) {
    std::vector<std::string> texts;
    for (const Json& m : page) texts.push_back(m.value("content", "<none>"));
    return texts;
  };
  const Json page = listed("history");
  ASSERT_TRUE(page.is_array()) << page;
  ASSERT_EQ(page.size(), 5u) << page;
  EXPECT_EQ(contents(page),
            (std::vector<std::string>{"first words", "/ping", page[2].value("content", ""),
                                      "second words", "/history"}));
  EXPECT_EQ(page[0].value("id", ""), first);
  EXPECT_EQ(page[1].value("id", ""), ping);
  EXPECT_EQ(page[3].value("id", ""), second);
  EXPECT_EQ(page[4].value("id", ""), history);
  // The bot's own answer, which reached Koishi as no event, is there as the bot's message.
  EXPECT_EQ(page[2].value("user", ""), std::to_string(kBotQq)) << page[2];
  EXPECT_THAT(page[2].value("content", ""), HasSubstr("pong"));
  EXPECT_EQ(page[0].value("user", ""), std::to_string(kSender));

  const Json before = listed("history before");
  ASSERT_TRUE(before.is_array()) << before;
  Json expected = page;
  expected.erase(expected.size() - 1);
  EXPECT_EQ(before, expected);
  EXPECT_TRUE(bridge_->process().waitForLine(R"("action":"get_group_msg_history")"));
}

// A bridge for a bot Koishi does not have: Koishi takes the connection and closes it at once
// with 1008 "invalid x-self-id"; the bridge says so once, naming the bot account first among the
// likely causes, and never prints its banner.
TEST_F(KoishiInteropTest, ABotKoishiDoesNotHaveIsNamedAsTheLikelyCause) {
  ASSERT_NO_FATAL_FAILURE(startKoishi());
  fakes::BridgeProcess other({BRIDGE_BINARY_PATH, {opq_.portText(), url(), "10001"}, {}});
  const std::optional<std::string> line =
      other.waitForLine("closed by the peer (code 1008: invalid x-self-id)", 30s);
  ASSERT_TRUE(line) << other.output();
  EXPECT_THAT(*line, HasSubstr("connection ended right after the handshake"));
  EXPECT_THAT(*line, HasSubstr("the application at " + url()));
  EXPECT_THAT(*line, HasSubstr("X-Self-ID"));
  // A reset in place of the close frame may have come first, said once too.
  EXPECT_LE(other.countLines("[OneBot link] connection"), 2) << other.output();
  EXPECT_EQ(other.countLines("反向ws服务器连接成功"), 0);
  other.closeStdin();
  EXPECT_EQ(other.waitExit(), 0);
}

// With include_self, OPQ's echo of the bot's own send reaches Koishi as message_sent: a message
// session of the bot with the id Koishi's send returned, which commands leave alone even when
// it reads as one.
TEST_F(KoishiInteropTest, TheBotsOwnMessageArrivesAsItsOwnAndRunsNoCommand) {
  ASSERT_NO_FATAL_FAILURE(startKoishi());
  bridge_ = std::make_unique<BridgeUnderTest>(
      opq_, BridgeUnderTest::Ways{"[[ws_reverse]]\nurl = \"" + url() +
                                  "\"\nfilter = { include_self = true }\n"});
  ASSERT_TRUE(bridge_->process().started());
  ASSERT_TRUE(opq_.waitForConnection(20s));
  ASSERT_TRUE(app_->waitForLine(kOnline)) << "the bot did not come online";
  OpqMessage ping;
  ASSERT_TRUE(answerToPing(ping, "group", kGroup).is_object());
  const std::optional<std::string> sentLine = app_->waitForLine("INTEROP pong sent [\"");
  ASSERT_TRUE(sentLine);
  const std::string afterQuote = sentLine->substr(sentLine->find("[\"") + 2);
  const std::string sentId = afterQuote.substr(0, afterQuote.find('"'));

  // The echo of that send (OPQ's reply gave it MsgSeq 1300), as if it read "/ping".
  OpqMessage echo;
  echo.msgSeq = 1300;
  echo.msgRandom = 4242;
  Json frame = Json::parse(echo.eventFrame());
  frame["CurrentPacket"]["EventData"]["MsgHead"]["SenderUin"] = kBotQq;
  frame["CurrentPacket"]["EventData"]["MsgHead"]["SenderNick"] = "bot";
  ASSERT_TRUE(opq_.push(frame.dump()));
  EXPECT_TRUE(
      app_->waitForLine(" group id=" + sentId + " user=10000 channel=" + std::to_string(kGroup)))
      << "no own message with id " << sentId;

  // A later ping runs; the own one before it did not.
  OpqMessage again;
  again.msgSeq = 1235;
  ASSERT_TRUE(opq_.push(again.eventFrame()));
  ASSERT_TRUE(app_->waitForLine("INTEROP ping group id=", 20s, 2));
  EXPECT_TRUE(app_->waitForLine("INTEROP pong sent [", 30s, 2));
  EXPECT_EQ(app_->countLines("INTEROP ping group"), 2);
}

// Koishi's `protocol: ws`: it connects to the bridge's WebSocket server with its token as a
// Bearer header, comes online through its calls on that connection and answers there.
TEST_F(KoishiInteropTest, GroupPingAnsweredThroughTheForwardWebSocket) {
  const std::string token = "forward-token";
  const std::string bridgePort = std::to_string(fakes::unusedPort());
  ASSERT_NO_FATAL_FAILURE(
      startConfiguredBridge("[[ws]]\nport = " + bridgePort + "\naccess_token = \"" + token + "\"\n",
                            "[ws[0]] listening on ws://127.0.0.1:" + bridgePort));
  ASSERT_NO_FATAL_FAILURE(startKoishi(Json{
      {"protocol", "ws"},
      {"endpoint", "ws://127.0.0.1:" + bridgePort + "/"},
      {"token", token}}.dump()));
  ASSERT_TRUE(app_->waitForLine(kOnline)) << "the bot did not come online";
  EXPECT_TRUE(bridge_->process().waitForLine("[ws[0]] 127.0.0.1:"));
  OpqMessage message;
  const Json sent = answerToPing(message, "group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(mentionedUins(sent), Contains(kSender));
  EXPECT_EQ(sent.value("ReplyTo", Json()), message.replyTo());
}

// Koishi's `protocol: http`: it calls the bridge's HTTP API at `endpoint` with its token as
// "Authorization: Token ..." and takes events posted to its own `path`, where it checks the
// signature over its own re-serialization of the body (JSON.stringify of what it parsed), so the
// body must be compact with UTF-8 text as itself. Koishi's event route as published (adapter
// 6.9.4) reads the response's body in place of the request's; this test's installed copy is
// patched by koishi/patch-http-route.js, and the bridge has nothing for it.
TEST_F(KoishiInteropTest, GroupPingAnsweredThroughTheHttpApiAndHttpPost) {
  const std::string patched = std::string(INTEROP_KOISHI_ENV) + "/HTTP_ROUTE_PATCHED";
  if (!std::filesystem::exists(patched)) {
    std::ifstream reason(std::string(INTEROP_KOISHI_ENV) + "/HTTP_ROUTE_UNPATCHED");
    std::string line;
    std::getline(reason, line);
    GTEST_SKIP() << "Koishi's HTTP event route is not patched in this installation: "
                 << (line.empty() ? "its setup test did not patch it" : line);
  }
  const std::string token = "api-token";
  const std::string secret = "post-secret";
  const std::string apiPort = std::to_string(fakes::unusedPort());
  ASSERT_NO_FATAL_FAILURE(startConfiguredBridge(
      "[[http]]\nport = " + apiPort + "\naccess_token = \"" + token +
          "\"\n\n[[http_post]]\nurl = \"http://127.0.0.1:" + std::to_string(port_) +
          "/onebot\"\nsecret = \"" + secret + "\"\n",
      "[http[0]] listening on http://127.0.0.1:" + apiPort));
  ASSERT_NO_FATAL_FAILURE(startKoishi(Json{
      {"protocol", "http"},
      {"endpoint", "http://127.0.0.1:" + apiPort},
      {"path", "/onebot"},
      {"secret", secret},
      {"token", token}}.dump()));
  ASSERT_TRUE(app_->waitForLine(kOnline)) << "the bot did not come online";
  OpqMessage message;
  // Text beyond ASCII and a "/": JSON.stringify writes both as themselves.
  message.content = "/ping 你好";
  const Json sent = answerToPing(message, "group", kGroup);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("ToType", Json()), 2);
  EXPECT_THAT(contentOf(sent), HasSubstr("pong"));
  EXPECT_THAT(mentionedUins(sent), Contains(kSender));
  EXPECT_EQ(sent.value("ReplyTo", Json()), message.replyTo());
}

}  // namespace
}  // namespace bridge::interop
