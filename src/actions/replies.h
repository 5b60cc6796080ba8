// Pieces shared by the OneBot actions: building the OneBot v11 reply forms
// ({"status":"ok","retcode":0,"data":...} and {"status":"failed",
// "retcode":N,"data":null,"message":...}) with the action's echo carried over unchanged.
//
// Pure functions; any thread.
#ifndef BRIDGE_ACTIONS_REPLIES_H_
#define BRIDGE_ACTIONS_REPLIES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace bridge {

// retcode of a failed reply: an OPQ request that failed or was refused, and an action name the
// bridge does not know.
inline constexpr int kRetcodeOpqFailed = 100;
inline constexpr int kRetcodeUnknownAction = 1404;

// Decimal reading of an id parameter: leading blanks and a sign allowed, digits up to the first
// non-digit, 0 when there are none (the way OneBot ids given as text or number are read).
int64_t leadingDecimal(std::string_view text);

// {"status":"failed","retcode":retcode,"data":null,"message":message} (message is local text).
std::string failedReply(int retcode, std::string_view message);

// {"status":"ok","retcode":0,"data":null}
std::string okReplyWithoutData();

// replyText (a serialized JSON object) with the action's "echo" appended as its last member,
// written exactly as the action carried it (same JSON type, a number with its own digits).
// An action without echo gives replyText unchanged.
std::string withEcho(std::string replyText, const JsonDocument& action);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_REPLIES_H_
