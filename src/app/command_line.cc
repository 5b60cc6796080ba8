#include "app/command_line.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "json/text_templates.h"

namespace bridge {
namespace {

constexpr std::string_view kSignInGroupOption = "--sign-in-group=";
constexpr std::string_view kDataDirectoryOption = "--data-dir=";
constexpr std::string_view kMessageFormatOption = "--message-format=";
constexpr std::string_view kActionWorkersOption = "--action-workers=";
constexpr int kMaxActionWorkers = 64;
constexpr std::string_view kAccessTokenOption = "--access-token=";
constexpr std::string_view kNoStdinOption = "--no-stdin";
constexpr std::string_view kProgramNamePlaceholder = "[自进程名]";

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

// The options that take a whole number, each with its range and its setting.
struct NumberOption {
  std::string_view name;  // with "--" and "="
  uint64_t lo, hi;
  void (*set)(BridgeSettings&, uint64_t);
};

constexpr uint64_t kGiB = uint64_t{1} << 30;

const NumberOption kNumberOptions[] = {
    {"--max-frame-bytes=", 1024, kGiB,
     [](BridgeSettings& s, uint64_t v) { s.maxFrameBytes = static_cast<size_t>(v); }},
    {"--event-buffer=", 0, 10000000,
     [](BridgeSettings& s, uint64_t v) { s.eventBufferFrames = static_cast<size_t>(v); }},
    {"--event-buffer-bytes=", 1024, 16 * kGiB,
     [](BridgeSettings& s, uint64_t v) { s.eventBufferBytes = static_cast<size_t>(v); }},
    {"--event-max-age=", 0, 7 * 24 * 3600,
     [](BridgeSettings& s, uint64_t v) { s.eventMaxAgeSeconds = static_cast<int>(v); }},
    {"--write-queue-bytes=", 65536, 16 * kGiB,
     [](BridgeSettings& s, uint64_t v) { s.writeQueueBytes = static_cast<size_t>(v); }},
};

// Sets the option's value when `argument` is one of kNumberOptions; false when it is none. A
// value out of range sets `*bad` to a line naming the option, its range and the value.
bool takeNumberOption(std::string_view argument, BridgeSettings& settings, std::string* bad) {
  for (const NumberOption& option : kNumberOptions) {
    if (!argument.starts_with(option.name)) continue;
    const std::string_view value = argument.substr(option.name.size());
    if (const auto number = numberIn(value, option.lo, option.hi)) {
      option.set(settings, *number);
    } else {
      *bad = std::string(option.name.substr(0, option.name.size() - 1)) + " needs a number from " +
             std::to_string(option.lo) + " to " + std::to_string(option.hi) + ", not \"" +
             std::string(value) + "\"";
    }
    return true;
  }
  return false;
}

}  // namespace

std::optional<BridgeSettings> settingsFromArguments(const std::vector<std::string>& arguments,
                                                    std::string* problem) {
  BridgeSettings settings;
  std::vector<const std::string*> positional;
  std::optional<MessageFormat> messageFormat;
  std::string badOption;
  for (const std::string& argument : arguments) {
    if (!argument.starts_with("--")) {
      positional.push_back(&argument);
    } else if (argument.starts_with(kSignInGroupOption)) {
      settings.signInGroup = argument.substr(kSignInGroupOption.size());
    } else if (argument.starts_with(kDataDirectoryOption)) {
      settings.dataDirectory = argument.substr(kDataDirectoryOption.size());
      if (settings.dataDirectory.empty()) badOption = "--data-dir needs a directory";
    } else if (argument.starts_with(kMessageFormatOption)) {
      const std::string_view value = std::string_view(argument).substr(kMessageFormatOption.size());
      if (value == "string") {
        messageFormat = MessageFormat::kString;
      } else if (value == "array") {
        messageFormat = MessageFormat::kArray;
      } else {
        return std::nullopt;  // a mistyped format would silently give the other one
      }
    } else if (argument.starts_with(kActionWorkersOption)) {
      const std::string count = argument.substr(kActionWorkersOption.size());
      if (count.empty() || count.size() > 2 ||
          count.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      const int workers = std::stoi(count);
      if (workers < 1 || workers > kMaxActionWorkers) return std::nullopt;
      settings.actionWorkers = workers;
    } else if (argument.starts_with(kAccessTokenOption)) {
      settings.accessToken = argument.substr(kAccessTokenOption.size());
      if (settings.accessToken.empty()) badOption = "--access-token needs a token";
    } else if (argument == kNoStdinOption) {
      settings.noStdin = true;
    } else {
      takeNumberOption(argument, settings, &badOption);
    }
  }
  if (!badOption.empty()) {
    if (problem != nullptr) *problem = badOption;
    return std::nullopt;
  }
  const size_t count = positional.size();
  if (count < 3 || count > 5) return std::nullopt;
  settings.opqPort = *positional[0];
  settings.oneBotUrl = *positional[1];
  settings.botQq = *positional[2];
  if (count >= 4) settings.webAddress = *positional[3];
  settings.messageFormat = messageFormat.value_or(
      settings.oneBotUrl == kHostedServiceAddress ? MessageFormat::kArray : MessageFormat::kString);
  return settings;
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
  static constexpr std::string_view kOptions =
      "\r\n"
      "  OPQ_PORT ONEBOT_WS_URL BOT_QQ [WEB_ADDRESS]\r\n"
      "    OPQ_PORT       the port of OPQ's HTTP API and event WebSocket\r\n"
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
      "  --access-token=TOKEN        sent as \"Authorization: Bearer TOKEN\" to the "
      "application\r\n"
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
      "  --help                      this text\r\n"
      "  --version                   the version\r\n"
      "\r\n"
      "It runs until a line (or the end) of standard input, or one of those signals.";
  return usageText(programFileName) + std::string(kOptions) + "\r\n";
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
