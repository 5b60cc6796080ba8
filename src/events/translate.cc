#include "events/translate.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

// The event's two parts are read through views, so each read resolves a short path.
constexpr std::string_view kEventData = "CurrentPacket.EventData";
// MsgHead members.
constexpr std::string_view kFromType = "FromType";
constexpr std::string_view kSenderUin = "SenderUin";
constexpr std::string_view kSenderNick = "SenderNick";
constexpr std::string_view kFromUin = "FromUin";
constexpr std::string_view kGroupCard = "GroupInfo.GroupCard";
constexpr std::string_view kToUin = "ToUin";
constexpr std::string_view kMsgTime = "MsgTime";
constexpr std::string_view kMsgSeq = "MsgSeq";
// MsgBody members.
constexpr std::string_view kContent = "Content";
constexpr std::string_view kAtUinLists = "AtUinLists";
constexpr std::string_view kImages = "Images";

enum class Form { kCq, kSegment };

// Replaces every occurrence of `from` in `text` that starts where a character starts, left to
// right; replaced text is not searched again. '@' (0x40) is also a valid trail byte of a
// two-byte character, so a plain byte search could cut a character in two.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string result;
  result.reserve(text.size() + to.size());
  for (std::string::size_type i = 0; i < text.size();) {
    if (text.compare(i, from.size(), from) == 0) {
      result.append(to);
      i += from.size();
      continue;
    }
    const bool leadByte = static_cast<unsigned char>(text[i]) >= 0x81 && i + 1 < text.size();
    const std::string::size_type length = leadByte ? 2 : 1;
    result.append(text, i, length);
    i += length;
  }
  text = std::move(result);
}

// Appends one message segment: `type` first, then its data members in the order given.
class SegmentWriter {
 public:
  explicit SegmentWriter(JsonDocument& output) : output_(output) {}

  void append(std::string_view type,
              std::initializer_list<std::pair<std::string_view, std::string_view>> data) {
    const std::string prefix = "message[" + std::to_string(index_++) + "].";
    output_.setText(prefix + "type", type);
    for (const auto& [key, value] : data) {
      output_.setText(prefix + "data." + std::string(key), value);
    }
  }

 private:
  JsonDocument& output_;
  int index_ = 0;  // the count of `message` in the output; only this writer adds to it
};

// Both translations, in the order that gives each form its member order.
TranslatedEvent translate(const JsonDocument& input, Form form, int32_t messageId) {
  const bool segments = form == Form::kSegment;
  // Views of the event's parts; a missing part gives an empty view, which reads "" and 0.
  const JsonDocument head = input.getMember(kEventData, "MsgHead");
  const JsonDocument body = input.getMember(kEventData, "MsgBody");
  JsonDocument output;
  output.load();
  SegmentWriter writer(output);

  const int32_t fromType = head.getInt(kFromType);
  const std::string_view kind = fromType == 1 ? "private" : fromType == 2 ? "group" : "";

  JsonDocument sender = output.at("sender");
  if (segments) {
    sender.setInt64("user_id", head.getInt64(kSenderUin));
  } else {
    sender.setText("user_id", head.getText(kSenderUin));
  }
  sender.setText("nickname", head.getText(kSenderNick));

  std::string imageText;
  auto addImages = [&] {
    const int images = body.count(kImages);
    for (int i = 0; i < images; ++i) {
      const JsonDocument image = body.getElement(kImages, i);
      const std::string md5 = image.getText("FileMd5");
      const std::string url = image.getText("Url");
      imageText.append("[CQ:image,file=")
          .append(cqEscapeParam(md5))
          .append(".image,subType=0,url=")
          .append(cqEscapeParam(url))
          .append("]");
      if (segments)
        writer.append("image", {{"file", md5 + ".image"}, {"subType", "0"}, {"url", url}});
    }
  };

  std::string messageText;
  if (kind == "group") {
    if (segments) {
      output.setInt64("group_id", head.getInt64(kFromUin));
    } else {
      output.setText("group_id", head.getText(kFromUin));
    }
    sender.setText("card", head.getText(kGroupCard));

    // Mentions are matched on the escaped text with the escaped nickname, so a nickname holding
    // `[` or `&` still finds its mention.
    messageText = cqEscapeText(body.getText(kContent));
    const int mentions = body.count(kAtUinLists);
    for (int i = 0; i < mentions; ++i) {
      const JsonDocument mention = body.getElement(kAtUinLists, i);
      const std::string uin = mention.getText("Uin");
      const std::string nick = mention.getText("Nick");
      replaceAll(messageText, "@" + cqEscapeText(nick) + " ",
                 "[CQ:at,qq=" + cqEscapeParam(uin) + "] ");
      if (segments) writer.append("at", {{"qq", uin}});
    }
    addImages();
    if (segments) writer.append("text", {{"text", body.getText(kContent)}});
    messageText += imageText;
  } else {
    addImages();
    const std::string content = body.getText(kContent);
    if (segments) writer.append("text", {{"text", content}});
    messageText = cqEscapeText(content) + imageText;
    output.setText("sub_type", "friend");
  }

  output.setText("post_type", "message");
  output.setText("message_type", kind);
  if (segments) {
    output.setInt64("message_seq", head.getInt64(kMsgSeq));
    output.setInt64("user_id", head.getInt64(kSenderUin));
    output.setInt64("self_id", head.getInt64(kToUin));
    output.setInt64("time", head.getInt64(kMsgTime));
  } else {
    output.setText("user_id", head.getText(kSenderUin));
    output.setText("self_id", head.getText(kToUin));
    output.setText("time", head.getText(kMsgTime));
  }
  output.setInt("message_id", messageId);
  output.setText("raw_message", messageText);
  if (!segments) output.setText("message", messageText);

  return TranslatedEvent{output.toText(), std::move(messageText)};
}

TranslatedEvent parseAndTranslate(std::string_view eventText, Form form, int32_t messageId) {
  JsonDocument input;
  input.parse(eventText);  // a failure leaves the document empty: every read gives "" or 0
  return translate(input, form, messageId);
}

}  // namespace

TranslatedEvent buildCqEvent(std::string_view eventText, int32_t messageId) {
  return parseAndTranslate(eventText, Form::kCq, messageId);
}

TranslatedEvent buildSegmentEvent(std::string_view eventText, int32_t messageId) {
  return parseAndTranslate(eventText, Form::kSegment, messageId);
}

TranslatedEvent buildCqEvent(const JsonDocument& event, int32_t messageId) {
  return translate(event, Form::kCq, messageId);
}

TranslatedEvent buildSegmentEvent(const JsonDocument& event, int32_t messageId) {
  return translate(event, Form::kSegment, messageId);
}

std::string messageSegmentsText(const JsonDocument& event) {
  JsonDocument written;
  written.parse(translate(event, Form::kSegment, 0).eventJson);
  return written.toText("message");
}

}  // namespace bridge
