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
// Threads: onFrame runs on the OneBot link's delivery thread and never blocks on OPQ. The send
// routine is called from that thread (immediate replies) and from the workers.
//
// A frame that is no JSON object gets a failed reply (retcode 1400) without echo, one without an
// "action" text the same with its echo.
#ifndef BRIDGE_ACTIONS_DISPATCHER_H_
#define BRIDGE_ACTIONS_DISPATCHER_H_

#include <chrono>
#include <functional>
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
                   size_t workers = ActionRunner::kDefaultWorkers);

  // One text frame from the application (local text).
  void onFrame(std::string_view text);

  // Waits for running actions for at most `deadline`; see ActionRunner::stop.
  bool stop(std::chrono::milliseconds deadline);

 private:
  void sendReply(std::string_view frame);  // counts and sends one reply frame

  ActionContext& context_;
  std::function<void(std::string_view)> send_;
  std::function<void(std::string_view)> log_;
  ActionRunner runner_;
};

// Carries out one action frame on the calling thread and returns its reply frame: the path of
// onFrame without the workers (an "_async" action runs to its end before the async reply is
// returned). For tests and the fuzz target.
std::string handleAction(ActionContext& context, std::string_view actionText);

// The link's message routine: messageType 1 is a text frame, 2 a binary frame (logged and
// dropped); messageHandle is passed to oneBotLink().GetMessageText.
void onOneBotMessage(ActionDispatcher& dispatcher, int messageType, int messageHandle);

}  // namespace bridge

#endif  // BRIDGE_ACTIONS_DISPATCHER_H_
