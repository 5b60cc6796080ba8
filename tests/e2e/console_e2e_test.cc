// The console log through the real binary: --log-level choosing which lines show, --log-file
// taking the lines while the console keeps the warnings, the file opened again on SIGUSR1 after
// a rotation renamed it, and no line lost when the bridge stops, after a refused start too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"

namespace bridge::fakes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBotQq = "10000";
constexpr std::string_view kMessageEvent = R"("post_type":"message")";
// The lines each kind of line of the bridge's is known by.
constexpr std::string_view kSummary = "收到信息:群聊信息[来自=20002]";        // info, per event
constexpr std::string_view kTranslated = "转到onebot格式:{";                  // info, per event
constexpr std::string_view kReceived = "OPQ event as received: ";             // debug
constexpr std::string_view kUnknown = "未处理的OPQ事件[ON_EVENT_NOT_KNOWN]";  // warn

// A group message of the bot's account with this MsgSeq and Content (ASCII).
std::string groupMessage(int seq, std::string_view content) {
  return R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":)"
         R"({"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
         R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":)" +
         std::to_string(seq) +
         R"(,"MsgTime":1700000000,"MsgRandom":42,"MsgUid":7300000000000000001,)"
         R"("GroupInfo":{"GroupCard":"","GroupCode":20002,"GroupName":"g"}},)"
         R"("MsgBody":{"SubMsgType":0,"Content":")" +
         std::string(content) + R"(","AtUinLists":null,"Images":null}}}})";
}

// An event of a name the bridge has no row for: its first one is a warning.
constexpr std::string_view kUnknownEvent =
    R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_NOT_KNOWN","EventData":{}}})";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int count(std::string_view text, std::string_view part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// Polls the file until it holds `part`; false when that does not happen in time.
bool waitForFileText(const std::string& path, std::string_view part) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fileText(path).find(part) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A bridge between a fake OPQ and a fake OneBot application, with the given options.
class ConsoleE2eTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    std::vector<std::string> args = {opq_.portText(), onebot_.url(), std::string(kBotQq)};
    args.insert(args.end(), options.begin(), options.end());
    bridge_.emplace(BridgeLaunch{BRIDGE_BINARY_PATH, args});
    ASSERT_TRUE(bridge_->started());
    ASSERT_TRUE(onebot_.waitForConnection());
    ASSERT_TRUE(opq_.waitForConnection());
  }

  // Pushes a group message and waits until the application has it.
  void deliver(int seq, std::string_view content) {
    ASSERT_TRUE(opq_.push(groupMessage(seq, content)));
    const std::optional<std::string> frame = onebot_.nextFrameContaining(kMessageEvent);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NE(frame->find(content), std::string::npos) << *frame;
  }

  // Stops the bridge as a line of input does; every line is out once it has ended.
  void stop() {
    ASSERT_TRUE(bridge_->writeLine(""));
    EXPECT_EQ(bridge_->waitExit(), 0);
  }

  FakeOpq opq_;
  FakeOneBot onebot_;
  std::optional<BridgeProcess> bridge_;
};

// Which kinds of line a level shows.
struct LevelCase {
  const char* level;
  bool debug, info, warn;
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.level; }

class ConsoleLevelE2eTest : public ConsoleE2eTest,
                            public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ConsoleLevelE2eTest, TheLevelDecidesWhichLinesShow) {
  const LevelCase& c = GetParam();
  start({std::string("--log-level=") + c.level});
  deliver(1, "hello");
  ASSERT_TRUE(opq_.push(kUnknownEvent));
  ASSERT_TRUE(bridge_->waitForLine(kUnknown));
  stop();
  const std::string out = bridge_->output();
  EXPECT_EQ(count(out, kReceived) >= 2, c.debug) << out;
  EXPECT_EQ(count(out, kSummary), c.info ? 1 : 0) << out;
  EXPECT_EQ(count(out, kTranslated), c.info ? 1 : 0) << out;
  EXPECT_EQ(count(out, kUnknown), c.warn ? 1 : 0) << out;
  // The stop is the bridge's own news: info.
  EXPECT_EQ(count(out, "[bridge] stopping on a line of input"), c.info ? 1 : 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Levels, ConsoleLevelE2eTest,
                         ::testing::Values(LevelCase{"debug", true, true, true},
                                           LevelCase{"info", false, true, true},
                                           LevelCase{"warn", false, false, true}),
                         [](const auto& info) { return std::string(info.param.level); });

// The file gets every line; the console only the warnings. After a rename and SIGUSR1 the
// lines go to a new file at the same path, and the bridge runs on.
TEST_F(ConsoleE2eTest, TheLogFileTakesTheLinesAndIsOpenedAgainOnSigusr1) {
  start({"--log-file=bridge.log"});
  const std::string path = bridge_->workingDirectory() + "/bridge.log";
  deliver(1, "first");
  ASSERT_TRUE(waitForFileText(path, "[内容=first]"));
  ASSERT_TRUE(opq_.push(kUnknownEvent));
  ASSERT_TRUE(bridge_->waitForLine(kUnknown));
  ASSERT_TRUE(waitForFileText(path, kUnknown));

  fs::rename(path, path + ".1");
  ASSERT_EQ(::kill(bridge_->pid(), SIGUSR1), 0);
  deliver(2, "second");
  ASSERT_TRUE(waitForFileText(path, "[内容=second]"));
  stop();

  const std::string rotated = fileText(path + ".1");
  const std::string current = fileText(path);
  EXPECT_EQ(count(rotated, "[内容=first]"), 1) << rotated;
  EXPECT_EQ(count(rotated, kUnknown), 1);
  EXPECT_EQ(count(rotated, "[内容=second]"), 0);
  EXPECT_EQ(count(current, "[内容=first]"), 0) << current;
  EXPECT_EQ(count(current, "[内容=second]"), 1);
  EXPECT_EQ(count(current, kTranslated), 1);
  EXPECT_EQ(count(current, "[bridge] stopping on a line of input"), 1);
  // The console has the warning alone: no per-event line, no news.
  const std::string console = bridge_->output();
  EXPECT_EQ(count(console, kUnknown), 1) << console;
  EXPECT_EQ(count(console, kSummary), 0) << console;
  EXPECT_EQ(count(console, kTranslated), 0);
  EXPECT_EQ(count(console, "[bridge] stopping"), 0);
}

TEST_F(ConsoleE2eTest, NoLineIsLostAtTheStop) {
  constexpr int kEvents = 300;
  start({"--log-file=bridge.log"});
  const std::string path = bridge_->workingDirectory() + "/bridge.log";
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(opq_.push(groupMessage(100 + i, "m" + std::to_string(i))));
  }
  // The last event has reached the application; its lines may still wait for the writer.
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(onebot_.nextFrameContaining(kMessageEvent));
  stop();
  const std::string logged = fileText(path);
  EXPECT_EQ(count(logged, kSummary), kEvents);
  EXPECT_EQ(count(logged, kTranslated), kEvents);
  EXPECT_EQ(count(logged, "[内容=m" + std::to_string(kEvents - 1) + "]"), 1);
  EXPECT_EQ(count(logged, "[bridge] stopping on a line of input"), 1);
}

TEST(ConsoleStartE2eTest, ARefusedStartStillReachesTheLogFile) {
  TempDirectory dir;
  const std::string log = dir.path() + "/bridge.log";
  const std::string notADirectory = dir.path() + "/plain-file";
  std::ofstream(notADirectory) << "x";
  BridgeProcess bridge({BRIDGE_BINARY_PATH,
                        {"8086", "ws://127.0.0.1:1/ws", "10000", "--log-file=" + log,
                         "--data-dir=" + notADirectory}});
  EXPECT_EQ(bridge.waitExit(), 2);
  const std::string line =
      "Cannot use the data directory " + notADirectory + ": it is not a directory";
  EXPECT_EQ(count(fileText(log), line), 1) << fileText(log);
  // A warning: on the console too.
  EXPECT_EQ(count(bridge.output(), line), 1) << bridge.output();
}

}  // namespace
}  // namespace bridge::fakes
