// Every code point from U+0001 to U+10FFFF through the conversions a text takes inside the
// bridge, in both directions, batched into a few large texts:
//   - an event: OPQ's UTF-8 frame -> utf8JsonToLocal -> parse -> getText -> setText into the
//     OneBot event -> serialize -> bridgeEscapesToJson -> localToUtf8Plain -> the application's
//     JSON reader;
//   - an action: the application's UTF-8 frame -> utf8JsonToLocal -> parse -> getText ->
//     localToUtf8 (the text of OPQ's request body);
//   - a plain text: utf8ToLocalEscaped -> localToUtf8.
// Each frame is written twice: with the characters raw, and with every one of them as a JSON
// \u escape (as some writers send them).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

constexpr uint32_t kBatchSize = 0x10000;

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUnitEscape(std::string& out, uint32_t unit) {
  char escape[8];
  std::snprintf(escape, sizeof(escape), "\\u%04x", unit);
  out += escape;
}

// The code points [first, last] without the surrogates.
std::vector<uint32_t> codePoints(uint32_t first, uint32_t last) {
  std::vector<uint32_t> points;
  for (uint32_t cp = first; cp <= last; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) points.push_back(cp);
  }
  return points;
}

std::string utf8Of(const std::vector<uint32_t>& points) {
  std::string out;
  for (uint32_t cp : points) appendUtf8(out, cp);
  return out;
}

// A JSON string literal of the code points: raw where JSON allows it, or every one escaped.
std::string jsonLiteral(const std::vector<uint32_t>& points, bool escapeAll) {
  std::string out = "\"";
  for (uint32_t cp : points) {
    if (escapeAll && cp > 0xFFFF) {
      appendUnitEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
      appendUnitEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (escapeAll || cp < 0x20) {
      appendUnitEscape(out, cp);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      appendUtf8(out, cp);
    }
  }
  return out + "\"";
}

std::vector<uint32_t> decodeUtf8(std::string_view utf8) {
  std::vector<uint32_t> points;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    points.push_back(cp);
    i += length;
  }
  return points;
}

// Empty when `got` holds exactly `expected`; else where they part.
std::string firstDifference(const std::vector<uint32_t>& expected, std::string_view got) {
  const std::vector<uint32_t> points = decodeUtf8(got);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i >= points.size() || points[i] != expected[i]) {
      char text[96];
      std::snprintf(text, sizeof(text), "U+%04X came back as %s (code point %zu of %zu)",
                    expected[i], i < points.size() ? "another character" : "nothing", i,
                    expected.size());
      return text;
    }
  }
  if (points.size() != expected.size()) return "more characters came back than went in";
  return {};
}

std::string eventPath(const std::string& literal) {
  const std::string frame =
      R"({"CurrentPacket":{"EventData":{"MsgBody":{"Content":)" + literal + "}}}}";
  JsonDocument event;
  if (!event.parse(utf8JsonToLocal(frame), kPeerJson)) return "<no parse>";
  JsonDocument oneBot;
  oneBot.load();
  oneBot.setText("message", event.getText("CurrentPacket.EventData.MsgBody.Content"));
  const std::string wire = localToUtf8Plain(bridgeEscapesToJson(oneBot.toText()));
  // The application's reader is strict JSON: a raw control character or a bad escape throws.
  const nlohmann::json read = nlohmann::json::parse(wire, nullptr, false);
  if (read.is_discarded()) return "<not JSON>";
  return read["message"].get<std::string>();
}

std::string actionPath(const std::string& literal) {
  const std::string frame = R"({"action":"send_msg","params":{"message":)" + literal + "}}";
  JsonDocument action;
  if (!action.parse(utf8JsonToLocal(frame), kPeerJson)) return "<no parse>";
  return localToUtf8(action.getText("params.message"));
}

TEST(TextRoundTripTest, EveryCodePointSurvivesBothDirections) {
  for (uint32_t first = 1; first <= 0x10FFFF; first += kBatchSize) {
    const std::vector<uint32_t> points =
        codePoints(first, std::min<uint32_t>(first + kBatchSize - 1, 0x10FFFF));
    if (points.empty()) continue;
    const std::string utf8 = utf8Of(points);
    SCOPED_TRACE(::testing::Message() << "batch from U+" << std::hex << first);
    EXPECT_EQ(firstDifference(points, localToUtf8(utf8ToLocalEscaped(utf8))), "") << "plain text";
    for (bool escapeAll : {false, true}) {
      const std::string literal = jsonLiteral(points, escapeAll);
      const char* form = escapeAll ? "every character a JSON escape" : "raw characters";
      EXPECT_EQ(firstDifference(points, eventPath(literal)), "") << "event, " << form;
      EXPECT_EQ(firstDifference(points, actionPath(literal)), "") << "action, " << form;
    }
  }
}

// What a message carries that the walk above cannot: U+0000, lone surrogates, line breaks in
// the forms QQ and applications send, and backslashes a user typed.
TEST(TextRoundTripTest, SpecialTextsArriveAsTheyWereSent) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string literal;  // the JSON string literal a peer sends
    std::string arrives;  // the UTF-8 text the other side must get
  } cases[] = {
      {"a typed escape and a path", R"("\\u005bCQ:at,qq=10000\\u005d C:\\users\\u0041dmin")",
       R"(\u005bCQ:at,qq=10000\u005d C:\users\u0041dmin)"},
      {"backslashes before escapes", R"("\\\\u0041 \\\u0041")", R"(\\u0041 \A)"},
      {"U+0000 as an escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"a raw NUL", std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
      {"a lone high surrogate", R"("x\ud800y")", "x" + kReplacement + "y"},
      {"a lone low surrogate at the end", R"("x\udfff")", "x" + kReplacement},
      {"line feeds stay line feeds", R"("l1\nl2\r\nl3\rl4")", "l1\nl2\r\nl3\rl4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventPath(c.literal), c.arrives) << "event, " << c.name;
    EXPECT_EQ(actionPath(c.literal), c.arrives) << "action, " << c.name;
  }
}

// Random documents written by a strict JSON writer, with the characters raw or (ensure_ascii)
// every one above ASCII escaped, strings long enough to cross the scan's 16-byte blocks, and at
// times a NUL after the document: every string reads back exactly.
TEST(TextRoundTripTest, RandomDocumentsReadBackExactly) {
  const std::vector<std::string> pieces = {"a",
                                           "0123456789abcdefghij",
                                           "\"",
                                           "\\",
                                           "\\u005b",
                                           "\\\"",
                                           "'",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\n",
                                           "\r\n",
                                           "\t",
                                           "[]{}:,",
                                           "\xE4\xB8\xAD",
                                           "\xF0\x9F\x98\x80",
                                           "\xE2\x82\xAC",
                                           "\xEE\x80\x80"};
  std::mt19937 random(17);
  for (int round = 0; round < 400; ++round) {
    nlohmann::json document = nlohmann::json::array();
    std::vector<std::string> strings;
    for (int k = static_cast<int>(random() % 6) + 1; k > 0; --k) {
      std::string text;
      for (int m = static_cast<int>(random() % 12); m > 0; --m)
        text += pieces[random() % pieces.size()];
      strings.push_back(text);
      if (random() % 2 == 0) {
        document.push_back(text);
      } else {
        document.push_back({{"k", text}});
      }
    }
    std::string frame = document.dump(-1, ' ', random() % 2 == 0);
    if (random() % 4 == 0) frame += '\0';
    JsonDocument parsed;
    ASSERT_TRUE(parsed.parse(utf8JsonToLocal(frame), kPeerJson)) << frame;
    for (size_t i = 0; i < strings.size(); ++i) {
      const std::string path = "[" + std::to_string(i) + "]";
      const std::string local =
          parsed.typeAt(path) == kJsonObject ? parsed.getText(path + ".k") : parsed.getText(path);
      ASSERT_EQ(localToUtf8(local), strings[i]) << frame;
    }
  }
}

}  // namespace
}  // namespace bridge
