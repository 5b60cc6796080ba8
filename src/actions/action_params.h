// The parameters of one OneBot action: what a table row says it needs, the check made before the
// handler runs, and typed reads for the handler.
//
// Ids are positive integers given as a JSON number of digits or a string of digits, within the
// range of their kind (QQ and group numbers up to 2^63 - 1, message ids up to 2^31 - 1);
// durations are whole seconds from 0 to 30 days; counts of things to list from 1 to 100; flags are
// JSON booleans or 0/1, "true"/"false", "yes"/"no". A parameter that is null counts as not given.
// Anything else is refused before any OPQ call, with a message naming the parameter.
//
// Pure; any thread.
#ifndef BRIDGE_ACTIONS_ACTION_PARAMS_H_
#define BRIDGE_ACTIONS_ACTION_PARAMS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "json/document.h"

namespace bridge {

enum class ParamKind {
  kId,         // a QQ or group number
  kMessageId,  // a OneBot message id
  kDuration,   // seconds, 0 .. kMaxDurationSeconds
  kCount,      // how many to list, 1 .. kMaxListCount
  kFlag,       // a boolean
  kText,       // a string (numbers are taken as their text)
  kMessage,    // a message: CQ-code string, segment array or one segment object
  kObject,     // a JSON object (read by the handler itself)
};

struct ParamRule {
  std::string_view name;
  ParamKind kind;
  bool required = false;
};

inline constexpr int64_t kMaxDurationSeconds = 30 * 24 * 3600;
inline constexpr int64_t kMaxListCount = 100;

// The action's params as the handler reads them; only after checkParams accepted them.
class ActionParams {
 public:
  // `action` is the whole action frame; its "params" member is read. `format` is the message
  // format of the session that asked, in which a reply writes the messages it holds.
  explicit ActionParams(JsonDocument action, MessageFormat format = MessageFormat::kString);

  bool has(std::string_view name) const;
  // A checked id or duration; `fallback` when not given.
  int64_t id(std::string_view name, int64_t fallback = 0) const;
  int64_t duration(std::string_view name, int64_t fallback) const;
  bool flag(std::string_view name, bool fallback) const;
  std::string text(std::string_view name) const;
  // The whole action frame (messages are read from "params.message").
  const JsonDocument& action() const { return action_; }
  MessageFormat messageFormat() const { return format_; }

 private:
  std::string path(std::string_view name) const;
  JsonDocument action_;
  MessageFormat format_;
};

// The value at `path` read as an id within 1..max; nullopt when it is no such id.
std::optional<int64_t> readId(const JsonDocument& document, std::string_view path, int64_t max);
// The value at `path` read as a duration within 0..kMaxDurationSeconds.
std::optional<int64_t> readDuration(const JsonDocument& document, std::string_view path);
std::optional<bool> readFlag(const JsonDocument& document, std::string_view path);

// Checks the action's params against `rules`: "params" absent or null counts as {}, any other
// non-object is refused; every required parameter must be given; every given one must be of its
// kind. The failure text (for a retcode 100 reply) names the parameter; nullopt when all is well.
std::optional<std::string> checkParams(const JsonDocument& action,
                                       std::span<const ParamRule> rules);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_ACTION_PARAMS_H_
