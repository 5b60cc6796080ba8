#include "events/intake.h"

#include <cstdint>
#include <string>

#include "core/bridge_settings.h"
#include "core/console_log.h"
#include "events/translate.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "links/bridge_links.h"
#include "links/onebot_events.h"
#include "links/ws_client.h"

namespace bridge {
namespace {

constexpr int32_t kGroupMessage = 82;
constexpr int32_t kPrivateMessage = 166;

}  // namespace

void handleOpqEvent(std::string_view eventText) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kTranslated = utf8ToLocalEscaped("转到onebot格式:");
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

  // One parse serves the summary and the translation; a failure leaves the document empty, and
  // every read below then gives "" or 0.
  JsonDocument event;
  event.parse(eventText);
  // Read through a view of MsgHead, so each read resolves a short path.
  const JsonDocument head = event.getMember("CurrentPacket.EventData", "MsgHead");
  const std::string fromUin = head.getText("FromUin");
  const std::string currentQq = event.getText("CurrentQQ");
  const std::string senderUin = head.getText("SenderUin");
  const std::string senderNick = head.getText("SenderNick");
  const int32_t msgType = head.getInt("MsgType");
  const std::string groupName = head.getText("GroupInfo.GroupName");

  const BridgeSettings& settings = bridgeSettings();
  const TranslatedEvent translated = settings.messageFormat == MessageFormat::kArray
                                         ? buildSegmentEvent(event)
                                         : buildCqEvent(event);

  // The log shows the text as the application receives it, so that consoleLog turns its
  // escapes into the characters they stand for (an emoji shows as the emoji).
  const std::string wireJson = bridgeEscapesToJson(translated.eventJson);
  consoleLog(kTranslated + wireJson);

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
  consoleLog(summary);

  if (translated.messageText.empty()) {
    consoleLog(kEmpty + std::string(eventText));
    return;
  }
  // One OPQ serves several accounts and pushes every account's events to every client; a missing
  // CurrentQQ is taken as this bot's.
  const std::string& account = currentQq.empty() ? settings.botQq : currentQq;
  if (!currentQq.empty() && currentQq != settings.botQq) return;
  // OPQ reports the bot's own messages back as new messages; forwarding them would make a bot
  // that answers what it receives answer itself for ever.
  if (!senderUin.empty() && senderUin == account) return;
  sendWireTextToOneBot(wireJson);
}

void onOpqMessage(int messageType, int messageHandle) {
  if (messageType != kTextFrame) return;
  handleOpqEvent(utf8ToLocalEscaped(opqLink().GetMessageData(messageHandle), false));
}

}  // namespace bridge
