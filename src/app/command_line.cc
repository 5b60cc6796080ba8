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
constexpr std::string_view kMaxFrameBytesOption = "--max-frame-bytes=";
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
    } else if (argument.starts_with(kMaxFrameBytesOption)) {
      const std::string value = argument.substr(kMaxFrameBytesOption.size());
      if (const auto bytes = numberIn(value, 1024, uint64_t{1} << 30)) {
        settings.maxFrameBytes = static_cast<size_t>(*bytes);
      } else {
        badOption = "--max-frame-bytes needs a number of bytes from 1024 to 1073741824, not \"" +
                    value + "\"";
      }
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

std::string programFileName(const char* argv0) {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && executable.has_filename()) return executable.filename().string();
  if (argv0 == nullptr) return {};
  return std::filesystem::path(argv0).filename().string();
}

}  // namespace bridge
