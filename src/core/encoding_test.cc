#include "core/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string hexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
    out.push_back(' ');
  }
  return out;
}

// Local text holds GBK bytes; the source file is UTF-8, so local characters are written as bytes.
const std::string kZhong = "\xD6\xD0";                          // 中 in code page 936
const std::string kZhongUtf8 = "\xE4\xB8\xAD";                  // 中 in UTF-8
const std::string kTrailBackslash = "\x95\x5C";                 // a character whose trail is '\'
const std::string kTrailBackslashUtf8 = "\xE6\x98\x9E";         // the same in UTF-8
const std::string kFourByteBmp = "\x81\x30\x81\x30";            // U+0080 in GB18030
const std::string kFourByteSupplementary = "\x95\x32\x82\x36";  // U+20000 in GB18030

TEST(LocalToUtf8, ResolvesBridgeEscapes) {
  const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "hello", "hello"},
      {"gbk character", kZhong, kZhongUtf8},
      {"lower-case escape", "a\\u4e2db", "a" + kZhongUtf8 + "b"},
      {"mixed-case escape", "a\\u4E2Db", "a" + kZhongUtf8 + "b"},
      {"two-byte escape", "\\u00e9", "\xC3\xA9"},
      {"surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"upper-case pair", "x\\uD83D\\uDE00y", "x\xF0\x9F\x98\x80y"},
      {"the escaped backslash", "\\u005C", "\\"},
      {"a user's typed escape", "\\u005Cu005b", "\\u005b"},
      {"a path as typed", "C:\\u005Cusers\\u005Cu0041dmin", "C:\\users\\u0041dmin"},
      {"escape for zero", "a\\u0000b", std::string("a\0b", 3)},
      {"escaped control character", "\\u0001", "\x01"},
      {"line breaks as they are", "a\r\nb\nc", "a\r\nb\nc"},
      {"high surrogate then text", "\\ud83dx", kReplacement + "x"},
      {"high surrogate then non-surrogate escape", "\\ud83d\\u0041", kReplacement + "A"},
      {"high surrogate at the end", "\\ud83d", kReplacement},
      {"high surrogate then short escape", "\\ud83d\\u12", kReplacement + "\\u12"},
      {"high surrogate then malformed escape", "\\ud83d\\uZZZZ", kReplacement + "\\uZZZZ"},
      {"two highs then the low", "\\ud83d\\ud83d\\ude00", kReplacement + "\xF0\x9F\x98\x80"},
      {"lone low surrogate", "\\ude00!", kReplacement + "!"},
      {"low surrogate first", "\\ude00\\ud83d", kReplacement + kReplacement},
      // Texts the bridge's conversions never make: a backslash that begins no escape is one.
      {"malformed hex", "\\uZZZZ", "\\uZZZZ"},
      {"short escape", "\\u12", "\\u12"},
      {"bare \\u", "ab\\u", "ab\\u"},
      {"trailing backslash", "ab\\", "ab\\"},
      {"backslash and other character", "C:\\path", "C:\\path"},
      {"two backslashes before an escape", "\\\\u4e2d", "\\" + kZhongUtf8},
      {"backslash before a gbk character", "\\" + kZhong, "\\" + kZhongUtf8},
      {"trail byte 0x5C is not a backslash", kTrailBackslash + "u4e2d",
       kTrailBackslashUtf8 + "u4e2d"},
      {"gbk character among escapes", kZhong + "\\u4e2d" + kZhong,
       kZhongUtf8 + kZhongUtf8 + kZhongUtf8},
      {"four-byte form", kFourByteBmp, "\xC2\x80"},
      {"four-byte supplementary form", "a" + kFourByteSupplementary + "b",
       "a\xF0\xA0\x80\x80"
       "b"},
      {"escape after a four-byte form", kFourByteBmp + "\\u005C\\ud800",
       "\xC2\x80\\" + kReplacement},
      {"invalid bytes dropped",
       "a\x80"
       "b\xFF"
       "c",
       "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(localToUtf8(c.input)), hexOf(c.expected)) << c.name;
  }
}

// A four-byte form at the start sends the whole text after it down the code-unit walk instead of
// the byte walk; both must read every mixture of escapes alike.
TEST(LocalToUtf8, ByteAndUnitWalksAgree) {
  const std::vector<std::string> pieces = {"a",
                                           "\\",
                                           "u",
                                           "\\u",
                                           "\\u4e2d",
                                           "\\ud83d",
                                           "\\uDE00",
                                           "\\u0000",
                                           "\\u12",
                                           "\\uZZ",
                                           "0041",
                                           "\\\\",
                                           "dc00",
                                           kZhong,
                                           kTrailBackslash,
                                           "\x80",
                                           kFourByteSupplementary};
  std::mt19937 random(3);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int k = static_cast<int>(random() % 8); k > 0; --k) {
      text += pieces[random() % pieces.size()];
    }
    ASSERT_EQ(hexOf(localToUtf8(kFourByteBmp + text)), hexOf("\xC2\x80" + localToUtf8(text)))
        << "bytes " << hexOf(text);
  }
}

TEST(LocalToUtf8Plain, ConvertsWithoutEscapes) {
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "{\"a\":1}", "{\"a\":1}"},
      {"escape stays", "\\u4e2d\\ud83d\\ude00", "\\u4e2d\\ud83d\\ude00"},
      {"gbk", kZhong + "a" + kTrailBackslash, kZhongUtf8 + "a" + kTrailBackslashUtf8},
      {"four-byte forms", kFourByteBmp + kFourByteSupplementary, "\xC2\x80\xF0\xA0\x80\x80"},
      {"invalid bytes dropped", "a\x80" + kZhong + "\xFF", "a" + kZhongUtf8},
      {"incomplete character at the end", "a" + kZhong + "\xD6", "a" + kZhongUtf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(localToUtf8Plain(c.input)), hexOf(c.expected)) << c.name;
  }
}

// Every two-byte code page 936 character, and every byte pair that is not one, decodes as the
// plain iconv conversion does.
TEST(LocalToUtf8Plain, EveryBytePairMatchesIconv) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0x00; trail <= 0xFF; ++trail) {
      std::string text = {'<', static_cast<char>(lead), static_cast<char>(trail), '>'};
      ASSERT_EQ(hexOf(localToUtf8Plain(text)), hexOf(utf16ToUtf8(localToUtf16(text))))
          << "bytes " << hexOf(text);
    }
  }
}

// Random mixtures of ASCII, GBK characters, four-byte forms and broken bytes.
TEST(LocalToUtf8Plain, RandomTextsMatchIconv) {
  const std::vector<std::string> pieces = {"a",
                                           "\\",
                                           "\"",
                                           kZhong,
                                           kTrailBackslash,
                                           "\x80",
                                           "\xFF",
                                           "\x81",
                                           kFourByteBmp,
                                           kFourByteSupplementary,
                                           "\x81\x30",
                                           "\x84\x31\xA4\x39",
                                           "\xFE\xFE",
                                           "\xA1\x7F",
                                           "\x81\x20"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int count = static_cast<int>(random() % 12);
    for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    ASSERT_EQ(hexOf(localToUtf8Plain(text)), hexOf(utf16ToUtf8(localToUtf16(text))))
        << "bytes " << hexOf(text);
  }
}

TEST(EncodingPrimitives, ConvertBetweenTheEncodings) {
  const std::string utf16Zhonga = std::string("\x4E\x2D\x00\x61", 4);
  const std::string utf16Emoji = std::string("\xD8\x3D\xDE\x00", 4);
  const std::string loneHigh = std::string("\x00\x61\xD8\x3D\x00\x62", 6);
  struct PrimitiveCase {
    const char* name;
    std::string (*convert)(std::string_view);
    std::string input;
    std::string expected;
  } cases[] = {
      {"local to utf16", localToUtf16, kZhong + "a", utf16Zhonga},
      {"local to utf16 four-byte", localToUtf16, kFourByteSupplementary,
       std::string("\xD8\x40\xDC\x00", 4)},
      {"local to utf16 drops invalid", localToUtf16,
       "\x80"
       "a",
       std::string("\x00\x61", 2)},
      {"utf16 to utf8", utf16ToUtf8, utf16Zhonga, kZhongUtf8 + "a"},
      {"utf16 to utf8 pair", utf16ToUtf8, utf16Emoji, "\xF0\x9F\x98\x80"},
      {"utf16 to utf8 stops at lone surrogate", utf16ToUtf8, loneHigh, "a"},
      {"utf16 to local", utf16ToLocal, utf16Zhonga, kZhong + "a"},
      {"utf16 to local drops lone surrogate", utf16ToLocal, loneHigh, "ab"},
      {"utf16 to local four-byte", utf16ToLocal, std::string("\x00\x80", 2), kFourByteBmp},
      {"utf8 to utf16", utf8ToUtf16, kZhongUtf8 + "a", utf16Zhonga},
      {"utf8 to utf16 stops at invalid byte", utf8ToUtf16,
       "a\x80"
       "b",
       std::string("\x00\x61", 2)},
      {"utf8 to utf16 stops at encoded surrogate", utf8ToUtf16, "a\xED\xA0\xBD",
       std::string("\x00\x61", 2)},
      {"utf8 to utf16 incomplete end", utf8ToUtf16, "a\xE4\xB8", std::string("\x00\x61", 2)},
      {"empty", utf8ToUtf16, "", ""},
  };
  for (const PrimitiveCase& c : cases) {
    EXPECT_EQ(hexOf(c.convert(c.input)), hexOf(c.expected)) << c.name;
  }
}

TEST(EncodingPrimitives, ConvertersServeManyThreads) {
  const std::string text = kZhong + "abc" + kFourByteSupplementary;
  const std::string expected = utf16ToUtf8(localToUtf16(text));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        if (utf16ToUtf8(localToUtf16(text)) != expected) ++mismatches[t];
        if (utf16ToLocal(utf8ToUtf16(expected)) != text) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(HexToBytes, ReadsDigitPairs) {
  const Case cases[] = {
      {"empty", "", ""},
      {"pairs", "0a0B", "\x0A\x0B"},
      {"letter case", "fFaA", "\xFF\xAA"},
      {"spaces removed", "4E 2D", "\x4E\x2D"},
      {"CR LF removed", "4E\r\n2D", "\x4E\x2D"},
      {"odd last digit ignored", "4E2", "\x4E"},
      {"one digit", "7", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(hexToBytes(c.input)), hexOf(c.expected)) << c.name;
  }
}

TEST(Uint16FromBigEndian, HighByteFirst) {
  EXPECT_EQ(uint16FromBigEndian(0x4E, 0x2D), 0x4E2D);
  EXPECT_EQ(uint16FromBigEndian(0xFF, 0x00), 0xFF00);
  EXPECT_EQ(uint16FromBigEndian(0x00, 0xFF), 0x00FF);
}

}  // namespace
}  // namespace bridge
