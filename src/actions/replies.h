// The OneBot v11 reply forms and the one place they are written.
//
// A handler returns an ActionReply; the dispatcher turns it into the frame the application gets:
//   {"status":"ok","retcode":0,"data":<data>,"echo":<echo>}
//   {"status":"failed","retcode":N,"data":null,"message":"...","echo":<echo>}
//   {"status":"async","retcode":1,"data":null,"echo":<echo>}
// with the request's echo copied unchanged (left out when the request had none).
//
// Pure functions; any thread.
#ifndef BRIDGE_ACTIONS_REPLIES_H_
#define BRIDGE_ACTIONS_REPLIES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace bridge {

// retcodes of failed replies (the OneBot standard's and its predecessor's table).
inline constexpr int kRetcodeBadParams = 100;  // a parameter missing or invalid
inline constexpr int kRetcodeOpqFailed = 100;  // OPQ failed or refused (today's clients read
                                               // any failure alike)
inline constexpr int kRetcodeBusy = 100;       // too many actions wait; try again later
inline constexpr int kRetcodeNoData = 102;     // OPQ gave nothing usable / unknown entity
inline constexpr int kRetcodeFailed = 103;     // the operation failed (file system, media)
inline constexpr int kRetcodeBadFrame = 1400;  // the frame is no action
inline constexpr int kRetcodeUnknownAction = 1404;

// What a handler answers. data is a JSON text (local text) used only when ok.
struct ActionReply {
  int retcode = 0;
  std::string data = "null";
  std::string message;  // failed replies: what went wrong (local text)

  bool ok() const { return retcode == 0; }
  static ActionReply success(std::string dataJson = "null");
  static ActionReply success(const JsonDocument& data);
  static ActionReply failure(int retcode, std::string message);
};

// The reply frame for `reply`, with the echo of `action` when it has one.
std::string replyFrame(const ActionReply& reply, const JsonDocument& action);
// {"status":"async","retcode":1,"data":null} with the echo of `action`.
std::string asyncFrame(const JsonDocument& action);

// Decimal reading of an id parameter: leading blanks and a sign allowed, digits up to the first
// non-digit, 0 when there are none.
int64_t leadingDecimal(std::string_view text);

// replyText (a serialized JSON object) with the action's "echo" appended as its last member,
// written exactly as the action carried it (same JSON type, a number with its own digits).
// An action without echo gives replyText unchanged.
std::string withEcho(std::string replyText, const JsonDocument& action);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_REPLIES_H_
