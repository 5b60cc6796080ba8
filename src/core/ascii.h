// ASCII case rules for the protocol words that ignore case (URL schemes, HTTP header names and
// auth schemes). Bytes outside A-Z are compared as they are, so UTF-8 and local text pass.
//
// Pure functions; any thread.
#ifndef BRIDGE_CORE_ASCII_H_
#define BRIDGE_CORE_ASCII_H_

#include <string_view>

namespace bridge {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

}  // namespace bridge

#endif  // BRIDGE_CORE_ASCII_H_
