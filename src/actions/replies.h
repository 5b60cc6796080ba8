// Pieces shared by the OneBot actions: one OPQ command call with its verdict, and building the
// OneBot v11 reply forms ({"status":"ok","retcode":0,"data":...} and {"status":"failed",
// "retcode":N,"data":null,"message":...}) with the action's echo carried over unchanged.
//
// Any thread; postToOpq blocks on its HTTP request, everything else is pure.
#ifndef BRIDGE_ACTIONS_REPLIES_H_
#define BRIDGE_ACTIONS_REPLIES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace bridge {

inline constexpr std::string_view kOpqNoAnswer = "OPQ did not answer";

// retcode of a failed reply: an OPQ request that failed or was refused, and an action name the
// bridge does not know.
inline constexpr int kRetcodeOpqFailed = 100;
inline constexpr int kRetcodeUnknownAction = 1404;

// OPQ's verdict on one request. accepted: the reply is a JSON object whose
// "CgiBaseResponse.Ret" is 0. errorText (local text) otherwise: OPQ's "CgiBaseResponse.ErrMsg",
// or kOpqNoAnswer when the reply was empty or not JSON.
struct OpqOutcome {
  bool accepted = false;
  std::string errorText;
};

// reply is the parsed reply (local text); answered tells whether reply bytes came and parsed.
OpqOutcome opqOutcome(const JsonDocument& reply, bool answered);

// Posts body (sent byte for byte) to url, decodes the UTF-8 reply into local text, parses it
// into reply and returns OPQ's verdict.
OpqOutcome postToOpq(std::string_view url, std::string_view body, JsonDocument& reply);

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
