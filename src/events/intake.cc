#include "events/intake.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/bridge_stats.h"
#include "core/encoding.h"
#include "events/event_table.h"
#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

// glibc keeps the memory a burst of large buffers freed (a multi-megabyte event makes several
// copies on its way) mapped in the arena; past this much it is handed back at once. Small
// events never pay for the trim.
constexpr size_t kGiveBackAfterBytes = size_t{4} << 20;

// The size of the local text `wire` once the link has made it UTF-8, when that is more than
// `cap`; nullopt when it fits. A character of code page 936 takes one to three bytes of UTF-8
// for its one or two, so only a text past two thirds of the cap is counted, and in pieces, so
// that a huge event is never converted whole just to be measured. Pieces end after a byte
// below 0x30, which no multi-byte character of GB18030 holds.
std::optional<size_t> sizeOverCap(std::string_view wire, size_t cap) {
  if (wire.size() <= cap / 3 * 2) return std::nullopt;
  constexpr size_t kPiece = size_t{64} << 10;
  size_t utf8 = 0;
  for (size_t start = 0; start < wire.size();) {
    size_t end = std::min(start + kPiece, wire.size());
    while (end < wire.size() && static_cast<unsigned char>(wire[end - 1]) >= 0x30) ++end;
    utf8 += localToUtf8Plain(wire.substr(start, end - start)).size();
    start = end;
  }
  if (utf8 <= cap) return std::nullopt;
  return utf8;
}

}  // namespace

void giveBackMemoryAfterEvent(size_t eventBytes) {
#if defined(__GLIBC__)
  if (eventBytes >= kGiveBackAfterBytes) malloc_trim(0);
#else
  (void)eventBytes;
#endif
}

// An event held for the QQ numbers of its Uids or behind an earlier event of its chat.
struct EventIntake::HeldEvent {
  JsonDocument event;
  std::string text;  // as it came: UTF-8 or local text, as textIsUtf8 says
  bool textIsUtf8 = false;
  const EventRow* row = nullptr;
  std::atomic<size_t> asking{0};  // look-ups not yet answered
  std::mutex mu;
  ResolvedUins uins;  // guarded by mu until `asking` is 0, then only read
};

EventIntake::EventIntake(IntakeServices services) : services_(std::move(services)) {
  if (services_.members != nullptr && services_.opq != nullptr) {
    senders_ = std::make_unique<SenderDirectory>(*services_.members, *services_.opq);
    uins_ = std::make_unique<UinResolver>(*services_.members, *services_.opq);
  }
}

EventIntake::~EventIntake() {
  // Look-ups that end from now on, and the events they held, are dropped: what the deliveries
  // use (the links) may be gone already.
  stopping_ = true;
  if (uins_) uins_->stop();
}

bool EventIntake::firstUnknown(std::string_view name) {
  std::lock_guard lock(mutex_);
  return unknownNames_.emplace(name).second;
}

void EventIntake::handle(std::string_view eventText) {
  // A failed parse leaves the document empty: the event then has no name and no row.
  JsonDocument event;
  event.parse(eventText, kPeerJson);
  dispatch(std::move(event), EventText::fromLocal(eventText));
}

void EventIntake::handleParsedFrame(JsonDocument event, std::string_view utf8) {
  dispatch(std::move(event), EventText::fromUtf8(utf8));
}

void EventIntake::handleFrame(std::string_view utf8) {
  {
    JsonDocument event;
    event.parseUtf8(utf8, kPeerJson);
    dispatch(std::move(event), EventText::fromUtf8(utf8));
  }
  giveBackMemoryAfterEvent(utf8.size());
}

void EventIntake::dispatch(JsonDocument event, const EventText& text) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kUnknown = utf8ToLocalEscaped("未处理的OPQ事件[");
  static const std::string kUnknownTail = utf8ToLocalEscaped("](此名称只记录这一次):");

  if (services_.stats != nullptr) ++services_.stats->opqEvents;
  if (shows(LogLevel::kDebug)) {
    services_.log(
        ConsoleLine(LogLevel::kDebug, "OPQ event as received: " + std::string(text.local())));
  }
  const std::string name = event.getText("CurrentPacket.EventName");
  const EventRow* row = findEventRow(name);
  if (row == nullptr) {
    // The whole first event of a name shows what OPQ sends under it.
    if (firstUnknown(name)) {
      services_.log(
          ConsoleLine(LogLevel::kWarn, kUnknown + name + kUnknownTail + std::string(text.local())));
    }
    return;
  }
  // One OPQ serves several accounts and pushes every account's events to every client. Another
  // account's chat messages are still summarised on the console; nothing else of it is used.
  const std::string currentQq = event.getText("CurrentQQ");
  if (!currentQq.empty() && currentQq != services_.botQq && row->forward != ForwardRule::kMessage) {
    return;
  }

  std::vector<std::string> uids;
  if (row->uidsOf != nullptr) row->uidsOf(event, uids);
  // Without the cache and OPQ nothing is known or asked: the event goes out without numbers.
  ResolvedUins resolved;
  std::vector<std::string> asking;
  for (const std::string& uid : uids) {
    if (!uins_) break;
    const UinResolver::Known known = uins_->known(uid);
    if (known.state == UinResolver::State::kKnown) {
      resolved.emplace_back(uid, known.uin);
    } else if (known.state == UinResolver::State::kUnasked &&
               std::find(asking.begin(), asking.end(), uid) == asking.end()) {
      asking.push_back(uid);
    }
  }
  const std::string chat = eventChat(event, services_.botQq);
  if (asking.empty() && order_.quiet(chat)) {
    process(event, text, *row, resolved);
    return;
  }

  auto held = std::make_shared<HeldEvent>();
  held->event = std::move(event);
  // The text as it came: a copy of the UTF-8 costs less than making the local text, which a
  // line may never ask for.
  held->text = std::string(text.source());
  held->textIsUtf8 = text.isUtf8();
  held->row = row;
  held->uins = std::move(resolved);
  held->asking = asking.size();
  const ChatOrder::Ticket ticket = order_.admit(chat, !asking.empty(), [this, held] {
    if (stopping_) return;
    const EventText heldText =
        held->textIsUtf8 ? EventText::fromUtf8(held->text) : EventText::fromLocal(held->text);
    process(held->event, heldText, *held->row, held->uins);
    giveBackMemoryAfterEvent(held->text.size());
  });
  for (const std::string& uid : asking) {
    // False only while the intake stops: the event is dropped with the others held.
    uins_->resolve(uid, [this, held, ticket, uid](std::optional<int64_t> uin) {
      if (uin) {
        std::lock_guard lock(held->mu);
        held->uins.emplace_back(uid, *uin);
      }
      if (held->asking.fetch_sub(1) == 1 && !stopping_) order_.finish(ticket);
    });
  }
}

void EventIntake::process(const JsonDocument& event, const EventText& text, const EventRow& row,
                          const ResolvedUins& uins) {
  static const std::string kTranslated = utf8ToLocalEscaped("转到onebot格式:");
  static const std::string kUnhandled = utf8ToLocalEscaped("未处理的OPQ事件[");
  static const std::string kUnhandledTail = utf8ToLocalEscaped("](此类只记录这一次):");

  const std::string currentQq = event.getText("CurrentQQ");
  int64_t selfId = 0;
  std::from_chars(services_.botQq.data(), services_.botQq.data() + services_.botQq.size(), selfId);
  const EventContext context{
      .botQq = services_.botQq,
      .selfId = selfId,
      .now = services_.clock ? services_.clock() : static_cast<int64_t>(std::time(nullptr)),
      .format = services_.messageFormat,
      .otherAccount = !currentQq.empty() && currentQq != services_.botQq,
      .ownAsSent = static_cast<bool>(services_.forwardOwn),
      .eventText = &text,
      .store = services_.store ? services_.store() : nullptr,
      .senders = senders_.get(),
      .members = services_.members,
      .account = services_.account,
      .uins = &uins,
      .infoLines = shows(LogLevel::kInfo),
  };
  EventOutcome outcome = row.translate(event, context);

  if (!outcome.unhandledKind.empty()) {
    const std::string kind = std::string(row.name) + " " + outcome.unhandledKind;
    if (firstUnknown(kind)) {
      services_.log(ConsoleLine(LogLevel::kWarn,
                                kUnhandled + kind + kUnhandledTail + std::string(text.local())));
    }
  }
  // The log shows the text as the application receives it, so that the console turns its
  // escapes into the characters they stand for (an emoji shows as the emoji). The console
  // shares the text instead of a copy, and puts its line together on its own thread.
  std::shared_ptr<const std::string> wire;
  if (!outcome.eventJson.empty()) {
    wire = std::make_shared<const std::string>(bridgeEscapesToJson(outcome.eventJson));
    std::string().swap(outcome.eventJson);  // a large event is held once, not twice
    const size_t cap = services_.maxFrameBytes;
    if (std::optional<size_t> size = sizeOverCap(*wire, cap)) {
      // Its lines would carry the same text again.
      services_.log(ConsoleLine(
          LogLevel::kWarn, "OPQ event " + std::string(row.name) +
                               " not forwarded: as OneBot JSON it is " + std::to_string(*size) +
                               " bytes, more than the " + std::to_string(cap) +
                               " a frame may hold (--max-frame-bytes)"));
      return;
    }
  }
  const std::string_view wireJson = wire ? std::string_view(*wire) : std::string_view();
  bool forwarded = !wireJson.empty() && outcome.forwardable && !context.otherAccount;
  bool own = false;
  switch (row.forward) {
    case ForwardRule::kNever:
      forwarded = false;
      break;
    case ForwardRule::kMessage:
      // Forwarding the bot's own messages as messages would make a bot that answers what it
      // receives answer itself for ever; as "message_sent" they go only where asked for.
      if (outcome.fromBot) {
        own = forwarded && context.ownAsSent;
        forwarded = own;
      }
      break;
    case ForwardRule::kAlways:
      break;
  }
  // Only what goes to the application is said to be converted for it; the bot's own messages
  // are stored (for recalls and replies) and their form shown as such, with the id they got.
  if (context.infoLines) {
    if (forwarded) {
      services_.log(ConsoleLine(LogLevel::kInfo, kTranslated, wire));
    } else if (!wireJson.empty() && outcome.fromBot && !context.otherAccount) {
      services_.log(ConsoleLine(LogLevel::kInfo, "own message, stored and not forwarded: ", wire));
    }
  }
  for (ConsoleLine& line : outcome.lines) {
    if (shows(line.level())) services_.log(std::move(line));
  }
  if (!forwarded) return;
  (own ? services_.forwardOwn : services_.forward)(wireJson);
  if (services_.stats != nullptr) {
    ++services_.stats->packetSent;
    if (outcome.chatMessage && !own) ++services_.stats->messageReceived;
  }
}

}  // namespace bridge
