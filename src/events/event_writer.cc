#include "events/event_writer.h"

#include <string>

#include "json/text_templates.h"

namespace bridge {

JsonDocument startEvent(const EventContext& context, int64_t time, std::string_view postType,
                        std::string_view kindKey, std::string_view kind) {
  JsonDocument output;
  output.load();
  output.setInt64("time", time > 0 ? time : context.now);
  output.setInt64("self_id", context.selfId);
  output.setText("post_type", postType);
  output.setText(kindKey, kind);
  return output;
}

EventOutcome forwardableOutcome(const JsonDocument& event) {
  EventOutcome outcome;
  outcome.eventJson = event.toText();
  outcome.forwardable = true;
  return outcome;
}

EventOutcome unresolvedOutcome(std::string_view eventName, std::string_view who,
                               std::string_view uid) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kUnresolved = utf8ToLocalEscaped("无法得知");
  static const std::string kUid = utf8ToLocalEscaped("的QQ号(Uid=");
  static const std::string kNotForwarded = utf8ToLocalEscaped("),事件未转发:");
  EventOutcome outcome;
  outcome.lines.emplace_back(LogLevel::kWarn, kUnresolved + utf8ToLocalEscaped(who) + kUid +
                                                  std::string(uid) + kNotForwarded +
                                                  std::string(eventName));
  return outcome;
}

JsonDocument eventData(const JsonDocument& event) {
  return event.getMember("CurrentPacket", "EventData");
}

}  // namespace bridge
