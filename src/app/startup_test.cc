#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/instance_lock.h"
#include "app/stop_signals.h"
#include "core/console_log.h"
#include "core/encoding.h"

namespace bridge {
namespace {

const std::string kUrl = "ws://127.0.0.1:8080/onebot/v11/ws";

TEST(CommandLineTest, ArgumentCountsGiveSettingsOrUsage) {
  struct Case {
    std::vector<std::string> arguments;
    bool usage;
    std::string webAddress, signInGroup;
  };
  const Case cases[] = {
      {{}, true, "", ""},
      {{"8086"}, true, "", ""},
      {{"8086", kUrl}, true, "", ""},
      {{"8086", kUrl, "10000"}, false, "127.0.0.1:52000", ""},
      {{"8086", kUrl, "10000", "0.0.0.0:8000"}, false, "0.0.0.0:8000", ""},
      {{"8086", kUrl, "10000", "0.0.0.0:8000", "extra"}, false, "0.0.0.0:8000", ""},
      {{"8086", kUrl, "10000", "0.0.0.0:8000", "extra", "more"}, true, "", ""},
      // Options are taken out before the count.
      {{"--sign-in-group=123456"}, true, "", ""},
      {{"8086", kUrl, "--sign-in-group=123456"}, true, "", ""},
      {{"--sign-in-group=123456", "8086", kUrl, "10000"}, false, "127.0.0.1:52000", "123456"},
      {{"8086", kUrl, "10000", "--sign-in-group=123456", "0.0.0.0:8000"},
       false,
       "0.0.0.0:8000",
       "123456"},
      {{"8086", kUrl, "10000", "0.0.0.0:8000", "extra", "--sign-in-group=7"},
       false,
       "0.0.0.0:8000",
       "7"},
      {{"8086", kUrl, "10000", "0.0.0.0:8000", "extra", "more", "--sign-in-group=7"}, true, "", ""},
      {{"8086", kUrl, "10000", "--sign-in-group="}, false, "127.0.0.1:52000", ""},
      // The values of a wrong count are not judged: the usage, not a complaint.
      {{"x", "y"}, true, "", ""},
      {{"x", "y", "z", "w", "v", "u"}, true, "", ""},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.arguments);
    std::string problem;
    const std::optional<BridgeSettings> settings = settingsFromArguments(c.arguments, &problem);
    ASSERT_EQ(!settings.has_value(), c.usage) << label;
    // The usage comes with no line of its own; that is what tells it from a refused value.
    EXPECT_EQ(problem, "") << label;
    if (c.usage) continue;
    EXPECT_EQ(settings->opqPort, "8086") << label;
    EXPECT_EQ(settings->oneBotUrl, kUrl) << label;
    EXPECT_EQ(settings->botQq, "10000") << label;
    EXPECT_EQ(settings->webAddress, c.webAddress) << label;
    EXPECT_EQ(settings->signInGroup, c.signInGroup) << label;
    EXPECT_EQ(settings->messageFormat, MessageFormat::kString) << label;
  }
}

// The settings an option may change, as text, for one table of cases.
std::string optionSettings(const BridgeSettings& s) {
  return "dir=" + s.dataDirectory + " workers=" + std::to_string(s.actionWorkers) +
         " actions=" + std::to_string(s.actionQueueTotal) + "/" +
         std::to_string(s.actionQueuePerChat) + " frame=" + std::to_string(s.maxFrameBytes) +
         " buffer=" + std::to_string(s.eventBufferFrames) + "/" +
         std::to_string(s.eventBufferBytes) + " age=" + std::to_string(s.eventMaxAgeSeconds) +
         " queue=" + std::to_string(s.writeQueueBytes) + " token=" + s.accessToken +
         " stdin=" + (s.noStdin ? "no" : "yes") + " sign-in=" + s.signInGroup +
         " log=" + std::string(logLevelName(s.logLevel)) + " file=" + s.logFile;
}

TEST(CommandLineTest, OptionsWithValues) {
  const std::vector<std::string> base = {"8086", kUrl, "10000"};
  const std::string defaults =
      "dir=data workers=4 actions=10000/1000 frame=16777216 buffer=10000/67108864 age=300 "
      "queue=67108864 token= stdin=yes sign-in= log=info file=";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = defaults;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string option;
    std::string settings;  // empty when the option is refused
    std::string problem;   // a part of the line for a refused one
  };
  const Case cases[] = {
      {"", defaults, ""},
      {"--data-dir=/var/lib/bridge", with("dir=data", "dir=/var/lib/bridge"), ""},
      {"--max-frame-bytes=1024", with("frame=16777216", "frame=1024"), ""},
      {"--max-frame-bytes=1073741824", with("frame=16777216", "frame=1073741824"), ""},
      {"--event-buffer=0", with("buffer=10000", "buffer=0"), ""},
      {"--event-buffer=10000000", with("buffer=10000", "buffer=10000000"), ""},
      {"--event-buffer-bytes=1024", with("/67108864", "/1024"), ""},
      {"--event-max-age=0", with("age=300", "age=0"), ""},
      {"--event-max-age=604800", with("age=300", "age=604800"), ""},
      {"--write-queue-bytes=65536", with("queue=67108864", "queue=65536"), ""},
      {"--access-token=s3cret", with("token=", "token=s3cret"), ""},
      {"--no-stdin", with("stdin=yes", "stdin=no"), ""},
      {"--action-workers=1", with("workers=4", "workers=1"), ""},
      {"--action-workers=64", with("workers=4", "workers=64"), ""},
      {"--action-queue=1", with("actions=10000/", "actions=1/"), ""},
      {"--action-queue=100000000", with("actions=10000/", "actions=100000000/"), ""},
      {"--chat-queue=1", with("/1000 ", "/1 "), ""},
      {"--chat-queue=100000000", with("/1000 ", "/100000000 "), ""},
      {"--sign-in-group=123456", with("sign-in=", "sign-in=123456"), ""},
      {"--sign-in-group=", defaults, ""},
      {"--access-token=A-z0._~+/9==", with("token=", "token=A-z0._~+/9=="), ""},
      {"--log-level=debug", with("log=info", "log=debug"), ""},
      {"--log-level=warn", with("log=info", "log=warn"), ""},
      {"--log-level=info", defaults, ""},
      {"--log-file=/var/log/opqbridge.log", with("file=", "file=/var/log/opqbridge.log"), ""},
      {"--log-file=bridge.log", with("file=", "file=bridge.log"), ""},
      {"--max-frame-bytes=1023", "",
       "--max-frame-bytes needs a number from 1024 to 1073741824, not \"1023\""},
      {"--max-frame-bytes=1073741825", "", "not \"1073741825\""},
      {"--max-frame-bytes=12k", "", "not \"12k\""},
      {"--max-frame-bytes=", "", "not \"\""},
      {"--max-frame-bytes=99999999999999999999", "", "not \"99999999999999999999\""},
      {"--event-buffer=10000001", "", "--event-buffer needs a number from 0 to 10000000"},
      {"--event-buffer=-1", "", "not \"-1\""},
      {"--event-buffer-bytes=1023", "", "--event-buffer-bytes needs a number from 1024"},
      {"--event-max-age=604801", "", "--event-max-age needs a number from 0 to 604800"},
      {"--write-queue-bytes=65535", "", "--write-queue-bytes needs a number from 65536"},
      {"--data-dir=", "", "--data-dir needs a directory"},
      {"--access-token=", "", "--access-token needs a token"},
      {"--action-workers=100", "", "--action-workers needs a number from 1 to 64, not \"100\""},
      {"--action-workers=0", "", "not \"0\""},
      {"--action-workers=four", "", "not \"four\""},
      {"--action-queue=0", "", "--action-queue needs a number from 1 to 100000000"},
      {"--chat-queue=100000001", "", "--chat-queue needs a number from 1 to 100000000"},
      {"--message-format=xml", "", "--message-format needs string or array, not \"xml\""},
      {"--message-format=Array", "", "not \"Array\""},
      {"--log-level=verbose", "", "--log-level needs debug, info or warn, not \"verbose\""},
      {"--log-level=WARN", "", "--log-level needs debug, info or warn, not \"WARN\""},
      {"--log-level=", "", "--log-level needs debug, info or warn, not \"\""},
      {"--log-level", "", "--log-level needs a value"},
      {"--log-file=", "", "--log-file needs a file"},
      {"--log-file", "", "--log-file needs a value"},
      {"--sign-in-group=abc", "", "--sign-in-group needs a group number"},
      {"--sign-in-group=0123", "", "not \"0123\""},
      {"--bogus", "", "unknown option --bogus; --help lists the options"},
      {"--bogus=1", "", "unknown option --bogus;"},
      {"--max-frame", "", "unknown option --max-frame;"},
      {"--no-stdin=yes", "", "--no-stdin takes no value"},
      {"--data-dir", "", "--data-dir needs a value"},
      {"--event-buffer", "", "--event-buffer needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = base;
    if (!c.option.empty()) arguments.push_back(c.option);
    std::string problem;
    const std::optional<BridgeSettings> settings = settingsFromArguments(arguments, &problem);
    if (!c.problem.empty()) {
      EXPECT_FALSE(settings.has_value()) << c.option;
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << c.option;
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(optionSettings(*settings), c.settings) << c.option;
  }
  // A bad value outweighs a wrong count: the line says what to fix.
  std::string problem;
  EXPECT_FALSE(settingsFromArguments({"--max-frame-bytes=x"}, &problem).has_value());
  EXPECT_FALSE(problem.empty());
}

TEST(CommandLineTest, HelpNamesEveryOptionTheCommandLineReads) {
  // Every "--name" the parser knows, read from its source, so a new option cannot be left out.
  std::ifstream source(std::string(BRIDGE_SOURCE_DIR) + "/src/app/command_line.cc");
  std::stringstream text;
  text << source.rdbuf();
  const std::string code = text.str();
  const std::string help = localToUtf8(helpText("opqbridge"));
  const std::regex option(R"re("(--[a-z][a-z-]*)=?")re");
  int found = 0;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), option);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    EXPECT_NE(help.find(name), std::string::npos) << name << " is not in the help";
    ++found;
  }
  EXPECT_GE(found, 11);
  EXPECT_TRUE(asksForHelp({"8086", "--help"}));
  EXPECT_FALSE(asksForHelp({"--helpful"}));
  EXPECT_TRUE(asksForVersion({"--version"}));
  EXPECT_EQ(versionText("opqbridge"), "opqbridge " + std::string(kBridgeVersion));
  // The help starts as the usage does.
  EXPECT_TRUE(helpText("x").starts_with(usageText("x")));
}

TEST(CommandLineTest, TheThreeArgumentsMustBeWhatTheyName) {
  struct Case {
    std::string opqPort, oneBotUrl, botQq;
    std::string problem;  // a part of the line; empty when taken
    std::string port;     // opqPort as taken
  };
  const Case cases[] = {
      {"8086", kUrl, "10000", "", "8086"},
      {"1", "ws://h", "1", "", "1"},
      {"65535", "wss://example.com:443/onebot/v11/ws?x=1", "9223372036854775807", "", "65535"},
      {"08086", "WS://[::1]:8080/ws", "10000", "", "8086"},
      {"abc", kUrl, "10000", "OPQ_PORT needs a port number from 1 to 65535, not \"abc\"", ""},
      {"0", kUrl, "10000", "not \"0\"", ""},
      {"65536", kUrl, "10000", "not \"65536\"", ""},
      {"-1", kUrl, "10000", "not \"-1\"", ""},
      {"", kUrl, "10000", "not \"\"", ""},
      {"8086", "http://127.0.0.1:8080/ws", "10000",
       "ONEBOT_WS_URL needs a ws:// or wss:// address with a host", ""},
      {"8086", "127.0.0.1:8080", "10000", "not \"127.0.0.1:8080\"", ""},
      {"8086", "ws://", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://:8080/ws", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://h:0/ws", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://h:99999/ws", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://h:/ws", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://user@h/ws", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://[::1/ws", "10000", "ONEBOT_WS_URL", ""},
      // Would end the handshake's request line early.
      {"8086", "ws://h/ws HTTP/1.1\r\nX-Injected: yes", "10000", "ONEBOT_WS_URL", ""},
      {"8086", "ws://h/a b", "10000", "ONEBOT_WS_URL", ""},
      {"8086", kUrl, "notanumber",
       "BOT_QQ needs the bot account's QQ number (digits, no leading zero), not "
       "\"notanumber\"",
       ""},
      {"8086", kUrl, "0", "not \"0\"", ""},
      {"8086", kUrl, "010000", "not \"010000\"", ""},
      {"8086", kUrl, "-10000", "not \"-10000\"", ""},
      {"8086", kUrl, "9223372036854775808", "BOT_QQ", ""},
      {"8086", kUrl, "10000 ", "BOT_QQ", ""},
  };
  for (const Case& c : cases) {
    const std::string label = c.opqPort + " " + c.oneBotUrl + " " + c.botQq;
    std::string problem;
    const std::optional<BridgeSettings> settings =
        settingsFromArguments({c.opqPort, c.oneBotUrl, c.botQq}, &problem);
    if (!c.problem.empty()) {
      EXPECT_FALSE(settings.has_value()) << label;
      EXPECT_NE(problem.find(c.problem), std::string::npos) << label << ": " << problem;
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << label << ": " << problem;
    EXPECT_EQ(settings->opqPort, c.port) << label;
    EXPECT_EQ(settings->oneBotUrl, c.oneBotUrl) << label;
    EXPECT_EQ(settings->botQq, c.botQq) << label;
  }
}

TEST(CommandLineTest, AnAccessTokenHoldsOnlyTokenCharactersAndIsNeverEchoed) {
  const std::string good[] = {"s3cret", "a", "A-Z_a.z~0+9/", "abc=", "abc==", "-", "~~~="};
  const std::string bad[] = {
      "abc\r\nX-Injected: yes",
      " abc",
      "abc ",
      "a b",
      "tab\tin",
      "caf\xC3\xA9",
      "=abc",
      "ab=c",
      "a\"b",
      "a,b",
      "a;b",
      "a\x7F",
      "a\x01",
      "==",
  };
  for (const std::string& token : good) {
    const std::optional<BridgeSettings> settings =
        settingsFromArguments({"8086", kUrl, "10000", "--access-token=" + token});
    ASSERT_TRUE(settings.has_value()) << token;
    EXPECT_EQ(settings->accessToken, token);
  }
  for (const std::string& token : bad) {
    std::string problem;
    EXPECT_FALSE(
        settingsFromArguments({"8086", kUrl, "10000", "--access-token=" + token}, &problem))
        << token;
    EXPECT_TRUE(problem.starts_with("--access-token may hold only RFC 6750 token characters"))
        << problem;
    // The token is a secret: the line says what is wrong without it.
    EXPECT_EQ(problem.find(token), std::string::npos) << problem;
  }
}

TEST(CommandLineTest, OtherArgumentsAreTakenAsTyped) {
  const std::optional<BridgeSettings> settings =
      settingsFromArguments({"8086", kUrl, "10000", "web"});
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->webAddress, "web");
  EXPECT_EQ(settings->dataDirectory, "data");
  const std::optional<BridgeSettings> elsewhere =
      settingsFromArguments({"8086", kUrl, "10000", "--data-dir=state/bot one"});
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->dataDirectory, "state/bot one");
}

TEST(CommandLineTest, HostedModeNeedsTheExactAddress) {
  std::string upperHost(kHostedServiceAddress);
  for (size_t i = 5; i < upperHost.size() && upperHost[i] != ':'; ++i) {
    upperHost[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperHost[i])));
  }
  ASSERT_NE(upperHost, kHostedServiceAddress);
  struct Case {
    std::string url;
    MessageFormat format;
  };
  const Case cases[] = {
      {std::string(kHostedServiceAddress), MessageFormat::kArray},
      {upperHost, MessageFormat::kString},
      {std::string(kHostedServiceAddress) + "/", MessageFormat::kString},
      {std::string(kHostedServiceAddress.substr(0, kHostedServiceAddress.size() - 1)),
       MessageFormat::kString},
      {"WS" + std::string(kHostedServiceAddress.substr(2)), MessageFormat::kString},
      {kUrl, MessageFormat::kString},
  };
  for (const Case& c : cases) {
    const std::optional<BridgeSettings> settings = settingsFromArguments({"8086", c.url, "1"});
    ASSERT_TRUE(settings.has_value()) << c.url;
    EXPECT_EQ(settings->messageFormat, c.format) << c.url;
  }
}

TEST(CommandLineTest, MessageFormatOptionChoosesTheFormOverTheAddress) {
  const std::string hosted(kHostedServiceAddress);
  struct Case {
    std::vector<std::string> arguments;
    std::optional<MessageFormat> format;  // nullopt: the usage
  };
  const Case cases[] = {
      {{"8086", kUrl, "1", "--message-format=array"}, MessageFormat::kArray},
      {{"--message-format=string", "8086", kUrl, "1"}, MessageFormat::kString},
      {{"8086", hosted, "1", "--message-format=string"}, MessageFormat::kString},
      {{"8086", hosted, "1", "--message-format=array"}, MessageFormat::kArray},
      {{"8086", kUrl, "1", "--message-format=string", "--message-format=array"},
       MessageFormat::kArray},
      {{"8086", kUrl, "1", "--message-format=Array"}, std::nullopt},
      {{"8086", kUrl, "1", "--message-format="}, std::nullopt},
      {{"8086", kUrl, "1", "--message-format=segments"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.arguments);
    const std::optional<BridgeSettings> settings = settingsFromArguments(c.arguments);
    ASSERT_EQ(settings.has_value(), c.format.has_value()) << label;
    if (settings) EXPECT_EQ(settings->messageFormat, *c.format) << label;
  }
}

TEST(CommandLineTest, UsageTextNamesTheProgram) {
  struct Case {
    std::string programName, secondLine;
  };
  const Case cases[] = {
      {"opqbridge", "启动参数:opqbridge [OPQ的http监听端口] [Onebot实现的反向ws地址] [bot]"},
      {"桥 2", "启动参数:桥 2 [OPQ的http监听端口] [Onebot实现的反向ws地址] [bot]"},
  };
  for (const Case& c : cases) {
    const std::string expected =
        "本程序为opq的onebot实现端,文档地址:" + std::string(kDocumentationLink) + "\r\n" +
        c.secondLine + "\r\n";
    EXPECT_EQ(localToUtf8(usageText(c.programName)), expected) << c.programName;
  }
  // The text itself is local (code page 936): "本" is B1 BE there.
  EXPECT_EQ(usageText("x").substr(0, 2), "\xB1\xBE");
}

// A fresh directory for one test, removed with what it holds.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "startup_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DataDirectoryTest, ADirectoryTheBridgeCannotWriteInIsNamedWithTheReason) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string root = scratch.path();
  std::ofstream(root + "/plain-file") << "x";
  std::filesystem::create_directory(root + "/read-only");
  ::chmod((root + "/read-only").c_str(), 0555);
  struct Case {
    std::string directory;
    std::string reason;  // empty: usable
  };
  std::vector<Case> cases = {
      {root, ""},
      {root + "/new/nested/dir", ""},
      {root + "/plain-file", "it is not a directory"},
      {root + "/plain-file/sub", "it cannot be made (Not a directory)"},
      {"/proc/x", "it cannot be made ("},
  };
  // Root writes in a folder without write permission: that row means something for others only.
  if (::geteuid() != 0) {
    cases.push_back({root + "/read-only", "it cannot be written in (Permission denied)"});
  }
  for (const Case& c : cases) {
    const std::string problem = dataDirectoryProblem(c.directory);
    if (c.reason.empty()) {
      EXPECT_EQ(problem, "") << c.directory;
      EXPECT_TRUE(std::filesystem::is_directory(c.directory)) << c.directory;
      continue;
    }
    EXPECT_TRUE(problem.starts_with("Cannot use the data directory " + c.directory + ": "))
        << problem;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    EXPECT_NE(problem.find("--data-dir"), std::string::npos) << problem;
  }
}

// The command line's options hold for every account of a file, and only several accounts are
// named on the console.
TEST(CommandLineTest, OptionsOverAFileHoldForEveryAccount) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string several = scratch.path() + "/several.toml";
  std::ofstream(several) << "[opq]\nport = 8086\n"
                            "[[account]]\nqq = 10001\nevent_buffer = 7\n"
                            "[[account.ws_reverse]]\nurl = \"" +
                                kUrl +
                                "\"\n"
                                "[[account]]\nqq = 10002\nopq_port = 8087\n"
                                "[[account.ws_reverse]]\nurl = \"ws://127.0.0.1:9/b\"\n"
                                "access_token = \"own\"\n";
  std::string problem;
  const std::optional<std::vector<BridgeSettings>> accounts = accountSettingsFromArguments(
      {"--config", several, "--event-buffer=5", "--access-token=flag", "--message-format=array"},
      &problem);
  ASSERT_TRUE(accounts) << problem;
  ASSERT_EQ(accounts->size(), 2u);
  for (const BridgeSettings& account : *accounts) {
    EXPECT_TRUE(account.namesAccount) << account.botQq;
    EXPECT_EQ(account.eventBufferFrames, 5u) << account.botQq;
    EXPECT_EQ(account.messageFormat, MessageFormat::kArray) << account.botQq;
    ASSERT_EQ(account.ways.size(), 1u);
    EXPECT_EQ(account.ways[0].accessToken, "flag") << account.botQq;
    EXPECT_EQ(account.oneBotUrl, account.ways[0].url) << account.botQq;
  }
  EXPECT_EQ((*accounts)[0].opqPort, "8086");
  EXPECT_EQ((*accounts)[1].opqPort, "8087");
  EXPECT_EQ((*accounts)[1].oneBotUrl, "ws://127.0.0.1:9/b");

  const std::string one = scratch.path() + "/one.toml";
  std::ofstream(one) << "[opq]\nport = 8086\n[[account]]\nqq = 10001\n"
                        "[[account.ws_reverse]]\nurl = \"" +
                            kUrl + "\"\n";
  const std::optional<std::vector<BridgeSettings>> alone =
      accountSettingsFromArguments({"--config", one}, &problem);
  ASSERT_TRUE(alone) << problem;
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_FALSE(alone->front().namesAccount);
  EXPECT_EQ(alone->front().botQq, "10001");
  // The command line's form is one account too.
  const std::optional<std::vector<BridgeSettings>> positional =
      accountSettingsFromArguments({"8086", kUrl, "10000"}, &problem);
  ASSERT_TRUE(positional);
  ASSERT_EQ(positional->size(), 1u);
  EXPECT_FALSE(positional->front().namesAccount);
}

TEST(InstanceLockTest, TheAccountLockLivesInTheRuntimeDirectoryElseTmp) {
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/file";
  std::ofstream(file) << "x";
  struct Case {
    const char* xdg;
    std::string directory;
  };
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"relative/run", "/tmp"},  // XDG says a relative one is to be ignored
      {"/nonexistent/run/user/1000", "/tmp"},
      {file.c_str(), "/tmp"},
      {scratch.path().c_str(), scratch.path()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accountLockDirectory(c.xdg), c.directory) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(InstanceLockTest, ASecondLockerIsToldWhoHoldsTheLock) {
  ScratchDirectory scratch;
  const std::string here = std::filesystem::current_path().string();
  // flock(2) locks belong to the open file, so one process can play both bridges.
  const InstanceLock first = lockAccount(scratch.path(), "8086", "10000");
  ASSERT_EQ(first.outcome, InstanceLock::Outcome::kHeld) << first.detail;
  EXPECT_EQ(first.path, scratch.path() + "/opqbridge-8086-10000.lock");
  EXPECT_EQ(accountLockLine(first, "8086", "10000"), "");

  const InstanceLock second = lockAccount(scratch.path(), "8086", "10000");
  ASSERT_EQ(second.outcome, InstanceLock::Outcome::kHeldByOther);
  EXPECT_EQ(second.owner, std::to_string(::getpid()));
  EXPECT_EQ(second.ownerDirectory, here);
  const std::string line = accountLockLine(second, "8086", "10000");
  EXPECT_TRUE(line.starts_with(
      "Another bridge for QQ 10000 on OPQ port 8086 is already running "
      "(process " +
      std::to_string(::getpid()) + ", working directory " + here + "), holding " + first.path))
      << line;

  // Another account, or another OPQ, is another lock.
  EXPECT_EQ(lockAccount(scratch.path(), "8086", "10001").outcome, InstanceLock::Outcome::kHeld);
  EXPECT_EQ(lockAccount(scratch.path(), "8087", "10000").outcome, InstanceLock::Outcome::kHeld);

  // The data directory's lock is its own file.
  const InstanceLock data = lockDataDirectory(scratch.path(), "10000");
  EXPECT_EQ(data.outcome, InstanceLock::Outcome::kHeld);
  const InstanceLock dataAgain = lockDataDirectory(scratch.path(), "10000");
  ASSERT_EQ(dataAgain.outcome, InstanceLock::Outcome::kHeldByOther);
  EXPECT_NE(dataDirectoryLockLine(dataAgain, "10000")
                .find("Another bridge for QQ 10000 is already running with this data directory"),
            std::string::npos);

  // A lock file that cannot be made: said, with the system's reason.
  const InstanceLock nowhere = lockAccount(scratch.path() + "/missing", "8086", "10000");
  EXPECT_EQ(nowhere.outcome, InstanceLock::Outcome::kNoFile);
  EXPECT_NE(accountLockLine(nowhere, "8086", "10000").find("No such file or directory"),
            std::string::npos);
}

TEST(StopSignalsTest, TheStopLineSaysWhy) {
  struct Case {
    StopRequest request;
    std::string line;
  };
  const Case cases[] = {
      {{StopRequest::Cause::kInputLine, 0}, "[bridge] stopping on a line of input"},
      {{StopRequest::Cause::kInputEnded, 0},
       "[bridge] stopping on end of input (--no-stdin keeps the bridge running without standard "
       "input)"},
      {{StopRequest::Cause::kSignal, SIGTERM}, "[bridge] stopping on SIGTERM"},
      {{StopRequest::Cause::kSignal, SIGHUP}, "[bridge] stopping on SIGHUP"},
      {{StopRequest::Cause::kSignal, 40}, "[bridge] stopping on signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(stopRequestLine(c.request), c.line);
}

// SIGUSR1 is no stop: each one calls the routine (the log's reopening) and the wait goes on.
TEST(StopSignalsTest, SigUsr1ReopensAndTheWaitGoesOnUntilAStopSignal) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  blockStopSignals();
  // Aimed at this thread, which blocks them: they wait for waitForStop, in number order.
  pthread_kill(pthread_self(), SIGUSR1);
  pthread_kill(pthread_self(), SIGTERM);
  int reopened = 0;
  const StopRequest stop = waitForStop(false, [&] { ++reopened; });
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(stop.cause, StopRequest::Cause::kSignal);
  EXPECT_EQ(stop.signal, SIGTERM);
  EXPECT_EQ(signalName(SIGUSR1), "SIGUSR1");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace bridge
