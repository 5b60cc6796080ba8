#include "actions/dispatcher.h"

#include <optional>
#include <utility>

#include "actions/action_table.h"
#include "actions/replies.h"
#include "core/console_log.h"
#include "json/document.h"
#include "links/bridge_links.h"
#include "links/onebot_events.h"

namespace bridge {
namespace {

// Console lines in the local code page: "收到调用:" and "收到了字节集！".
constexpr std::string_view kActionReceived = "\xCA\xD5\xB5\xBD\xB5\xF7\xD3\xC3:";
constexpr std::string_view kBinaryReceived =
    "\xCA\xD5\xB5\xBD\xC1\xCB\xD7\xD6\xBD\xDA\xBC\xAF\xA3\xA1";

constexpr size_t kLoggedActionBytes = 100;
constexpr std::string_view kAsyncSuffix = "_async";

// What the delivery thread decided about one frame.
struct Plan {
  std::optional<std::string> immediateReply;  // answered at once (nothing to run)
  const ActionRow* row = nullptr;             // else: run this row
  bool async = false;
  JsonDocument action;
  std::string chatKey;
};

Plan plan(const ActionContext& context, std::string_view text) {
  Plan result;
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank || !result.action.parse(text, kPeerJson) || result.action.typeAt("") != kJsonObject) {
    // No echo can be read from it, so the reply has none; the application still learns that
    // its frame was refused.
    result.action.clear();
    result.immediateReply = replyFrame(
        ActionReply::failure(kRetcodeBadFrame, "the frame is no JSON object"), result.action);
    return result;
  }
  if (result.action.typeAt("action") != kJsonString) {
    result.immediateReply = replyFrame(
        ActionReply::failure(kRetcodeBadFrame, "the frame names no action"), result.action);
    return result;
  }
  std::string name = result.action.getText("action");
  if (name.size() > kAsyncSuffix.size() && name.ends_with(kAsyncSuffix)) {
    name.resize(name.size() - kAsyncSuffix.size());
    result.async = true;
  }
  result.row = findAction(name);
  if (result.row == nullptr) {
    const std::string why = isUnsupportedAction(name)
                                ? name + " is not supported: OPQ offers nothing for it"
                                : "unknown action: " + name;
    result.immediateReply =
        replyFrame(ActionReply::failure(kRetcodeUnknownAction, why), result.action);
    return result;
  }
  if (std::optional<std::string> refused = checkParams(result.action, result.row->params)) {
    result.immediateReply =
        replyFrame(ActionReply::failure(kRetcodeBadParams, *refused), result.action);
    result.row = nullptr;
    return result;
  }
  result.chatKey = chatKeyOf(*result.row, ActionParams(result.action), context);
  return result;
}

std::string run(const ActionRow& row, const JsonDocument& action, ActionContext& context) {
  return replyFrame(row.handler(ActionParams(action), context), action);
}

}  // namespace

ActionDispatcher::ActionDispatcher(ActionContext& context,
                                   std::function<void(std::string_view reply)> send,
                                   std::function<void(std::string_view line)> log, size_t workers)
    : context_(context),
      send_(std::move(send)),
      log_(std::move(log)),
      runner_(workers, [this](std::string reply) { sendReply(reply); }) {}

void ActionDispatcher::sendReply(std::string_view frame) {
  if (context_.stats != nullptr) ++context_.stats->packetSent;
  send_(frame);
}

void ActionDispatcher::onFrame(std::string_view text) {
  if (context_.stats != nullptr) ++context_.stats->packetReceived;
  // The cut may split a double-byte character; the log line is only a trace.
  log_(std::string(kActionReceived) + std::string(text.substr(0, kLoggedActionBytes)));
  Plan next = plan(context_, text);
  if (next.immediateReply) {
    sendReply(*next.immediateReply);
    return;
  }
  if (next.row == nullptr) return;
  const ActionRow& row = *next.row;
  if (row.logsExchange) log_(std::string(row.name) + ":" + std::string(text));
  if (next.async) sendReply(asyncFrame(next.action));
  const bool async = next.async;
  JsonDocument action = std::move(next.action);
  const bool queued =
      runner_.submit(std::move(next.chatKey), [this, &row, action, async]() -> std::string {
        std::string reply = run(row, action, context_);
        if (row.logsExchange || async) log_(std::string(row.name) + ":" + reply);
        // The async reply went out already; the result is only logged.
        return async ? std::string() : reply;
      });
  if (!queued && !async) {
    sendReply(replyFrame(ActionReply::failure(kRetcodeFailed, "the bridge is stopping"), action));
  }
}

bool ActionDispatcher::stop(std::chrono::milliseconds deadline) { return runner_.stop(deadline); }

std::string handleAction(ActionContext& context, std::string_view actionText) {
  Plan next = plan(context, actionText);
  if (next.immediateReply) return *next.immediateReply;
  if (next.row == nullptr) return {};
  std::string reply = run(*next.row, next.action, context);
  return next.async ? asyncFrame(next.action) : reply;
}

void onOneBotMessage(ActionDispatcher& dispatcher, int messageType, int messageHandle) {
  if (messageType == kBinaryFrame) {
    consoleLog(kBinaryReceived);
    return;
  }
  if (messageType != kTextFrame) return;
  dispatcher.onFrame(oneBotLink().GetMessageText(messageHandle));
}

}  // namespace bridge
