#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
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
      {{"8086", kUrl, "10000", "--unknown", "--sign-in-group="}, false, "127.0.0.1:52000", ""},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.arguments);
    const std::optional<BridgeSettings> settings = settingsFromArguments(c.arguments);
    ASSERT_EQ(!settings.has_value(), c.usage) << label;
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
  return "dir=" + s.dataDirectory + " frame=" + std::to_string(s.maxFrameBytes) +
         " buffer=" + std::to_string(s.eventBufferFrames) + "/" +
         std::to_string(s.eventBufferBytes) + " age=" + std::to_string(s.eventMaxAgeSeconds) +
         " queue=" + std::to_string(s.writeQueueBytes) + " token=" + s.accessToken +
         " stdin=" + (s.noStdin ? "no" : "yes");
}

TEST(CommandLineTest, OptionsWithValues) {
  const std::vector<std::string> base = {"8086", kUrl, "10000"};
  const std::string defaults =
      "dir=data frame=16777216 buffer=10000/67108864 age=300 queue=67108864 token= stdin=yes";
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

TEST(CommandLineTest, ArgumentsAreTakenAsTyped) {
  const std::optional<BridgeSettings> settings =
      settingsFromArguments({"port x", "not a url", "QQ", "web"});
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->opqPort, "port x");
  EXPECT_EQ(settings->oneBotUrl, "not a url");
  EXPECT_EQ(settings->botQq, "QQ");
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
      {" " + std::string(kHostedServiceAddress), MessageFormat::kString},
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

}  // namespace
}  // namespace bridge
