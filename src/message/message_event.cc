#include "message/message_event.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace bridge {

std::string messageEventJson(const ChatMessage& message, std::string_view cqText,
                             const MessageEventFacts& facts) {
  const bool group = message.kind == kGroupTarget;
  JsonDocument output;
  output.load();
  output.setInt64("time", message.msgTime > 0 ? message.msgTime : facts.now);
  output.setInt64("self_id", facts.selfId);
  output.setText("post_type", facts.sent ? "message_sent" : "message");
  output.setText("message_type", group ? "group" : "private");
  output.setText("sub_type", group                              ? "normal"
                             : message.kind == kTemporaryTarget ? "group"
                                                                : "friend");
  output.setInt("message_id", facts.messageId);
  output.setInt64("user_id", message.sender);
  if (facts.sent && !group) output.setInt64("target_id", message.peer);
  if (group || message.group != 0) output.setInt64("group_id", message.group);
  if (group) output.setNull("anonymous");
  if (facts.format == MessageFormat::kArray) {
    writeSegments(output, "message", message.segments);
  } else {
    output.setText("message", cqText);
  }
  output.setText("raw_message", cqText);
  output.setInt("font", 0);
  JsonDocument sender = output.at("sender");
  sender.setInt64("user_id", message.sender);
  sender.setText("nickname", message.senderNick);
  sender.setText("sex", "unknown");
  sender.setInt("age", 0);
  if (group) {
    sender.setText("card", message.senderCard);
    sender.setText("area", "");
    sender.setText("level", facts.sender.level);
    sender.setText("role", facts.sender.role);
    sender.setText("title", facts.sender.title);
  }
  return output.toText();
}

}  // namespace bridge
