// Small helpers shared by the fuzz targets: the check that names a broken property, and the
// predicates that keep inputs away from defects already known, until they are fixed (each says
// which; remove a predicate with its defect).
#ifndef BRIDGE_FUZZ_FUZZ_SUPPORT_H_
#define BRIDGE_FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/document.h"

// A broken property names itself before the abort that libFuzzer reports.
#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace bridge::fuzz {

inline bool isLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// Whether `text` (local text) holds one of `bytes` where a character begins; two-byte
// characters are walked whole (the four-byte forms' second and fourth bytes are digits).
inline bool holdsAtBoundary(std::string_view text, std::string_view bytes) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (isLeadByte(b) && i + 1 < text.size()) {
      i += 2;
      continue;
    }
    if (bytes.find(static_cast<char>(b)) != std::string_view::npos) return true;
    ++i;
  }
  return false;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    size_t length = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (length == 0 || n - i < length) return false;
    unsigned char low = 0x80, high = 0xBF;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    if (length > 1 && (p[i + 1] < low || p[i + 1] > high)) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Known defect (opq/opq_cgi_client.cc): an upload's Base64Buf is written without conversion,
// so a value that is not Base64 and holds local two-byte characters makes the request body
// invalid UTF-8. Whether a request OPQ got is such a body.
inline bool isRawBase64Upload(std::string_view cgiCmd, std::string_view body) {
  return cgiCmd == "PicUp.DataUp" && !isValidUtf8(body);
}

// Whether `text` holds a byte outside ASCII.
inline bool holdsNonAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Known defect (json/): the parser takes malformed JSON ("echo":1 2, raw control bytes in a
// literal, quotes where none belong, ...) and what it took goes out again as it was read: a
// reply copies the echo's literal, and a raw control byte (U+0001-U+001F but \b \t \n \r \f)
// that the text conversion saw outside a string but the parse took into one is written raw by
// the serializer, which no JSON reader takes. Whether `text` is strict JSON.
inline bool isStrictJson(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of its input.
  return text.find('\0') == std::string_view::npos &&
         nlohmann::json::accept(text.begin(), text.end());
}

}  // namespace bridge::fuzz

#endif  // BRIDGE_FUZZ_FUZZ_SUPPORT_H_
