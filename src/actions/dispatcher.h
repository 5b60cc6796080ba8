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
//   - "X_rate_limited": as "X_async", but X waits in the send queue (actions/send_queue.h) for
//     its token of [rate_limit]'s bucket before it runs;
//   - with [rate_limit] enabled, every action that posts a message (postsMessage: the sends, a
//     quick operation's reply) waits its turn in that queue too, and its reply goes out when it
//     has run; one past the queue's bound is answered failed, retcode 100, "send queue full", at
//     once;
//   - otherwise the handler runs on a worker and its reply goes out when it finishes; actions
//     on one chat run in arrival order.
//
//   - more actions waiting than the queue bounds allow (on the action's chat, or in all):
//     failed, retcode 100, "busy: N actions waiting", at once, and the action is not run;
//
// Threads: the frame routines run on the OneBot link's delivery thread and never block on OPQ
// nor wait for a token. The send queue's own thread, "send-pacer", paces the queued sends and
// hands each to the workers when its token comes. The send routine is called from the delivery
// thread (immediate replies), from the workers, from the pacer (a paced send the workers
// refuse) and from stop() (the sends still queued, answered as not sent).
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
#include "actions/send_queue.h"
#include "core/bridge_settings.h"
#include "core/enums.h"

namespace bridge {

class ActionDispatcher {
 public:
  // One console line (local text) and its level: info for the lines of each action (the frame,
  // the exchange), warn for an action or a send that was not carried out.
  using LogRoutine = std::function<void(LogLevel level, std::string_view line)>;

  // `send` gets each reply frame (local JSON text); `log` each console line.
  // `rateLimit`: the send queue's bucket and bound, and whether it paces every send.
  ActionDispatcher(ActionContext& context, std::function<void(std::string_view reply)> send,
                   LogRoutine log, size_t workers = ActionRunner::kDefaultWorkers,
                   ActionQueueLimits limits = {}, RateLimitSettings rateLimit = {});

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

  // Stops the send queue first, without waiting for a token: each send still queued is logged
  // as not sent, and one whose application waits for its reply is answered failed, "the bridge
  // is stopping: not sent". Then waits for running actions for at most `deadline`; see
  // ActionRunner::stop.
  bool stop(std::chrono::milliseconds deadline);

  // Runs `job` on the action workers, in order with the actions on `chatKey` ("group:N",
  // "user:N"; empty for none): for the bridge's own work that may wait on OPQ (the daily
  // sign-in), which must not run where it would hold up other work. False when the workers
  // refuse it (their queue is full, or they are stopping): it never runs then.
  bool runJob(std::string chatKey, std::function<void()> job);

  // Sends waiting in the send queue for their token.
  size_t queuedSends() const { return sendQueue_.length(); }

  // One frame's plan (dispatcher.cc).
  struct Plan;

 private:
  // Counts one reply frame and hands it to `sink`, or to send_ when the sink is empty.
  void sendReply(std::string_view frame, const ReplySink& sink = {});
  void logReceived(std::string_view text);
  // Hands a planned action to the workers. `answered`: its one reply (async) is out already, so
  // a refusal of the workers is only logged.
  void start(Plan next, ReplySink sink, bool answered);
  // Queues a planned action in the send queue; `text` is the frame, for the log.
  void pace(Plan next, std::string_view text, ReplySink sink);

  ActionContext& context_;
  std::function<void(std::string_view)> send_;
  LogRoutine log_;
  const bool paceEverySend_;
  ActionRunner runner_;
  // After the runner: its sends go to the runner, so it stops (and is destroyed) first.
  SendQueue sendQueue_;
};

// Carries out one action frame on the calling thread and returns its reply frame: the path of
// onFrame without the workers and the send queue (an "_async" or "_rate_limited" action runs to
// its end before the async reply is returned). For tests and the fuzz target.
std::string handleAction(ActionContext& context, std::string_view actionText);

// `text` as the action log line shows it: at most maxBytes, cut before the character that
// would pass them (a two- or four-byte character of the local code page, or a \uXXXX escape,
// a surrogate pair's two escapes together, stays whole), and then followed by
// "… (N bytes more)".
std::string cutForLog(std::string_view text, size_t maxBytes);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_DISPATCHER_H_
