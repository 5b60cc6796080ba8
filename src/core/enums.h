// Small value sets shared by every layer, named where they used to be bare integers.
//
// The numeric values are part of the interfaces they come from (WsClient's status, the JSON
// document's type codes, OPQ's ToType), so they are fixed here and must not be renumbered.
#ifndef BRIDGE_CORE_ENUMS_H_
#define BRIDGE_CORE_ENUMS_H_

#include <cstdint>

namespace bridge {

// A link's connection state as WsClient::GetConnectStatus reports it.
enum LinkStatus : int {
  kLinkDown = -1,
  kLinkConnecting = 0,
  kLinkConnected = 1,
};

// What kind of frame a link routine was handed.
enum MessageKind : int {
  kTextFrame = 1,
  kBinaryFrame = 2,
};

// Where a message goes or came from, with OPQ's ToType / FromType values.
enum TargetType : int {
  kNoTarget = 0,
  kPrivateTarget = 1,
  kGroupTarget = 2,
  kTemporaryTarget = 3,  // a private chat that started in a group
};

// Type codes of a JSON value, as JsonDocument::typeAt reports them.
enum JsonType : int32_t {
  kJsonMissing = -1,
  kJsonNull = 0,
  kJsonReal = 1,
  kJsonInteger = 2,
  kJsonBool = 3,
  kJsonString = 4,
  kJsonArray = 5,
  kJsonObject = 6,
};

// How a message is written in the events sent to the OneBot application.
enum class MessageFormat {
  kString,  // CQ-code text
  kArray,   // an array of message segments
};

// How much the console log shows (--log-level): a line is shown when its level is at least the
// one chosen. The rule for which line has which level is in core/console_log.h.
enum class LogLevel {
  kDebug,
  kInfo,  // the default
  kWarn,
};

}  // namespace bridge

#endif  // BRIDGE_CORE_ENUMS_H_
