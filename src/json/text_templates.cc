#include "json/text_templates.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "json/cp936.h"

namespace bridge {
namespace {

// Code page 936 bytes of the texts these routines look for (the source file is UTF-8).
constexpr std::string_view kQuotePlaceholder = "#\xD2\xFD\xBA\xC5";  // "#引号"
constexpr std::string_view kOpeningQuote = "\xA1\xB0";               // “
constexpr std::string_view kClosingQuote = "\xA1\xB1";               // ”

inline bool isLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }


std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(from, at)) != std::string_view::npos;
       at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  return out;
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether marker occurs in text at byte i (a character boundary of text). Letters are folded
// only where the marker has a one-byte character, which at a boundary lines up with a one-byte
// character of the text.
bool matchesAt(std::string_view text, size_t i, std::string_view marker, bool ignoreCase) {
  if (text.size() - i < marker.size()) return false;
  if (!ignoreCase) return std::memcmp(text.data() + i, marker.data(), marker.size()) == 0;
  for (size_t k = 0; k < marker.size();) {
    size_t length = localCharacterLength(marker, k);
    if (length == 1) {
      if (asciiLower(text[i + k]) != asciiLower(marker[k])) return false;
    } else if (std::memcmp(text.data() + i + k, marker.data() + k, length) != 0) {
      return false;
    }
    k += length;
  }
  return true;
}

// First character boundary at or after `from` where marker occurs, walking boundaries from
// `boundary` (a known boundary not after `from`); npos when there is none.
size_t findMarker(std::string_view text, std::string_view marker, size_t boundary, size_t from,
                  bool ignoreCase) {
  for (size_t i = boundary; i < text.size(); i += localCharacterLength(text, i)) {
    if (i >= from && matchesAt(text, i, marker, ignoreCase)) return i;
  }
  if (marker.empty() && from <= text.size()) return text.size();
  return std::string_view::npos;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendUnitEscape(std::string& out, uint32_t unit) {
  char escape[6] = {'\\',
                    'u',
                    kUpperHex[(unit >> 12) & 0xF],
                    kUpperHex[(unit >> 8) & 0xF],
                    kUpperHex[(unit >> 4) & 0xF],
                    kUpperHex[unit & 0xF]};
  out.append(escape, 6);
}

// The UTF-8 bytes of a code point below U+10000 (no surrogate); returns their count.
size_t writeUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | cp >> 12);
  out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

// Local form of every UTF-16 code unit, built once: its bytes when code page 936 holds it in one
// or two bytes that every reader of local text gives back as that same unit, else 0 (the unit
// is written as an escape). Three readers must agree: the document's code page 936 tables (in
// and out), and localToUtf8 on the way out. Where they differ (the euro sign, which code page
// 936 writes as the single byte 0x80 that GB18030 does not read; characters that the two map to
// private-use code points; the private-use area itself) the escape is what survives. A one-byte
// form is stored as that byte, a two-byte form as lead << 8 | trail (lead >= 0x81, so the two
// never meet).
class LocalFormTable {
 public:
  LocalFormTable() : forms_(new uint16_t[0x10000]()) {
    for (uint32_t unit = 0x20; unit < 0x80; ++unit) forms_[unit] = static_cast<uint16_t>(unit);
    for (uint32_t unit = 0x80; unit <= 0xFFFF; ++unit) {
      if (unit >= 0xD800 && unit <= 0xDFFF) continue;
      const uint16_t form = cp936::encodeUnit(static_cast<char16_t>(unit));
      if (form <= 0xFF) continue;  // '?' for no form; no other unit of these has one byte
      const char bytes[2] = {static_cast<char>(form >> 8), static_cast<char>(form & 0xFF)};
      char16_t decoded[2] = {};
      if (cp936::decodeInto(std::string_view(bytes, 2), decoded) != 1 || decoded[0] != unit) {
        continue;
      }
      char utf8[3];
      const size_t length = writeUtf8(utf8, unit);
      if (localToUtf8Plain(std::string_view(bytes, 2)) != std::string_view(utf8, length)) continue;
      forms_[unit] = form;
    }
  }
  uint16_t form(uint32_t unit) const { return forms_[unit]; }

 private:
  std::unique_ptr<uint16_t[]> forms_;
};

const LocalFormTable& localFormTable() {
  static const LocalFormTable table;
  return table;
}

// Decodes one UTF-8 sequence at p[0..left) as the UTF-8 converter does (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF). Returns its length, or 0 when it is invalid or
// incomplete; the code point goes to *codePoint.
size_t decodeUtf8(const unsigned char* p, size_t left, uint32_t* codePoint) {
  unsigned char b = p[0];
  size_t length;
  uint32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b < 0x80) {
    *codePoint = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    cp = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    cp = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  cp = cp << 6 | (p[1] & 0x3F);
  for (size_t k = 2; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  *codePoint = cp;
  return length;
}

// Length of the invalid UTF-8 at p[0..left) that decodeUtf8 refused: the longest start of a
// sequence that could still have been valid, at least one byte. Each such piece is one U+FFFD.
size_t invalidUtf8Length(const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  }
  if (length == 0 || left < 2 || p[1] < low || p[1] > high) return 1;
  size_t k = 2;
  while (k < length && k < left && (p[k] & 0xC0) == 0x80) ++k;
  return k;
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Control characters a JSON string cannot hold raw and the document's serializer does not
// escape by itself: inside local text they travel as escapes (\b \t \n \f \r stay raw).
inline bool isEscapedControl(uint32_t cp) {
  return cp < 0x20 && cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
}

// Where the walk of a text must stop and look: bytes above 0x7F, the backslash, the control
// characters other than \t \n \r (and, for a JSON text, quotes: see LocalEncoder::json). A mask
// of such bytes per 16-byte block.
struct StopScan {
  bool quotes;
  bool brackets;

#if defined(__SSE2__)
  // Bit k set when p[k] needs a look; quoteBits gets the bits of '"'.
  uint32_t block(const unsigned char* p, uint32_t* quoteBits) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: below 0x20 holds the control characters and every byte above 0x7F.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i lineBreaks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))),
                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    __m128i stops =
        _mm_or_si128(_mm_andnot_si128(lineBreaks, low), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if (brackets) {
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('[')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8(']'))));
    }
    *quoteBits =
        quotes ? static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))))
               : 0;
    return static_cast<uint32_t>(_mm_movemask_epi8(stops));
  }
#endif

  bool stopsAt(unsigned char b) const {
    if (b >= 0x80 || b == '\\') return true;
    if (b < 0x20) return b != '\n' && b != '\r' && b != '\t';
    return brackets && (b == '[' || b == ']');
  }
};

// Output with room reserved ahead: every write of the slow path asks for the few bytes it
// needs, runs are copied whole.
class LocalOutput {
 public:
  explicit LocalOutput(size_t inputBytes) : out_(inputBytes + inputBytes / 2 + 32, '\0') {
    at_ = out_.data();
    end_ = at_ + out_.size();
  }
  // Room for `bytes` more.
  char* room(size_t bytes) {
    if (static_cast<size_t>(end_ - at_) < bytes) {
      const size_t used = static_cast<size_t>(at_ - out_.data());
      out_.resize(out_.size() * 2 + bytes);
      at_ = out_.data() + used;
      end_ = out_.data() + out_.size();
    }
    return at_;
  }
  void advance(char* to) { at_ = to; }
  void put(char c) { *room(1) = c, ++at_; }
  void append(const unsigned char* p, size_t n) {
    std::memcpy(room(n), p, n);
    at_ += n;
  }
  std::string finish() {
    out_.resize(static_cast<size_t>(at_ - out_.data()));
    return std::move(out_);
  }

 private:
  std::string out_;
  char* at_;
  char* end_;
};

// UTF-8 -> local text, for plain texts and for JSON texts. Escapes are written \uXXXX in a plain
// text and \\uXXXX inside a JSON string (so that the parse, reading \\ as one backslash, stores
// the six characters of the escape).
class LocalEncoder {
 public:
  explicit LocalEncoder(size_t inputBytes) : out_(inputBytes) {}

  void text(std::string_view utf8, bool escapeBrackets) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    const StopScan scan{false, escapeBrackets};
    bool unused = false;
    size_t i = 0;
    while (i < n) {
      const size_t run = runEnd(scan, p, i, n, unused);
      if (run > i) out_.append(p + i, run - i);
      i = run;
      // Characters above ASCII come in runs of their own (Chinese text): taken here in one loop.
      while (i < n && p[i] >= 0x80) {
        uint32_t cp;
        i += decode(p + i, n - i, &cp);
        character(cp, false);
      }
      if (i >= n || !scan.stopsAt(p[i])) continue;
      const unsigned char b = p[i++];
      if (b == '\\' || (escapeBrackets && (b == '[' || b == ']')) || isEscapedControl(b)) {
        escape(b, false);
      } else {
        out_.put(static_cast<char>(b));
      }
    }
  }

  // Only double quotes delimit strings here: the grammar's single-quoted strings (which no
  // peer sends) are read as text outside strings, where the parse keeps escapes as written.
  void json(std::string_view utf8) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    const StopScan scan{true, false};
    bool inString = false;
    size_t i = 0;
    while (i < n) {
      const size_t run = runEnd(scan, p, i, n, inString);
      if (run > i) out_.append(p + i, run - i);
      i = run;
      while (i < n && p[i] >= 0x80) {
        uint32_t cp;
        i += decode(p + i, n - i, &cp);
        inString ? jsonCharacter(cp) : character(cp, false);
      }
      if (i >= n || !scan.stopsAt(p[i])) continue;
      const unsigned char b = p[i];
      if (b == '\\') {
        if (inString) {
          i += jsonEscape(p + i, n - i);
        } else {  // JSON's structure has no backslash; it stays as it came
          out_.put('\\');
          ++i;
        }
        continue;
      }
      ++i;
      if (!inString) {  // the parse reads a control character there as a blank
        out_.put(b == 0 ? ' ' : static_cast<char>(b));
      } else if (isEscapedControl(b)) {
        escape(b, true);
      } else {
        out_.put(static_cast<char>(b));
      }
    }
  }

  std::string finish() { return out_.finish(); }

 private:
  // End of the run from i of bytes that go out as they are; `inString` follows the double
  // quotes in it (an escaped quote is never in a run: its backslash stops it).
  static size_t runEnd(const StopScan& scan, const unsigned char* p, size_t i, size_t n,
                       bool& inString) {
    if (i < n && scan.stopsAt(p[i])) return i;
#if defined(__SSE2__)
    while (i + 16 <= n) {
      uint32_t quotes;
      const uint32_t stops = scan.block(p + i, &quotes);
      if (stops != 0) {
        const int stop = __builtin_ctz(stops);
        quotes &= (1u << stop) - 1;
        if (__builtin_popcount(quotes) & 1) inString = !inString;
        return i + static_cast<size_t>(stop);
      }
      if (__builtin_popcount(quotes) & 1) inString = !inString;
      i += 16;
    }
#endif
    while (i < n && !scan.stopsAt(p[i])) {
      if (scan.quotes && p[i] == '"') inString = !inString;
      ++i;
    }
    return i;
  }

  // One UTF-8 character (or one invalid piece, read as U+FFFD); returns its length.
  static size_t decode(const unsigned char* p, size_t left, uint32_t* cp) {
    const size_t length = decodeUtf8(p, left, cp);
    if (length != 0) return length;
    *cp = kReplacementCharacter;
    return invalidUtf8Length(p, left);
  }

  // The escape of a code point (two for one above U+FFFF).
  void escape(uint32_t cp, bool inJson) {
    if (cp > 0xFFFF) {
      escape(0xD800 + ((cp - 0x10000) >> 10), inJson);
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF), inJson);
      return;
    }
    char* w = out_.room(7);
    if (inJson) *w++ = '\\';
    *w++ = '\\';
    *w++ = 'u';
    *w++ = kUpperHex[(cp >> 12) & 0xF];
    *w++ = kUpperHex[(cp >> 8) & 0xF];
    *w++ = kUpperHex[(cp >> 4) & 0xF];
    *w++ = kUpperHex[cp & 0xF];
    out_.advance(w);
  }

  // A character that is no ASCII character needing an escape: its local form or its escape.
  void character(uint32_t cp, bool inJson) {
    if (cp < 0x80) {
      out_.put(static_cast<char>(cp));
      return;
    }
    if (cp > 0xFFFF) {
      escape(cp, inJson);
      return;
    }
    if (table_ == nullptr) table_ = &localFormTable();
    const uint16_t form = table_->form(cp);
    if (form == 0) {
      escape(cp, inJson);
      return;
    }
    char* w = out_.room(2);
    w[0] = static_cast<char>(form >> 8);
    w[1] = static_cast<char>(form & 0xFF);
    out_.advance(w + 2);
  }

  // A character of a JSON string, written so that the parse stores its local form.
  void jsonCharacter(uint32_t cp) {
    if (cp == '"') {
      char* w = out_.room(2);
      w[0] = '\\';
      w[1] = '"';
      out_.advance(w + 2);
    } else if (cp == '\\' || isEscapedControl(cp)) {
      escape(cp, true);
    } else {
      character(cp, true);
    }
  }

  // The JSON escape at p[0] (a backslash inside a string); returns the bytes it took. The
  // character it stands for is written in local form; line breaks and the other control
  // characters JSON names go in raw, so the parse keeps them as they are. A backslash that
  // begins no escape is a backslash of the text.
  size_t jsonEscape(const unsigned char* p, size_t left) {
    const unsigned char next = left >= 2 ? p[1] : 0;
    switch (next) {
      case '"':
      case '\\':
      case '/':
        jsonCharacter(next);
        return 2;
      case 'b':
        out_.put('\b');
        return 2;
      case 'f':
        out_.put('\f');
        return 2;
      case 'n':
        out_.put('\n');
        return 2;
      case 'r':
        out_.put('\r');
        return 2;
      case 't':
        out_.put('\t');
        return 2;
      case 'u': {
        const int unit = left >= 6 ? hexUnit(p + 2) : -1;
        if (unit < 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF && left >= 12 && p[6] == '\\' && p[7] == 'u') {
          const int low = hexUnit(p + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            escape(0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                       (static_cast<uint32_t>(low) - 0xDC00),
                   true);
            return 12;
          }
        }
        const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
        jsonCharacter(surrogate ? kReplacementCharacter : static_cast<uint32_t>(unit));
        return 6;
      }
      default:
        break;
    }
    escape('\\', true);
    return 1;
  }

  static int hexUnit(const unsigned char* p) {
    int value = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = p[k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  LocalOutput out_;
  const LocalFormTable* table_ = nullptr;
};

// The value of the four hexadecimal digits at text[at], or -1 when they are not four digits.
int hexUnitAt(std::string_view text, size_t at) {
  if (text.size() < at + 4) return -1;
  int value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The bridge escape (as the serializer writes it, \\uXXXX) at json[at], or -1.
int serializedEscapeAt(std::string_view json, size_t at) {
  if (json.size() < at + 7 || json[at] != '\\' || json[at + 1] != '\\' || json[at + 2] != 'u') {
    return -1;
  }
  return hexUnitAt(json, at + 3);
}

// Rewrites the content of the string literal whose first character is json[at]; returns the
// position of its closing quote (json.size() when it is not closed).
size_t rewriteString(std::string_view json, size_t at, std::string& out) {
  size_t i = at;
  while (i < json.size()) {
    const unsigned char b = static_cast<unsigned char>(json[i]);
    if (b == '"') return i;
    if (b >= 0x80) {
      const size_t length = localCharacterLength(json, i);
      out.append(json, i, length);
      i += length;
      continue;
    }
    if (b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const int unit = serializedEscapeAt(json, i);
    if (unit < 0) {
      // A JSON escape of the serializer's (\\ \" \n ...) goes out as it is; a backslash before
      // a multi-byte character goes alone, so the character stays whole.
      const bool pair = i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) < 0x80;
      out.append(json, i, pair ? 2 : 1);
      i += pair ? 2 : 1;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = serializedEscapeAt(json, i + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUnitEscape(out, static_cast<uint32_t>(unit));
        appendUnitEscape(out, static_cast<uint32_t>(low));
        i += 14;
        continue;
      }
    }
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    appendUnitEscape(out, surrogate ? kReplacementCharacter : static_cast<uint32_t>(unit));
    i += 7;
  }
  return i;
}

}  // namespace

std::string quoteTemplate(std::string_view templateText) {
  std::string out;
  out.reserve(templateText.size() + 8);
  bool opening = true;
  for (size_t i = 0; i < templateText.size();) {
    size_t length = localCharacterLength(templateText, i);
    char c = templateText[i];
    if (length > 1) {
      out.append(templateText, i, length);
    } else if (c == '`') {
      out.push_back('"');
    } else if (c == '~') {
      out.append(opening ? kOpeningQuote : kClosingQuote);
      opening = !opening;
    } else if (c == '%' && i + 1 < templateText.size() && templateText[i + 1] == 'n') {
      out.append("\r\n");
      length = 2;
    } else if (c == '%' && i + 1 < templateText.size() && templateText[i + 1] == 'N') {
      out.append("\r\n\r\n");
      length = 2;
    } else {
      out.push_back(c);
    }
    i += length;
  }
  return out;
}

std::string textBetween(std::string_view text, std::string_view startMarker,
                        std::string_view endMarker, int startPosition, bool ignoreCase) {
  std::string start = replaceAll(startMarker, kQuotePlaceholder, "\"");
  std::string end = replaceAll(endMarker, kQuotePlaceholder, "\"");
  size_t from = startPosition > 1 ? static_cast<size_t>(startPosition - 1) : 0;
  if (from > text.size()) return {};
  size_t startAt = findMarker(text, start, 0, from, ignoreCase);
  if (startAt == std::string_view::npos) return {};
  size_t contentAt = startAt + start.size();
  size_t endAt = findMarker(text, end, contentAt, contentAt, ignoreCase);
  if (endAt == std::string_view::npos) return {};
  return std::string(text.substr(contentAt, endAt - contentAt));
}

std::string utf8ToLocalEscaped(std::string_view utf8, bool escapeBrackets) {
  LocalEncoder encoder(utf8.size());
  encoder.text(utf8, escapeBrackets);
  return encoder.finish();
}

std::string utf8JsonToLocal(std::string_view utf8Json) {
  LocalEncoder encoder(utf8Json.size());
  encoder.json(utf8Json);
  return encoder.finish();
}

std::string bytesToHex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kUpperHex[b >> 4];
    out[2 * i + 1] = kUpperHex[b & 0xF];
  }
  return out;
}

std::string bridgeEscapesToJson(std::string_view jsonText) {
  if (jsonText.find("\\\\u") == std::string_view::npos) return std::string(jsonText);
  std::string out;
  out.reserve(jsonText.size());
  size_t i = 0;
  while (i < jsonText.size()) {
    const size_t quote = jsonText.find('"', i);
    if (quote == std::string_view::npos) {
      out.append(jsonText, i);
      break;
    }
    out.append(jsonText, i, quote + 1 - i);
    const size_t close = rewriteString(jsonText, quote + 1, out);
    if (close < jsonText.size()) out.push_back('"');
    i = close + 1;
  }
  return out;
}

}  // namespace bridge
