#include "json/text_templates.h"

#include <cstdint>
#include <cstring>

#include "core/encoding.h"
#include "json/utf8_local.h"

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

constexpr uint32_t kReplacementCharacter = 0xFFFD;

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
  return utf8local::textToLocal(utf8, escapeBrackets);
}

std::string utf8JsonToLocal(std::string_view utf8Json) { return utf8local::jsonToLocal(utf8Json); }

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
