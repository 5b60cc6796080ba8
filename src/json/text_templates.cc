#include "json/text_templates.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/encoding.h"

namespace bridge {
namespace {

// Code page 936 bytes of the texts these routines look for (the source file is UTF-8).
constexpr std::string_view kQuotePlaceholder = "#\xD2\xFD\xBA\xC5";  // "#引号"
constexpr std::string_view kOpeningQuote = "\xA1\xB0";               // “
constexpr std::string_view kClosingQuote = "\xA1\xB1";               // ”

inline bool isLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// Length in bytes of the local character that starts at text[i]: a lead byte takes the next
// byte, and a four-byte GB18030 form (lead, digit, lead, digit) is taken whole.
size_t characterLength(std::string_view text, size_t i) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size() - i;
  if (!isLeadByte(p[i]) || left < 2) return 1;
  if (left >= 4 && p[i + 1] >= 0x30 && p[i + 1] <= 0x39 && isLeadByte(p[i + 2]) &&
      p[i + 3] >= 0x30 && p[i + 3] <= 0x39) {
    return 4;
  }
  return 2;
}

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
    size_t length = characterLength(marker, k);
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
  for (size_t i = boundary; i < text.size(); i += characterLength(text, i)) {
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

// Local form of every UTF-16 code unit, built once from utf16ToLocal: its bytes when code page
// 936 holds it in one or two bytes, else 0 (the unit is written as an escape). A one-byte form is
// stored as that byte, a two-byte form as lead << 8 | trail (lead >= 0x81, so the two never meet).
class LocalFormTable {
 public:
  LocalFormTable() : forms_(new uint16_t[0x10000]()) {
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
      if (unit >= 0xD800 && unit <= 0xDFFF) continue;
      const char utf16[2] = {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
      std::string local = utf16ToLocal(std::string_view(utf16, 2));
      if (local.size() == 1) {
        forms_[unit] = static_cast<unsigned char>(local[0]);
      } else if (local.size() == 2 && local != "??") {
        forms_[unit] = uint16FromBigEndian(local[0], local[1]);
      }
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

// ---- bridgeEscapesToJson ----

// One character of a JSON string's content: what it decodes to and the bytes that wrote it.
struct StringItem {
  uint32_t value;  // the decoded code unit for ASCII and JSON escapes; 0x10000 for a local
                   // multi-byte character
  size_t begin;    // its bytes in the JSON text
  size_t end;
};
constexpr uint32_t kMultiByte = 0x10000;

// Reads the content of the string literal that opens at json[open] (the quote) into items;
// returns the position of the closing quote (json.size() when the literal is not closed).
size_t readStringItems(std::string_view json, size_t open, std::vector<StringItem>& items) {
  items.clear();
  size_t i = open + 1;
  while (i < json.size()) {
    unsigned char b = static_cast<unsigned char>(json[i]);
    if (b == '"') return i;
    if (b >= 0x80) {
      size_t length = characterLength(json, i);
      unsigned char trail = length == 2 ? static_cast<unsigned char>(json[i + 1]) : 0;
      bool twoByteForm = length == 2 && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
      // Bytes that decode to nothing are left out, as the decoding on the way out leaves them
      // out; kept, they would stand between a backslash and what follows it.
      if (twoByteForm || !localToUtf16(json.substr(i, length)).empty()) {
        items.push_back({kMultiByte, i, i + length});
      }
      i += length;
      continue;
    }
    if (b != '\\' || i + 1 >= json.size()) {
      items.push_back({b, i, i + 1});
      ++i;
      continue;
    }
    unsigned char next = static_cast<unsigned char>(json[i + 1]);
    uint32_t value = next;
    size_t length = 2;
    switch (next) {
      case 'b':
        value = '\b';
        break;
      case 'f':
        value = '\f';
        break;
      case 'n':
        value = '\n';
        break;
      case 'r':
        value = '\r';
        break;
      case 't':
        value = '\t';
        break;
      case 'u': {
        std::string_view digits = json.substr(i + 2, 4);
        uint32_t unit = 0;
        bool allHex = digits.size() == 4;
        for (char c : digits) {
          int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (d < 0) allHex = false;
          unit = unit * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        if (allHex) {
          value = unit;
          length = 6;
        }
        break;
      }
      default:
        break;  // \" \\ \/ and anything else stand for the character itself
    }
    if (next >= 0x80) {  // not a JSON escape; keep the two apart
      items.push_back({'\\', i, i + 1});
      ++i;
      continue;
    }
    items.push_back({value, i, i + length});
    i += length;
  }
  return i;
}

int itemHexValue(const StringItem& item) {
  uint32_t c = item.value;
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Value of the four items from `at` when all are hexadecimal digits, else -1.
int itemsHexValue(const std::vector<StringItem>& items, size_t at) {
  if (items.size() - at < 4) return -1;
  int value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    int digit = itemHexValue(items[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Whether fewer than four UTF-16 code units follow items[at - 1]. A multi-byte item counts as
// the code units it decodes to (none for bytes the decoder drops, two above U+FFFF).
bool fewerThanFourUnits(std::string_view json, const std::vector<StringItem>& items, size_t at) {
  size_t units = 0;
  for (size_t k = at; k < items.size() && units < 4; ++k) {
    if (items[k].value != kMultiByte) {
      ++units;
    } else {
      units += localToUtf16(json.substr(items[k].begin, items[k].end - items[k].begin)).size() / 2;
    }
  }
  return units < 4;
}

void appendItems(std::string& out, std::string_view json, const std::vector<StringItem>& items,
                 size_t from, size_t to) {
  // Items are in text order; neighbours are joined into one append.
  while (from < to) {
    size_t last = from;
    while (last + 1 < to && items[last + 1].begin == items[last].end) ++last;
    out.append(json, items[from].begin, items[last].end - items[from].begin);
    from = last + 1;
  }
}

// Writes the string content held in items as it must read so that the application decodes what
// localToUtf8 makes of it; the walk follows localToUtf8 rule for rule.
void rewriteStringContent(std::string_view json, const std::vector<StringItem>& items,
                          std::string& out) {
  size_t n = items.size();
  size_t i = 0;
  while (i < n) {
    if (items[i].value != '\\') {
      size_t next = i + 1;
      while (next < n && items[next].value != '\\') ++next;
      appendItems(out, json, items, i, next);
      i = next;
      continue;
    }
    if (i + 1 >= n) {  // a backslash that ends the text stays
      appendItems(out, json, items, i, n);
      break;
    }
    if (items[i + 1].value != 'u') {  // the backslash takes the next character with it
      appendItems(out, json, items, i, i + 2);
      i += 2;
      continue;
    }
    if (fewerThanFourUnits(json, items, i + 2)) {  // short escape: the rest stays as it is
      appendItems(out, json, items, i, n);
      break;
    }
    int value = itemsHexValue(items, i + 2);
    if (value <= 0) {
      // Not four digits, or \u0000: the "\u" goes, the four characters are read as text.
      i += 2;
      continue;
    }
    if (value < 0xD800 || value > 0xDFFF) {
      appendUnitEscape(out, static_cast<uint32_t>(value));
      i += 6;
      continue;
    }
    if (value <= 0xDBFF && i + 12 <= n && items[i + 6].value == '\\' && items[i + 7].value == 'u') {
      int low = itemsHexValue(items, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUnitEscape(out, static_cast<uint32_t>(value));
        appendUnitEscape(out, static_cast<uint32_t>(low));
        i += 12;
        continue;
      }
    }
    appendItems(out, json, items, i, i + 6);  // a surrogate escape outside a pair stays literal
    i += 6;
  }
}

bool mayHoldBridgeEscape(std::string_view json) {
  // A bridge escape is written \\u, or (from other writers) with its backslash as \u005c.
  return json.find("\\\\u") != std::string_view::npos ||
         json.find("\\u005") != std::string_view::npos;
}

// Position of the quote that closes the string literal opening at json[open] (json.size() when
// the literal is not closed).
size_t stringEnd(std::string_view json, size_t open) {
  size_t i = open + 1;
  while (i < json.size()) {
    unsigned char b = static_cast<unsigned char>(json[i]);
    if (b == '"') return i;
    if (b == '\\' && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) < 0x80) {
      i += 2;
    } else {
      i += characterLength(json, i);
    }
  }
  return json.size();
}

std::string cqEscape(std::string_view text, bool escapeComma) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    size_t length = characterLength(text, i);
    if (length == 1) {
      switch (text[i]) {
        case '&':
          out.append("&amp;");
          break;
        case '[':
          out.append("&#91;");
          break;
        case ']':
          out.append("&#93;");
          break;
        case ',':
          if (escapeComma) {
            out.append("&#44;");
            break;
          }
          [[fallthrough]];
        default:
          out.push_back(text[i]);
          break;
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string quoteTemplate(std::string_view templateText) {
  std::string out;
  out.reserve(templateText.size() + 8);
  bool opening = true;
  for (size_t i = 0; i < templateText.size();) {
    size_t length = characterLength(templateText, i);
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
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  std::string out;
  out.reserve(n + n / 2 + 8);
  const LocalFormTable* table = nullptr;
  size_t i = 0;
  while (i < n) {
    // ASCII run: each byte is its own local character.
    size_t run = i;
    if (!escapeBrackets) {
      for (uint64_t word; run + 8 <= n; run += 8) {
        std::memcpy(&word, p + run, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighBits = 0x8080808080808080ULL;
        if ((word & kHighBits) != 0 || ((word - kOnes) & ~word & kHighBits) != 0) break;
      }
    }
    while (run < n && p[run] < 0x80 && p[run] != 0 &&
           !(escapeBrackets && (p[run] == '\\' || p[run] == '[' || p[run] == ']'))) {
      ++run;
    }
    out.append(utf8, i, run - i);
    i = run;
    if (i >= n) break;
    uint32_t cp;
    size_t length = decodeUtf8(p + i, n - i, &cp);
    if (length == 0 || cp == 0) break;  // invalid or incomplete input, or U+0000: the end
    i += length;
    if (cp < 0x80) {
      out.append(cp == '\\' ? "\\u005c" : cp == '[' ? "\\u005b" : "\\u005d");
      continue;
    }
    if (cp > 0xFFFF) {
      appendUnitEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
      appendUnitEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      continue;
    }
    if (table == nullptr) table = &localFormTable();
    uint16_t form = table->form(cp);
    if (form == 0) {
      appendUnitEscape(out, cp);
    } else if (form < 0x100) {
      out.push_back(static_cast<char>(form));
    } else {
      out.push_back(static_cast<char>(form >> 8));
      out.push_back(static_cast<char>(form & 0xFF));
    }
  }
  return out;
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

// Inside the bridge, local text writes a character that code page 936 cannot hold as the six
// characters \uXXXX, and localToUtf8 turns them back into the character on the way to OPQ. This
// rewrite gives the OneBot application the same reading. So a QQ user who types a literal
// backslash, "u" and four hex digits sees it arrive as the character those digits name: the
// internal convention already treats such text so on the way to OPQ.
std::string bridgeEscapesToJson(std::string_view jsonText) {
  if (!mayHoldBridgeEscape(jsonText)) return std::string(jsonText);
  std::string out;
  out.reserve(jsonText.size());
  thread_local std::vector<StringItem> items;
  size_t i = 0;
  while (i < jsonText.size()) {
    size_t quote = jsonText.find('"', i);
    if (quote == std::string_view::npos) {
      out.append(jsonText, i);
      break;
    }
    out.append(jsonText, i, quote + 1 - i);
    size_t close = stringEnd(jsonText, quote);
    if (mayHoldBridgeEscape(jsonText.substr(quote + 1, close - quote - 1))) {
      readStringItems(jsonText, quote, items);
      rewriteStringContent(jsonText, items, out);
    } else {
      out.append(jsonText, quote + 1, close - quote - 1);
    }
    if (close < jsonText.size()) out.push_back('"');
    i = close + 1;
  }
  return out;
}

std::string cqEscapeText(std::string_view text) { return cqEscape(text, false); }

std::string cqEscapeParam(std::string_view value) { return cqEscape(value, true); }

std::string cqUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, amp - i);
    std::string_view rest = text.substr(amp);
    if (rest.starts_with("&#91;")) {
      out.push_back('[');
      i = amp + 5;
    } else if (rest.starts_with("&#93;")) {
      out.push_back(']');
      i = amp + 5;
    } else if (rest.starts_with("&#44;")) {
      out.push_back(',');
      i = amp + 5;
    } else if (rest.starts_with("&amp;")) {
      out.push_back('&');
      i = amp + 5;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

}  // namespace bridge
