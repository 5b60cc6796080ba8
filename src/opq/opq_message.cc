#include "opq/opq_message.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

constexpr int32_t kXmlCard = 12;
constexpr int32_t kVideoMessage = 19;
constexpr int32_t kJsonCard = 51;


MessageSegment segment(std::string type, std::string key, std::string value) {
  MessageSegment made{std::move(type), {}};
  made.data.emplace_back(std::move(key), std::move(value));
  return made;
}

MessageSegment mediaSegment(std::string type, const JsonDocument& media, std::string_view suffix) {
  MessageSegment made{std::move(type), {}};
  made.data.emplace_back("file", media.getText("FileMd5") + std::string(suffix));
  made.data.emplace_back("url", media.getText("Url"));
  return made;
}

struct Mention {
  std::string qq;    // the QQ number, or "all"
  std::string mark;  // "@" + Nick, as it stands in Content; "@" alone when Nick is empty
  bool placed = false;
};

// The mentions of AtUinLists, in its order. An entry that is no object or has no Uin is no
// mention.
std::vector<Mention> mentionsOf(const JsonDocument& body) {
  std::vector<Mention> mentions;
  const int count = body.typeAt("AtUinLists") == kJsonArray ? body.count("AtUinLists") : 0;
  for (int i = 0; i < count; ++i) {
    const JsonDocument entry = body.getElement("AtUinLists", i);
    if (entry.typeAt("") != kJsonObject) continue;
    std::string uin = entry.getText("Uin");
    if (uin.empty()) continue;
    if (uin == "0") uin = "all";
    mentions.push_back(Mention{std::move(uin), "@" + entry.getText("Nick")});
  }
  return mentions;
}

// The mention that is not yet placed and whose mark starts at content[at], the longest when
// several do ("@cat" and "@cat2"); nullptr when none.
Mention* mentionAt(std::string_view content, size_t at, std::vector<Mention>& mentions) {
  Mention* best = nullptr;
  for (Mention& mention : mentions) {
    if (mention.placed || mention.mark.size() < 2) continue;  // "@" alone marks no place
    if (content.compare(at, mention.mark.size(), mention.mark) != 0) continue;
    if (best == nullptr || mention.mark.size() > best->mark.size()) best = &mention;
  }
  return best;
}

// The face id of a "[表情N]" that starts at content[at] and its length; {"" , 0} when none does.
std::pair<std::string, size_t> faceAt(std::string_view content, size_t at) {
  // This file is UTF-8; the marker is turned into local text once.
  static const std::string kFaceOpen = utf8ToLocalEscaped("[表情");
  if (content.compare(at, kFaceOpen.size(), kFaceOpen) != 0) return {"", 0};
  size_t end = at + kFaceOpen.size();
  while (end < content.size() && content[end] >= '0' && content[end] <= '9') ++end;
  const size_t digits = end - at - kFaceOpen.size();
  if (digits == 0 || digits > 9 || end >= content.size() || content[end] != ']') return {"", 0};
  return {std::string(content.substr(at + kFaceOpen.size(), digits)), end + 1 - at};
}

// Content as text, at and face segments in the order they stand in it; mentions whose mark is
// not in the text go in front.
void appendContent(std::string_view content, std::vector<Mention>& mentions,
                   std::vector<MessageSegment>& segments) {
  std::vector<MessageSegment> pieces;
  std::string text;
  auto endText = [&] {
    if (!text.empty()) pieces.push_back(segment("text", "text", std::move(text)));
    text.clear();
  };
  for (size_t i = 0; i < content.size();) {
    if (content[i] == '@') {
      if (Mention* mention = mentionAt(content, i, mentions)) {
        endText();
        pieces.push_back(segment("at", "qq", mention->qq));
        mention->placed = true;
        i += mention->mark.size();
        continue;
      }
    } else if (content[i] == '[') {
      if (auto [id, length] = faceAt(content, i); length > 0) {
        endText();
        pieces.push_back(segment("face", "id", std::move(id)));
        i += length;
        continue;
      }
    }
    const size_t length = localCharacterLength(content, i);
    text.append(content, i, length);
    i += length;
  }
  endText();
  for (const Mention& mention : mentions) {
    if (!mention.placed) segments.push_back(segment("at", "qq", mention.qq));
  }
  for (MessageSegment& piece : pieces) segments.push_back(std::move(piece));
}

std::vector<MessageSegment> segmentsOf(const JsonDocument& body) {
  std::vector<MessageSegment> segments;
  const int32_t subMsgType = body.getInt("SubMsgType");
  const std::string content = body.getText("Content");
  if (subMsgType == kXmlCard || subMsgType == kJsonCard) {
    if (!content.empty()) {
      segments.push_back(segment(subMsgType == kXmlCard ? "xml" : "json", "data", content));
    }
    return segments;
  }
  const bool hasVideo = body.typeAt("Video") == kJsonObject;
  // A video message's Content is a sentence for clients that cannot show videos.
  if (!(hasVideo && subMsgType == kVideoMessage)) {
    std::vector<Mention> mentions = mentionsOf(body);
    appendContent(content, mentions, segments);
  }
  // Only objects are pictures: a list of 100,000 nulls is no 100,000 empty image segments.
  const int images = body.typeAt("Images") == kJsonArray ? body.count("Images") : 0;
  for (int i = 0; i < images; ++i) {
    const JsonDocument image = body.getElement("Images", i);
    if (image.typeAt("") == kJsonObject) segments.push_back(mediaSegment("image", image, ".image"));
  }
  if (body.typeAt("Voice") == kJsonObject) {
    segments.push_back(mediaSegment("record", body.getMember("", "Voice"), ".amr"));
  }
  if (hasVideo) segments.push_back(mediaSegment("video", body.getMember("", "Video"), ".video"));
  return segments;
}

}  // namespace

OpqMessage readOpqMessage(const JsonDocument& event, std::string_view account,
                          TargetType fallbackKind) {
  // Views of the event's parts; a missing part gives an empty view, which reads "" and 0.
  const JsonDocument head = event.getMember("CurrentPacket.EventData", "MsgHead");
  const JsonDocument body = event.getMember("CurrentPacket.EventData", "MsgBody");
  OpqMessage message;
  const int32_t fromType = head.getInt("FromType");
  message.kind = fromType == kGroupTarget       ? kGroupTarget
                 : fromType == kPrivateTarget   ? kPrivateTarget
                 : fromType == kTemporaryTarget ? kTemporaryTarget
                                                : fallbackKind;
  if (message.kind == kGroupTarget) {
    message.group = head.getInt64("FromUin");
    message.senderCard = head.getText("GroupInfo.GroupCard");
    message.groupName = head.getText("GroupInfo.GroupName");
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
  message.senderNick = head.getText("SenderNick");
  message.msgType = head.getInt("MsgType");
  message.msgSeq = head.getInt64("MsgSeq");
  message.msgRandom = head.getInt64("MsgRandom");
  message.msgTime = head.getInt64("MsgTime");
  message.msgUid = head.getInt64("MsgUid");
  message.segments = segmentsOf(body);
  return message;
}

}  // namespace bridge
