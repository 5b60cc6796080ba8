#include "actions/action_params.h"

#include <limits>
#include <utility>

namespace bridge {
namespace {

constexpr int64_t kMaxQqId = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxMessageId = 0x7fffffff;

bool given(const JsonDocument& document, std::string_view path) {
  const JsonType type = document.typeAt(path);
  return type != kJsonMissing && type != kJsonNull;
}

// Digits only, within 1..max, without wrapping.
std::optional<int64_t> parseDigits(std::string_view digits, int64_t max) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > static_cast<uint64_t>(max)) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<int64_t> readWholeNumber(const JsonDocument& document, std::string_view path,
                                       int64_t max) {
  const JsonType type = document.typeAt(path);
  if (type == kJsonInteger) return parseDigits(document.getLiteral(path), max);
  if (type == kJsonString) return parseDigits(document.getText(path), max);
  return std::nullopt;
}

std::string_view kindName(ParamKind kind) {
  switch (kind) {
    case ParamKind::kId:
      return "a positive integer";
    case ParamKind::kMessageId:
      return "a message id (a positive 32-bit integer)";
    case ParamKind::kDuration:
      return "a number of seconds from 0 to 2592000 (30 days)";
    case ParamKind::kCount:
      return "a count from 1 to 100";
    case ParamKind::kFlag:
      return "a boolean";
    case ParamKind::kText:
      return "a string";
    case ParamKind::kMessage:
      return "a message (a string, a segment array or a segment)";
    case ParamKind::kObject:
      return "an object";
  }
  return "valid";
}

bool fitsKind(const JsonDocument& action, std::string_view path, ParamKind kind) {
  switch (kind) {
    case ParamKind::kId:
      return readId(action, path, kMaxQqId).has_value();
    case ParamKind::kMessageId:
      return readId(action, path, kMaxMessageId).has_value();
    case ParamKind::kDuration:
      return readDuration(action, path).has_value();
    case ParamKind::kCount:
      return readId(action, path, kMaxListCount).has_value();
    case ParamKind::kFlag:
      return readFlag(action, path).has_value();
    case ParamKind::kText: {
      const JsonType type = action.typeAt(path);
      return type == kJsonString || type == kJsonInteger || type == kJsonReal;
    }
    case ParamKind::kMessage: {
      const JsonType type = action.typeAt(path);
      return type == kJsonString || type == kJsonArray || type == kJsonObject;
    }
    case ParamKind::kObject:
      return action.typeAt(path) == kJsonObject;
  }
  return false;
}

}  // namespace

std::optional<int64_t> readId(const JsonDocument& document, std::string_view path, int64_t max) {
  std::optional<int64_t> id = readWholeNumber(document, path, max);
  if (id && *id == 0) return std::nullopt;
  return id;
}

std::optional<int64_t> readDuration(const JsonDocument& document, std::string_view path) {
  return readWholeNumber(document, path, kMaxDurationSeconds);
}

std::optional<bool> readFlag(const JsonDocument& document, std::string_view path) {
  switch (document.typeAt(path)) {
    case kJsonBool:
      return document.getBool(path);
    case kJsonInteger: {
      const std::string literal = document.getLiteral(path);
      if (literal == "0" || literal == "1") return literal == "1";
      return std::nullopt;
    }
    case kJsonString: {
      const std::string text = document.getText(path);
      if (text == "true" || text == "1" || text == "yes") return true;
      if (text == "false" || text == "0" || text == "no") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

ActionParams::ActionParams(JsonDocument action, MessageFormat format)
    : action_(std::move(action)), format_(format) {}

std::string ActionParams::path(std::string_view name) const {
  return "params." + std::string(name);
}

bool ActionParams::has(std::string_view name) const { return given(action_, path(name)); }

int64_t ActionParams::id(std::string_view name, int64_t fallback) const {
  return readId(action_, path(name), kMaxQqId).value_or(fallback);
}

int64_t ActionParams::duration(std::string_view name, int64_t fallback) const {
  return readDuration(action_, path(name)).value_or(fallback);
}

bool ActionParams::flag(std::string_view name, bool fallback) const {
  return readFlag(action_, path(name)).value_or(fallback);
}

std::string ActionParams::text(std::string_view name) const { return action_.getText(path(name)); }

std::optional<std::string> checkParams(const JsonDocument& action,
                                       std::span<const ParamRule> rules) {
  const JsonType paramsType = action.typeAt("params");
  if (paramsType != kJsonMissing && paramsType != kJsonNull && paramsType != kJsonObject) {
    return std::string("params must be an object");
  }
  for (const ParamRule& rule : rules) {
    const std::string path = "params." + std::string(rule.name);
    if (!given(action, path)) {
      if (rule.required) return "missing parameter " + std::string(rule.name);
      continue;
    }
    if (!fitsKind(action, path, rule.kind)) {
      return "parameter " + std::string(rule.name) + " must be " + std::string(kindName(rule.kind));
    }
  }
  return std::nullopt;
}

}  // namespace bridge
