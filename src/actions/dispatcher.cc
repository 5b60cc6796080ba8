#include "actions/dispatcher.h"

#include <memory>
#include <optional>
#include <utility>

#include "actions/action_table.h"
#include "actions/replies.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "metrics/bridge_metrics.h"

namespace bridge {
namespace {

// Console lines in the local code page: "收到调用:" and "收到了字节集！".
constexpr std::string_view kActionReceived = "\xCA\xD5\xB5\xBD\xB5\xF7\xD3\xC3:";
constexpr std::string_view kBinaryReceived =
    "\xCA\xD5\xB5\xBD\xC1\xCB\xD7\xD6\xBD\xDA\xBC\xAF\xA3\xA1";

// "…" in the local code page.
constexpr std::string_view kEllipsis = "\xA1\xAD";

constexpr size_t kLoggedActionBytes = 100;
constexpr std::string_view kAsyncSuffix = "_async";
constexpr std::string_view kRateLimitedSuffix = "_rate_limited";

// The action label of frames that name no action the bridge knows: the names an application
// makes up must not each become a label.
constexpr std::string_view kInvalidFrame = "invalid";
constexpr std::string_view kUnknownAction = "unknown";

void countAction(const ActionContext& context, std::string_view action, int retcode) {
  if (context.metrics != nullptr) context.metrics->actionDone(action, retcode);
}

std::string refusedFrame(std::string_view why) {
  return replyFrame(ActionReply::failure(kRetcodeBadFrame, std::string(why)), JsonDocument());
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The \uXXXX escape at text[i], if there is one: its unit, else -1.
int escapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHexDigit(text[k])) return -1;
    unit = unit * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// The length of the character that starts at text[i] in local text.
size_t characterBytes(std::string_view text, size_t i) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  if (b >= 0x81 && b <= 0xFE && i + 1 < text.size()) {
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    // GB18030's four-byte form: lead, digit, lead, digit.
    if (second >= '0' && second <= '9' && i + 3 < text.size()) return 4;
    return 2;
  }
  const int unit = escapeAt(text, i);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const int low = escapeAt(text, i + 6);
    if (low >= 0xDC00 && low <= 0xDFFF) return 12;
  }
  return unit >= 0 ? 6 : 1;
}

// `name` without `suffix`, when it ends with it (and is more than it).
bool cutSuffix(std::string& name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  name.resize(name.size() - suffix.size());
  return true;
}

}  // namespace

// What the delivery thread decided about one frame.
struct ActionDispatcher::Plan {
  std::optional<std::string> immediateReply;  // answered at once (nothing to run)
  const ActionRow* row = nullptr;             // else: run this row
  bool async = false;
  bool rateLimited = false;  // "_rate_limited": async, behind the send queue
  JsonDocument action;
  std::string chatKey;
  MessageFormat replyFormat = MessageFormat::kString;  // how get_msg writes its message
};

namespace {

using Plan = ActionDispatcher::Plan;

Plan plan(const ActionContext& context, std::string_view text) {
  Plan result;
  int code = 0;
  if (!result.action.parse(text, kPeerJson, &code)) {
    // No echo can be read from it, so the reply has none; the application still learns that
    // its frame was refused.
    result.action.clear();
    countAction(context, kInvalidFrame, kRetcodeBadFrame);
    result.immediateReply = refusedFrame(
        code == -7 ? "the frame nests deeper than " + std::to_string(kPeerJson.maxDepth) + " levels"
                   : std::string("the frame is not valid JSON"));
    return result;
  }
  if (result.action.typeAt("") != kJsonObject) {
    result.action.clear();
    countAction(context, kInvalidFrame, kRetcodeBadFrame);
    result.immediateReply = refusedFrame("the frame is no JSON object");
    return result;
  }
  if (result.action.typeAt("action") != kJsonString) {
    countAction(context, kInvalidFrame, kRetcodeBadFrame);
    result.immediateReply = replyFrame(
        ActionReply::failure(kRetcodeBadFrame, "the frame names no action"), result.action);
    return result;
  }
  std::string name = result.action.getText("action");
  if (cutSuffix(name, kRateLimitedSuffix)) {
    result.rateLimited = true;
    result.async = true;
  } else if (cutSuffix(name, kAsyncSuffix)) {
    result.async = true;
  }
  result.row = findAction(name);
  if (result.row == nullptr) {
    const bool unsupported = isUnsupportedAction(name);
    // The standard's actions are a known few; any other name counts as unknown.
    countAction(context, unsupported ? std::string_view(name) : kUnknownAction,
                kRetcodeUnknownAction);
    const std::string why = unsupported ? name + " is not supported: OPQ offers nothing for it"
                                        : "unknown action: " + name;
    result.immediateReply =
        replyFrame(ActionReply::failure(kRetcodeUnknownAction, why), result.action);
    return result;
  }
  if (std::optional<std::string> refused = checkParams(result.action, result.row->params)) {
    countAction(context, result.row->name, kRetcodeBadParams);
    result.immediateReply =
        replyFrame(ActionReply::failure(kRetcodeBadParams, *refused), result.action);
    result.row = nullptr;
    return result;
  }
  result.chatKey = chatKeyOf(*result.row, ActionParams(result.action), context);
  return result;
}

std::string run(const ActionRow& row, const JsonDocument& action, ActionContext& context,
                MessageFormat format) {
  const ActionReply reply = row.handler(ActionParams(action, format), context);
  countAction(context, row.name, reply.retcode);
  return replyFrame(reply, action);
}

}  // namespace

ActionDispatcher::ActionDispatcher(ActionContext& context,
                                   std::function<void(std::string_view reply)> send, LogRoutine log,
                                   size_t workers, ActionQueueLimits limits,
                                   RateLimitSettings rateLimit)
    : context_(context),
      send_(std::move(send)),
      log_(std::move(log)),
      paceEverySend_(rateLimit.enabled),
      runner_(
          workers, [this](std::string reply) { sendReply(reply); }, limits),
      sendQueue_(rateLimit.frequency, rateLimit.bucket, rateLimit.queue) {
  sendQueue_.start();
  if (context_.metrics != nullptr) runner_.setQueueGauge(&context_.metrics->actionQueueLength());
}

void ActionDispatcher::sendReply(std::string_view frame, const ReplySink& sink) {
  if (context_.stats != nullptr) ++context_.stats->packetSent;
  if (sink) {
    sink(frame);
  } else {
    send_(frame);
  }
}

void ActionDispatcher::logReceived(std::string_view text) {
  if (context_.stats != nullptr) ++context_.stats->packetReceived;
  log_(LogLevel::kInfo, std::string(kActionReceived) + cutForLog(text, kLoggedActionBytes));
}

void ActionDispatcher::onWireFrame(std::string_view utf8, ReplySink sink,
                                   std::optional<MessageFormat> format) {
  // The local form hides some faults of the text as sent (a raw control character or a bad
  // escape in a string becomes an escape of the bridge's), so the wire bytes are checked too.
  // Depth is left to the parse, which names it.
  if (!isStrictJson(utf8)) {
    logReceived(utf8JsonToLocal(utf8));
    countAction(context_, kInvalidFrame, kRetcodeBadFrame);
    sendReply(refusedFrame("the frame is not valid JSON"), sink);
    return;
  }
  onFrame(utf8JsonToLocal(utf8), std::move(sink), format);
}

void ActionDispatcher::onBinaryFrame(ReplySink sink) {
  if (context_.stats != nullptr) ++context_.stats->packetReceived;
  log_(LogLevel::kInfo, kBinaryReceived);
  countAction(context_, kInvalidFrame, kRetcodeBadFrame);
  sendReply(refusedFrame("binary frames are not supported"), sink);
}

void ActionDispatcher::onFrame(std::string_view text, ReplySink sink,
                               std::optional<MessageFormat> format) {
  const MessageFormat replyFormat = format.value_or(context_.messageFormat);
  logReceived(text);
  Plan next = plan(context_, text);
  if (next.immediateReply) {
    sendReply(*next.immediateReply, sink);
    return;
  }
  if (next.row == nullptr) return;
  next.replyFormat = replyFormat;
  const ActionRow& row = *next.row;
  if (row.logsExchange) log_(LogLevel::kInfo, std::string(row.name) + ":" + std::string(text));
  if (next.rateLimited || (paceEverySend_ && postsMessage(row, ActionParams(next.action)))) {
    pace(std::move(next), text, std::move(sink));
    return;
  }
  start(std::move(next), std::move(sink), false);
}

void ActionDispatcher::start(Plan next, ReplySink sink, bool answered) {
  const ActionRow& row = *next.row;
  const bool async = next.async;
  const MessageFormat replyFormat = next.replyFormat;
  JsonDocument action = std::move(next.action);
  const ActionRunner::Admission admission = runner_.submit(
      std::move(next.chatKey), [this, &row, action, async, sink, replyFormat]() -> std::string {
        std::string reply = run(row, action, context_, replyFormat);
        if (row.logsExchange || async) log_(LogLevel::kInfo, std::string(row.name) + ":" + reply);
        // The async reply went out already; the result is only logged.
        if (async) return std::string();
        if (!sink) return reply;
        // The frame's own session gets it; the runner's routine sends nothing for "".
        sendReply(reply, sink);
        return std::string();
      });
  std::optional<ActionReply> refusal;
  switch (admission.outcome) {
    case ActionRunner::Admission::kQueued:
      // Sent after the job is queued, so an async action the queue refuses gets that refusal
      // as its one reply; the job's own result never goes out, so no order is at stake.
      if (async && !answered) sendReply(asyncFrame(action), sink);
      return;
    case ActionRunner::Admission::kBusy:
      refusal = ActionReply::failure(
          kRetcodeBusy, "busy: " + std::to_string(admission.waiting) + " actions waiting");
      break;
    case ActionRunner::Admission::kStopping:
      refusal = ActionReply::failure(kRetcodeFailed, "the bridge is stopping");
      break;
  }
  countAction(context_, row.name, refusal->retcode);
  if (answered) {
    log_(LogLevel::kWarn, action.getText("action") + " was not run: " + refusal->message);
  } else {
    sendReply(replyFrame(*refusal, action), sink);
  }
}

void ActionDispatcher::pace(Plan next, std::string_view text, ReplySink sink) {
  // Every reply the delivery thread or stop() may still give is made now: once queued, the
  // action belongs to the thread that runs one of its routines.
  const bool async = next.async;
  const std::string queuedReply = async ? asyncFrame(next.action) : std::string();
  const std::string fullReply =
      replyFrame(ActionReply::failure(kRetcodeBusy, "send queue full"), next.action);
  const std::string stoppedReply = replyFrame(
      ActionReply::failure(kRetcodeFailed, "the bridge is stopping: not sent"), next.action);
  const std::string shown = cutForLog(text, kLoggedActionBytes);
  const std::string_view name = next.row->name;  // the table's, for as long as the process
  // std::function must be copyable; the plan goes to whichever routine runs.
  auto held = std::make_shared<Plan>(std::move(next));
  const SendQueue::Admission queued = sendQueue_.push({
      .go =
          [this, held, sink, async] {
            // Its async reply went out when it was queued.
            start(std::move(*held), sink, async);
          },
      .notSent =
          [this, sink, async, shown, stoppedReply, name] {
            countAction(context_, name, kRetcodeFailed);
            log_(LogLevel::kWarn, "not sent, the bridge is stopping: " + shown);
            if (!async) sendReply(stoppedReply, sink);
          },
  });
  switch (queued) {
    case SendQueue::Admission::kQueued:
      // After the push: a send the queue refuses gets that refusal as its one reply.
      if (async) sendReply(queuedReply, sink);
      break;
    case SendQueue::Admission::kFull:
      countAction(context_, name, kRetcodeBusy);
      sendReply(fullReply, sink);
      break;
    case SendQueue::Admission::kStopping:
      countAction(context_, name, kRetcodeFailed);
      sendReply(stoppedReply, sink);
      break;
  }
}

bool ActionDispatcher::runJob(std::string chatKey, std::function<void()> job) {
  return static_cast<bool>(runner_.submit(std::move(chatKey), [job = std::move(job)] {
    job();
    return std::string();
  }));
}

bool ActionDispatcher::stop(std::chrono::milliseconds deadline) {
  // The queue first: a send it let go still reaches the runner, which takes it before stopping.
  if (const size_t notSent = sendQueue_.stop(); notSent > 0) {
    log_(LogLevel::kWarn,
         std::to_string(notSent) + " queued sends were not sent: the bridge is stopping");
  }
  return runner_.stop(deadline);
}

std::string handleAction(ActionContext& context, std::string_view actionText) {
  Plan next = plan(context, actionText);
  if (next.immediateReply) return *next.immediateReply;
  if (next.row == nullptr) return {};
  std::string reply = run(*next.row, next.action, context, context.messageFormat);
  return next.async ? asyncFrame(next.action) : reply;
}

std::string cutForLog(std::string_view text, size_t maxBytes) {
  size_t kept = 0;
  while (kept < text.size()) {
    const size_t next = kept + characterBytes(text, kept);
    if (next > maxBytes) break;
    kept = next;
  }
  if (kept >= text.size()) return std::string(text);
  return std::string(text.substr(0, kept)) + std::string(kEllipsis) + " (" +
         std::to_string(text.size() - kept) + " bytes more)";
}

}  // namespace bridge
