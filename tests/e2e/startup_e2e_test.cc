// The built bridge binary: usage, the two connections at start-up, and the end on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bridge_settings.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_onebot.h"
#include "fakes/fake_opq.h"

namespace bridge::fakes {
namespace {

namespace fs = std::filesystem;

std::string expectedUsage(std::string_view programName) {
  return "本程序为opq的onebot实现端,文档地址:" + std::string(kDocumentationLink) +
         "\r\n启动参数:" + std::string(programName) +
         " [OPQ的http监听端口] [Onebot实现的反向ws地址] [bot]\r\n\r\n";
}

// The binary under a name of the test's in a fresh directory, with the login marker of QQ
// 10000 beside it, so the bridge neither logs in nor writes files into the build tree.
class BinaryCopy {
 public:
  explicit BinaryCopy(const std::string& name) {
    path_ = copyExecutable(BRIDGE_BINARY_PATH, dir_.path(), name);
    std::error_code ec;
    fs::create_directories(fs::path(dir_.path()) / "UsersConf", ec);
    std::ofstream(fs::path(dir_.path()) / "UsersConf" / "10000.conf") << "{}";
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDirectory dir_;
  std::string path_;
};

TEST(StartupE2eTest, WrongArgumentCountsPrintTheUsageAndWaitForALine) {
  BinaryCopy binary("bridge-copy");
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {"8086", "ws://127.0.0.1:1/ws"},
      {"1", "2", "3", "4", "5", "6"},
      {"--sign-in-group=123", "1", "2"},
  };
  for (const std::vector<std::string>& arguments : argumentLists) {
    const std::string label = testing::PrintToString(arguments);
    BridgeProcess bridge({binary.path(), arguments, binary.dir()});
    ASSERT_TRUE(bridge.started()) << label;
    ASSERT_TRUE(bridge.waitForLine("启动参数")) << label;
    // The usage is printed; the process stays until its line arrives.
    EXPECT_EQ(bridge.waitExit(200ms), BridgeProcess::kStillRunning) << label;
    ASSERT_TRUE(bridge.writeLine("")) << label;
    EXPECT_EQ(bridge.waitExit(), 0) << label;
    EXPECT_EQ(bridge.output(), expectedUsage("bridge-copy")) << label;
  }
}

TEST(StartupE2eTest, UsageNamesTheBuiltBinary) {
  BridgeProcess bridge({BRIDGE_BINARY_PATH, {}});
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
  EXPECT_EQ(bridge.output(), expectedUsage(fs::path(BRIDGE_BINARY_PATH).filename().string()));
}

enum class Ending { kLine, kEndOfInput };

TEST(StartupE2eTest, ThreeArgumentsConnectBothLinksAndALineOrEndOfInputEnds) {
  for (const Ending ending : {Ending::kLine, Ending::kEndOfInput}) {
    BinaryCopy binary("opqbridge");
    FakeOneBot onebot;
    FakeOpq opq;
    BridgeProcess bridge({binary.path(), {opq.portText(), onebot.url(), "10000"}, binary.dir()});
    ASSERT_TRUE(onebot.waitForConnection());
    ASSERT_TRUE(opq.waitForConnection());

    const RecordedRequest upgrade = onebot.upgradeRequest();
    EXPECT_EQ(upgrade.target, "/onebot/v11/ws");
    std::vector<std::pair<std::string, std::string>> bridgeHeaders;
    for (const auto& header : upgrade.headers) {
      if (header.first == "User-Agent" || header.first.starts_with("X-")) {
        bridgeHeaders.push_back(header);
      }
    }
    const std::vector<std::pair<std::string, std::string>> expectedHeaders = {
        {"User-Agent", "OPQ1.0"}, {"X-Client-Role", "Universal"}, {"X-Self-ID", "10000"}};
    EXPECT_EQ(bridgeHeaders, expectedHeaders);
    EXPECT_EQ(opq.upgradeRequest().target, "/ws");

    if (ending == Ending::kLine) {
      ASSERT_TRUE(bridge.writeLine("quit"));
    } else {
      bridge.closeStdin();
    }
    EXPECT_EQ(bridge.waitExit(), 0);
    EXPECT_TRUE(onebot.waitForDisconnect());
    EXPECT_TRUE(opq.waitForDisconnect());
  }
}

TEST(StartupE2eTest, InputEndedAtOnceStillEndsCleanly) {
  BinaryCopy binary("opqbridge");
  FakeOneBot onebot;
  FakeOpq opq;
  BridgeProcess bridge(
      {binary.path(), {opq.portText(), onebot.url(), "10000", "127.0.0.1:52001"}, binary.dir()});
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
  EXPECT_EQ(bridge.output().find("启动参数"), std::string::npos);
}

// The message store lives in the data directory; one that cannot be made is said once and the
// bridge goes on (in memory).
TEST(StartupE2eTest, MessageStoreInTheDataDirectoryOrSaidWhyNot) {
  BinaryCopy binary("opqbridge");
  std::ofstream(fs::path(binary.dir()) / "plain-file") << "x";
  const struct {
    std::string dataDirectory;
    bool usable;
  } cases[] = {
      {"state/bot", true},
      {"plain-file/sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDirectory);
    FakeOneBot onebot;
    FakeOpq opq;
    BridgeProcess bridge({binary.path(),
                          {opq.portText(), onebot.url(), "10000", "--data-dir=" + c.dataDirectory},
                          binary.dir()});
    ASSERT_TRUE(onebot.waitForConnection());
    ASSERT_TRUE(opq.waitForConnection());
    if (c.usable) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(binary.dir()) / c.dataDirectory / "messages.db"));
      EXPECT_EQ(bridge.countLines("message store"), 0);
    } else {
      EXPECT_TRUE(bridge.waitForLine("message store: cannot use"));
    }
    ASSERT_TRUE(bridge.writeLine(""));
    EXPECT_EQ(bridge.waitExit(), 0);
  }
}

}  // namespace
}  // namespace bridge::fakes
