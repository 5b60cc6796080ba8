#include "json/text_templates.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/encoding.h"

namespace bridge {
namespace {

// Local text holds GBK bytes; the source file is UTF-8, so local characters are written as bytes.
const std::string kZhong = "\xD6\xD0";                 // 中
const std::string kQuoteMarker = "#\xD2\xFD\xBA\xC5";  // "#引号"
const std::string kTrailBackslash = "\x95\x5C";        // two-byte characters whose trail
const std::string kTrailOpenBracket = "\x95\x5B";      // byte equals an ASCII character
const std::string kTrailCloseBracket = "\x95\x5D";
const std::string kTrailBackquote = "\x95\x60";
const std::string kTrailTilde = "\x95\x7E";
const std::string kFourByteSupplementary = "\x95\x32\x82\x36";  // U+20000 in GB18030

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string hexOf(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += bytesToHex(std::string_view(&c, 1)) + " ";
  return out;
}

TEST(QuoteTemplate, RewritesTemplates) {
  const Case cases[] = {
      {"backquotes", "{`type`:`image`,`data`:{`file`:`",
       "{\"type\":\"image\",\"data\":{\"file\":\""},
      {"alternating quotation marks", "a~b~c~d",
       "a\xA1\xB0"
       "b\xA1\xB1"
       "c\xA1\xB0"
       "d"},
      {"%n", "x%ny", "x\r\ny"},
      {"%N", "x%Ny", "x\r\n\r\ny"},
      {"other % stays", "100% %x", "100% %x"},
      {"% at the end", "5%", "5%"},
      {"no rescan of a replacement", "%%n", "%\r\n"},
      {"trail bytes are not ` or ~", kTrailBackquote + kTrailTilde + "`",
       kTrailBackquote + kTrailTilde + "\""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(quoteTemplate(c.input)), hexOf(c.expected)) << c.name;
  }
}

TEST(TextBetween, CutsBetweenMarkers) {
  struct BetweenCase {
    const char* name;
    std::string text, start, end;
    int startPosition;
    bool ignoreCase;
    std::string expected;
  } cases[] = {
      {"quote placeholders", "a\"x\"b", kQuoteMarker, kQuoteMarker, 1, false, "x"},
      {"placeholder inside a marker", "{\"a\":\"v\"}",
       kQuoteMarker + "a" + kQuoteMarker + ":" + kQuoteMarker, kQuoteMarker, 1, false, "v"},
      {"end marker missing", "[CQ:at,qq=1", "qq=", "]", 1, false, ""},
      {"start marker missing", "abc", "x", "c", 1, false, ""},
      {"markers touch", "a\"\"b", kQuoteMarker, kQuoteMarker, 1, false, ""},
      {"first occurrence", "<1><2>", "<", ">", 1, false, "1"},
      {"start position", "[1][2]", "[", "]", 4, false, "2"},
      {"start position past every start", "[1][2]", "[", "]", 5, false, ""},
      {"start position beyond the text", "[1]", "[", "]", 9, false, ""},
      {"case differs", "<A>x</a>", "<a>", "</A>", 1, false, ""},
      {"ignore case", "<A>x</a>", "<a>", "</A>", 1, true, "x"},
      {"end marker inside a character", "file=" + kTrailCloseBracket + "]", "file=", "]", 1, false,
       kTrailCloseBracket},
      {"start marker inside a character", kTrailOpenBracket + "x]", "[", "]", 1, false, ""},
      {"ignore case leaves trail bytes alone", "\x95\x61x|", "\x95\x41", "|", 1, true, ""},
      {"gbk markers", kZhong + "1" + kZhong, kZhong, kZhong, 1, false, "1"},
  };
  for (const BetweenCase& c : cases) {
    EXPECT_EQ(textBetween(c.text, c.start, c.end, c.startPosition, c.ignoreCase), c.expected)
        << c.name;
  }
}

TEST(Utf8ToLocalEscaped, EscapesWhatCodePage936CannotHoldOrGiveBack) {
  const Case cases[] = {
      {"gbk character then ascii",
       "\xE4\xB8\xAD"
       "a",
       kZhong + "a"},
      {"emoji", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"four-byte GB18030 form", "\xC2\xA9", "\\u00A9"},
      {"two-byte form outside GB2312 ascii", "\xC3\xA9", "\xA8\xA6"},
      {"U+FFFF", "\xEF\xBF\xBF", "\\uFFFF"},
      {"the backslash", "\\", "\\u005C"},
      {"a typed escape stays text", "\\u005b", "\\u005Cu005b"},
      {"a path as typed", "C:\\users\\u0041dmin", "C:\\u005Cusers\\u005Cu0041dmin"},
      {"brackets stay", "[CQ:at,qq=1]", "[CQ:at,qq=1]"},
      {"U+0000", std::string("a\0b", 3), "a\\u0000b"},
      {"control characters a JSON string cannot hold", "\x01\x07\x0B\x1F",
       "\\u0001\\u0007\\u000B\\u001F"},
      {"line breaks, tabs and the rest JSON names stay", "a\r\nb\tc\nd\b\f", "a\r\nb\tc\nd\b\f"},
      // Code page 936 has a form for these, but one that does not come back as the character.
      {"euro sign", "\xE2\x82\xAC", "\\u20AC"},
      {"m with acute", "\xE1\xB8\xBF", "\\u1E3F"},
      {"CJK radical", "\xE2\xBA\x81", "\\u2E81"},
      {"ideographic description character", "\xE2\xBF\xB0", "\\u2FF0"},
      {"U+3447", "\xE3\x91\x87", "\\u3447"},
      {"vertical form", "\xEF\xB8\x90", "\\uFE10"},
      {"U+9FB4", "\xE9\xBE\xB4", "\\u9FB4"},
      {"private use", "\xEE\x80\x80\xEE\x97\xA5", "\\uE000\\uE5E5"},
      {"invalid byte",
       "a\x80"
       "b",
       "a\\uFFFDb"},
      {"incomplete sequence at the end", "a\xE4\xB8", "a\\uFFFD"},
      {"incomplete sequence before text",
       "a\xE4\xB8"
       "b",
       "a\\uFFFDb"},
      {"encoded surrogate",
       "a\xED\xA0\xBD"
       "b",
       "a\\uFFFD\\uFFFD\\uFFFDb"},
      {"overlong form", "\xC0\x80", "\\uFFFD\\uFFFD"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(utf8ToLocalEscaped(c.input)), hexOf(c.expected)) << c.name;
  }
  EXPECT_EQ(utf8ToLocalEscaped("a[b\\c]d", true), "a\\u005Bb\\u005Cc\\u005Dd");
}

// Whether local text keeps its contract: every backslash begins \uXXXX, no NUL byte, every
// byte above 0x7F part of a two-byte character.
bool isWellFormedLocalText(std::string_view local) {
  for (size_t i = 0; i < local.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(local[i]);
    if (b == 0) return false;
    if (b >= 0x80) {
      if (b < 0x81 || b > 0xFE || i + 1 >= local.size()) return false;
      const unsigned char trail = static_cast<unsigned char>(local[i + 1]);
      if (trail < 0x40 || trail == 0x7F || trail > 0xFE) return false;
      ++i;
    } else if (b == '\\') {
      if (i + 6 > local.size() || local[i + 1] != 'u') return false;
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(local[k]))) return false;
      }
      i += 5;
    }
  }
  return true;
}

// UTF-8 -> local text -> UTF-8 gives back the same bytes, whatever the mixture of typed
// escapes, backslashes, controls and characters code page 936 holds or does not.
TEST(Utf8ToLocalEscaped, RandomTextsComeBackExactly) {
  const std::vector<std::string> pieces = {"a",
                                           "[",
                                           "\\",
                                           "]",
                                           "u",
                                           "005b",
                                           "\\u005b",
                                           "\\u0000",
                                           "\\uD83D",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\r\n",
                                           "\xE4\xB8\xAD",
                                           "\xF0\x9F\x98\x80",
                                           "\xC2\xA9",
                                           "\xE2\x82\xAC",
                                           "\xEF\xBF\xBE",
                                           "\xEE\x97\xA5",
                                           "\xE6\x98\x9E"};  // a character with trail byte 0x5C
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string utf8;
    for (int k = static_cast<int>(random() % 10); k > 0; --k)
      utf8 += pieces[random() % pieces.size()];
    const std::string local = utf8ToLocalEscaped(utf8);
    ASSERT_TRUE(isWellFormedLocalText(local)) << "bytes " << hexOf(utf8);
    ASSERT_EQ(hexOf(localToUtf8(local)), hexOf(utf8)) << "bytes " << hexOf(utf8);
  }
}

TEST(Utf8JsonToLocal, StringsParseToLocalText) {
  const Case cases[] = {
      {"plain JSON", R"({"a":[1,true,null],"b":"x y"})", R"({"a":[1,true,null],"b":"x y"})"},
      {"an escaped backslash is the user's", R"(["x\\y"])", R"(["x\\u005Cy"])"},
      {"a typed escape stays text", R"(["\\u005bCQ:at\\u005d"])",
       R"(["\\u005Cu005bCQ:at\\u005Cu005d"])"},
      {"JSON escapes are resolved", R"(["\u005b\u0041\u4e2d"])", "[\"[A" + kZhong + "\"]"},
      {"a quote stays escaped", R"(["say \"hi\" \u0022"])", R"(["say \"hi\" \""])"},
      {"solidus", R"(["a\/b"])", R"(["a/b"])"},
      {"line breaks and tabs go in raw", R"(["l1\nl2\r\nl3\tx\b\f"])", "[\"l1\nl2\r\nl3\tx\b\f\"]"},
      {"U+0000 escaped", R"(["a\u0000b"])", R"(["a\\u0000b"])"},
      {"a raw NUL in a string", std::string("[\"a\0b\"]", 7), R"(["a\\u0000b"])"},
      {"a raw NUL between tokens",
       std::string("[1,\0"
                   "2]\0",
                   7),
       "[1, 2] "},
      {"other control characters escaped", "[\"\\u0001\x02\"]", R"(["\\u0001\\u0002"])"},
      {"a pair", R"(["\ud83d\ude00"])", R"(["\\uD83D\\uDE00"])"},
      {"a raw emoji", "[\"\xF0\x9F\x98\x80\"]", R"(["\\uD83D\\uDE00"])"},
      {"a lone high surrogate", R"(["\ud800x"])", R"(["\\uFFFDx"])"},
      {"a lone low surrogate", R"(["\udc00"])", R"(["\\uFFFD"])"},
      {"a character code page 936 would not give back", "[\"\xE2\x82\xAC\\u20ac\"]",
       R"(["\\u20AC\\u20AC"])"},
      {"a backslash that begins no escape", R"(["\x\u12"])", R"(["\\u005Cx\\u005Cu12"])"},
      {"a backslash that ends the text", "[\"a\\", "[\"a\\\\u005C"},
      {"invalid UTF-8",
       "[\"a\x80"
       "b\"]",
       R"(["a\\uFFFDb"])"},
      {"keys too", R"({"k\\":1})", R"({"k\\u005C":1})"},
      {"an apostrophe in a string", R"(["it's"])", R"(["it's"])"},
      // The grammar's single-quoted strings are no peer's JSON: read as structure, kept.
      {"a single-quoted string", R"(['it\'s'])", R"(['it\'s'])"},
      {"structure outside strings is kept", "[1]\\x", "[1]\\x"},
      {"a character outside strings", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(utf8JsonToLocal(c.input)), hexOf(c.expected)) << c.name;
  }
}

TEST(BytesToHex, WritesUpperCasePairs) {
  const Case cases[] = {
      {"two bytes", "\x0A\xFF", "0AFF"},
      {"empty", "", ""},
      {"every nibble", "\x01\x23\x45\x67\x89\xAB\xCD\xEF", "0123456789ABCDEF"},
      {"zero byte", std::string(1, '\0'), "00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytesToHex(c.input), c.expected) << c.name;
  }
}

TEST(BridgeEscapesToJson, RewritesBridgeEscapesInStrings) {
  const Case cases[] = {
      {"escape inside a string", R"({"m":"a\\u4e2db"})", R"({"m":"a\u4E2Db"})"},
      {"escape in a key", R"({"\\u4e2d":1})", R"({"\u4E2D":1})"},
      {"surrogate pair", R"(["\\ud83d\\ude00!"])", R"(["\uD83D\uDE00!"])"},
      {"the user's backslash", R"(["C:\\u005Cusers\\u005Cu0041dmin"])",
       R"(["C:\u005Cusers\u005Cu0041dmin"])"},
      {"escape for zero", R"(["\\u0000"])", R"(["\u0000"])"},
      {"lone surrogate", R"(["\\uD83Dx"])", R"(["\uFFFDx"])"},
      {"lone surrogate then escape", R"(["\\uD83D\\u0041"])", R"(["\uFFFD\u0041"])"},
      {"low surrogate alone", R"(["\\uDE00"])", R"(["\uFFFD"])"},
      {"a backslash that begins no escape stays", R"(["a\\b","\\uZZZZ"])", R"(["a\\b","\\uZZZZ"])"},
      {"short escape ends its string only", R"(["\\u12","\\u4e2d"])", R"(["\\u12","\u4E2D"])"},
      {"trailing backslash", R"(["a\\","\\u4e2d"])", R"(["a\\","\u4E2D"])"},
      {"escaped quotes around", R"(["\"\\u4e2d\""])", R"(["\"\u4E2D\""])"},
      {"a JSON escape is no bridge escape", R"(["\u005cu4e2d"])", R"(["\u005cu4e2d"])"},
      {"outside strings untouched", R"({"a":"x"}\\u4e2d)", R"({"a":"x"}\\u4e2d)"},
      {"nothing to rewrite", R"({"a":"b\\c","n":[1,2.5,true,null]})",
       R"({"a":"b\\c","n":[1,2.5,true,null]})"},
      {"trail byte 0x5C before an escape", "[\"" + kTrailBackslash + R"(\\u4e2d"])",
       "[\"" + kTrailBackslash + R"(\u4E2D"])"},
      {"trail byte 0x5C ends a string", "[\"" + kTrailBackslash + R"(",\\u4e2d,"\\u4e2d"])",
       "[\"" + kTrailBackslash + R"(",\\u4e2d,"\u4E2D"])"},
      {"gbk text kept", "[\"" + kZhong + R"(\\ud83d\\ude00)" + kZhong + "\"]",
       "[\"" + kZhong + R"(\uD83D\uDE00)" + kZhong + "\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(bridgeEscapesToJson(c.input)), hexOf(c.expected)) << c.name;
  }
}

// A string literal as the serializer writes it: \ " / and control characters escaped, local
// two-byte characters kept whole.
std::string jsonStringOf(std::string_view local) {
  std::string out = "\"";
  for (size_t i = 0; i < local.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(local[i]);
    if (b >= 0x81 && b <= 0xFE && i + 1 < local.size()) {
      out.append(local.substr(i, 2));
      ++i;
    } else if (b == '\\' || b == '"' || b == '/') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

// What a JSON reader makes of the string literal opening at json[*at] (local bytes, JSON
// escapes), as UTF-8; *at moves past the literal.
std::string readJsonString(std::string_view json, size_t* at) {
  std::string utf16;
  size_t i = *at + 1;
  while (i < json.size() && json[i] != '"') {
    unsigned char b = static_cast<unsigned char>(json[i]);
    if (b == '\\') {
      char next = json[i + 1];
      if (next == 'u') {
        utf16 += hexToBytes(json.substr(i + 2, 4));
        i += 6;
        continue;
      }
      char value = next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      utf16 += std::string(1, '\0') + value;
      i += 2;
      continue;
    }
    size_t length =
        b >= 0x81 && b <= 0xFE ? (json[i + 1] >= 0x30 && json[i + 1] <= 0x39 ? 4 : 2) : 1;
    utf16 += localToUtf16(json.substr(i, length));
    i += length;
  }
  *at = i + 1;
  return utf16ToUtf8(utf16);
}

// The defining property: every string of the rewritten text reads as localToUtf8 of the
// bridge's string.
TEST(BridgeEscapesToJson, StringsReadAsLocalToUtf8OfTheBridgeText) {
  const std::vector<std::string> pieces = {
      "a",       "\\u4e2d", "\\u4E2D",       "\\ud83d\\ude00",
      "\\ud83d", "\\uDE00", "\\u12",         "\\uZZZZ",
      "\\u0000", "\\",      "\\\\",          "\\x",
      "\"",      "/",       "\r\n",          "u",
      "0041",    kZhong,    kTrailBackslash, kFourByteSupplementary,
      "\x80",    "\x81\x20"};
  std::mt19937 random(5);
  for (int round = 0; round < 4000; ++round) {
    std::string key, value;
    for (int k = static_cast<int>(random() % 6); k > 0; --k)
      key += pieces[random() % pieces.size()];
    for (int k = static_cast<int>(random() % 6); k > 0; --k) {
      value += pieces[random() % pieces.size()];
    }
    std::string json = std::string("{").append(jsonStringOf(key)).append(":[");
    json.append(jsonStringOf(value)).append(",1]}");
    std::string rewritten = bridgeEscapesToJson(json);
    size_t at = 1;
    std::string keyRead = readJsonString(rewritten, &at);
    ASSERT_EQ(rewritten.substr(at, 2), ":[") << json;
    at += 2;
    std::string valueRead = readJsonString(rewritten, &at);
    ASSERT_EQ(rewritten.substr(at), ",1]}") << json;
    ASSERT_EQ(hexOf(keyRead), hexOf(localToUtf8(key))) << json;
    ASSERT_EQ(hexOf(valueRead), hexOf(localToUtf8(value))) << json;
  }
}

}  // namespace
}  // namespace bridge
