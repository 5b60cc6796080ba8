// Member data end to end: the real bridge against the simulated OPQ, which shapes member pages,
// join events and group messages as OPQ does (pages without GroupCard, joins {AdminUid, Uid},
// the card in each message's GroupInfo), and a fake OneBot application that acts as a welcome
// plugin would.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "json/document.h"
#include "sim/playground.h"
#include "sim/world.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using fakes::BridgeLaunch;
using fakes::BridgeProcess;
using sim::Json;

constexpr int64_t kTestGroup = 100100101;  // 小明 (20000002) is "明明" there; Alice has no card
constexpr int64_t kXiaoming = 20000002;
constexpr int64_t kAlice = 20000003;
constexpr int64_t kOwner = 20000001;

JsonDocument parsed(std::string_view text) {
  JsonDocument document;
  document.parse(text);
  return document;
}

class MembersE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bot_ = std::to_string(opq_.simulator().world().bot.uin);
    // A saved login beside the executable keeps the QR-code login out of the way.
    std::filesystem::create_directories(dir_.path() + "/UsersConf");
    std::ofstream(dir_.path() + "/UsersConf/" + bot_ + ".conf") << "";
    bridge_.emplace(BridgeLaunch{fakes::copyExecutable(BRIDGE_BINARY_PATH, dir_.path()),
                                 {opq_.portText(), onebot_.url(), bot_},
                                 dir_.path()});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_.waitForConnection(20s));
    ASSERT_TRUE(onebot_.nextFrameContaining(R"("sub_type": "connect")", 20s));
    ASSERT_TRUE(opq_.waitForConnection(20s));
  }

  void TearDown() override {
    bridge_->closeStdin();
    EXPECT_EQ(bridge_->waitExit(20s), 0);
  }

  // One action and its reply (matched by echo).
  JsonDocument call(const std::string& action, const std::string& params) {
    const std::string echo = "e" + std::to_string(++echoes_);
    EXPECT_TRUE(onebot_.send(R"({"action":")" + action + R"(","params":)" + params +
                             R"(,"echo":")" + echo + R"("})"));
    std::optional<std::string> reply =
        onebot_.nextFrameContaining(R"("echo":")" + echo + "\"", 30s);
    EXPECT_TRUE(reply) << "no reply to " << action;
    return parsed(reply.value_or("{}"));
  }

  JsonDocument memberInfo(int64_t user) {
    return call("get_group_member_info", R"({"group_id":)" + std::to_string(kTestGroup) +
                                             R"(,"user_id":)" + std::to_string(user) + "}");
  }

  // What the chat page does: a person says something, or a button pushes an event.
  void userSays(int64_t from, const std::string& text) {
    opq_.simulator().changeWorld([&](sim::World& world) {
      const sim::PageOutcome outcome = sim::sendAsUser(
          world, {{"chat", sim::groupChatKey(kTestGroup)}, {"from", from}, {"content", text}},
          std::time(nullptr), opq_.simulator().baseUrl());
      for (const Json& event : outcome.events) opq_.simulator().pushEvent(event);
    });
  }
  void pageEvent(const Json& request) {
    opq_.simulator().changeWorld([&](sim::World& world) {
      const sim::PageOutcome outcome = sim::runPageEvent(world, request, std::time(nullptr));
      ASSERT_EQ(outcome.result.value("ok", false), true) << outcome.result.dump();
      for (const Json& event : outcome.events) opq_.simulator().pushEvent(event);
    });
  }

  fakes::FakeOpq opq_{sim::SimulatorOptions{.simulateWorld = true}};
  fakes::FakeOneBot onebot_;
  fakes::TempDirectory dir_;
  std::string bot_;
  std::optional<BridgeProcess> bridge_;
  int echoes_ = 0;
};

// What NoneBot2's and Koishi's welcome plugins do: the notice, then the newcomer's member info,
// whose nickname is the greeting. The group was listed before, so the listing the bridge holds
// does not have the newcomer.
TEST_F(MembersE2eTest, AWelcomePluginGetsTheNewcomersName) {
  ASSERT_EQ(call("get_group_member_list", R"({"group_id":)" + std::to_string(kTestGroup) + "}")
                .getText("status"),
            "ok");
  pageEvent({{"kind", "member_join"}, {"group", kTestGroup}, {"uin", 20000099}, {"nick", "Zoe"}});
  std::optional<std::string> notice =
      onebot_.nextFrameContaining(R"("notice_type":"group_increase")", 20s);
  ASSERT_TRUE(notice);
  const JsonDocument joined = parsed(*notice);
  EXPECT_EQ(joined.getInt64("user_id"), 20000099);
  // Let in by the owner, as the simulated group does; OPQ's join names no inviter.
  EXPECT_EQ(joined.getText("sub_type"), "approve") << *notice;
  EXPECT_EQ(joined.getInt64("operator_id"), kOwner) << *notice;

  const JsonDocument info = memberInfo(joined.getInt64("user_id"));
  EXPECT_EQ(info.getText("status"), "ok");
  EXPECT_EQ(info.getText("data.nickname"), "Zoe");
  EXPECT_EQ(info.getText("data.card"), "");
  EXPECT_EQ(info.getText("data.role"), "member");
}

// OPQ's member pages have no cards: a member's card is the one their last message showed, and a
// message event names its sender by QQ nickname with the card beside it.
TEST_F(MembersE2eTest, CardsComeFromMessagesAndNicknamesFromTheListing) {
  JsonDocument info = memberInfo(kXiaoming);
  ASSERT_EQ(info.getText("status"), "ok");
  EXPECT_EQ(info.getText("data.nickname"), "小明");
  EXPECT_EQ(info.getText("data.card"), "") << "no message of 小明 seen yet";

  userSays(kXiaoming, "hello from xiaoming");
  std::optional<std::string> event = onebot_.nextFrameContaining("hello from xiaoming", 20s);
  ASSERT_TRUE(event);
  JsonDocument message = parsed(*event);
  EXPECT_EQ(message.getText("sender.nickname"), "小明") << *event;
  EXPECT_EQ(message.getText("sender.card"), "明明") << *event;

  info = memberInfo(kXiaoming);
  EXPECT_EQ(info.getText("data.nickname"), "小明");
  EXPECT_EQ(info.getText("data.card"), "明明");
  // Even listed anew.
  info = call("get_group_member_info", R"({"group_id":)" + std::to_string(kTestGroup) +
                                           R"(,"user_id":)" + std::to_string(kXiaoming) +
                                           R"(,"no_cache":true})");
  EXPECT_EQ(info.getText("data.card"), "明明");

  // A member without a card: SenderNick is the nickname, the card empty.
  userSays(kAlice, "hello from alice");
  event = onebot_.nextFrameContaining("hello from alice", 20s);
  ASSERT_TRUE(event);
  message = parsed(*event);
  EXPECT_EQ(message.getText("sender.nickname"), "Alice") << *event;
  EXPECT_EQ(message.getText("sender.card"), "") << *event;
}

// OPQ reconnects by itself after "Will ReConnect After:…" and need not report a login: the next
// message for the account says it is online.
TEST_F(MembersE2eTest, TheAccountIsOnlineAgainWithOpqsNextMessage) {
  EXPECT_TRUE(call("get_status", "{}").getBool("data.online"));
  ASSERT_TRUE(opq_.push(R"({"CurrentQQ":)" + bot_ +
                        R"(,"CurrentPacket":{"EventName":"ON_EVENT_NETWORK_CHANGE","EventData":{)"
                        R"("Nick":"bot","Uin":)" +
                        bot_ + R"(,"Content":"Will ReConnect After:10s"}}})"));
  ASSERT_TRUE(bridge_->waitForLine("Will ReConnect After:10s"));
  EXPECT_FALSE(call("get_status", "{}").getBool("data.online"));

  userSays(kXiaoming, "back again");
  ASSERT_TRUE(onebot_.nextFrameContaining("back again", 20s));
  EXPECT_TRUE(call("get_status", "{}").getBool("data.online"));
}

}  // namespace
}  // namespace bridge
