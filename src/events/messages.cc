#include "events/messages.h"

#include <cstdint>
#include <string>

#include "events/translate.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "store/message_store.h"

namespace bridge {
namespace {

constexpr int32_t kGroupMessage = 82;
constexpr int32_t kPrivateMessage = 166;

// What the store keeps of the message in `event`, for this bot's account `account`.
StoredMessage storedMessageOf(const JsonDocument& event, std::string_view account, bool own) {
  const JsonDocument head = event.getMember("CurrentPacket.EventData", "MsgHead");
  StoredMessage message;
  const int32_t fromType = head.getInt("FromType");
  message.kind = fromType == kGroupTarget       ? kGroupTarget
                 : fromType == kTemporaryTarget ? kTemporaryTarget
                                                : kPrivateTarget;
  if (message.kind == kGroupTarget) {
    message.group = head.getInt64("FromUin");
  } else {
    // The bot's own private sends come back with the bot as FromUin and the peer as ToUin.
    const bool fromAccount = head.getText("FromUin") == account;
    message.peer = head.getInt64(fromAccount ? "ToUin" : "FromUin");
    if (message.kind == kTemporaryTarget) {
      message.group = head.getInt64("C2CTempMessageHead.GroupCode");
      if (message.group == 0) message.group = head.getInt64("C2CTempMessageHead.GroupUin");
    }
  }
  message.sender = head.getInt64("SenderUin");
  message.senderNickname = head.getText("SenderNick");
  message.msgSeq = head.getInt64("MsgSeq");
  message.msgRandom = head.getInt64("MsgRandom");
  message.msgTime = head.getInt64("MsgTime");
  message.msgUid = head.getInt64("MsgUid");
  message.own = own;
  message.segments = messageSegmentsText(event);
  return message;
}

}  // namespace

EventOutcome translateMessageEvent(const JsonDocument& event, const EventContext& context) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kReceived = utf8ToLocalEscaped("收到信息:");
  static const std::string kEmpty = utf8ToLocalEscaped("Content为空,判断一下:");
  static const std::string kGroup = utf8ToLocalEscaped("群聊信息[来自=");
  static const std::string kPrivate = utf8ToLocalEscaped("私聊信息[来自=");
  static const std::string kOther = utf8ToLocalEscaped("未解析信息[来自=");
  static const std::string kType = utf8ToLocalEscaped("][类型=");
  static const std::string kSender = utf8ToLocalEscaped("][发送者=");
  static const std::string kSenderNick = utf8ToLocalEscaped("][发送者昵称=");
  static const std::string kGroupName = utf8ToLocalEscaped("][群名=");
  static const std::string kContent = utf8ToLocalEscaped("][内容=");

  // Read through a view of MsgHead, so each read resolves a short path.
  const JsonDocument head = event.getMember("CurrentPacket.EventData", "MsgHead");
  const std::string fromUin = head.getText("FromUin");
  const std::string currentQq = event.getText("CurrentQQ");
  const std::string senderUin = head.getText("SenderUin");
  const std::string senderNick = head.getText("SenderNick");
  const int32_t msgType = head.getInt("MsgType");
  const std::string groupName = head.getText("GroupInfo.GroupName");

  // A missing CurrentQQ is taken as this bot's.
  const std::string_view account = currentQq.empty() ? context.botQq : currentQq;
  const bool fromBot = !senderUin.empty() && senderUin == account;
  const JsonDocument body = event.getMember("CurrentPacket.EventData", "MsgBody");
  const bool hasMessage = !body.getText("Content").empty() || body.count("Images") > 0;
  int32_t messageId = 0;
  if (hasMessage && !context.otherAccount && context.store != nullptr) {
    messageId = context.store->store(storedMessageOf(event, account, fromBot)).id;
  }

  TranslatedEvent translated = context.format == MessageFormat::kArray
                                   ? buildSegmentEvent(event, messageId)
                                   : buildCqEvent(event, messageId);
  EventOutcome outcome;
  outcome.eventJson = std::move(translated.eventJson);

  // The summary is CQ-code-like text: what QQ users typed is escaped as in messageText, so a
  // nickname cannot fake the fields that follow it.
  const std::string& wording = msgType == kGroupMessage     ? kGroup
                               : msgType == kPrivateMessage ? kPrivate
                                                            : kOther;
  std::string summary = kReceived;
  summary.reserve(summary.size() + 128 + senderNick.size() + groupName.size() +
                  translated.messageText.size());
  summary.append(wording).append(fromUin);
  summary.append("][bot=").append(currentQq);
  summary.append(kType).append(std::to_string(msgType));
  summary.append(kSender).append(senderUin);
  summary.append(kSenderNick).append(cqEscapeText(senderNick));
  if (msgType == kGroupMessage) summary.append(kGroupName).append(cqEscapeText(groupName));
  summary.append(kContent).append(translated.messageText).append("]");
  outcome.lines.push_back(std::move(summary));

  if (translated.messageText.empty()) {
    outcome.lines.push_back(kEmpty + std::string(context.eventText));
    return outcome;
  }
  outcome.forwardable = true;
  outcome.fromBot = fromBot;
  return outcome;
}

}  // namespace bridge
