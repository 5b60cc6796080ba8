#include "events/messages.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/notices.h"
#include "events/sender_directory.h"
#include "message/message_event.h"
#include "opq/opq_message.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "store/account_state.h"
#include "store/member_cache.h"
#include "store/message_store.h"

namespace bridge {
namespace {

constexpr int32_t kGroupMessage = 82;
constexpr int32_t kPrivateMessage = 166;

// The message as the store keeps it, without its segments (see storeMessage).
StoredMessage storedMessageOf(const OpqMessage& message, bool own) {
  StoredMessage stored;
  stored.kind = message.kind;
  stored.group = message.group;
  stored.peer = message.peer;
  stored.sender = message.sender;
  stored.senderNickname = message.senderNick;
  stored.msgSeq = message.msgSeq;
  stored.msgRandom = message.msgRandom;
  stored.msgTime = message.msgTime;
  stored.msgUid = message.msgUid;
  stored.own = own;
  return stored;
}

// Stores the message; its segment array is written on the store's thread, not here.
int32_t storeMessage(MessageStore& store, const OpqMessage& message, bool own) {
  return store
      .store(storedMessageOf(message, own), packSegments(message.segments),
             &segmentArrayTextOfPacked)
      .id;
}

// The sender's QQ nickname for sender.nickname. SenderNick is the name QQ shows, the group card
// when the member has one, so the nickname comes from what the member cache knows (a listing's
// Nick, a QueryUinByUid answer) and SenderNick stands in only while it knows nothing: asking
// OPQ here would hold up the event, and the group's listing is fetched in the background anyway.
std::string senderNickname(const OpqMessage& message, const EventContext& context) {
  if (context.members != nullptr && !context.otherAccount) {
    if (std::optional<std::string> nick =
            context.members->nicknameOf(message.group, message.sender))
      return std::move(*nick);
  }
  return message.senderNick;
}

// The summary line "收到信息:...", made on the console writer thread from the pieces the event
// path hands over. It is CQ-code-like text: what QQ users typed is escaped as in the CQ-code
// text, so a nickname cannot fake the fields that follow it.
class SummaryLine final : public LineComposer {
 public:
  // The numbers as OPQ wrote them; `senderNick` is SenderNick as OPQ sent it.
  SummaryLine(std::string fromUin, std::string currentQq, int32_t msgType, std::string senderUin,
              std::string senderNick, std::string groupName, std::string cqText)
      : fromUin_(std::move(fromUin)),
        currentQq_(std::move(currentQq)),
        senderUin_(std::move(senderUin)),
        senderNick_(std::move(senderNick)),
        groupName_(std::move(groupName)),
        cqText_(std::move(cqText)),
        msgType_(msgType) {}

  void compose(std::string& out) const override {
    // This file is UTF-8; its log texts are turned into local text once.
    static const std::string kReceived = utf8ToLocalEscaped("收到信息:");
    static const std::string kGroup = utf8ToLocalEscaped("群聊信息[来自=");
    static const std::string kPrivate = utf8ToLocalEscaped("私聊信息[来自=");
    static const std::string kOther = utf8ToLocalEscaped("未解析信息[来自=");
    static const std::string kType = utf8ToLocalEscaped("][类型=");
    static const std::string kSender = utf8ToLocalEscaped("][发送者=");
    static const std::string kSenderNick = utf8ToLocalEscaped("][发送者昵称=");
    static const std::string kGroupName = utf8ToLocalEscaped("][群名=");
    static const std::string kContent = utf8ToLocalEscaped("][内容=");

    const std::string& wording = msgType_ == kGroupMessage     ? kGroup
                                 : msgType_ == kPrivateMessage ? kPrivate
                                                               : kOther;
    out.reserve(out.size() + sizeHint());
    out.append(kReceived).append(wording).append(fromUin_);
    out.append("][bot=").append(currentQq_);
    out.append(kType).append(std::to_string(msgType_));
    out.append(kSender).append(senderUin_);
    out.append(kSenderNick).append(cqEscapeText(senderNick_));
    if (msgType_ == kGroupMessage) out.append(kGroupName).append(cqEscapeText(groupName_));
    out.append(kContent).append(cqText_).append("]");
  }

  size_t sizeHint() const override {
    return 128 + senderNick_.size() + groupName_.size() + cqText_.size();
  }

 private:
  const std::string fromUin_, currentQq_, senderUin_, senderNick_, groupName_, cqText_;
  const int32_t msgType_;
};

EventOutcome translateMessage(const JsonDocument& event, const EventContext& context,
                              TargetType fallbackKind) {
  static const std::string kEmpty = utf8ToLocalEscaped("Content为空,判断一下:");

  // A missing CurrentQQ is taken as this bot's.
  const std::string currentQq = event.getText("CurrentQQ");
  const std::string_view account = currentQq.empty() ? context.botQq : currentQq;
  OpqMessage message = readOpqMessage(event, account, fallbackKind);
  if (!context.otherAccount) {
    // OPQ that reports the account's messages has it connected to QQ, after a lost connection
    // too.
    if (context.account != nullptr) context.account->sawMessage();
    // The card a group message shows is the member's card now (member pages carry none).
    if (message.kind == kGroupTarget && context.members != nullptr &&
        event.typeAt("CurrentPacket.EventData.MsgHead.GroupInfo.GroupCard") == kJsonString) {
      context.members->noteCard(message.group, message.sender, message.senderCard);
    }
  }
  // OPQ reports a file uploaded to a group as a group message carrying the file.
  if (message.kind == kGroupTarget &&
      event.typeAt("CurrentPacket.EventData.MsgBody.File") == kJsonObject) {
    return groupUploadNotice(event, context);
  }
  const bool fromBot = std::to_string(message.sender) == account;
  const bool hasMessage = !message.segments.empty();
  // The event, the store and get_msg name the sender by nickname; the summary shows SenderNick.
  std::string shownName = message.senderNick;
  message.senderNick = senderNickname(message, context);

  MessageEventFacts facts;
  facts.selfId = context.selfId;
  facts.now = context.now;
  facts.format = context.format;
  facts.sent = fromBot && context.ownAsSent && !context.otherAccount;
  if (hasMessage && !context.otherAccount && context.store != nullptr) {
    facts.messageId = storeMessage(*context.store, message, fromBot);
  }
  if (message.kind == kGroupTarget && context.senders != nullptr) {
    if (std::optional<SenderDetails> details =
            context.senders->lookup(message.group, message.sender)) {
      facts.sender = std::move(*details);
    }
  }

  std::string cqText = cqCodeText(message.segments);
  EventOutcome outcome;
  outcome.eventJson = messageEventJson(message, cqText, facts);
  if (context.infoLines) {
    outcome.lines.emplace_back(
        LogLevel::kInfo,
        std::make_unique<const SummaryLine>(
            event.getText("CurrentPacket.EventData.MsgHead.FromUin"), event.getText("CurrentQQ"),
            message.msgType, event.getText("CurrentPacket.EventData.MsgHead.SenderUin"),
            std::move(shownName), std::move(message.groupName), std::move(cqText)));
  }
  if (!hasMessage) {
    // Nothing goes to the application for it.
    outcome.lines.emplace_back(LogLevel::kWarn, kEmpty + std::string(localEventText(context)));
    return outcome;
  }
  outcome.forwardable = true;
  outcome.chatMessage = true;
  outcome.fromBot = fromBot;
  return outcome;
}

}  // namespace

EventOutcome translateGroupMessageEvent(const JsonDocument& event, const EventContext& context) {
  return translateMessage(event, context, kGroupTarget);
}

EventOutcome translateFriendMessageEvent(const JsonDocument& event, const EventContext& context) {
  return translateMessage(event, context, kPrivateTarget);
}

}  // namespace bridge
