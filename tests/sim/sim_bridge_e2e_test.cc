// The real bridge against the simulated OPQ: a message typed in the chat page reaches the OneBot
// application as an event, and the application's answer lands in the simulated group.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"
#include "opq/http_request.h"
#include "sim/world.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using fakes::BridgeLaunch;
using fakes::BridgeProcess;
using sim::Json;

constexpr int64_t kTestGroup = 100100101;
constexpr int64_t kXiaoming = 20000002;

TEST(SimBridgeE2eTest, APageMessageReachesTheApplicationAndItsAnswerTheGroup) {
  fakes::FakeOpq opq(sim::SimulatorOptions{.simulateWorld = true});
  fakes::FakeOneBot onebot;
  fakes::TempDirectory dir;
  const std::string bot = std::to_string(opq.simulator().world().bot.uin);
  std::filesystem::create_directories(dir.path() + "/UsersConf");
  std::ofstream(dir.path() + "/UsersConf/" + bot + ".conf") << "";
  BridgeProcess bridge(BridgeLaunch{fakes::copyExecutable(BRIDGE_BINARY_PATH, dir.path()),
                                    {opq.portText(), onebot.url(), bot},
                                    dir.path()});
  ASSERT_TRUE(bridge.started());
  ASSERT_TRUE(onebot.waitForConnection(20s));
  ASSERT_TRUE(opq.waitForConnection(20s));
  // The page tells whether the bridge is there.
  Json state = Json::parse(HttpRequest("http://127.0.0.1:" + opq.portText() + "/sim/api/state"));
  ASSERT_EQ(state["bridgeConnections"], 1);

  const Json send{{"chat", sim::groupChatKey(kTestGroup)},
                  {"from", kXiaoming},
                  {"content", "/ping from the page"}};
  const std::string body = send.dump();
  Json sent = Json::parse(HttpRequest("http://127.0.0.1:" + opq.portText() + "/sim/api/send",
                                      {.method = kPost, .postText = body}),
                          nullptr, false);
  ASSERT_EQ(sent["ok"], true) << sent.dump();

  std::optional<std::string> event = onebot.nextFrameContaining("/ping from the page", 20s);
  ASSERT_TRUE(event);
  EXPECT_NE(event->find(std::to_string(kTestGroup)), std::string::npos) << *event;
  EXPECT_NE(event->find(std::to_string(kXiaoming)), std::string::npos) << *event;

  ASSERT_TRUE(onebot.send(R"({"action":"send_group_msg","params":{"group_id":)" +
                          std::to_string(kTestGroup) +
                          R"(,"message":"pong from the app"},"echo":"e1"})"));
  std::optional<std::string> reply = onebot.nextFrameContaining("\"e1\"", 20s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"ok\""), std::string::npos) << *reply;
  const sim::World world = opq.simulator().world();
  const sim::ChatEntry last = world.chats.at(sim::groupChatKey(kTestGroup)).entries.back();
  EXPECT_EQ(last.senderUin, world.bot.uin);
  EXPECT_EQ(last.content, "pong from the app");

  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(20s), 0);
}

}  // namespace
}  // namespace bridge
