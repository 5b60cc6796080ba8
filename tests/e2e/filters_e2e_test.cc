// Event filters through the real bridge, started from a configuration file: applications with
// different filters get different streams, events a filter holds back are not kept for its
// session, the bot's own messages reach only the session that includes them, as message_sent,
// and a filter key that does not exist ends the start.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "fakes/onebot_app_clients.h"
#include "json/document.h"

namespace bridge::fakes {
namespace {

constexpr std::string_view kLifecycle = R"("meta_event_type": "lifecycle")";
constexpr std::string_view kHeartbeat = R"("meta_event_type":"heartbeat")";

// A group message with this Content from `sender` in `group`; MsgSeq and MsgRandom apart for
// each call, sent now (the store keeps messages by their age).
std::string groupEvent(int64_t group, int64_t sender, std::string_view content) {
  static int seq = 5000;
  ++seq;
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":)" +
         std::to_string(group) + R"(,"ToUin":10000,"FromType":2,"SenderUin":)" +
         std::to_string(sender) + R"(,"SenderNick":"n","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
         std::to_string(seq) + R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) +
         R"(,"MsgRandom":)" + std::to_string(seq + 100000) +
         R"(,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"","GroupCode":)" +
         std::to_string(group) + R"(,"GroupName":"g"}},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

// A message from friend `sender`, or with `sender` 10000 the bot's own send to friend `peer`
// as OPQ echoes it (the bot as FromUin and SenderUin).
std::string friendEvent(int64_t sender, std::string_view content, int64_t msgSeq = 0,
                        int64_t peer = 0) {
  static int seq = 9000;
  if (msgSeq == 0) msgSeq = ++seq;
  const bool own = sender == 10000;
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_FRIEND_NEW_MSG",)"
         R"("EventData":{"MsgHead":{"FromUin":)" +
         std::to_string(sender) + R"(,"ToUin":)" + std::to_string(own ? peer : 10000) +
         R"(,"FromType":1,"SenderUin":)" + std::to_string(sender) +
         R"(,"SenderNick":"n","MsgType":166,"C2cCmd":11,"MsgSeq":)" + std::to_string(msgSeq) +
         R"(,"MsgTime":)" + std::to_string(std::time(nullptr)) + R"(,"MsgRandom":)" +
         std::to_string(msgSeq + 100000) +
         R"(,"MsgUid":7300000000000000009},"MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

// What an application got up to and including the event whose raw_message is `last`, each as
// "post_type:raw_message"; heartbeats and the lifecycle event are counted in `*meta`.
std::vector<std::string> streamUntil(const std::function<std::optional<std::string>()>& next,
                                     std::string_view last, int* meta = nullptr) {
  std::vector<std::string> got;
  for (;;) {
    const std::optional<std::string> frame = next();
    if (!frame) {
      got.push_back("<no more frames>");
      return got;
    }
    const JsonDocument event = parsed(*frame);
    if (event.getText("post_type") == "meta_event") {
      if (meta != nullptr) ++*meta;
      continue;
    }
    const std::string raw = event.getText("raw_message");
    got.push_back(event.getText("post_type") + ":" + raw);
    if (raw == last) return got;
  }
}

class FiltersE2eTest : public testing::Test {
 protected:
  // Writes [opq] and `ways` (with "{port}" for a free port of a server) and starts the bridge;
  // a port taken in between by another program ends that start and a fresh one is tried.
  void start(const std::string& ways) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string text = ways;
      port_ = unusedPort();
      if (const size_t at = text.find("{port}"); at != std::string::npos) {
        text.replace(at, 6, std::to_string(port_));
      }
      writeConfig(text);
      bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, {"--config", configPath()}, {}});
      ASSERT_TRUE(bridge_->started());
      if (ways.find("{port}") != std::string::npos) {
        const std::optional<std::string> line = bridge_->waitForLine("listen", 30s);
        ASSERT_TRUE(line) << bridge_->output();
        if (line->find("cannot listen") != std::string::npos) {
          EXPECT_EQ(bridge_->waitExit(), 2);
          bridge_.reset();
          continue;
        }
      }
      ASSERT_TRUE(opq_.waitForConnection(30s)) << bridge_->output();
      return;
    }
    FAIL() << "every port tried was taken";
  }

  void writeConfig(const std::string& ways) {
    std::ofstream(configPath()) << "[opq]\nport = " << opq_.portText() << "\nqq = 10000\n\n"
                                << ways;
  }

  std::string configPath() const { return configDirectory_.path() + "/bridge.toml"; }

  void TearDown() override {
    if (!bridge_) return;
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(), 0) << bridge_->output();
  }

  FakeOpq opq_;
  TempDirectory configDirectory_;
  std::optional<BridgeProcess> bridge_;
  uint16_t port_ = 0;
};

// The default [filter] holds for both; each way's own keys narrow its stream further. The
// first takes messages only, and so no lifecycle event and no heartbeat.
TEST_F(FiltersE2eTest, TwoApplicationsWithDifferentFiltersGetDifferentStreams) {
  FakeOneBot groups("/groups");
  FakeOneBot friends("/friends");
  ASSERT_NO_FATAL_FAILURE(
      start("[filter]\nexclude_user_ids = [30009]\n\n"
            "[[ws_reverse]]\nurl = \"" +
            groups.url() +
            "\"\n[ws_reverse.filter]\npost_types = [\"message\"]\n"
            "group_ids = [20002]\n\n"
            "[[ws_reverse]]\nurl = \"" +
            friends.url() + "\"\n[ws_reverse.filter]\nmessage_types = [\"private\"]\n"));
  ASSERT_TRUE(groups.waitForConnection());
  ASSERT_TRUE(friends.waitForConnection());
  const std::optional<std::string> greeting = friends.nextFrame();
  EXPECT_NE(greeting.value_or("").find(kLifecycle), std::string::npos) << greeting.value_or("");

  const std::vector<std::string> pushed = {
      groupEvent(20002, 30003, "alice in 20002"), groupEvent(20003, 30003, "alice in 20003"),
      friendEvent(40004, "bob to the bot"),       groupEvent(20002, 30009, "noisy in 20002"),
      friendEvent(30009, "noisy to the bot"),     friendEvent(40004, "last"),
  };
  for (const std::string& event : pushed) ASSERT_TRUE(opq_.push(event));
  int groupsMeta = 0;
  EXPECT_EQ(streamUntil([&] { return groups.nextFrame(); }, "last", &groupsMeta),
            (std::vector<std::string>{"message:alice in 20002", "message:bob to the bot",
                                      "message:last"}));
  EXPECT_EQ(streamUntil([&] { return friends.nextFrame(); }, "last"),
            (std::vector<std::string>{"message:bob to the bot", "message:last"}));

  // Once the second has had a heartbeat, the first would have had it before the next event.
  ASSERT_TRUE(friends.nextFrameContaining(kHeartbeat, 20s));
  ASSERT_TRUE(opq_.push(friendEvent(40004, "after a heartbeat")));
  EXPECT_EQ(streamUntil([&] { return groups.nextFrame(); }, "after a heartbeat", &groupsMeta),
            std::vector<std::string>{"message:after a heartbeat"});
  EXPECT_EQ(groupsMeta, 0);
}

// The forward server keeps events while no client is connected: only those its filter takes.
TEST_F(FiltersE2eTest, EventsAFilterHoldsBackAreNotKeptForItsSession) {
  ASSERT_NO_FATAL_FAILURE(start("[[ws]]\nport = {port}\nfilter = { group_ids = [20002] }\n"));
  for (const char* content : {"away 1", "away 2", "away 3"}) {
    const int64_t group = std::string_view(content) == "away 2" ? 20002 : 20003;
    ASSERT_TRUE(opq_.push(groupEvent(group, 30003, content)));
  }
  ASSERT_TRUE(bridge_->waitForLine("[内容=away 3]"));
  WsAppClient late;
  ASSERT_EQ(late.connect(port_, "/"), 101);
  const std::optional<std::string> first = late.nextFrame();
  EXPECT_NE(first.value_or("").find(kLifecycle), std::string::npos) << first.value_or("");
  ASSERT_TRUE(opq_.push(groupEvent(20003, 30003, "live elsewhere")));
  ASSERT_TRUE(opq_.push(groupEvent(20002, 30003, "live")));
  EXPECT_EQ(streamUntil([&] { return late.nextEvent(); }, "live"),
            (std::vector<std::string>{"message:away 2", "message:live"}));
  EXPECT_TRUE(bridge_->waitForLine(
      "[ws[0]] 1 events kept while no application was connected now go out; 0 were dropped"))
      << bridge_->output();
}

// The bot's own messages: a send of the including application comes back to it as
// message_sent with the id its reply gave and the friend as target_id; its group filter holds
// for them too; the other application gets none of them.
TEST_F(FiltersE2eTest, OnlyTheSessionThatIncludesSelfGetsTheBotsOwnMessagesAsMessageSent) {
  FakeOneBot self("/self");
  FakeOneBot other("/other");
  ASSERT_NO_FATAL_FAILURE(start(
      "[[ws_reverse]]\nurl = \"" + self.url() +
      "\"\nfilter = { include_self = true, group_ids = [20002] }\n\n[[ws_reverse]]\nurl = \"" +
      other.url() + "\"\n"));
  ASSERT_TRUE(self.waitForConnection());
  ASSERT_TRUE(other.waitForConnection());
  ASSERT_TRUE(self.nextFrameContaining(kLifecycle));
  ASSERT_TRUE(other.nextFrameContaining(kLifecycle));

  const int64_t sentSeq = 4403;
  opq_.setReply("MessageSvc.PbSendMsg",
                R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MsgSeq":)" +
                    std::to_string(sentSeq) + R"(,"MsgTime":)" +
                    std::to_string(std::time(nullptr)) + "}}");
  ASSERT_TRUE(self.send(R"({"action":"send_private_msg","params":{"user_id":30003,)"
                        R"("message":"from the bot"},"echo":"send"})"));
  const std::optional<std::string> reply = self.nextFrameContaining(R"("echo":"send")", 30s);
  ASSERT_TRUE(reply);
  const int64_t sentId = parsed(*reply).getInt64("data.message_id");
  ASSERT_GT(sentId, 0) << *reply;

  ASSERT_TRUE(opq_.push(friendEvent(10000, "from the bot", sentSeq, 30003)));
  const std::optional<std::string> sent = self.nextFrameContaining(R"("message_sent")");
  ASSERT_TRUE(sent) << bridge_->output();
  const JsonDocument event = parsed(*sent);
  EXPECT_EQ(event.getText("post_type"), "message_sent");
  EXPECT_EQ(event.getText("message_type"), "private");
  EXPECT_EQ(event.getInt64("message_id"), sentId) << *sent;
  EXPECT_EQ(event.getInt64("user_id"), 10000);
  EXPECT_EQ(event.getInt64("target_id"), 30003);
  EXPECT_EQ(event.getText("raw_message"), "from the bot");

  ASSERT_TRUE(opq_.push(groupEvent(20003, 10000, "own in 20003")));
  ASSERT_TRUE(opq_.push(groupEvent(20002, 10000, "own in 20002")));
  ASSERT_TRUE(opq_.push(groupEvent(20002, 30003, "last")));
  EXPECT_EQ(streamUntil([&] { return self.nextFrame(); }, "last"),
            (std::vector<std::string>{"message_sent:own in 20002", "message:last"}));
  EXPECT_EQ(streamUntil([&] { return other.nextFrame(); }, "last"),
            std::vector<std::string>{"message:last"});
  // The one that includes nothing of its own had the send's reply only, no message_sent.
  for (const std::string& frame : other.frames()) {
    EXPECT_EQ(frame.find("message_sent"), std::string::npos) << frame;
  }
}

TEST_F(FiltersE2eTest, AFilterKeyOrValueThatDoesNotExistEndsTheStartNamingIt) {
  struct Case {
    std::string ways, line;
  };
  const std::vector<Case> cases = {
      {"[[ws_reverse]]\nurl = \"ws://127.0.0.1:1/\"\n[ws_reverse.filter]\ngroup = [1]\n",
       ":8:1: unknown key \"ws_reverse[0].filter.group\""},
      {"[filter]\ninclude_self = true\nuser_id = [1]\n\n[[ws]]\n",
       ":7:1: unknown key \"filter.user_id\""},
      {"[[http_post]]\nurl = \"http://127.0.0.1:1/\"\nfilter = { post_types = [\"meta\"] }\n",
       ":7:26: \"http_post[0].filter.post_types\" must hold only \"message\", \"notice\", "
       "\"request\" or \"meta_event\", not \"meta\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ways);
    writeConfig(c.ways);
    for (const bool check : {false, true}) {
      std::vector<std::string> args = {"--config", configPath()};
      if (check) args.push_back("--check");
      BridgeProcess bridge({BRIDGE_BINARY_PATH, args, {}});
      EXPECT_EQ(bridge.waitExit(), 2) << bridge.output();
      EXPECT_EQ(bridge.countLines(configPath() + c.line), 1) << bridge.output();
    }
  }
  EXPECT_EQ(opq_.connectionCount(), 0);

  // A good one, as --check shows it.
  writeConfig("[[ws]]\n[ws.filter]\nexclude_group_ids = [20003, 20004]\ninclude_self = true\n");
  BridgeProcess check({BRIDGE_BINARY_PATH, {"--config", configPath(), "--check"}, {}});
  EXPECT_EQ(check.waitExit(), 0) << check.output();
  EXPECT_EQ(check.countLines("exclude_group_ids = [20003, 20004]"), 1) << check.output();
  EXPECT_EQ(check.countLines("include_self = true"), 1) << check.output();
}

}  // namespace
}  // namespace bridge::fakes
