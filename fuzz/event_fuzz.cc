// Feeds arbitrary bytes, taken as a text frame from OPQ's event WebSocket, through the event
// intake (the event table's dispatch by EventName and its forward rules) and through every
// row's translator, without sockets. Any crash, sanitizer report or broken property is a
// finding:
//  - one frame gives at most one event to the OneBot application, and none for an event of
//    another account (CurrentQQ present and not the bot's);
//  - what is forwarded, and every event a translator makes, reaches the application as valid
//    UTF-8 JSON: an object with a post_type and the bot's self_id; a message event's
//    raw_message is a string, and in the string form `message` is the same string.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "events/event_table.h"
#include "events/intake.h"
#include "fuzz_support.h"
#include "json/document.h"
#include "json/text_templates.h"

namespace {

constexpr std::string_view kBotQq = "10000";
constexpr int64_t kNow = 1700000000;

std::vector<std::string>& forwarded() {
  static std::vector<std::string> events;
  return events;
}

bridge::IntakeServices services(bridge::MessageFormat format) {
  return bridge::IntakeServices{
      .botQq = std::string(kBotQq),
      .messageFormat = format,
      // The links send the text as UTF-8.
      .forward =
          [](std::string_view wire) { forwarded().push_back(bridge::localToUtf8Plain(wire)); },
      // Each line is put together here, as the console writer would.
      .log = [](bridge::ConsoleLine line) { (void)line.text(); },
      .clock = [] { return kNow; },
  };
}

// One intake per message format.
bridge::EventIntake& intake(bridge::MessageFormat format) {
  static bridge::EventIntake stringIntake(services(bridge::MessageFormat::kString));
  static bridge::EventIntake arrayIntake(services(bridge::MessageFormat::kArray));
  return format == bridge::MessageFormat::kArray ? arrayIntake : stringIntake;
}

// `wire` as the application receives it (UTF-8, after bridgeEscapesToJson).
void checkWireEvent(std::string_view wire, bridge::MessageFormat format) {
  const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, false);
  CHECK(!parsed.is_discarded());
  CHECK(parsed.is_object());
  CHECK(parsed.contains("post_type") && parsed["post_type"].is_string());
  CHECK(parsed.contains("self_id") && parsed["self_id"] == 10000);
  if (parsed["post_type"] != "message") return;
  CHECK(parsed["raw_message"].is_string());
  if (format == bridge::MessageFormat::kString) {
    CHECK(parsed["message"] == parsed["raw_message"]);
  } else {
    CHECK(parsed["message"].is_array());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The frame's local text, as the translators' lines show it.
  const std::string local = bridge::utf8JsonToLocal(bytes);
  const bridge::MessageFormat format =
      size % 2 == 0 ? bridge::MessageFormat::kString : bridge::MessageFormat::kArray;

  forwarded().clear();
  intake(format).handleFrame(bytes);
  CHECK(forwarded().size() <= 1);
  bridge::JsonDocument event;
  event.parse(local, bridge::kPeerJson);
  const std::string currentQq = event.getText("CurrentQQ");
  if (!currentQq.empty() && currentQq != kBotQq) CHECK(forwarded().empty());
  // What the parser takes of malformed JSON (raw control bytes in a literal, ...) may reach the
  // event as it was taken, a known defect of json/; only strict frames are held to valid output.
  const bool strict = bridge::fuzz::isStrictJson(bytes);
  if (strict) {
    for (const std::string& wire : forwarded()) checkWireEvent(wire, format);
  }

  // Every translator, whatever the event's name.
  const bridge::EventText text = bridge::EventText::fromUtf8(bytes);
  const bridge::EventContext context{
      .botQq = kBotQq,
      .selfId = 10000,
      .now = kNow,
      .format = format,
      .otherAccount = !currentQq.empty() && currentQq != kBotQq,
      .eventText = &text,
  };
  for (const bridge::EventRow& row : bridge::eventTable()) {
    const bridge::EventOutcome outcome = row.translate(event, context);
    if (outcome.eventJson.empty()) continue;
    bridge::JsonDocument json;
    CHECK(json.parse(outcome.eventJson));
    if (strict) {
      checkWireEvent(bridge::localToUtf8Plain(bridge::bridgeEscapesToJson(outcome.eventJson)),
                     format);
    }
  }
  return 0;
}
