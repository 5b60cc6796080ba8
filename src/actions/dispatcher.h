// ActionDispatcher: the OneBot link's message routine. Each text frame is one OneBot v11 action:
// it is logged, looked up in the action table, its parameters are checked, and it is carried out
// on the action runner's workers; every frame that is a JSON object gets exactly one reply,
// written in one place (actions/replies.h) with its echo unchanged.
//
//   - unknown action: failed, retcode 1404, at once;
//   - a standard action OPQ cannot back: failed, 1404, "... is not supported", at once;
//   - parameters that do not fit the row: failed, retcode 100 naming the parameter, at once, and
//     no OPQ call;
//   - "X_async": X is run without waiting; the reply {"status":"async","retcode":1,"data":null}
//     goes out at once and X's own result only to the log;
//   - otherwise the handler runs on a worker and its reply goes out when it finishes; actions
//     on one chat run in arrival order.
//
//   - more actions waiting than the queue bounds allow (on the action's chat, or in all):
//     failed, retcode 100, "busy: N actions waiting", at once, and the action is not run;
//
// Threads: the frame routines run on the OneBot link's delivery thread and never block on OPQ.
// The send routine is called from that thread (immediate replies) and from the workers.
//
// Frames are read strictly (RFC 8259): one that is not valid JSON, or no JSON object, gets a
// failed reply (retcode 1400) without echo, since what a lenient reading would take for its
// echo may not be JSON at all; one without an "action" text the same with its echo. A binary
// frame gets the same failed 1400, "binary frames are not supported".
//
// Each frame is logged as "收到调用:" and its first 100 bytes, cut where a character begins and
// marked "… (N bytes more)" when there is more.
#ifndef BRIDGE_ACTIONS_DISPATCHER_H_
#define BRIDGE_ACTIONS_DISPATCHER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action_context.h"
#include "actions/action_runner.h"

namespace bridge {

class ActionDispatcher {
 public:
  // `send` gets each reply frame (local JSON text); `log` one console line (local text).
  ActionDispatcher(ActionContext& context, std::function<void(std::string_view reply)> send,
                   std::function<void(std::string_view line)> log,
                   size_t workers = ActionRunner::kDefaultWorkers, ActionQueueLimits limits = {});

  // Where one frame's reply goes (local JSON text): the session that sent the frame, and no
  // other. Empty: the dispatcher's own send routine. Called once, from any thread.
  using ReplySink = std::function<void(std::string_view reply)>;

  // One text frame from the application as it came (UTF-8): held to the JSON grammar as sent,
  // then handled as onFrame handles its local text.
  // `format` is the message format of the session that sent it (get_msg writes its message so);
  // empty: the context's.
  void onWireFrame(std::string_view utf8, ReplySink sink = {},
                   std::optional<MessageFormat> format = std::nullopt);
  // One text frame from the application as local text (utf8JsonToLocal of the wire text).
  void onFrame(std::string_view text, ReplySink sink = {},
               std::optional<MessageFormat> format = std::nullopt);
  // One binary frame from the application: answered failed, 1400.
  void onBinaryFrame(ReplySink sink = {});

  // Waits for running actions for at most `deadline`; see ActionRunner::stop.
  bool stop(std::chrono::milliseconds deadline);

 private:
  // Counts one reply frame and hands it to `sink`, or to send_ when the sink is empty.
  void sendReply(std::string_view frame, const ReplySink& sink = {});
  void logReceived(std::string_view text);

  ActionContext& context_;
  std::function<void(std::string_view)> send_;
  std::function<void(std::string_view)> log_;
  ActionRunner runner_;
};

// Carries out one action frame on the calling thread and returns its reply frame: the path of
// onFrame without the workers (an "_async" action runs to its end before the async reply is
// returned). For tests and the fuzz target.
std::string handleAction(ActionContext& context, std::string_view actionText);

// `text` as the action log line shows it: at most maxBytes, cut before the character that
// would pass them (a two- or four-byte character of the local code page, or a \uXXXX escape,
// a surrogate pair's two escapes together, stays whole), and then followed by
// "… (N bytes more)".
std::string cutForLog(std::string_view text, size_t maxBytes);


}  // namespace bridge

#endif  // BRIDGE_ACTIONS_DISPATCHER_H_
