#include "json/utf8_local.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/encoding.h"
#include "json/cp936.h"

namespace bridge::utf8local {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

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

// Output with room reserved ahead: every write of the slow path asks for the few units it
// needs, runs are copied whole. Local text: bytes, a character's code page 936 form its one or
// two bytes.
class ByteOutput {
 public:
  using Unit = char;
  explicit ByteOutput(size_t inputBytes) : out_(inputBytes + inputBytes / 2 + 32, '\0') {
    at_ = out_.data();
    end_ = at_ + out_.size();
  }
  // Room for `units` more.
  char* room(size_t units) {
    if (static_cast<size_t>(end_ - at_) < units) {
      const size_t used = static_cast<size_t>(at_ - out_.data());
      out_.resize(out_.size() * 2 + units);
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
  // The code page 936 form of a character that has one (`form`, LocalFormTable).
  static constexpr size_t kFormUnits = 2;
  static char* writeForm(char* w, uint32_t, uint16_t form) {
    w[0] = static_cast<char>(form >> 8);
    w[1] = static_cast<char>(form & 0xFF);
    return w + 2;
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

// The same output as the units code page 936 decodes it into: an ASCII byte is its unit, and a
// character in its code page 936 form is the unit that form decodes to, which LocalFormTable
// only lets be the character itself. Nothing else occurs in local text (no byte above 0x7F stands
// alone, no NUL), so this is decodeInto of ByteOutput's text, unit for unit.
class UnitOutput {
 public:
  using Unit = char16_t;
  UnitOutput(size_t inputBytes, UnitBuffer& buffer) : buffer_(buffer) {
    at_ = buffer_.reserve(inputBytes + inputBytes / 2 + 32);
    end_ = at_ + buffer_.capacity();
  }
  char16_t* room(size_t units) {
    // One more for the zero that ends the text.
    if (static_cast<size_t>(end_ - at_) <= units) {
      const size_t used = static_cast<size_t>(at_ - buffer_.data());
      char16_t* data = buffer_.reserve(buffer_.capacity() * 2 + units + 1);
      at_ = data + used;
      end_ = data + buffer_.capacity();
    }
    return at_;
  }
  void advance(char16_t* to) { at_ = to; }
  void put(char c) { *room(1) = static_cast<unsigned char>(c), ++at_; }
  void append(const unsigned char* p, size_t n) {
    char16_t* w = room(n);
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + k), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + k + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; k < n; ++k) w[k] = p[k];
    at_ = w + n;
  }
  static constexpr size_t kFormUnits = 1;
  static char16_t* writeForm(char16_t* w, uint32_t cp, uint16_t) {
    *w = static_cast<char16_t>(cp);
    return w + 1;
  }
  size_t finish() {
    *room(0) = 0;
    return static_cast<size_t>(at_ - buffer_.data());
  }

 private:
  UnitBuffer& buffer_;
  char16_t* at_;
  char16_t* end_;
};

// UTF-8 -> local text, for plain texts and for JSON texts. Escapes are written \uXXXX in a plain
// text and \\uXXXX inside a JSON string (so that the parse, reading \\ as one backslash, stores
// the six characters of the escape). Output: ByteOutput or UnitOutput.
template <class Output>
class LocalEncoder {
 public:
  using Unit = typename Output::Unit;
  explicit LocalEncoder(Output& out) : out_(out) {}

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
    Unit* w = out_.room(7);
    if (inJson) *w++ = '\\';
    *w++ = '\\';
    *w++ = 'u';
    *w++ = static_cast<Unit>(kUpperHex[(cp >> 12) & 0xF]);
    *w++ = static_cast<Unit>(kUpperHex[(cp >> 8) & 0xF]);
    *w++ = static_cast<Unit>(kUpperHex[(cp >> 4) & 0xF]);
    *w++ = static_cast<Unit>(kUpperHex[cp & 0xF]);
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
    out_.advance(Output::writeForm(out_.room(Output::kFormUnits), cp, form));
  }

  // A character of a JSON string, written so that the parse stores its local form.
  void jsonCharacter(uint32_t cp) {
    if (cp == '"') {
      Unit* w = out_.room(2);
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

  Output& out_;
  const LocalFormTable* table_ = nullptr;
};

}  // namespace

UnitBuffer::~UnitBuffer() { release(); }

char16_t* UnitBuffer::reserve(size_t units) {
  if (units <= capacity_) return data_;
  void* grown = std::realloc(data_, units * sizeof(char16_t));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char16_t*>(grown);
  capacity_ = units;
  return data_;
}

void UnitBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

std::string textToLocal(std::string_view utf8, bool escapeBrackets) {
  ByteOutput out(utf8.size());
  LocalEncoder<ByteOutput>(out).text(utf8, escapeBrackets);
  return out.finish();
}

std::string jsonToLocal(std::string_view utf8Json) {
  ByteOutput out(utf8Json.size());
  LocalEncoder<ByteOutput>(out).json(utf8Json);
  return out.finish();
}

size_t jsonToUnits(std::string_view utf8Json, UnitBuffer& buffer) {
  UnitOutput out(utf8Json.size(), buffer);
  LocalEncoder<UnitOutput>(out).json(utf8Json);
  return out.finish();
}

}  // namespace bridge::utf8local
