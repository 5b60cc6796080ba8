#include "events/intake.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge_settings.h"
#include "core/bridge_stats.h"
#include "core/console_log.h"
#include "events/event_table.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "links/bridge_links.h"
#include "links/onebot_events.h"
#include "links/ws_client.h"
#include "store/account_state.h"
#include "store/bridge_store.h"

namespace bridge {
namespace {

std::unique_ptr<EventIntake> processIntake;

}  // namespace

EventIntake::EventIntake(IntakeServices services) : services_(std::move(services)) {
  if (services_.members != nullptr && services_.opq != nullptr) {
    senders_ = std::make_unique<SenderDirectory>(*services_.members, *services_.opq);
    uins_ = std::make_unique<UinResolver>(*services_.members, *services_.opq);
  }
}

EventIntake::~EventIntake() { resolver_.stop(); }

bool EventIntake::firstUnknown(std::string_view name) {
  std::lock_guard lock(mutex_);
  return unknownNames_.emplace(name).second;
}

void EventIntake::handle(std::string_view eventText) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kUnknown = utf8ToLocalEscaped("未处理的OPQ事件[");
  static const std::string kUnknownTail = utf8ToLocalEscaped("](此名称只记录这一次):");

  // A failed parse leaves the document empty: the event then has no name and no row.
  JsonDocument event;
  event.parse(eventText, kPeerJson);
  const std::string name = event.getText("CurrentPacket.EventName");
  const EventRow* row = findEventRow(name);
  if (row == nullptr) {
    // The whole first event of a name shows what OPQ sends under it.
    if (firstUnknown(name)) services_.log(kUnknown + name + kUnknownTail + std::string(eventText));
    return;
  }
  // One OPQ serves several accounts and pushes every account's events to every client. Another
  // account's chat messages are still summarised on the console; nothing else of it is used.
  const std::string currentQq = event.getText("CurrentQQ");
  if (!currentQq.empty() && currentQq != bridgeSettings().botQq &&
      row->forward != ForwardRule::kMessage) {
    return;
  }

  std::vector<std::string> uids;
  if (row->uidsOf != nullptr) row->uidsOf(event, uids);
  ResolvedUins resolved;
  bool allKnown = true;
  for (const std::string& uid : uids) {
    std::optional<int64_t> uin = uins_ ? uins_->cached(uid) : std::nullopt;
    if (uin) {
      resolved.emplace_back(uid, *uin);
    } else {
      allKnown = false;
    }
  }
  // Without OPQ there is nothing to wait for: the event goes out with what is known.
  if (handedOver_.load() == 0 && (allKnown || uins_ == nullptr)) {
    process(event, eventText, *row, resolved);
    return;
  }
  handedOver_.fetch_add(1);
  const bool posted = resolver_.post(
      [this, event = std::move(event), text = std::string(eventText), row, uids = std::move(uids)] {
        ResolvedUins resolved;
        for (const std::string& uid : uids) {
          if (std::optional<int64_t> uin = uins_->resolve(uid)) resolved.emplace_back(uid, *uin);
        }
        process(event, text, *row, resolved);
        handedOver_.fetch_sub(1);
      });
  if (!posted) handedOver_.fetch_sub(1);  // the intake is stopping
}

void EventIntake::process(const JsonDocument& event, std::string_view eventText,
                          const EventRow& row, const ResolvedUins& uins) {
  static const std::string kTranslated = utf8ToLocalEscaped("转到onebot格式:");
  static const std::string kUnhandled = utf8ToLocalEscaped("未处理的OPQ事件[");
  static const std::string kUnhandledTail = utf8ToLocalEscaped("](此类只记录这一次):");

  const BridgeSettings& settings = bridgeSettings();
  const std::string currentQq = event.getText("CurrentQQ");
  int64_t selfId = 0;
  std::from_chars(settings.botQq.data(), settings.botQq.data() + settings.botQq.size(), selfId);
  const EventContext context{
      .botQq = settings.botQq,
      .selfId = selfId,
      .now = services_.clock ? services_.clock() : static_cast<int64_t>(std::time(nullptr)),
      .format = settings.messageFormat,
      .otherAccount = !currentQq.empty() && currentQq != settings.botQq,
      .eventText = eventText,
      .store = services_.store ? services_.store() : nullptr,
      .senders = senders_.get(),
      .members = services_.members,
      .account = services_.account,
      .uins = &uins,
  };
  const EventOutcome outcome = row.translate(event, context);

  if (!outcome.unhandledKind.empty()) {
    const std::string kind = std::string(row.name) + " " + outcome.unhandledKind;
    if (firstUnknown(kind))
      services_.log(kUnhandled + kind + kUnhandledTail + std::string(eventText));
  }
  // The log shows the text as the application receives it, so that the console turns its
  // escapes into the characters they stand for (an emoji shows as the emoji).
  std::string wireJson;
  if (!outcome.eventJson.empty()) {
    wireJson = bridgeEscapesToJson(outcome.eventJson);
    services_.log(kTranslated + wireJson);
  }
  for (const std::string& line : outcome.lines) services_.log(line);

  if (wireJson.empty() || !outcome.forwardable || context.otherAccount) return;
  switch (row.forward) {
    case ForwardRule::kNever:
      return;
    case ForwardRule::kMessage:
      // Forwarding the bot's own messages would make a bot that answers what it receives
      // answer itself for ever.
      if (outcome.fromBot) return;
      break;
    case ForwardRule::kAlways:
      break;
  }
  services_.forward(wireJson);
  if (services_.stats != nullptr) {
    ++services_.stats->packetSent;
    if (outcome.chatMessage) ++services_.stats->messageReceived;
  }
}

EventIntake& eventIntake() {
  if (processIntake == nullptr) {
    std::fprintf(stderr, "eventIntake used outside createEventIntake()/releaseEventIntake()\n");
    std::abort();
  }
  return *processIntake;
}

void createEventIntake(MemberCache& members, OpqClient& opq, BridgeStats* stats) {
  processIntake = std::make_unique<EventIntake>(IntakeServices{
      .forward = sendEventToOneBot,
      .log = consoleLog,
      .store = messageStore,
      .members = &members,
      .opq = &opq,
      .account = &accountState(),
      .stats = stats,
  });
}

void releaseEventIntake() { processIntake.reset(); }

void onOpqMessage(int messageType, int messageHandle) {
  if (messageType != kTextFrame) return;
  handleOpqEvent(utf8JsonToLocal(opqLink().GetMessageData(messageHandle)));
}

void handleOpqEvent(std::string_view eventText) { eventIntake().handle(eventText); }

}  // namespace bridge
