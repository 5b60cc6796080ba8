#include "json/cp936.h"

#include <iconv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <memory>

namespace bridge::cp936 {
namespace {

constexpr char16_t kQuestion = u'?';

// Both directions of code page 936, built once from iconv and then only read.
struct Tables {
  // single[b]: the character of the single byte b, or 0 when b leads a double byte
  // (or, for b != 0, when b is undefined: isLead tells the two apart).
  char16_t single[256] = {};
  bool isLead[256] = {};
  // pair[lead << 8 | trail]: the character of a double byte, 0 when undefined.
  std::unique_ptr<char16_t[]> pair{new char16_t[65536]()};
  // encoded[u]: the code page 936 form of unit u; <= 0xFF is one byte.
  std::unique_ptr<uint16_t[]> encoded{new uint16_t[65536]()};

  Tables() {
    for (int b = 0; b < 0x80; ++b) single[b] = static_cast<char16_t>(b);
    iconv_t cd = iconv_open("UTF-16LE", "CP936");
    auto convert = [&](const unsigned char* in, size_t inLength) -> char16_t {
      if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
      char* inPtr = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
      unsigned char outBytes[8];
      char* outPtr = reinterpret_cast<char*>(outBytes);
      size_t inLeft = inLength, outLeft = sizeof(outBytes);
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) return 0;
      if (inLeft != 0 || sizeof(outBytes) - outLeft != 2) return 0;
      return static_cast<char16_t>(outBytes[0] | (outBytes[1] << 8));
    };
    for (int b = 0x80; b < 0x100; ++b) {
      unsigned char in[1] = {static_cast<unsigned char>(b)};
      single[b] = convert(in, 1);
      isLead[b] = single[b] == 0 && b >= 0x81 && b <= 0xFE;
    }
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        unsigned char in[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
        pair[lead << 8 | trail] = convert(in, 2);
      }
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);

    for (int u = 0; u < 65536; ++u) encoded[u] = kQuestion;
    // Double bytes first, then single bytes, so that a character with both forms gets the
    // single byte.
    for (int code = 0x8140; code < 0xFF00; ++code) {
      char16_t u = pair[code];
      if (u != 0 && encoded[u] == kQuestion) encoded[u] = static_cast<uint16_t>(code);
    }
    for (int b = 0xFF; b >= 0; --b) {
      if (b == 0 || single[b] != 0) encoded[single[b]] = static_cast<uint16_t>(b);
    }
    encoded[kQuestion] = kQuestion;
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

// Widens ASCII bytes from p[i] on while whole blocks are ASCII; returns where it stopped.
template <class Put>
inline size_t asciiRun(const unsigned char* p, size_t i, size_t n, Put& put) {
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    for (int k = 0; k < 8; ++k) put(static_cast<char16_t>(p[i + k]));
    i += 8;
  }
  return i;
}

template <class Put>
inline void decodeWith(std::string_view local, Put put) {
  const auto* p = reinterpret_cast<const unsigned char*>(local.data());
  const size_t n = local.size();
  const Tables* t = nullptr;
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      // Most JSON is ASCII: take sixteen or eight bytes at a time while they are.
      i = asciiRun(p, i, n, put);
      if (i < n && p[i] < 0x80) {
        put(static_cast<char16_t>(p[i]));
        ++i;
      }
      continue;
    }
    if (t == nullptr) t = &tables();
    if (!t->isLead[b]) {
      put(t->single[b] != 0 ? t->single[b] : kQuestion);
      ++i;
      continue;
    }
    if (i + 1 < n) {
      unsigned char trail = p[i + 1];
      char16_t u = t->pair[b << 8 | trail];
      if (u != 0) {
        put(u);
        i += 2;
        continue;
      }
      if (trail >= 0x40 && trail != 0x7F && trail != 0xFF) {
        // An undefined double byte is one unknown character.
        put(kQuestion);
        i += 2;
        continue;
      }
    }
    put(kQuestion);
    ++i;
  }
}

}  // namespace

void decodeAppend(std::string_view local, std::u16string& out) {
  size_t start = out.size();
  out.resize(start + local.size());
  size_t written = decodeInto(local, out.data() + start);
  out.resize(start + written);
}

size_t decodeInto(std::string_view local, char16_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(local.data());
  const size_t n = local.size();
  size_t i = 0;
  char16_t* w = out;
#if defined(__SSE2__)
  // The common case, ASCII, sixteen bytes per step.
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(bytes) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(bytes, zero));
    i += 16;
    w += 16;
  }
#endif
  decodeWith(local.substr(i), [&w](char16_t u) { *w++ = u; });
  return static_cast<size_t>(w - out);
}

uint16_t encodeUnit(char16_t unit) { return tables().encoded[unit]; }

const uint16_t* encodeTable() { return tables().encoded.get(); }

void encodeAppend(const char16_t* units, size_t count, std::string& out) {
  size_t i = 0;
  size_t start = out.size();
  out.resize(start + count * 2);
  char* w = out.data() + start;
  const uint16_t* encoded = nullptr;
  while (i < count) {
    char16_t u = units[i];
    if (u < 0x80) {
      while (i + 4 <= count) {
        uint64_t word;
        std::memcpy(&word, units + i, 8);
        if ((word & 0xFF80FF80FF80FF80ull) != 0) break;
        for (int k = 0; k < 4; ++k) *w++ = static_cast<char>(units[i + k]);
        i += 4;
      }
      if (i < count && units[i] < 0x80) {
        *w++ = static_cast<char>(units[i]);
        ++i;
      }
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      bool pair = u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
      *w++ = '?';
      i += pair ? 2 : 1;
      continue;
    }
    if (encoded == nullptr) encoded = tables().encoded.get();
    uint16_t code = encoded[u];
    if (code > 0xFF) *w++ = static_cast<char>(code >> 8);
    *w++ = static_cast<char>(code & 0xFF);
    ++i;
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

}  // namespace bridge::cp936
