// Several QQ accounts in one bridge, started from one configuration file with [[account]]
// tables: two accounts on one fake OPQ, two on two OPQs of which one is down, an account that
// logs in later, the servers two accounts share, and the locks that keep a second bridge off
// any account the first holds.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "fakes/onebot_app_clients.h"
#include "json/document.h"

namespace bridge::fakes {
namespace {

constexpr std::string_view kMessageEvent = R"("post_type":"message")";
constexpr char kClusterInfoPath[] = "/v1/clusterinfo";

// A group message of group 20002 from alice (30003) for account `qq`, sent now.
std::string groupEvent(std::string_view qq, std::string_view content, int msgSeq) {
  return std::string(R"({"CurrentQQ":)") + std::string(qq) +
         R"(,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":20002,"ToUin":)" +
         std::string(qq) +
         R"(,"FromType":2,"SenderUin":30003,"SenderNick":"alice","MsgType":82,"C2cCmd":0,)"
         R"("MsgSeq":)" +
         std::to_string(msgSeq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) +
         R"(,"MsgRandom":42,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"",)"
         R"("GroupCode":20002,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

std::string clusterInfo(std::initializer_list<std::string_view> accounts) {
  std::string users;
  for (std::string_view qq : accounts) {
    users += (users.empty() ? "" : ",") + std::string(R"({"QQ":")") + std::string(qq) + "\"}";
  }
  return R"({"CgiBaseResponse":{"Ret":0},"ResponseData":{"QQUsers":[)" + users + "]}}";
}

std::string account(std::string_view qq, std::string_view ways, std::string_view more = "") {
  return "\n[[account]]\nqq = " + std::string(qq) + "\n" + std::string(more) + std::string(ways);
}

std::string reverseWay(const FakeOneBot& app) {
  return "[[account.ws_reverse]]\nurl = \"" + app.url() + "\"\n";
}

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

JsonDocument parsed(const std::string& text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

// Calls one action on a reverse-WebSocket application and returns its reply.
std::optional<std::string> call(FakeOneBot& app, const std::string& action,
                                const std::string& params, const std::string& echo) {
  if (!app.send(R"({"action":")" + action + R"(","params":)" + params + R"(,"echo":")" + echo +
                R"("})")) {
    return std::nullopt;
  }
  return app.nextFrameContaining(R"("echo":")" + echo + "\"");
}

class AccountsE2eTest : public testing::Test {
 protected:
  // Writes `config` into the working directory `dir` (the fixture's own by default) and starts
  // the bridge there.
  std::unique_ptr<BridgeProcess> start(const std::string& config, const std::string& dir = {}) {
    const std::string where = dir.empty() ? dir_.path() : dir;
    std::ofstream(where + "/bridge.toml") << config;
    return std::make_unique<BridgeProcess>(
        BridgeLaunch{binary_.empty() ? BRIDGE_BINARY_PATH : binary_,
                     {"--config", where + "/bridge.toml"},
                     where});
  }

  static void stop(BridgeProcess& bridge) {
    bridge.closeStdin();
    EXPECT_EQ(bridge.waitExit(), 0) << bridge.output();
  }

  TempDirectory dir_;
  std::string binary_;  // a copy of the binary, for a bridge that writes beside it
};

// ---- two accounts on one OPQ --------------------------------------------------------------

TEST_F(AccountsE2eTest, TwoAccountsOnOneOpqEachGetOnlyTheirOwnAndKeepTheirIdsAcrossARestart) {
  FakeOpq opq;
  opq.setReply(kClusterInfoPath, clusterInfo({"10001", "10002"}));
  FakeOneBot one;
  FakeOneBot two;
  const uint16_t metricsPort = unusedPort();
  const std::string config = "[opq]\nport = " + opq.portText() +
                             "\n[metrics]\nport = " + std::to_string(metricsPort) + "\n" +
                             account("10001", reverseWay(one)) + account("10002", reverseWay(two));
  auto bridge = start(config);
  ASSERT_TRUE(one.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(two.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(opq.waitForConnection(30s)) << bridge->output();
  EXPECT_EQ(one.upgradeRequest().header("X-Self-ID"), "10001");
  EXPECT_EQ(two.upgradeRequest().header("X-Self-ID"), "10002");
  EXPECT_TRUE(contains(one.nextFrameContaining("lifecycle"), R"("self_id": 10001)"));
  EXPECT_TRUE(contains(two.nextFrameContaining("lifecycle"), R"("self_id": 10002)"));

  // Interleaved events of both accounts and one of an account not configured here.
  ASSERT_TRUE(opq.push(groupEvent("10001", "for-one", 1)));
  ASSERT_TRUE(opq.push(groupEvent("10002", "for-two", 1)));
  ASSERT_TRUE(opq.push(groupEvent("10003", "for-nobody", 1)));
  ASSERT_TRUE(opq.push(groupEvent("10001", "one-again", 2)));
  ASSERT_TRUE(opq.push(groupEvent("10002", "two-again", 2)));
  std::optional<std::string> events[4] = {
      one.nextFrameContaining(kMessageEvent), one.nextFrameContaining(kMessageEvent),
      two.nextFrameContaining(kMessageEvent), two.nextFrameContaining(kMessageEvent)};
  const char* expected[4][2] = {
      {"for-one", "10001"}, {"one-again", "10001"}, {"for-two", "10002"}, {"two-again", "10002"}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(events[i]) << bridge->output();
    EXPECT_TRUE(contains(events[i], std::string(R"("message":")") + expected[i][0] + "\""))
        << *events[i];
    EXPECT_TRUE(contains(events[i], std::string(R"("self_id":)") + expected[i][1])) << *events[i];
  }
  const int64_t oneId = parsed(*events[0]).getInt64("message_id");
  const int64_t twoId = parsed(*events[2]).getInt64("message_id");
  // Each account's store hands out its own ids: the first message of each has the same one.
  EXPECT_EQ(oneId, twoId);
  EXPECT_GT(oneId, 0);

  // Each account's actions reach OPQ as that account.
  ASSERT_TRUE(two.send(R"({"action":"send_group_msg","params":{"group_id":20002,)"
                       R"("message":"from two"},"echo":"s2"})"));
  ASSERT_TRUE(two.nextFrameContaining(R"("echo":"s2")")) << bridge->output();
  ASSERT_TRUE(one.send(R"({"action":"send_group_msg","params":{"group_id":20002,)"
                       R"("message":"from one"},"echo":"s1"})"));
  ASSERT_TRUE(one.nextFrameContaining(R"("echo":"s1")")) << bridge->output();
  const std::vector<RecordedRequest> sends = opq.requestsFor("MessageSvc.PbSendMsg");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].queryValue("qq"), "10002");
  EXPECT_NE(sends[0].body.find("from two"), std::string::npos);
  EXPECT_EQ(sends[1].queryValue("qq"), "10001");
  EXPECT_NE(sends[1].body.find("from one"), std::string::npos);

  // get_status, the console and the metrics name the account.
  EXPECT_TRUE(contains(call(two, "get_status", "{}", "st"), R"("self_id":10002)"));
  const std::optional<std::string> summary = bridge->waitForLine("内容=for-two");
  ASSERT_TRUE(summary) << bridge->output();
  EXPECT_EQ(summary->rfind("[10002] ", 0), 0u) << *summary;
  EXPECT_EQ(bridge->countLines("for-nobody"), 0) << bridge->output();
  HttpAppClient metrics(metricsPort);
  const std::optional<HttpAnswer> scraped = metrics.request("GET", "/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_NE(scraped->body.find(R"(opqbridge_opq_events_received_total{account="10001"} 2)"),
            std::string::npos)
      << scraped->body;
  EXPECT_NE(scraped->body.find(R"(opqbridge_opq_events_received_total{account="10002"} 2)"),
            std::string::npos)
      << scraped->body;
  const std::optional<HttpAnswer> health = metrics.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_NE(health->body.find(R"("10002":{"opq":"up","account":"online"})"), std::string::npos)
      << health->body;
  // Both accounts came through one link.
  EXPECT_EQ(opq.connectionCount(), 1);
  stop(*bridge);
  for (const char* qq : {"10001", "10002"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/" + qq + "/messages.db")) << qq;
  }

  // After a restart each account's ids still name its own messages.
  auto again = start(config);
  ASSERT_TRUE(one.waitForConnections(2, 30s)) << again->output();
  ASSERT_TRUE(two.waitForConnections(2, 30s)) << again->output();
  EXPECT_TRUE(
      contains(call(one, "get_msg", R"({"message_id":)" + std::to_string(oneId) + "}", "g1"),
               R"("message":"for-one")"));
  EXPECT_TRUE(
      contains(call(two, "get_msg", R"({"message_id":)" + std::to_string(twoId) + "}", "g2"),
               R"("message":"for-two")"));
  // The same message seen again has the id it had.
  ASSERT_TRUE(opq.waitForConnections(2, 30s));
  ASSERT_TRUE(opq.push(groupEvent("10002", "two-again", 2)));
  const std::optional<std::string> seenAgain = two.nextFrameContaining(kMessageEvent);
  ASSERT_TRUE(seenAgain);
  EXPECT_EQ(parsed(*seenAgain).getInt64("message_id"), parsed(*events[3]).getInt64("message_id"));
  stop(*again);
}

// A burst the link reads faster than the accounts take it: each account gets all of its own,
// in the order OPQ sent them, the last one too (nothing stays held once the burst is read).
TEST_F(AccountsE2eTest, ABurstOfInterleavedEventsReachesEachAccountWholeAndInOrder) {
  FakeOpq opq;
  opq.setReply(kClusterInfoPath, clusterInfo({"10001", "10002", "10003"}));
  FakeOneBot apps[3];
  std::string config = "[opq]\nport = " + opq.portText() + "\n";
  for (int i = 0; i < 3; ++i) {
    config += account(std::to_string(10001 + i), reverseWay(apps[i]));
  }
  auto bridge = start(config);
  for (FakeOneBot& app : apps) ASSERT_TRUE(app.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(opq.waitForConnection(30s)) << bridge->output();
  constexpr int kEach = 300;
  // Account 10003 gets every third event, the others the rest in turn, so the shares differ.
  std::vector<int> sent[3];
  for (int n = 0; n < 3 * kEach; ++n) {
    const int to = n % 3 == 2 ? 2 : (n / 3) % 2;
    sent[to].push_back(n);
    ASSERT_TRUE(
        opq.push(groupEvent(std::to_string(10001 + to), "burst-" + std::to_string(n), n + 1)));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("account " + std::to_string(10001 + i));
    for (int n : sent[i]) {
      const std::optional<std::string> event = apps[i].nextFrameContaining(kMessageEvent, 30s);
      ASSERT_TRUE(event) << "burst-" << n << " never came";
      ASSERT_TRUE(contains(event, R"("message":"burst-)" + std::to_string(n) + "\"")) << *event;
    }
  }
  stop(*bridge);
}

// ---- two OPQs, one down -------------------------------------------------------------------

TEST_F(AccountsE2eTest, AnOpqThatIsDownHoldsUpOnlyItsOwnAccount) {
  FakeOpq up;
  up.setReply(kClusterInfoPath, clusterInfo({"10001"}));
  const uint16_t downPort = unusedPort();
  FakeOneBot one;
  FakeOneBot two;
  auto bridge =
      start("[opq]\nport = " + up.portText() + "\n" + account("10001", reverseWay(one)) +
            account("10002", reverseWay(two), "opq_port = " + std::to_string(downPort) + "\n"));
  ASSERT_TRUE(up.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(one.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(two.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(up.push(groupEvent("10001", "while-two-is-down", 1)));
  EXPECT_TRUE(contains(one.nextFrameContaining(kMessageEvent), "while-two-is-down"));
  // The account whose OPQ is down still serves its application, saying it is offline.
  const std::optional<std::string> heartbeat = two.nextFrameContaining("heartbeat", 15s);
  EXPECT_TRUE(contains(heartbeat, R"("self_id":10002)")) << heartbeat.value_or("<none>");
  EXPECT_TRUE(contains(heartbeat, R"("online":false)")) << heartbeat.value_or("<none>");
  EXPECT_TRUE(bridge->waitForLine("[OPQ link " + std::to_string(downPort) + "]"))
      << bridge->output();
  EXPECT_TRUE(contains(call(one, "get_status", "{}", "st1"), R"("online":true)"));

  // Its OPQ comes up: it connects by itself and the account gets its events.
  FakeOpq late(downPort);
  late.setReply(kClusterInfoPath, clusterInfo({"10002"}));
  ASSERT_TRUE(late.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(late.push(groupEvent("10002", "two-is-up", 1)));
  EXPECT_TRUE(contains(two.nextFrameContaining(kMessageEvent), "two-is-up"));
  ASSERT_TRUE(up.push(groupEvent("10001", "one-still-alone", 2)));
  EXPECT_TRUE(contains(one.nextFrameContaining(kMessageEvent), "one-still-alone"));
  EXPECT_EQ(up.connectionCount(), 1);
  stop(*bridge);
}

// ---- a login that comes later --------------------------------------------------------------

TEST_F(AccountsE2eTest, AnAccountThatLogsInLaterIsOfflineUntilItsLogin) {
  // The QR code of the account not logged in is written beside the program.
  binary_ = copyExecutable(BRIDGE_BINARY_PATH, dir_.path());
  ASSERT_FALSE(binary_.empty());
  FakeOpq opq;
  opq.setReply(kClusterInfoPath, clusterInfo({"10001"}));
  FakeOneBot one;
  FakeOneBot two;
  auto bridge = start("[opq]\nport = " + opq.portText() + "\n" + account("10001", reverseWay(one)) +
                      account("10002", reverseWay(two)));
  ASSERT_TRUE(opq.waitForConnection(30s)) << bridge->output();
  ASSERT_TRUE(two.waitForConnection(30s)) << bridge->output();
  const std::optional<std::string> before = two.nextFrameContaining(R"("online":false)", 15s);
  EXPECT_TRUE(contains(before, R"("self_id":10002)")) << bridge->output();
  EXPECT_TRUE(contains(call(one, "get_status", "{}", "st1"), R"("online":true)"));
  ASSERT_TRUE(opq.push(R"({"CurrentQQ":10002,"CurrentPacket":{"EventName":)"
                       R"("ON_EVENT_LOGIN_SUCCESS","EventData":{"Nick":"bee","Uin":10002}}})"));
  const std::optional<std::string> after = two.nextFrameContaining(R"("online":true)", 15s);
  EXPECT_TRUE(contains(after, R"("self_id":10002)")) << bridge->output();
  EXPECT_TRUE(contains(call(two, "get_login_info", "{}", "li"), R"("nickname":"bee")"));
  stop(*bridge);
}

// ---- servers shared by accounts --------------------------------------------------------------

TEST_F(AccountsE2eTest, ASharedServerServesTheAccountARequestNamesAndRefusesOneThatNamesNone) {
  FakeOpq opq;
  opq.setReply(kClusterInfoPath, clusterInfo({"10001", "10002"}));
  const uint16_t wsPort = unusedPort();
  uint16_t httpPort = unusedPort();
  while (httpPort == wsPort) httpPort = unusedPort();
  const std::string ways = "[[account.ws]]\nport = " + std::to_string(wsPort) +
                           "\n[[account.http]]\nport = " + std::to_string(httpPort) + "\n";
  auto bridge = start("[opq]\nport = " + opq.portText() + "\n" + account("10001", ways) +
                      account("10002", ways));
  ASSERT_TRUE(bridge->waitForLine("listening on http://", 30s)) << bridge->output();
  ASSERT_TRUE(opq.waitForConnection(30s)) << bridge->output();

  WsAppClient one;
  WsAppClient two;
  ASSERT_EQ(one.connect(wsPort, "/", {{"X-Self-ID", "10001"}}), 101);
  EXPECT_TRUE(contains(one.nextFrame(), R"("self_id": 10001)"));
  ASSERT_EQ(two.connect(wsPort, "/?self_id=10002"), 101);
  EXPECT_TRUE(contains(two.nextFrame(), R"("self_id": 10002)"));
  ASSERT_TRUE(opq.push(groupEvent("10001", "ws-one", 1)));
  ASSERT_TRUE(opq.push(groupEvent("10002", "ws-two", 1)));
  EXPECT_TRUE(contains(one.nextFrameContaining(kMessageEvent), "ws-one"));
  EXPECT_TRUE(contains(two.nextFrameContaining(kMessageEvent), "ws-two"));
  ASSERT_TRUE(two.send(R"({"action":"get_login_info","echo":"who"})"));
  EXPECT_TRUE(contains(two.nextFrameContaining(R"("echo":"who")"), R"("user_id":10002)"));
  // A connection that names no account is closed with the reason, and said on the console.
  WsAppClient nameless;
  ASSERT_EQ(nameless.connect(wsPort, "/"), 101);
  EXPECT_FALSE(nameless.nextEvent(5s));
  EXPECT_TRUE(bridge->waitForLine("no account named: it serves 10001, 10002")) << bridge->output();

  HttpAppClient http(httpPort);
  const std::optional<HttpAnswer> byQuery = http.request("GET", "/get_login_info?self_id=10002");
  ASSERT_TRUE(byQuery);
  EXPECT_EQ(byQuery->status, 200);
  EXPECT_NE(byQuery->body.find(R"("user_id":10002)"), std::string::npos) << byQuery->body;
  const std::optional<HttpAnswer> byHeader =
      http.request("GET", "/get_login_info", "", "", {{"X-Self-ID", "10001"}});
  ASSERT_TRUE(byHeader);
  EXPECT_NE(byHeader->body.find(R"("user_id":10001)"), std::string::npos) << byHeader->body;
  for (const char* target : {"/get_login_info", "/get_login_info?self_id=10009"}) {
    const std::optional<HttpAnswer> refused = http.request("GET", target);
    ASSERT_TRUE(refused) << target;
    EXPECT_EQ(refused->status, 400) << target;
    EXPECT_NE(refused->body.find("it serves 10001, 10002; name one with the X-Self-ID header"),
              std::string::npos)
        << refused->body;
  }
  stop(*bridge);
}

// ---- from one account to several -----------------------------------------------------------

TEST_F(AccountsE2eTest, TheOneAccountFormsStoreIsStillFoundOnceSeveralAccountsAreConfigured) {
  FakeOpq opq;
  opq.setReply(kClusterInfoPath, clusterInfo({"10001", "10002"}));
  FakeOneBot one;
  FakeOneBot two;
  auto alone = start("[opq]\nport = " + opq.portText() + "\nqq = 10001\n[[ws_reverse]]\nurl = \"" +
                     one.url() + "\"\n");
  ASSERT_TRUE(one.waitForConnection(30s)) << alone->output();
  ASSERT_TRUE(opq.waitForConnection(30s)) << alone->output();
  ASSERT_TRUE(opq.push(groupEvent("10001", "stored-alone", 1)));
  const std::optional<std::string> first = one.nextFrameContaining(kMessageEvent);
  ASSERT_TRUE(first) << alone->output();
  const int64_t id = parsed(*first).getInt64("message_id");
  stop(*alone);
  // The one-account form keeps its store in the data directory itself, as it always has.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/messages.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/10001"));

  auto both = start("[opq]\nport = " + opq.portText() + "\n" + account("10001", reverseWay(one)) +
                    account("10002", reverseWay(two)));
  ASSERT_TRUE(one.waitForConnections(2, 30s)) << both->output();
  ASSERT_TRUE(two.waitForConnection(30s)) << both->output();
  EXPECT_TRUE(contains(call(one, "get_msg", R"({"message_id":)" + std::to_string(id) + "}", "g1"),
                       R"("message":"stored-alone")"));
  // The other account has a store of its own, which knows no such message.
  EXPECT_TRUE(contains(call(two, "get_msg", R"({"message_id":)" + std::to_string(id) + "}", "g2"),
                       R"("retcode":102)"));
  stop(*both);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/10002/messages.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/10001/messages.db"));
}

// ---- the locks ---------------------------------------------------------------------------------

TEST_F(AccountsE2eTest, ASecondBridgeHoldingAnyOfTheAccountsStopsNamingIt) {
  FakeOpq opq;
  opq.setReply(kClusterInfoPath, clusterInfo({"10001", "10002", "10003"}));
  FakeOneBot one;
  FakeOneBot two;
  auto first = start("[opq]\nport = " + opq.portText() + "\n" + account("10001", reverseWay(one)) +
                     account("10002", reverseWay(two)));
  ASSERT_TRUE(one.waitForConnection(30s)) << first->output();
  ASSERT_TRUE(two.waitForConnection(30s)) << first->output();

  struct Case {
    const char* name;
    std::string config;
    bool sameDirectory;
    const char* line;
  } cases[] = {
      {"one account of the two, elsewhere",
       "[opq]\nport = " + opq.portText() + "\nqq = 10002\n[[ws_reverse]]\nurl = \"" + one.url() +
           "\"\n",
       false, "Another bridge for QQ 10002 on OPQ port"},
      {"a new account beside a held one, in the same data directory",
       "[opq]\nport = " + opq.portText() + "\n" + account("10003", reverseWay(one)) +
           account("10001", reverseWay(one)),
       true, "Another bridge for QQ 10001 is already running with this data directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory elsewhere;
    const std::string dir = c.sameDirectory ? dir_.path() + "/second" : elsewhere.path();
    std::filesystem::create_directories(dir);
    {
      std::ofstream file(dir + "/bridge.toml");
      // The same data directory, named from another working directory.
      if (c.sameDirectory) file << "data_dir = \"" << dir_.path() << "/data\"\n";
      file << c.config;
    }
    BridgeProcess second(BridgeLaunch{BRIDGE_BINARY_PATH, {"--config", dir + "/bridge.toml"}, dir});
    EXPECT_EQ(second.waitExit(30s), 1) << second.output();
    EXPECT_NE(second.output().find(c.line), std::string::npos) << second.output();
  }
  // The first goes on untouched.
  ASSERT_TRUE(opq.push(groupEvent("10002", "still-here", 1)));
  EXPECT_TRUE(contains(two.nextFrameContaining(kMessageEvent), "still-here"));
  EXPECT_EQ(one.connectionCount(), 1);
  stop(*first);
}

}  // namespace
}  // namespace bridge::fakes
