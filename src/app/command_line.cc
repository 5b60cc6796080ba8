#include "app/command_line.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "config/bridge_config.h"
#include "core/ascii.h"
#include "core/console_log.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

constexpr std::string_view kProgramNamePlaceholder = "[自进程名]";
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kLargestId = std::numeric_limits<int64_t>::max();

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A whole decimal number from lo to hi, digits only; nullopt otherwise.
std::optional<uint64_t> numberIn(std::string_view text, uint64_t lo, uint64_t hi) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// A QQ or group number as QQ writes it: digits from 1 up, no leading zero. The text goes into
// JSON as a number (self_id), where a leading zero is not allowed.
bool isQqNumber(std::string_view text) {
  return !text.empty() && text.front() != '0' && numberIn(text, 1, kLargestId).has_value();
}

std::string quotedValue(std::string_view value) { return "\"" + std::string(value) + "\""; }

// What the options have set so far.
struct Parsed {
  BridgeSettings settings;
  std::optional<MessageFormat> messageFormat;
  bool tokenGiven = false;  // --access-token was on the command line
};

// One command-line option. A flag is the name alone; the others are name=value, and their
// value goes to setNumber (checked against lo..hi first) or to setText, which answers the
// problem with it (empty when it is usable). The help text lists every row's name.
struct Option {
  std::string_view name;
  uint64_t lo = 0, hi = 0;
  void (*setFlag)(Parsed&) = nullptr;
  void (*setNumber)(Parsed&, uint64_t) = nullptr;
  std::string (*setText)(Parsed&, std::string_view value) = nullptr;
};

const Option kOptions[] = {
    {.name = "--sign-in-group",
     .setText = [](Parsed& p, std::string_view value) -> std::string {
       // Empty keeps the sign-in off, as without the option.
       if (!value.empty() && !isQqNumber(value)) {
         return "--sign-in-group needs a group number (digits, no leading zero), not " +
                quotedValue(value);
       }
       p.settings.signInGroup = std::string(value);
       return {};
     }},
    {.name = "--data-dir",
     .setText = [](Parsed& p, std::string_view value) -> std::string {
       if (value.empty()) return "--data-dir needs a directory";
       p.settings.dataDirectory = std::string(value);
       return {};
     }},
    {.name = "--message-format",
     .setText = [](Parsed& p, std::string_view value) -> std::string {
       // Exactly as written: a mistyped format must not silently give the other one.
       if (value == "string") {
         p.messageFormat = MessageFormat::kString;
       } else if (value == "array") {
         p.messageFormat = MessageFormat::kArray;
       } else {
         return "--message-format needs string or array, not " + quotedValue(value);
       }
       return {};
     }},
    {.name = "--access-token",
     .setText = [](Parsed& p, std::string_view value) -> std::string {
       if (value.empty()) return "--access-token needs a token";
       // RFC 6750's b64token (section 2.1), the form a Bearer credential takes: letters,
       // digits and - . _ ~ + /, then any number of '='. Anything else (a line break, a
       // blank, UTF-8) would go into the handshake's header as it is. The line names the
       // option only: the token is a secret.
       if (!isUsableAccessToken(value)) {
         return "--access-token may hold only RFC 6750 token characters: letters, digits and "
                "- . _ ~ + /, then any '=' at the end (no blanks, line breaks or other "
                "characters); the token given has others";
       }
       p.settings.accessToken = std::string(value);
       p.tokenGiven = true;
       return {};
     }},
    {.name = "--no-stdin", .setFlag = [](Parsed& p) { p.settings.noStdin = true; }},
    {.name = "--log-level",
     .setText = [](Parsed& p, std::string_view value) -> std::string {
       const std::optional<LogLevel> level = logLevelNamed(value);
       if (!level) return "--log-level needs debug, info or warn, not " + quotedValue(value);
       p.settings.logLevel = *level;
       return {};
     }},
    {.name = "--log-file",
     .setText = [](Parsed& p, std::string_view value) -> std::string {
       if (value.empty()) return "--log-file needs a file";
       p.settings.logFile = std::string(value);
       return {};
     }},
    // Read by configFileOf and asksForCheck before the rest; known here so they are no
    // unknown options.
    {.name = "--config", .setText = [](Parsed&, std::string_view) { return std::string(); }},
    {.name = "--check", .setFlag = [](Parsed&) {}},
    // Read by asksForHelp and asksForVersion before the rest; known here so they are no
    // unknown options.
    {.name = "--help", .setFlag = [](Parsed&) {}},
    {.name = "--version", .setFlag = [](Parsed&) {}},
    {.name = "--action-workers",
     .lo = 1,
     .hi = 64,
     .setNumber = [](Parsed& p, uint64_t v) { p.settings.actionWorkers = static_cast<int>(v); }},
    {.name = "--action-queue",
     .lo = 1,
     .hi = 100000000,
     .setNumber = [](Parsed& p,
                     uint64_t v) { p.settings.actionQueueTotal = static_cast<size_t>(v); }},
    {.name = "--chat-queue",
     .lo = 1,
     .hi = 100000000,
     .setNumber = [](Parsed& p,
                     uint64_t v) { p.settings.actionQueuePerChat = static_cast<size_t>(v); }},
    {.name = "--max-frame-bytes",
     .lo = 1024,
     .hi = kGiB,
     .setNumber = [](Parsed& p, uint64_t v) { p.settings.maxFrameBytes = static_cast<size_t>(v); }},
    {.name = "--event-buffer",
     .lo = 0,
     .hi = 10000000,
     .setNumber = [](Parsed& p,
                     uint64_t v) { p.settings.eventBufferFrames = static_cast<size_t>(v); }},
    {.name = "--event-buffer-bytes",
     .lo = 1024,
     .hi = 16 * kGiB,
     .setNumber = [](Parsed& p,
                     uint64_t v) { p.settings.eventBufferBytes = static_cast<size_t>(v); }},
    {.name = "--event-max-age",
     .lo = 0,
     .hi = 7 * 24 * 3600,
     .setNumber = [](Parsed& p,
                     uint64_t v) { p.settings.eventMaxAgeSeconds = static_cast<int>(v); }},
    {.name = "--write-queue-bytes",
     .lo = 65536,
     .hi = 16 * kGiB,
     .setNumber = [](Parsed& p,
                     uint64_t v) { p.settings.writeQueueBytes = static_cast<size_t>(v); }},
};

// Applies one "--..." argument; the problem line when it cannot be used, else empty.
std::string takeOption(std::string_view argument, Parsed& parsed) {
  const size_t equals = argument.find('=');
  const std::string_view name = argument.substr(0, equals);
  for (const Option& option : kOptions) {
    if (option.name != name) continue;
    if (option.setFlag != nullptr) {
      if (equals != std::string_view::npos) return std::string(name) + " takes no value";
      option.setFlag(parsed);
      return {};
    }
    if (equals == std::string_view::npos) {
      return std::string(name) + " needs a value: " + std::string(name) + "=...";
    }
    const std::string_view value = argument.substr(equals + 1);
    if (option.setText != nullptr) return option.setText(parsed, value);
    const std::optional<uint64_t> number = numberIn(value, option.lo, option.hi);
    if (!number) {
      return std::string(name) + " needs a number from " + std::to_string(option.lo) + " to " +
             std::to_string(option.hi) + ", not " + quotedValue(value);
    }
    option.setNumber(parsed, *number);
    return {};
  }
  return "unknown option " + std::string(name) + "; --help lists the options";
}

// The three arguments every bridge needs, each checked for what it must be.
std::string takeRequired(std::string_view opqPort, std::string_view oneBotUrl,
                         std::string_view botQq, BridgeSettings& settings) {
  const std::optional<uint64_t> port = numberIn(opqPort, 1, 65535);
  if (!port) return "OPQ_PORT needs a port number from 1 to 65535, not " + quotedValue(opqPort);
  if (!isUsableWebSocketUrl(oneBotUrl)) {
    return "ONEBOT_WS_URL needs a ws:// or wss:// address with a host (ws://HOST[:PORT]/PATH), "
           "not " +
           quotedValue(oneBotUrl);
  }
  if (!isQqNumber(botQq)) {
    return "BOT_QQ needs the bot account's QQ number (digits, no leading zero), not " +
           quotedValue(botQq);
  }
  // Written without leading zeros, so one OPQ has one name in addresses and the account lock.
  settings.opqPort = std::to_string(*port);
  settings.oneBotUrl = std::string(oneBotUrl);
  settings.botQq = std::string(botQq);
  return {};
}

}  // namespace

std::optional<std::string> configFileOf(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].starts_with("--config=")) return arguments[i].substr(9);
    if (arguments[i] == "--config") {
      return i + 1 < arguments.size() ? arguments[i + 1] : std::string();
    }
  }
  return std::nullopt;
}

bool asksForCheck(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--check") return true;
  }
  return false;
}

namespace {

// One account's settings after the command line's options: they replace the file's keys,
// --access-token and --message-format for every way. nullopt with `*bad` set when an option
// cannot be used.
std::optional<BridgeSettings> withOptions(BridgeSettings account,
                                          const std::vector<std::string>& options,
                                          std::string* bad) {
  std::vector<OneBotWay> ways = std::move(account.ways);
  Parsed parsed;
  parsed.settings = std::move(account);
  for (const std::string& option : options) {
    *bad = takeOption(option, parsed);
    if (!bad->empty()) return std::nullopt;
  }
  BridgeSettings& settings = parsed.settings;
  settings.ways = std::move(ways);
  for (OneBotWay& way : settings.ways) {
    if (parsed.tokenGiven) way.accessToken = settings.accessToken;
    if (parsed.messageFormat) way.messageFormat = *parsed.messageFormat;
  }
  // The first Universal client is OneBotLink's; the console's banner and stop lines are its.
  settings.oneBotUrl.clear();
  for (const OneBotWay& way : settings.ways) {
    if (way.kind == WayKind::kWsReverse && !way.url.empty()) {
      settings.oneBotUrl = way.url;
      settings.accessToken = way.accessToken;
      break;
    }
  }
  // The intake writes arrays when any way wants them; the string form is made from those.
  settings.messageFormat = MessageFormat::kString;
  for (const OneBotWay& way : settings.ways) {
    if (way.messageFormat == MessageFormat::kArray) settings.messageFormat = MessageFormat::kArray;
  }
  return std::move(parsed.settings);
}

// The accounts of a configuration file with the command line's options over them.
std::optional<std::vector<BridgeSettings>> settingsFromConfig(
    const std::string& path, const std::vector<std::string>& options,
    std::string_view environmentToken, std::string* problem) {
  auto fail = [&](std::string line) -> std::optional<std::vector<BridgeSettings>> {
    if (problem != nullptr) *problem = std::move(line);
    return std::nullopt;
  };
  if (path.empty()) return fail("--config needs a file: --config FILE");
  // --access-token outweighs the environment as the default token, so the file's checks (a
  // server off loopback needs one) see it too.
  Parsed flags;
  for (const std::string& option : options) {
    if (option.starts_with("--access-token=")) (void)takeOption(option, flags);
  }
  if (flags.tokenGiven) environmentToken = flags.settings.accessToken;
  BridgeConfig config;
  std::vector<std::string> problems;
  if (!readConfigFile(path, environmentToken, &config, &problems)) {
    std::string lines;
    for (const std::string& line : problems) lines += (lines.empty() ? "" : "\n") + line;
    return fail(lines);
  }
  if (config.accounts.empty()) {
    config.settings.ways = std::move(config.ways);
    config.accounts.push_back(std::move(config.settings));
  }
  std::vector<BridgeSettings> accounts;
  const bool several = config.accounts.size() > 1;
  for (BridgeSettings& account : config.accounts) {
    std::string bad;
    std::optional<BridgeSettings> settings = withOptions(std::move(account), options, &bad);
    if (!settings) return fail(bad);
    settings->namesAccount = several;
    accounts.push_back(std::move(*settings));
  }
  return accounts;
}

}  // namespace

std::optional<BridgeSettings> settingsFromArguments(const std::vector<std::string>& arguments,
                                                    std::string* problem,
                                                    std::string_view environmentToken) {
  std::optional<std::vector<BridgeSettings>> accounts =
      accountSettingsFromArguments(arguments, problem, environmentToken);
  if (!accounts) return std::nullopt;
  return std::move(accounts->front());
}

std::optional<std::vector<BridgeSettings>> accountSettingsFromArguments(
    const std::vector<std::string>& arguments, std::string* problem,
    std::string_view environmentToken) {
  Parsed parsed;
  std::vector<const std::string*> positional;
  std::string bad;
  const std::optional<std::string> configFile = configFileOf(arguments);
  std::vector<std::string> options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (configFile && argument == "--config") {
      ++i;  // its file
    } else if (!argument.starts_with("--")) {
      positional.push_back(&argument);
    } else if (bad.empty()) {
      if (!argument.starts_with("--config")) options.push_back(argument);
      bad = takeOption(argument, parsed);
    }
  }
  if (configFile) {
    if (!bad.empty()) {
      if (problem != nullptr) *problem = bad;
      return std::nullopt;
    }
    if (!positional.empty()) {
      if (problem != nullptr) {
        *problem =
            "with --config, OPQ_PORT, ONEBOT_WS_URL and BOT_QQ come from the file, not "
            "from the command line";
      }
      return std::nullopt;
    }
    return settingsFromConfig(*configFile, options, environmentToken, problem);
  }
  const size_t count = positional.size();
  // A wrong count shows the usage; the values can only be judged once it is right.
  if (bad.empty() && count >= 3 && count <= 5) {
    bad = takeRequired(*positional[0], *positional[1], *positional[2], parsed.settings);
  }
  if (!bad.empty()) {
    if (problem != nullptr) *problem = bad;
    return std::nullopt;
  }
  if (count < 3 || count > 5) return std::nullopt;
  BridgeSettings& settings = parsed.settings;
  if (count >= 4) settings.webAddress = *positional[3];
  settings.messageFormat = parsed.messageFormat.value_or(
      settings.oneBotUrl == kHostedServiceAddress ? MessageFormat::kArray : MessageFormat::kString);
  OneBotWay way;
  way.kind = WayKind::kWsReverse;
  way.url = settings.oneBotUrl;
  way.accessToken = settings.accessToken;
  way.messageFormat = settings.messageFormat;
  settings.ways = {way};
  return std::vector<BridgeSettings>{std::move(settings)};
}

std::string usageText(std::string_view programFileName) {
  // Built in UTF-8, where a byte of the placeholder cannot be the tail of another character,
  // then turned into local text.
  std::string utf8 = "本程序为opq的onebot实现端,文档地址:";
  utf8.append(kDocumentationLink);
  utf8.append("\r\n启动参数:[自进程名] [OPQ的http监听端口] [Onebot实现的反向ws地址] [bot]");
  utf8 = replaceAll(std::move(utf8), kProgramNamePlaceholder, programFileName);
  return utf8ToLocalEscaped(utf8) + "\r\n";
}

bool asksForHelp(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--help") return true;
  }
  return false;
}

bool asksForVersion(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--version") return true;
  }
  return false;
}

std::string helpText(std::string_view programFileName) {
  static constexpr std::string_view kOptionsText =
      "\r\n"
      "  OPQ_PORT ONEBOT_WS_URL BOT_QQ [WEB_ADDRESS]\r\n"
      "    OPQ_PORT       the port of OPQ's HTTP API and event WebSocket, 1..65535\r\n"
      "    ONEBOT_WS_URL  the OneBot application's reverse WebSocket, ws:// or wss://\r\n"
      "    BOT_QQ         the bot account's QQ number\r\n"
      "    WEB_ADDRESS    host:port of the web server for the login QR image "
      "(default 127.0.0.1:52000)\r\n"
      "\r\n"
      "Options:\r\n"
      "  --sign-in-group=GROUP       post the daily sign-in message to this group\r\n"
      "  --message-format=string|array\r\n"
      "                              messages in events as CQ-code text or segment arrays\r\n"
      "  --data-dir=DIR              the bridge's files: message store, lock (default data)\r\n"
      "  --action-workers=N          OneBot actions run at the same time, 1..64 (default 4)\r\n"
      "  --action-queue=N            actions waiting to run in all, 1..100000000 "
      "(default 10000)\r\n"
      "  --chat-queue=N              ... and on one chat, 1..100000000 (default 1000)\r\n"
      "  --access-token=TOKEN        sent as \"Authorization: Bearer TOKEN\" to the "
      "application;\r\n"
      "                              letters, digits, - . _ ~ + / and a trailing '='\r\n"
      "  --max-frame-bytes=N         largest frame taken from a peer (default 16777216)\r\n"
      "  --event-buffer=N            events kept while the application is away, 0 none "
      "(default 10000)\r\n"
      "  --event-buffer-bytes=N      ... and their bytes at most (default 67108864)\r\n"
      "  --event-max-age=SECONDS     kept events older than this are dropped, 0 any age "
      "(default 300)\r\n"
      "  --write-queue-bytes=N       unwritten bytes per link before it reconnects "
      "(default 67108864)\r\n"
      "  --no-stdin                  do not read standard input; stop on SIGTERM, SIGINT, "
      "SIGHUP\r\n"
      "  --log-level=debug|info|warn\r\n"
      "                              lines shown; warn drops each event's and action's "
      "(default info)\r\n"
      "  --log-file=PATH             append the log to PATH, warnings still on the console; "
      "SIGUSR1\r\n"
      "                              opens PATH again after a rotation\r\n"
      "  --config FILE               read the settings from a TOML file (README: "
      "Configuration file);\r\n"
      "                              then no OPQ_PORT ONEBOT_WS_URL BOT_QQ; options override "
      "it\r\n"
      "  --check                     with --config: print the settings in effect and exit\r\n"
      "  --help                      this text\r\n"
      "  --version                   the version\r\n"
      "\r\n"
      "It runs until a line (or the end) of standard input, or one of those signals.\r\n"
      "A value that cannot be used ends it with exit code 2; another bridge for the account, "
      "with 1.";
  return usageText(programFileName) + std::string(kOptionsText) + "\r\n";
}

std::string versionText(std::string_view programFileName) {
  return utf8ToLocalEscaped(std::string(programFileName)) + " " + std::string(kBridgeVersion);
}

std::string programFileName(const char* argv0) {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && executable.has_filename()) return executable.filename().string();
  if (argv0 == nullptr) return {};
  return std::filesystem::path(argv0).filename().string();
}

}  // namespace bridge
