// JsonDocument::parseUtf8 against the parse it stands for, parse(utf8JsonToLocal(utf8)):
// document against document, error code and position, for every kind of text a peer may send.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

using namespace std::string_literals;

struct Outcome {
  bool ok = false;
  int code = 0;
  int position = 0;
  std::string utf16;  // the whole document, serialized as UTF-16 (no character lost)
};

Outcome oldParse(JsonDocument& doc, std::string_view utf8, const JsonParseOptions& options) {
  Outcome out;
  out.ok = doc.parse(utf8JsonToLocal(utf8), options, &out.code, &out.position);
  out.utf16 = doc.toUtf16();
  return out;
}

Outcome newParse(JsonDocument& doc, std::string_view utf8, const JsonParseOptions& options) {
  Outcome out;
  out.ok = doc.parseUtf8(utf8, options, &out.code, &out.position);
  out.utf16 = doc.toUtf16();
  return out;
}

// The two parses of `utf8` on fresh documents and on documents that held something, under the
// peer's options and the lenient ones; returns the code under the peer's options.
int expectSameParse(std::string_view utf8, const std::string& name) {
  const JsonParseOptions kinds[] = {
      kPeerJson,
      {},
      {.decodeUnicodeEscapes = true},
      {.ignoreOuterText = true},
      {.decodeUnicodeEscapes = true, .maxDepth = 3, .strict = true},
  };
  for (const JsonParseOptions& options : kinds) {
    JsonDocument oldDoc, newDoc;
    const Outcome before = oldParse(oldDoc, utf8, options);
    const Outcome after = newParse(newDoc, utf8, options);
    const std::string what = name + " (strict " + std::to_string(options.strict) + ", decode " +
                             std::to_string(options.decodeUnicodeEscapes) + ", outer " +
                             std::to_string(options.ignoreOuterText) + ", depth " +
                             std::to_string(options.maxDepth) + ")";
    EXPECT_EQ(after.ok, before.ok) << what;
    EXPECT_EQ(after.code, before.code) << what;
    EXPECT_EQ(after.position, before.position) << what;
    EXPECT_EQ(after.utf16, before.utf16) << what;
    // Into a document that already holds a tree: the root is reused the same way.
    JsonDocument oldUsed, newUsed;
    oldUsed.parse(R"({"x":[1,{"y":"z"}]})");
    newUsed.parse(R"({"x":[1,{"y":"z"}]})");
    EXPECT_EQ(newParse(newUsed, utf8, options).utf16, oldParse(oldUsed, utf8, options).utf16)
        << what << ", into a used document";
  }
  JsonDocument doc;
  int code = 0;
  doc.parseUtf8(utf8, kPeerJson, &code);
  return code;
}

struct Case {
  const char* name;
  std::string utf8;
  int code;  // under kPeerJson
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseUtf8, GivesTheDocumentOfTheLocalParse) {
  const Case cases[] = {
      {"ASCII", R"({"a":"hello","b":[true,false,null],"c":{}})", 0},
      {"numbers keep their text",
       R"({"a":[0,-1,1.5e3,12345678901234567890,-0.0,1E-400,7300000000000000001]})", 0},
      {"GBK characters", R"({"群":"测试群 你好，世界。","«":"·—…"})", 0},
      {"characters GBK does not hold", R"({"a":"한국어 € ع ཀ ₩"})", 0},
      {"emoji and other characters past U+FFFF", R"({"a":"😀👍🏽 𠀀 🀄"})", 0},
      {"simple escapes", R"({"a":"\" \\ \/ \b \f \n \r \t"})", 0},
      {"\\u escapes of ASCII, GBK and others", R"({"a":"\u0041\u4e2d\u4E2D\u20AC\uD55C\u00e9"})",
       0},
      {"\\u escapes of a surrogate pair", R"({"a":"\uD83D\uDE00","b":"\ud83d\ude00"})", 0},
      {"lone surrogate escapes",
       R"({"a":"\uD83D","b":"\uDE00","c":"\uD83Dx","d":"\uDE00\uD83D","e":"\uD83D\u0041"})", 0},
      {"\\u005C and \\u0022 and control escapes", R"({"a":"\u005C\u005cu0041\u0022\u0000\u001F"})",
       0},
      {"escapes in keys", R"({"\u4E2D\n\\":1,"😀":2,"\uD83D":3})", 0},
      {"raw tab and line breaks inside strings", "{\"a\":\"x\ty\nz\rw\"}", 0},
      {"raw control characters inside strings", "{\"a\":\"\x01\x02\x1F\x7F\"}", 0},
      {"raw control characters outside strings", "{\x01\"a\":1}", -4},
      {"a raw backspace inside a string", "{\"a\":\"\b\f\"}", 0},
      {"NUL inside a string", "{\"a\":\"x\0y\"}"s, 0},
      {"NUL outside strings", "{\"a\":\0 1}\0"s, 0},
      {"NUL as the whole text", "\0"s, -6},
      {"invalid UTF-8: continuation bytes alone", "{\"a\":\"\x80\xBF x\"}", 0},
      {"invalid UTF-8: overlong forms",
       "{\"a\":\"\xC0\xAF \xC1\xBF \xE0\x80\xAF \xF0\x80\x80\xAF\"}", 0},
      {"invalid UTF-8: encoded surrogates", "{\"a\":\"\xED\xA0\x80\xED\xBF\xBF\"}", 0},
      {"invalid UTF-8: past U+10FFFF and bytes never used",
       "{\"a\":\"\xF4\x90\x80\x80 \xF5\x80 \xFE\xFF\"}", 0},
      {"invalid UTF-8: sequences cut short", "{\"a\":\"\xE4\xB8 \xF0\x9F\x98 \xC3\"}", 0},
      {"invalid UTF-8: cut short at the end of the text", "{\"a\":\"\xE4\xB8", -6},
      {"invalid UTF-8 in a key", "{\"\xFF\xE4\":1}", 0},
      {"invalid UTF-8 outside strings", "{\"a\":1\xC3}", -4},
      {"GBK bytes sent as if they were UTF-8", "{\"a\":\"\xD6\xD0\xCE\xC4\"}", 0},
      {"a backslash outside strings", R"({\"a":1})", -4},
      {"a backslash at the end of a string", "{\"a\":\"\\", -6},
      {"a backslash that begins no escape", R"({"a":"\x41"})", 0},
      {"a \\u without four hexadecimal digits", R"({"a":"\u12G4"})", 0},
      {"deep nesting within the limit", nested(1000), 0},
      {"deep nesting past the limit", nested(1001), -7},
      {"nothing", "", -6},
      {"blanks only", " \t\r\n", -6},
      {"an unclosed object", R"({"a":1)", -5},
      {"an unclosed array", "[1,2", -5},
      {"an unclosed string", R"({"a":"x)", -6},
      {"no colon", R"({"a" 1})", -4},
      {"no value", R"({"a":})", -6},
      {"a trailing comma", "[1,2,]", -6},
      {"a number with a leading zero", "[01]", -6},
      {"a number past a double's range", "[1e400]", -6},
      {"a misspelt literal", "[tru]", -6},
      {"a bare key", "{a:1}", -4},
      {"single quotes", "{'a':'b'}", -4},
      {"text after the value", R"({"a":1} x)", -6},
      {"a scalar as the whole text", R"("中文😀")", 0},
      {"the empty key", R"({"":"\u005C"})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expectSameParse(c.utf8, c.name), c.code) << c.name;
  }
}

TEST(ParseUtf8, KeepsGbkCharactersAndEscapesTheRest) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parseUtf8(R"({"a":"中😀\u005C€","b":"\u0001"})", kPeerJson));
  // 中 in code page 936; the emoji as its surrogate pair and the rest as the bridge's escapes.
  EXPECT_EQ(doc.getText("a"), "\xD6\xD0\\uD83D\\uDE00\\u005C\\u20AC");
  EXPECT_EQ(doc.getText("b"), "\\u0001");
  int code = 0, position = 0;
  EXPECT_FALSE(doc.parseUtf8(R"({"a":"中😀"] )", kPeerJson, &code, &position));
  EXPECT_EQ(code, -4);
  // Units of the local text: 中 is one, the emoji's two escapes fourteen.
  EXPECT_EQ(position, 22);
  EXPECT_EQ(doc.count(), 0);
}

// A text far larger than the thread's buffer keeps, then small ones: the buffer grows and is
// given up, and the texts after it are read as before.
TEST(ParseUtf8, LargeTextsThenSmallOnes) {
  std::string big = R"({"a":")";
  for (int i = 0; i < 40000; ++i) big += i % 3 == 0 ? "中" : i % 3 == 1 ? "\x01" : "😀";
  big += R"("})";
  EXPECT_EQ(expectSameParse(big, "a large text"), 0);
  EXPECT_EQ(expectSameParse(R"({"a":"中"})", "a small text after it"), 0);
}

// Texts put together at random from the pieces the cases are made of.
TEST(ParseUtf8, RandomTextsParseAlike) {
  const std::vector<std::string> pieces = {
      "{",    "}",    "[",    "]",  "\"",  ":", ",",        "\\",   "\\u",      "D83D",
      "DE00", "005C", "0000", "中", "😀",   "€", "\x80",     "\xC3", "\xE4\xB8", "\xED\xA0",
      "\0"s,  "\x01", "\t",   " ",  "1",   "-", ".",        "e",    "true",     "null",
      "a",    "'",    "\\\"", "\n", "\\n", "0", "\xF0\x9F", "\xFF", "\\/",      "\x7F"};
  std::mt19937 random(20270103);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 24);
    for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    expectSameParse(text, "random text " + std::to_string(round));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace bridge
