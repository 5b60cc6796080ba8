// The built bridge binary: usage, the two connections at start-up, and the end on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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

    // The banner is logged by the time the lifecycle event goes out.
    ASSERT_TRUE(onebot.nextFrameContaining(R"("sub_type": "connect")"));
    ASSERT_TRUE(bridge.waitForLine("反向ws服务器连接成功"));
    if (ending == Ending::kLine) {
      ASSERT_TRUE(bridge.writeLine("quit"));
    } else {
      bridge.closeStdin();
    }
    EXPECT_EQ(bridge.waitExit(), 0);
    EXPECT_TRUE(onebot.waitForDisconnect());
    EXPECT_TRUE(opq.waitForDisconnect());
    // Everything logged reached the output, and the last word says why the bridge stopped.
    const std::string output = bridge.output();
    const size_t banner = output.find("反向ws服务器连接成功,地址:" + onebot.url() + "\r\n");
    const size_t stop =
        output.find(ending == Ending::kLine ? "[bridge] stopping on a line of input\r\n"
                                            : "[bridge] stopping on end of input (--no-stdin");
    EXPECT_NE(banner, std::string::npos) << output;
    EXPECT_NE(stop, std::string::npos) << output;
    EXPECT_LT(banner, stop) << output;
    EXPECT_EQ(bridge.countLines("[bridge] stopping on"), 1) << output;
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
  // It stopped before anything happened, and says so: silence would look like a crash.
  EXPECT_EQ(bridge.countLines("[bridge] stopping on end of input"), 1) << bridge.output();
}

TEST(StartupE2eTest, MessageStoreInTheDataDirectory) {
  BinaryCopy binary("opqbridge");
  FakeOneBot onebot;
  FakeOpq opq;
  BridgeProcess bridge({binary.path(),
                        {opq.portText(), onebot.url(), "10000", "--data-dir=state/bot"},
                        binary.dir()});
  ASSERT_TRUE(onebot.waitForConnection());
  ASSERT_TRUE(opq.waitForConnection());
  EXPECT_TRUE(fs::is_regular_file(fs::path(binary.dir()) / "state/bot" / "messages.db"));
  EXPECT_EQ(bridge.countLines("message store"), 0);
  ASSERT_TRUE(bridge.writeLine(""));
  EXPECT_EQ(bridge.waitExit(), 0);
}

// Without its directory the bridge would keep ids in memory, hand the same ones out again after
// a restart, and run without the lock: it does not start.
TEST(StartupE2eTest, AnUnusableDataDirectoryStopsTheStartBeforeConnecting) {
  TempDirectory runDirectory;
  std::ofstream(fs::path(runDirectory.path()) / "plain-file") << "x";
  fs::create_directory(fs::path(runDirectory.path()) / "read-only");
  fs::permissions(fs::path(runDirectory.path()) / "read-only",
                  fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string dataDirectory, line;
  };
  std::vector<Case> cases = {
      {"/proc/x", "Cannot use the data directory /proc/x: it cannot be made ("},
      {"plain-file/sub",
       "Cannot use the data directory plain-file/sub: it cannot be made (Not a directory)"},
      {"plain-file", "Cannot use the data directory plain-file: it is not a directory"},
  };
  // Root may write in any folder; for anyone else a read-only one is unusable.
  if (::geteuid() != 0) {
    cases.push_back({"read-only",
                     "Cannot use the data directory read-only: it cannot be written in "
                     "(Permission denied)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataDirectory);
    FakeOneBot onebot;
    FakeOpq opq;
    BridgeProcess bridge({BRIDGE_BINARY_PATH,
                          {opq.portText(), onebot.url(), "10000", "--data-dir=" + c.dataDirectory},
                          runDirectory.path()});
    EXPECT_EQ(bridge.waitExit(), 2);
    EXPECT_EQ(bridge.countLines(c.line), 1) << bridge.output();
    EXPECT_EQ(onebot.connectionCount(), 0);
    EXPECT_EQ(opq.connectionCount(), 0);
  }
  fs::permissions(fs::path(runDirectory.path()) / "read-only", fs::perms::owner_all);
}

TEST(StartupE2eTest, OneBridgePerAccountAndDataDirectory) {
  TempDirectory runDirectory;
  FakeOneBot onebot;
  FakeOpq opq;
  auto launch = [&](std::string botQq, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {opq.portText(), onebot.url(), std::move(botQq)};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<BridgeProcess>(
        BridgeLaunch{BRIDGE_BINARY_PATH, std::move(args), runDirectory.path()});
  };
  auto first = launch("10000");
  ASSERT_TRUE(onebot.waitForConnection());
  EXPECT_TRUE(fs::exists(fs::path(runDirectory.path()) / "data" / "bridge-10000.lock"));

  // The same account in the same directory: refused at once, with the reason.
  auto second = launch("10000");
  EXPECT_EQ(second->waitExit(), 1);
  const std::string refusal = second->output();
  EXPECT_NE(refusal.find("Another bridge for QQ 10000 is already running"), std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("(process " + std::to_string(first->pid()) + ", working directory " +
                         runDirectory.path() + ")"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(onebot.connectionCount(), 1);

  // Another data directory is still the same account on the same OPQ: the account's lock
  // refuses it.
  auto otherData = launch("10000", {"--data-dir=" + runDirectory.path() + "/elsewhere"});
  EXPECT_EQ(otherData->waitExit(), 1);
  EXPECT_NE(
      otherData->output().find("Another bridge for QQ 10000 on OPQ port " + opq.portText() +
                               " is already running (process " + std::to_string(first->pid())),
      std::string::npos)
      << otherData->output();
  EXPECT_EQ(onebot.connectionCount(), 1);

  // Another account is another bridge.
  auto otherAccount = launch("10001");
  ASSERT_TRUE(onebot.waitForConnections(2));
  EXPECT_EQ(otherAccount->waitExit(200ms), BridgeProcess::kStillRunning);

  // A bridge that dies without cleaning up leaves the lock to the kernel, which frees it.
  first->kill();
  EXPECT_EQ(first->waitExit(), 128 + SIGKILL);
  auto third = launch("10000");
  ASSERT_TRUE(onebot.waitForConnections(3));
  EXPECT_EQ(third->waitExit(200ms), BridgeProcess::kStillRunning);
  for (auto* bridge : {otherAccount.get(), third.get()}) {
    bridge->closeStdin();
    EXPECT_EQ(bridge->waitExit(), 0);
  }
}

// The data directory is relative to where a bridge starts; the account's lock is not. Under a
// service manager $XDG_RUNTIME_DIR is often unset: the lock is then in /tmp.
TEST(StartupE2eTest, TwoBridgesForOneAccountFromTwoWorkingDirectories) {
  TempDirectory runtimeDirectory;
  struct Case {
    const char* name;
    std::vector<std::string> environment;  // for env(1)
    std::string lockDirectory;
  };
  const Case cases[] = {
      {"XDG_RUNTIME_DIR set",
       {"XDG_RUNTIME_DIR=" + runtimeDirectory.path()},
       runtimeDirectory.path()},
      {"XDG_RUNTIME_DIR unset", {"-u", "XDG_RUNTIME_DIR"}, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOneBot onebot;
    FakeOpq opq;
    TempDirectory here, there;
    auto launch = [&](const TempDirectory& directory) {
      std::vector<std::string> args = c.environment;
      args.insert(args.end(), {BRIDGE_BINARY_PATH, opq.portText(), onebot.url(), "10000"});
      // env(1) execs the bridge in its own process: the pid is the bridge's.
      return std::make_unique<BridgeProcess>(
          BridgeLaunch{"/usr/bin/env", std::move(args), directory.path()});
    };
    auto first = launch(here);
    ASSERT_TRUE(onebot.waitForConnection());
    const fs::path lock =
        fs::path(c.lockDirectory) / ("opqbridge-" + opq.portText() + "-10000.lock");
    std::string owner;
    std::getline(std::ifstream(lock), owner);
    EXPECT_EQ(owner, std::to_string(first->pid()));

    auto second = launch(there);
    EXPECT_EQ(second->waitExit(), 1);
    EXPECT_EQ(
        second->countLines("Another bridge for QQ 10000 on OPQ port " + opq.portText() +
                           " is already running (process " + std::to_string(first->pid()) +
                           ", working directory " + here.path() + "), holding " + lock.string()),
        1)
        << second->output();
    EXPECT_EQ(onebot.connectionCount(), 1);
    EXPECT_EQ(opq.connectionCount(), 1);
    first->closeStdin();
    EXPECT_EQ(first->waitExit(), 0);
    std::error_code ec;
    fs::remove(lock, ec);
  }
}

TEST(StartupE2eTest, AnUnusableArgumentStopsTheStartWithALineNamingIt) {
  const std::string url = "ws://127.0.0.1:1/ws";
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
    std::string secret;  // never to be written
  };
  const Case cases[] = {
      {{"8086", url, "10000", "--max-frame-bytes=lots"},
       "--max-frame-bytes needs a number from 1024 to 1073741824, not \"lots\""},
      {{"8086", url, "10000", "--max-frame-bytes=10"}, "not \"10\""},
      {{"8086", url, "10000", "--data-dir="}, "--data-dir needs a directory"},
      {{"8086", url, "10000", "--action-workers=100"},
       "--action-workers needs a number from 1 to 64, not \"100\""},
      {{"8086", url, "10000", "--action-queue=0"},
       "--action-queue needs a number from 1 to 100000000, not \"0\""},
      {{"8086", url, "10000", "--chat-queue=x"},
       "--chat-queue needs a number from 1 to 100000000, not \"x\""},
      {{"8086", url, "10000", "--message-format=xml"},
       "--message-format needs string or array, not \"xml\""},
      {{"8086", url, "10000", "--log-level=verbose"},
       "--log-level needs debug, info or warn, not \"verbose\""},
      {{"8086", url, "10000", "--log-file="}, "--log-file needs a file"},
      {{"8086", url, "10000", "--log-file=/nonexistent-folder/bridge.log"},
       "the log file \"/nonexistent-folder/bridge.log\" cannot be opened for appending: No such "
       "file or directory"},
      {{"8086", url, "10000", "--bogus"}, "unknown option --bogus; --help lists the options"},
      // A bad option outweighs a wrong count.
      {{"--bogus"}, "unknown option --bogus"},
      {{"8086", url, "notanumber"},
       "BOT_QQ needs the bot account's QQ number (digits, no leading zero), not "
       "\"notanumber\""},
      {{"abc", url, "10000"}, "OPQ_PORT needs a port number from 1 to 65535, not \"abc\""},
      {{"8086", "http://127.0.0.1:8080/onebot/v11/ws", "10000"},
       "ONEBOT_WS_URL needs a ws:// or wss:// address with a host (ws://HOST[:PORT]/PATH), not "
       "\"http://127.0.0.1:8080/onebot/v11/ws\""},
      {{"8086", url, "10000", "--access-token=abc\r\nX-Injected: yes"},
       "--access-token may hold only RFC 6750 token characters",
       "X-Injected"},
      {{"8086", url, "10000", "--access-token=口令"},
       "--access-token may hold only RFC 6750 token characters",
       "口令"},
      {{"8086", url, "10000", "--access-token= leading"},
       "--access-token may hold only RFC 6750 token characters",
       "leading"},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.arguments);
    BridgeProcess bridge({BRIDGE_BINARY_PATH, c.arguments});
    EXPECT_EQ(bridge.waitExit(), 2) << label;
    const std::vector<std::string> lines = bridge.lines();
    ASSERT_EQ(lines.size(), 1u) << label << ": " << bridge.output();
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    if (!c.secret.empty()) EXPECT_EQ(bridge.output().find(c.secret), std::string::npos);
  }
}

// How a stop went, for the test's output.
void reportStop(const char* what, std::chrono::steady_clock::time_point since) {
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  std::printf("%s: exit after %lld ms\n", what, static_cast<long long>(taken.count()));
}

TEST(StartupE2eTest, StopSignalsEndTheBridgeCleanlyAndInTime) {
  enum class Peers { kAnswer, kOneBotNeverReads, kActionRunning };
  struct Case {
    const char* name;
    int signal;
    Peers peers;
  };
  const Case cases[] = {
      {"SIGTERM, both peers up", SIGTERM, Peers::kAnswer},
      {"SIGINT, both peers up", SIGINT, Peers::kAnswer},
      {"SIGHUP, both peers up", SIGHUP, Peers::kAnswer},
      {"SIGTERM, the application never answers the close", SIGTERM, Peers::kOneBotNeverReads},
      {"SIGINT, the application never answers the close", SIGINT, Peers::kOneBotNeverReads},
      {"SIGTERM during an action OPQ never answers", SIGTERM, Peers::kActionRunning},
      {"SIGINT during an action OPQ never answers", SIGINT, Peers::kActionRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOneBot onebot;
    FakeOpq opq;
    // An OPQ call that hangs until the case is over.
    std::mutex hangMutex;
    std::condition_variable hangOver;
    bool released = false;
    opq.setHandler([&](const RecordedRequest& request) {
      if (FakeOpq::keyOf(request) == "GetGroupLists") {
        std::unique_lock lock(hangMutex);
        hangOver.wait(lock, [&] { return released; });
      }
      return FakeHttpResponse{
          200, std::string(FakeOpq::kDefaultReply), "application/json", {}, false};
    });
    {
      BridgeProcess bridge({BRIDGE_BINARY_PATH, {opq.portText(), onebot.url(), "10000"}, {}});
      ASSERT_TRUE(onebot.waitForConnection());
      ASSERT_TRUE(opq.waitForConnection());
      ASSERT_TRUE(onebot.nextFrameContaining(R"("sub_type": "connect")"));
      if (c.peers == Peers::kOneBotNeverReads) {
        // An exchange first, so the link is busy both ways; then the application reads nothing
        // more (a read already waiting may take one frame, which does not matter: the stop is
        // bounded either way). Waiting for a frame after the pause would depend on whether
        // that read was still waiting, which a loaded machine decides.
        // get_version_info asks OPQ nothing (this case's OPQ hangs its group list).
        ASSERT_TRUE(onebot.send(R"({"action":"get_version_info","echo":"last"})"));
        ASSERT_TRUE(onebot.nextFrameContaining(R"("echo":"last")")) << bridge.output();
        onebot.peer().pauseReading();
      }
      if (c.peers == Peers::kActionRunning) {
        ASSERT_TRUE(onebot.send(R"({"action":"get_group_list","echo":"slow"})"));
        ASSERT_TRUE(opq.waitForRequest("GetGroupLists"));
      }
      const auto since = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(bridge.pid(), c.signal), 0);
      // Bounded by the bridge's own 3 s; a silent peer used to hold it 10 s per link.
      EXPECT_EQ(bridge.waitExit(6s), 0);
      reportStop(c.name, since);
      EXPECT_TRUE(bridge.waitForLine("[bridge] stopping on " +
                                     std::string(c.signal == SIGTERM  ? "SIGTERM"
                                                 : c.signal == SIGINT ? "SIGINT"
                                                                      : "SIGHUP")));
      if (c.peers != Peers::kOneBotNeverReads) EXPECT_TRUE(onebot.waitForDisconnect());
      EXPECT_TRUE(opq.waitForDisconnect());
    }
    {
      std::lock_guard lock(hangMutex);
      released = true;
    }
    hangOver.notify_all();
    onebot.peer().resumeReading();
  }
}

TEST(StartupE2eTest, WithNoStdinTheEndOfInputDoesNotStopTheBridge) {
  FakeOneBot onebot;
  FakeOpq opq;
  BridgeProcess bridge(
      {BRIDGE_BINARY_PATH, {opq.portText(), onebot.url(), "10000", "--no-stdin"}, {}});
  // Standard input ends at once, as /dev/null does under a service manager.
  bridge.closeStdin();
  ASSERT_TRUE(onebot.waitForConnection());
  // Still there two heartbeats (five seconds) later, and stopped by a signal only.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(onebot.nextFrameContaining(R"("meta_event_type":"heartbeat")", 15s));
  }
  EXPECT_EQ(bridge.waitExit(0ms), BridgeProcess::kStillRunning);
  ASSERT_EQ(::kill(bridge.pid(), SIGTERM), 0);
  EXPECT_EQ(bridge.waitExit(), 0);
}

TEST(StartupE2eTest, HelpAndVersionPrintAndExit) {
  BridgeProcess help({BRIDGE_BINARY_PATH, {"--help"}, {}});
  EXPECT_EQ(help.waitExit(), 0);
  const std::string text = help.output();
  EXPECT_TRUE(text.starts_with(
      expectedUsage(fs::path(BRIDGE_BINARY_PATH).filename().string()).substr(0, 40)))
      << text;
  for (const char* option :
       {"--sign-in-group=", "--message-format=", "--data-dir=", "--action-workers=",
        "--access-token=", "--action-queue=", "--chat-queue=", "--max-frame-bytes=",
        "--event-buffer=", "--event-buffer-bytes=", "--event-max-age=", "--write-queue-bytes=",
        "--no-stdin", "--help", "--version"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  BridgeProcess version({BRIDGE_BINARY_PATH, {"8086", "--version"}, {}});
  EXPECT_EQ(version.waitExit(), 0);
  EXPECT_EQ(version.output(), "opqbridge 1.0.0\r\n");
}

}  // namespace
}  // namespace bridge::fakes

namespace bridge::fakes {
namespace {

// The configuration file is the documented way to run the bridge: a token in the environment
// or the file never shows in the process list, and flags still override the file.
TEST(StartupE2eTest, AConfigurationFileConnectsWithTheTokenFromTheEnvironment) {
  BinaryCopy binary("opqbridge");
  FakeOneBot onebot;
  FakeOpq opq;
  const std::string file = binary.dir() + "/bridge.toml";
  std::ofstream(file) << "[opq]\nport = " << opq.portText() << "\nqq = 10000\n\n"
                      << "[event]\nmessage_format = \"array\"\n\n"
                      << "[[ws_reverse]]\nurl = \"" << onebot.url() << "\"\n";
  ::setenv("OPQBRIDGE_ACCESS_TOKEN", "env-token.1", 1);
  BridgeProcess bridge({binary.path(), {"--config", file}, binary.dir()});
  ::unsetenv("OPQBRIDGE_ACCESS_TOKEN");
  ASSERT_TRUE(onebot.waitForConnection());
  ASSERT_TRUE(opq.waitForConnection());
  EXPECT_EQ(onebot.upgradeRequest().header("Authorization"), "Bearer env-token.1");
  EXPECT_EQ(onebot.upgradeRequest().header("X-Self-ID"), "10000");
  EXPECT_EQ(bridge.output().find("env-token.1"), std::string::npos);
  bridge.writeLine("");
  EXPECT_EQ(bridge.waitExit(), 0);
}

TEST(StartupE2eTest, CheckPrintsTheSettingsInEffectAndProblemsEndWithExit2) {
  TempDirectory dir;
  const std::string good = dir.path() + "/good.toml";
  std::ofstream(good) << "access_token = \"file-secret\"\nlog_file = \"bridge.log\"\n"
                      << "[opq]\nport = 8086\nqq = 10000\n"
                      << "[[ws_reverse]]\nurl = \"ws://127.0.0.1:8080/onebot/v11/ws\"\n";
  {
    BridgeProcess check(
        {BRIDGE_BINARY_PATH,
         {"--config=" + good, "--check", "--data-dir=elsewhere", "--log-level=warn"},
         {}});
    EXPECT_EQ(check.waitExit(), 0);
    const std::string out = check.output();
    EXPECT_NE(out.find("data_dir = \"elsewhere\""), std::string::npos) << out;
    EXPECT_NE(out.find("\nlog_level = \"warn\"\nlog_file = \"bridge.log\"\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("access_token = \"***\""), std::string::npos) << out;
    EXPECT_NE(out.find("url = \"ws://127.0.0.1:8080/onebot/v11/ws\""), std::string::npos);
    EXPECT_EQ(out.find("file-secret"), std::string::npos);
  }
  const std::string bad = dir.path() + "/bad.toml";
  std::ofstream(bad) << "[opq]\nport = \"8086\"\nqq = 10000\nbogus = 1\n"
                     << "[[ws_reverse]]\nurl = \"ws://127.0.0.1:8080/\"\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // the problem lines, in order
  } cases[] = {
      {{"--config", bad},
       {bad + ":2:8: \"opq.port\" must be an integer, not a string",
        bad + ":4:1: unknown key \"opq.bogus\""}},
      {{"--config", bad, "--check"},
       {bad + ":2:8: \"opq.port\" must be an integer, not a string",
        bad + ":4:1: unknown key \"opq.bogus\""}},
      {{"--config", dir.path() + "/missing.toml"}, {dir.path() + "/missing.toml: cannot be read"}},
      {{"--config", good, "8086"},
       {"with --config, OPQ_PORT, ONEBOT_WS_URL and BOT_QQ come from the file, not from the "
        "command line"}},
      {{"--config", good, "--action-workers=0"},
       {"--action-workers needs a number from 1 to 64, not \"0\""}},
      {{"--config"}, {"--config needs a file: --config FILE"}},
  };
  for (const Case& c : cases) {
    BridgeProcess bridge({BRIDGE_BINARY_PATH, c.args, {}});
    EXPECT_EQ(bridge.waitExit(), 2) << c.args[0];
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\r\n";
    EXPECT_EQ(bridge.output(), expected);
  }
}

}  // namespace
}  // namespace bridge::fakes
