#include "core/encoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace bridge {
namespace {

enum Conversion { kLocalToUtf16 = 0, kUtf16ToUtf8, kUtf16ToLocal, kUtf8ToUtf16, kConversionCount };

struct ConversionName {
  const char* from;
  const char* to;
  bool ignoresBadInput;
  size_t inputUnit;  // bytes to step over when iconv stops at input it cannot convert
};

constexpr ConversionName kConversionNames[kConversionCount] = {
    {"GB18030", "UTF-16BE//IGNORE", true, 1},
    {"UTF-16BE", "UTF-8", false, 2},
    {"UTF-16BE", "GB18030//IGNORE", true, 2},
    {"UTF-8", "UTF-16BE", false, 1},
};

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// One converter per conversion and thread, opened on first use and closed when the thread ends.
// A converter is reset before each use, so every call sees a fresh converter as if just opened.
class ThreadConverters {
 public:
  ThreadConverters() { converters_.fill(kNoConverter); }
  ~ThreadConverters() {
    for (iconv_t cd : converters_) {
      if (cd != kNoConverter) iconv_close(cd);
    }
  }
  ThreadConverters(const ThreadConverters&) = delete;
  ThreadConverters& operator=(const ThreadConverters&) = delete;

  iconv_t get(Conversion conversion) {
    iconv_t& cd = converters_[conversion];
    if (cd == kNoConverter) {
      cd = iconv_open(kConversionNames[conversion].to, kConversionNames[conversion].from);
    } else {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return cd;
  }

 private:
  std::array<iconv_t, kConversionCount> converters_;
};

// Converts the whole input in one pass and appends the result to `out`.
void convertAppend(Conversion conversion, std::string_view input, std::string& out) {
  if (input.empty()) return;
  thread_local ThreadConverters converters;
  iconv_t cd = converters.get(conversion);
  if (cd == kNoConverter) return;
  const ConversionName& name = kConversionNames[conversion];

  size_t used = out.size();
  // Four bytes out per input byte covers every conversion here; the loop grows it anyway.
  out.resize(used + input.size() * 4 + 8);
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  while (inLeft > 0) {
    char* outStart = out.data() + used;
    char* outPtr = outStart;
    size_t outLeft = out.size() - used;
    size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    int error = errno;
    used += static_cast<size_t>(outPtr - outStart);
    if (result != static_cast<size_t>(-1)) break;
    if (error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // With //IGNORE, glibc skips what it cannot convert, converts the rest and reports EILSEQ at
    // the end; should a converter stop early instead, step over the bad unit ourselves.
    if (error == EILSEQ && name.ignoresBadInput && inLeft > 0) {
      size_t step = inLeft < name.inputUnit ? inLeft : name.inputUnit;
      in += step;
      inLeft -= step;
      continue;
    }
    break;  // incomplete input at the end, or a unit that cannot be converted
  }
  out.resize(used);
}

std::string convert(Conversion conversion, std::string_view input) {
  std::string out;
  convertAppend(conversion, input, out);
  return out;
}

// ---- Fast local-text decoding ------------------------------------------------------------------
//
// Nearly every local text is ASCII or two-byte GBK. Those characters decode from a table filled
// once from iconv itself; at anything else (a four-byte GB18030 form, a byte iconv drops) the
// decoding hands over to iconv, so the result always equals localToUtf16's.

constexpr int kTrailCount = 0xFE - 0x40 + 1;

class TwoByteTable {
 public:
  TwoByteTable()
      : units_(new char16_t[0x7E * kTrailCount]()), utf8_(new uint32_t[0x7E * kTrailCount]()) {
    std::string pair(2, '\0');
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        pair[0] = static_cast<char>(lead);
        pair[1] = static_cast<char>(trail);
        std::string utf16 = convert(kLocalToUtf16, pair);
        if (utf16.size() != 2) continue;
        char16_t unit = uint16FromBigEndian(utf16[0], utf16[1]);
        if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF)) continue;
        units_[index(lead, trail)] = unit;
        utf8_[index(lead, trail)] = packUtf8(unit);
      }
    }
  }

  // The code unit of the two-byte character, or 0 when the pair is not one.
  char16_t lookup(unsigned char lead, unsigned char trail) const {
    if (!isTwoByteIndex(lead, trail)) return 0;
    return units_[index(lead, trail)];
  }

  // The UTF-8 form of the two-byte character: its bytes in the low three bytes (first byte
  // lowest), its length in the top byte; 0 when the pair is not one.
  uint32_t lookupUtf8(unsigned char lead, unsigned char trail) const {
    if (!isTwoByteIndex(lead, trail)) return 0;
    return utf8_[index(lead, trail)];
  }

 private:
  static bool isTwoByteIndex(unsigned char lead, unsigned char trail) {
    return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE;
  }
  static size_t index(int lead, int trail) {
    return static_cast<size_t>(lead - 0x81) * kTrailCount + (trail - 0x40);
  }
  static uint32_t packUtf8(char16_t u) {
    if (u < 0x800) {
      return 2u << 24 | static_cast<uint32_t>(0x80 | (u & 0x3F)) << 8 | (0xC0 | u >> 6);
    }
    return 3u << 24 | static_cast<uint32_t>(0x80 | (u & 0x3F)) << 16 |
           static_cast<uint32_t>(0x80 | ((u >> 6) & 0x3F)) << 8 | (0xE0 | u >> 12);
  }
  std::unique_ptr<char16_t[]> units_;
  std::unique_ptr<uint32_t[]> utf8_;
};

const TwoByteTable& twoByteTable() {
  static const TwoByteTable table;
  return table;
}

bool isAsciiOnly(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

void appendUnitsFromUtf16(std::string_view utf16be, std::u16string& units) {
  for (size_t i = 0; i + 1 < utf16be.size(); i += 2) {
    units.push_back(uint16FromBigEndian(utf16be[i], utf16be[i + 1]));
  }
}

bool isFourByteForm(const unsigned char* p, size_t left) {
  return left >= 4 && p[0] >= 0x81 && p[0] <= 0xFE && p[1] >= 0x30 && p[1] <= 0x39 &&
         p[2] >= 0x81 && p[2] <= 0xFE && p[3] >= 0x30 && p[3] <= 0x39;
}

// Decodes local text into UTF-16 code units (replacing the content of `units`).
void decodeLocal(std::string_view local, std::u16string& units) {
  units.clear();
  units.reserve(local.size());
  const TwoByteTable& table = twoByteTable();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(local.data());
  size_t n = local.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      units.push_back(b);
      ++i;
      continue;
    }
    if (i + 1 < n) {
      char16_t unit = table.lookup(b, p[i + 1]);
      if (unit != 0) {
        units.push_back(unit);
        i += 2;
        continue;
      }
    }
    if (isFourByteForm(p + i, n - i)) {
      std::string utf16 = convert(kLocalToUtf16, local.substr(i, 4));
      if (!utf16.empty()) {
        appendUnitsFromUtf16(utf16, units);
        i += 4;
        continue;
      }
    }
    // Something iconv drops or reads its own way: let it decode the rest.
    appendUnitsFromUtf16(convert(kLocalToUtf16, local.substr(i)), units);
    return;
  }
}

inline bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 writer into a buffer sized in advance (at most 3 bytes per unit).
class Utf8Writer {
 public:
  explicit Utf8Writer(size_t unitCount) : out_(unitCount * 3 + 4, '\0'), at_(out_.data()) {}

  void unit(char16_t u) {
    if (u < 0x80) {
      *at_++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *at_++ = static_cast<char>(0xC0 | (u >> 6));
      *at_++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A lone surrogate does not convert to UTF-8; it is left out.
    } else {
      *at_++ = static_cast<char>(0xE0 | (u >> 12));
      *at_++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *at_++ = static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  void pair(char16_t high, char16_t low) {
    uint32_t cp = 0x10000 + ((static_cast<uint32_t>(high) - 0xD800) << 10) + (low - 0xDC00);
    *at_++ = static_cast<char>(0xF0 | (cp >> 18));
    *at_++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *at_++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at_++ = static_cast<char>(0x80 | (cp & 0x3F));
  }

  // Writes units[i], together with units[i + 1] when the two form a surrogate pair; returns the
  // number of units written.
  size_t character(const char16_t* units, size_t i, size_t n) {
    if (isHighSurrogate(units[i]) && i + 1 < n && isLowSurrogate(units[i + 1])) {
      pair(units[i], units[i + 1]);
      return 2;
    }
    unit(units[i]);
    return 1;
  }

  std::string finish() {
    out_.resize(static_cast<size_t>(at_ - out_.data()));
    return std::move(out_);
  }

 private:
  std::string out_;
  char* at_;
};

int hexValue(char16_t u) {
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

int hexDigitValue(char c) { return hexValue(static_cast<unsigned char>(c)); }

// The value of four hexadecimal digit units, or -1 when they are not all digits.
int fourHexValue(const char16_t* units) {
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    int digit = hexValue(units[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

constexpr char16_t kReplacement = 0xFFFD;

// The walk of localToUtf8 on code units: every \uXXXX is the unit it names (a pair of
// surrogate escapes one character, a lone one U+FFFD); any other backslash is itself.
std::string resolveEscapes(const char16_t* u, size_t n) {
  Utf8Writer out(n);
  size_t i = 0;
  while (i < n) {
    if (u[i] != '\\') {
      i += out.character(u, i, n);
      continue;
    }
    const int value = n - i >= 6 && u[i + 1] == 'u' ? fourHexValue(u + i + 2) : -1;
    if (value < 0) {  // not an escape: the backslash is a character like any other
      out.unit(u[i]);
      ++i;
      continue;
    }
    const char16_t unit = static_cast<char16_t>(value);
    i += 6;
    if (isHighSurrogate(unit) && n - i >= 6 && u[i] == '\\' && u[i + 1] == 'u') {
      const int low = fourHexValue(u + i + 2);
      if (low >= 0 && isLowSurrogate(static_cast<char16_t>(low))) {
        out.pair(unit, static_cast<char16_t>(low));
        i += 6;
        continue;
      }
    }
    out.unit(isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacement : unit);
  }
  return out.finish();
}

// Everything written through units, for the text after something the byte walk below leaves
// to iconv (a four-byte form, bytes iconv drops) or a malformed or short escape.
std::string convertThroughUnits(std::string_view local, bool resolve) {
  thread_local std::u16string units;
  decodeLocal(local, units);
  if (resolve) return resolveEscapes(units.data(), units.size());
  Utf8Writer out(units.size());
  for (size_t i = 0; i < units.size();) i += out.character(units.data(), i, units.size());
  return out.finish();
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline bool wordHasByte(uint64_t word, unsigned char b) {
  uint64_t x = word ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHighBits) != 0;
}

// End of the run of ASCII bytes (without backslashes, when stopAtBackslash) that starts at i.
size_t asciiRunEnd(const unsigned char* p, size_t i, size_t n, bool stopAtBackslash) {
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & kHighBits) != 0 || (stopAtBackslash && wordHasByte(word, '\\'))) break;
  }
  while (i < n && p[i] < 0x80 && !(stopAtBackslash && p[i] == '\\')) ++i;
  return i;
}

int fourHexBytes(const unsigned char* p) {
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    int digit = hexValue(p[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

char* writeUtf8(char* at, uint32_t cp) {
  if (cp < 0x80) {
    *at++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *at++ = static_cast<char>(0xC0 | (cp >> 6));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *at++ = static_cast<char>(0xE0 | (cp >> 12));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *at++ = static_cast<char>(0xF0 | (cp >> 18));
    *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *at++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return at;
}

// Local text -> UTF-8 straight from the bytes, for ASCII and two-byte characters and, when
// resolve is set, escapes. Each ASCII byte is one code unit and a two-byte character one more,
// so the rules of resolveEscapes read the same on bytes. At anything else (a four-byte form, a
// byte the decoding drops) the rest of the text goes through units; since the walk is then at
// a character boundary with nothing pending, the result is the same as a walk through units
// from the start.
std::string convertLocal(std::string_view local, bool resolve) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(local.data());
  const size_t n = local.size();
  const TwoByteTable& table = twoByteTable();
  // Two bytes give at most three, an escape of six at most three, a pair of twelve four.
  std::string out(n + n / 2 + 8, '\0');
  char* at = out.data();
  size_t i = 0;
  while (i < n) {
    size_t runEnd = asciiRunEnd(p, i, n, resolve);
    std::memcpy(at, p + i, runEnd - i);
    at += runEnd - i;
    i = runEnd;
    if (i >= n) break;
    if (p[i] >= 0x80) {
      uint32_t form = i + 1 < n ? table.lookupUtf8(p[i], p[i + 1]) : 0;
      if (form == 0) break;
      at[0] = static_cast<char>(form);
      at[1] = static_cast<char>(form >> 8);
      at[2] = static_cast<char>(form >> 16);
      at += form >> 24;
      i += 2;
      continue;
    }
    // A backslash. Where no escape is read from the bytes after it, those must be ASCII for the
    // byte walk to decide: a byte the decoding drops could join what is around it, so those
    // texts take the walk through units.
    const int value = n - i >= 6 && p[i + 1] == 'u' ? fourHexBytes(p + i + 2) : -1;
    if (value < 0) {
      if (!isAsciiOnly(local.substr(i + 1, 5))) break;
      *at++ = '\\';
      ++i;
      continue;
    }
    if (value >= 0xD800 && value <= 0xDBFF && n - i >= 12) {
      const int low = p[i + 6] == '\\' && p[i + 7] == 'u' ? fourHexBytes(p + i + 8) : -1;
      if ((low < 0xDC00 || low > 0xDFFF) && !isAsciiOnly(local.substr(i + 6, 6))) break;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at = writeUtf8(at, 0x10000 + ((static_cast<uint32_t>(value) - 0xD800) << 10) +
                               (static_cast<uint32_t>(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    at = writeUtf8(at, surrogate ? kReplacement : static_cast<uint32_t>(value));
    i += 6;
  }
  out.resize(static_cast<size_t>(at - out.data()));
  if (i < n) out += convertThroughUnits(local.substr(i), resolve);
  return out;
}

}  // namespace

std::string localToUtf16(std::string_view local) { return convert(kLocalToUtf16, local); }

std::string utf16ToUtf8(std::string_view utf16be) { return convert(kUtf16ToUtf8, utf16be); }

std::string utf16ToLocal(std::string_view utf16be) { return convert(kUtf16ToLocal, utf16be); }

std::string utf8ToUtf16(std::string_view utf8) { return convert(kUtf8ToUtf16, utf8); }

std::string hexToBytes(std::string_view hex) {
  std::string digits;
  digits.reserve(hex.size());
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    if (hex[i] == '\r' && i + 1 < hex.size() && hex[i + 1] == '\n') {
      ++i;
      continue;
    }
    digits.push_back(hex[i]);
  }
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int high = hexDigitValue(digits[i]);
    int low = hexDigitValue(digits[i + 1]);
    bytes.push_back(static_cast<char>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low)));
  }
  return bytes;
}

uint16_t uint16FromBigEndian(unsigned char high, unsigned char low) {
  return static_cast<uint16_t>(high << 8 | low);
}

std::string localToUtf8(std::string_view local) {
  if (isAsciiOnly(local) && local.find('\\') == std::string_view::npos) return std::string(local);
  return convertLocal(local, true);
}

std::string localToUtf8Plain(std::string_view local) {
  if (isAsciiOnly(local)) return std::string(local);
  return convertLocal(local, false);
}

size_t localCharacterLength(std::string_view text, size_t i) {
  const auto lead = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t left = text.size() - i;
  if (!lead(p[i]) || left < 2) return 1;
  if (left >= 4 && p[i + 1] >= 0x30 && p[i + 1] <= 0x39 && lead(p[i + 2]) && p[i + 3] >= 0x30 &&
      p[i + 3] <= 0x39) {
    return 4;
  }
  return 2;
}

}  // namespace bridge
