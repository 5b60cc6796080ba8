#include "json/text_writer.h"

#include <charconv>

#include "json/cp936.h"

namespace bridge {
namespace {

// The letter after the backslash for each ASCII byte the serializer escapes, else 0 (the
// same table as the document's).
constexpr char escapeLetter(unsigned char c) {
  switch (c) {
    case '\\':
      return '\\';
    case '/':
      return '/';
    case '"':
      return '"';
    case 0x08:
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case 0x0C:
      return 'f';
    default:
      return 0;
  }
}

}  // namespace

void JsonTextWriter::integer(std::string_view key, int64_t value) {
  member(key);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonTextWriter::appendString(std::string_view local) {
  out_.push_back('"');
  // A document's text ends at its first zero byte.
  local = local.substr(0, local.find('\0'));
  const auto* p = reinterpret_cast<const unsigned char*>(local.data());
  const size_t n = local.size();
  size_t i = 0;
  char16_t units[64];
  while (i < n) {
    // ASCII as it is, but for the escapes.
    size_t plain = i;
    while (plain < n && p[plain] < 0x80 && escapeLetter(p[plain]) == 0) ++plain;
    out_.append(local.data() + i, plain - i);
    i = plain;
    if (i == n) break;
    if (p[i] < 0x80) {
      out_.push_back('\\');
      out_.push_back(escapeLetter(p[i]));
      ++i;
      continue;
    }
    // A run of other characters goes through UTF-16 and back, as a document would take it
    // (an undefined byte comes out '?'); a lead byte takes the byte after it unless that one
    // cannot be a trail byte and so stands for itself (and may need its escape).
    size_t end = i;
    while (end < n && p[end] >= 0x80 && end - i < sizeof units / sizeof units[0] - 1) {
      end += (p[end] >= 0x81 && p[end] <= 0xFE && end + 1 < n && p[end + 1] >= 0x40) ? 2 : 1;
    }
    const size_t count = cp936::decodeInto(local.substr(i, end - i), units);
    cp936::encodeAppend(units, count, out_);
    i = end;
  }
  out_.push_back('"');
}

}  // namespace bridge
