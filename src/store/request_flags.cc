#include "store/request_flags.h"

#include <charconv>

namespace bridge {
namespace {

constexpr std::string_view kFriendPrefix = "friend:";
constexpr std::string_view kGroupPrefix = "group:";

// Reads a decimal number up to `end` (or the end of the text) and moves past it and the ':'.
std::optional<int64_t> takeNumber(std::string_view& text, bool last) {
  const size_t end = last ? text.size() : text.find(':');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view digits = text.substr(0, end);
  int64_t value = 0;
  const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
  text.remove_prefix(last ? end : end + 1);
  return value;
}

}  // namespace

std::string friendRequestFlag(std::string_view reqUid) {
  return std::string(kFriendPrefix) + std::string(reqUid);
}

std::string groupRequestFlag(const GroupRequestFlag& request) {
  return std::string(kGroupPrefix) + std::to_string(request.groupCode) + ":" +
         std::to_string(request.msgSeq) + ":" + std::to_string(request.msgType);
}

std::optional<std::string> parseFriendRequestFlag(std::string_view flag) {
  if (!flag.starts_with(kFriendPrefix) || flag.size() == kFriendPrefix.size()) return std::nullopt;
  return std::string(flag.substr(kFriendPrefix.size()));
}

std::optional<GroupRequestFlag> parseGroupRequestFlag(std::string_view flag) {
  if (!flag.starts_with(kGroupPrefix)) return std::nullopt;
  flag.remove_prefix(kGroupPrefix.size());
  const std::optional<int64_t> group = takeNumber(flag, false);
  const std::optional<int64_t> seq = group ? takeNumber(flag, false) : std::nullopt;
  const std::optional<int64_t> type = seq ? takeNumber(flag, true) : std::nullopt;
  if (!type || *group <= 0) return std::nullopt;
  return GroupRequestFlag{*group, *seq, *type};
}

}  // namespace bridge
