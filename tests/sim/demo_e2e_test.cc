// ./run.sh --demo end to end: the simulator and the bridge start, the chat page answers, the
// bridge is connected to both sides and the page's state says so for each, and both stop when
// the bridge's input ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "opq/http_request.h"
#include "sim/world.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

TEST(DemoE2eTest, RunShDemoServesThePageWithTheBridgeConnected) {
  fakes::FakeOneBot onebot;
  // The programs of this build; the script's own install and release build are skipped.
  ::setenv("BRIDGE_PREBUILT_DIR", BRIDGE_BUILD_DIR, 1);
  fakes::BridgeProcess demo(
      fakes::BridgeLaunch{"/bin/bash", {BRIDGE_SOURCE_DIR "/run.sh", "--demo", onebot.url()}, ""});
  ASSERT_TRUE(demo.started());
  std::optional<std::string> printed = demo.waitForOutput("Press Enter", 30s);
  ASSERT_TRUE(printed) << demo.output();
  std::smatch address;
  ASSERT_TRUE(
      std::regex_search(*printed, address, std::regex("Chat page: (http://127\\.0\\.0\\.1:\\d+)/")))
      << *printed;
  const std::string page = address[1];

  ASSERT_TRUE(onebot.waitForConnection(30s));
  EXPECT_NE(HttpRequest(page + "/").find("/sim/app.js"), std::string::npos);
  // The bridge connects to OPQ on its own schedule: poll the page's state until it says so.
  sim::Json state;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    state = sim::Json::parse(HttpRequest(page + "/sim/api/state"), nullptr, false);
    // The script tells the simulator where the application is, so the page shows it linked.
    if (state.is_object() && state["bridgeConnections"] == 1 &&
        state["oneBotApp"]["state"] == "linked") {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(state.is_object()) << "the page's state did not answer";
  EXPECT_EQ(state["bridgeConnections"], 1);
  EXPECT_EQ(state["oneBotApp"]["url"], onebot.url());
  EXPECT_EQ(state["oneBotApp"]["state"], "linked") << state["oneBotApp"].dump();
  EXPECT_EQ(onebot.upgradeRequest().header("X-Self-ID"),
            std::to_string(state["world"]["bot"]["uin"].get<int64_t>()));

  demo.closeStdin();  // the bridge ends, and the script stops the simulator
  EXPECT_EQ(demo.waitExit(30s), 0) << demo.output();
  EXPECT_EQ(HttpRequest(page + "/sim/api/state"), "") << "the simulator still runs";
}

}  // namespace
}  // namespace bridge
