#include "message/message_event.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "json/text_writer.h"

namespace bridge {

std::string messageEventJson(const ChatMessage& message, std::string_view cqText,
                             const MessageEventFacts& facts) {
  const bool group = message.kind == kGroupTarget;
  const std::string segments =
      facts.format == MessageFormat::kArray ? segmentArrayText(message.segments) : std::string();
  std::string out;
  out.reserve(320 + 2 * cqText.size() + segments.size() + message.senderNick.size() +
              message.senderCard.size());
  // Written straight as text, in the members' order (see the header).
  JsonTextWriter output(out);
  output.beginObject();
  output.integer("time", message.msgTime > 0 ? message.msgTime : facts.now);
  output.integer("self_id", facts.selfId);
  output.text("post_type", facts.sent ? "message_sent" : "message");
  output.text("message_type", group ? "group" : "private");
  output.text("sub_type", group                              ? "normal"
                          : message.kind == kTemporaryTarget ? "group"
                                                             : "friend");
  output.integer("message_id", facts.messageId);
  output.integer("user_id", message.sender);
  if (facts.sent && !group) output.integer("target_id", message.peer);
  if (group || message.group != 0) output.integer("group_id", message.group);
  if (group) output.null("anonymous");
  if (facts.format == MessageFormat::kArray) {
    output.raw("message", segments);
  } else {
    output.text("message", cqText);
  }
  output.text("raw_message", cqText);
  output.integer("font", 0);
  output.beginObject("sender");
  output.integer("user_id", message.sender);
  output.text("nickname", message.senderNick);
  output.text("sex", "unknown");
  output.integer("age", 0);
  if (group) {
    output.text("card", message.senderCard);
    output.text("area", "");
    output.text("level", facts.sender.level);
    output.text("role", facts.sender.role);
    output.text("title", facts.sender.title);
  }
  output.endObject();
  output.endObject();
  return out;
}

}  // namespace bridge
