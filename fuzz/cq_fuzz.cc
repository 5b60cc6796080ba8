// Feeds arbitrary bytes, taken as a UTF-8 frame from the OneBot application, to the CQ-code
// escapes and parser, the text escapes on the way out and the send of a message. Any crash,
// sanitizer report or broken property below is a finding:
//  - cqUnescape undoes cqEscapeText and cqEscapeParam on local text, and the escaped text holds
//    no bracket (nor, for a parameter, a comma) where a character begins;
//  - text goes through the bridge exactly: UTF-8 made local and back is itself; a string that
//    bridgeEscapesToJson rewrote reaches the application as valid UTF-8 JSON whose value is
//    what localToUtf8 makes of the bridge's text; a strict JSON text read into a document and
//    written out as the links send it is the same JSON;
//  - CQ-code text: cqTextToSegments after cqCodeText gives back segments whose type and keys
//    are plain words, and any text read as CQ code and written again reads the same;
//  - the input read as a message (segment array, one segment or CQ-code string) and sent to a
//    group through the in-memory OPQ client: a refused send makes no send request, an accepted
//    one exactly one; every request is valid UTF-8 JSON; its uploads are the media segments'
//    files in order; the content of a message of text segments is their text;
//  - Base64 decodes back to the bytes; a file URL's path is absolute, and never read when it
//    holds a NUL.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_context.h"
#include "actions/dispatcher.h"
#include "actions/send_message.h"
#include "core/encoding.h"
#include "message/message_event.h"
#include "opq/opq_message.h"
#include "fuzz_support.h"
#include "json/document.h"
#include "json/text_templates.h"
#include "opq/testing/fake_opq_client.h"
#include "store/member_cache.h"

namespace {

using bridge::MessageSegment;
using bridge::fuzz::holdsAtBoundary;

std::string base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    CHECK(v >= 0);
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

void checkEscapes(std::string_view local) {
  const std::string text = bridge::cqEscapeText(local);
  const std::string param = bridge::cqEscapeParam(local);
  CHECK(bridge::cqUnescape(text) == local);
  CHECK(bridge::cqUnescape(param) == local);
  CHECK(!holdsAtBoundary(text, "[]"));
  CHECK(!holdsAtBoundary(param, "[],"));
  CHECK(bridge::cqUnescape(local).size() <= local.size());
}

void checkWireString(std::string_view local) {
  bridge::JsonDocument doc;
  doc.load();
  CHECK(doc.setText("s", local));
  const std::string wire = bridge::localToUtf8Plain(bridge::bridgeEscapesToJson(doc.toText()));
  const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, false);
  CHECK(!parsed.is_discarded());
  CHECK(parsed.is_object() && parsed.size() == 1 && parsed["s"].is_string());
  CHECK(parsed["s"] == bridge::localToUtf8(local));
}

// A strict JSON text from a peer, read into a document and written back out as the links send
// it, says exactly what it said.
void checkDocumentRoundTrip(std::string_view utf8) {
  if (!bridge::fuzz::isStrictJson(utf8)) return;
  bridge::JsonDocument doc;
  if (!doc.parse(bridge::utf8JsonToLocal(utf8), bridge::kPeerJson)) return;
  const std::string wire = bridge::localToUtf8Plain(bridge::bridgeEscapesToJson(doc.toText()));
  const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, false);
  CHECK(!parsed.is_discarded());
  CHECK(parsed == nlohmann::json::parse(utf8));
}

bool isPlainWord(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// What cqCodeText can write so that it reads back the same: text segments of one non-empty
// text, never two in a row; codes whose type and keys are plain words.
std::vector<MessageSegment> writable(const std::vector<MessageSegment>& segments) {
  std::vector<MessageSegment> out;
  for (const MessageSegment& segment : segments) {
    if (segment.type == "text") {
      const std::string text = segment.data.empty() ? "" : segment.data.front().second;
      if (text.empty()) continue;
      if (!out.empty() && out.back().type == "text") {
        out.back().data.front().second += text;
      } else {
        out.push_back({"text", {{"text", text}}});
      }
      continue;
    }
    if (!isPlainWord(segment.type)) continue;
    MessageSegment code{segment.type, {}};
    for (const auto& [key, value] : segment.data) {
      if (isPlainWord(key)) code.data.emplace_back(key, value);
    }
    out.push_back(std::move(code));
  }
  return out;
}

void checkCqCode(std::string_view local, const bridge::JsonDocument& message) {
  // Any text: one reading and writing later, it reads the same.
  const std::vector<MessageSegment> read = bridge::cqTextToSegments(local);
  const std::vector<MessageSegment> again = bridge::cqTextToSegments(bridge::cqCodeText(read));
  CHECK(bridge::cqTextToSegments(bridge::cqCodeText(again)) == again);
  // A text read as text is its own, whole.
  const std::vector<MessageSegment> text = bridge::cqTextToSegments(bridge::cqEscapeText(local));
  CHECK(text.size() == (local.empty() ? 0u : 1u));
  if (!local.empty()) CHECK(text[0] == (MessageSegment{"text", {{"text", std::string(local)}}}));

  std::string error;
  const auto segments = bridge::messageSegments(message, {}, false, &error);
  if (!segments) return;
  const std::vector<MessageSegment> expected = writable(*segments);
  CHECK(bridge::cqTextToSegments(bridge::cqCodeText(expected)) == expected);
}

// Sends `message` (the fuzz input as JSON) to group 5 through the in-memory OPQ client; `exact`
// when the input was strict JSON (what the parser makes of malformed JSON is not compared).
// What went to OPQ is compared with the message as the bridge read it from the frame.
void checkSend(const bridge::JsonDocument& message, bool exact) {
  bridge::JsonDocument action;
  CHECK(action.parse(R"({"action":"send_group_msg","params":{"group_id":5}})"));
  CHECK(action.putMember("params", "message", message));

  bridge::FakeOpqClient opq;
  bridge::MemberCache members;
  bridge::ActionContext context{opq, members, nullptr, "10000"};
  const std::string frame = action.toText();
  bridge::JsonDocument reply;
  CHECK(reply.parse(bridge::handleAction(context, frame)));
  const bool ok = reply.getText("status") == "ok";

  std::vector<std::string> uploads;
  std::string content;
  int sends = 0;
  bool rawBase64 = false;
  for (const bridge::FakeOpqCall& call : opq.calls()) {
    if (bridge::fuzz::isRawBase64Upload(call.cgiCmd, call.body)) {
      rawBase64 = true;
      continue;
    }
    const nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
    CHECK(!body.is_discarded() && body.is_object());
    if (call.cgiCmd == "PicUp.DataUp") {
      const nlohmann::json& request = body["CgiRequest"];
      uploads.push_back(request.contains("FileUrl") ? request["FileUrl"].get<std::string>()
                                                    : request["Base64Buf"].get<std::string>());
    } else if (call.cgiCmd == "MessageSvc.PbSendMsg") {
      ++sends;
      content = body["CgiRequest"]["Content"].get<std::string>();
    }
  }
  CHECK(sends == (ok ? 1 : 0));
  if (!ok || !exact || rawBase64) return;

  // The message as the bridge read it from the frame.
  bridge::JsonDocument received;
  CHECK(received.parse(frame, bridge::kPeerJson));
  std::string error;
  const auto segments = bridge::messageSegments(received, "params.message", false, &error);
  CHECK(segments.has_value());
  std::vector<std::string> expected;
  std::string texts;
  bool onlyText = true;
  for (const MessageSegment& segment : *segments) {
    onlyText = onlyText && segment.type == "text";
    if (segment.type == "text") {
      for (const auto& [key, value] : segment.data) {
        if (key == "text") {
          texts += value;
          break;
        }
      }
    }
    if (segment.type != "image" && segment.type != "record") continue;
    std::string file, url;
    for (const auto& [key, value] : segment.data) {
      if (key == "file" && file.empty()) file = value;
      if (key == "url" && url.empty()) url = value;
    }
    if (file.empty()) file = url;
    if (file.starts_with("base64://")) {
      expected.push_back(file.substr(9));
    } else if (file.starts_with("http://") || file.starts_with("https://")) {
      expected.push_back(bridge::localToUtf8(file));
    } else {
      return;  // a local file: its bytes are not looked at here
    }
  }
  CHECK(uploads == expected);
  if (onlyText) CHECK(content == bridge::localToUtf8(texts));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The frame as the OneBot link hands it over.
  const std::string local = bridge::utf8ToLocalEscaped(bytes, false);

  checkEscapes(local);
  checkWireString(local);
  // Text: what came in goes out exactly (each invalid UTF-8 piece as U+FFFD).
  if (bridge::fuzz::isValidUtf8(bytes)) CHECK(bridge::localToUtf8(local) == bytes);
  checkDocumentRoundTrip(bytes);
  (void)bridge::cqEscapeText(bytes);  // raw bytes: no crash is all that is asked
  (void)bridge::cqUnescape(bytes);
  (void)bridge::cqTextToSegments(bytes);

  const std::string encoded = bridge::base64Encode(bytes);
  CHECK(encoded.size() == (size + 2) / 3 * 4);
  CHECK(base64Decode(encoded) == bytes);
  const std::string path = bridge::localFilePath(local);
  CHECK(!path.empty() && path[0] == '/');
  // A NUL ("\u0000") would end the path early for the system: such a path is never read.
  if (path.find('\0') != std::string::npos) CHECK(!bridge::readLocalFile(path, 1 << 20).ok());

  bridge::JsonDocument message;
  if (!message.parse(bridge::utf8JsonToLocal(bytes), bridge::kPeerJson)) {
    message = bridge::JsonDocument::newString(local);
  }
  checkCqCode(local, message);
  checkSend(message, bridge::fuzz::isStrictJson(bytes));
  return 0;
}
