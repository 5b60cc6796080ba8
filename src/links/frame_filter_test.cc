#include "links/frame_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge {
namespace {

TEST(ReplaceInvalidUtf8Test, EachMaximalSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    size_t replaced;
  };
  const Case cases[] = {
      {"", "", 0},
      {"plain", "plain", 0},
      {"中文 😀 é", "中文 😀 é", 0},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 0},  // U+10FFFF, the last code point
      {"a\x80z", "a" + r + "z", 1},                 // a stray continuation byte
      {"a\xFFz", "a" + r + "z", 1},
      {"\xC0\xAF", r + r, 2},                  // an overlong slash: C0 is never a lead
      {"\xE0\x80\xAF", r + r + r, 3},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r, 3},          // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, 4},  // above U+10FFFF
      {"\xE4\xB8", r, 1},                      // truncated at the end: one subpart
      {"\xE4\xB8z", r + "z", 1},               // truncated before an ASCII byte
      {"\xF0\x9F\x98z\xE4\xB8\xAD", r + "z中", 1},
      {"ok\xC3", "ok" + r, 1},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(replaceInvalidUtf8(text), c.replaced) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// One server-to-client frame: FIN set, unmasked unless a key is given.
std::string frame(unsigned char opcode, const std::string& payload, bool fin = true,
                  const std::string& maskKey = "") {
  std::string bytes;
  bytes.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const unsigned char mask = maskKey.empty() ? 0 : 0x80;
  if (payload.size() < 126) {
    bytes.push_back(static_cast<char>(mask | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    bytes.push_back(static_cast<char>(mask | 126));
    bytes.push_back(static_cast<char>(payload.size() >> 8));
    bytes.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    bytes.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  bytes += maskKey;
  return bytes + payload;
}

TEST(TextFrameMarkerTest, TextFramesBecomeBinaryAndAreRemembered) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // Payloads that hold bytes looking like frame heads and the response's end.
  const std::string tricky = std::string("\x81\x05\r\n\r\n", 6);
  const std::string stream = head + frame(1, "hi") + frame(9, "ping") + frame(2, tricky) +
                             frame(1, std::string(300, 'x'), false) + frame(10, "") +
                             frame(0, "tail") + frame(1, std::string(70000, '\x81')) +
                             frame(1, "m", true, "abcd") + frame(8, std::string("\x03\xE8", 2));
  std::string expected = head + frame(2, "hi") + frame(9, "ping") + frame(2, tricky) +
                         frame(2, std::string(300, 'x'), false) + frame(10, "") + frame(0, "tail") +
                         frame(2, std::string(70000, '\x81')) + frame(2, "m", true, "abcd") +
                         frame(8, std::string("\x03\xE8", 2));
  const std::vector<bool> kinds = {true, false, true, true, true};
  // Whole, a byte at a time, and in uneven pieces.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    std::string bytes = stream;
    TextFrameMarker marker;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      marker.scan(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_TRUE(bytes == expected);
    for (bool kind : kinds) EXPECT_EQ(marker.takeMessageWasText(), kind);
    EXPECT_FALSE(marker.takeMessageWasText());
  }
}

TEST(TextFrameMarkerTest, TheResponseHeadPassesUntouched) {
  std::string bytes = "HTTP/1.1 101 OK\r\nX: \x81\x81\r\r\n\r\n" + frame(1, "a");
  TextFrameMarker marker;
  marker.scan(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, "HTTP/1.1 101 OK\r\nX: \x81\x81\r\r\n\r\n" + frame(2, "a"));
  EXPECT_TRUE(marker.takeMessageWasText());
}

}  // namespace
}  // namespace bridge
