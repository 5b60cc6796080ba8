// The pieces JsonDocument is built from: parsing, path resolution and serialization over
// the node model. Internal to the json library.
#ifndef BRIDGE_JSON_DOCUMENT_IMPL_H_
#define BRIDGE_JSON_DOCUMENT_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/node.h"

namespace bridge::detail {

// Parses units[0, length) into `root`, replacing its content; units[length] must be
// readable (the terminating zero). Returns the error code (0 on success) and sets
// *position on failure; on failure the root is left empty of the kind the parse gave it.
// maxDepth 0 allows any depth; strict as JsonParseOptions::strict.
int parseInto(JsonNode* root, const char16_t* units, size_t length, bool decodeUnicodeEscapes,
              bool ignoreOuterText, int* position, uint32_t maxDepth = 0, bool strict = false);

// UTF-16 units of a path, key or text handed to an operation: converted from code page
// 936 or copied from UTF-16LE bytes (up to the first zero unit). Short ones stay inline.
class Units {
 public:
  static Units fromLocal(std::string_view local);
  static Units fromUtf16(std::string_view bytes);
  Units(Units&& other) noexcept;
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;
  ~Units();
  const char16_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Units() = default;
  char16_t* reserve(size_t units);
  static constexpr size_t kInline = 128;
  char16_t inline_[kInline + 1];
  char16_t* data_ = inline_;
  size_t size_ = 0;
};

// A path as an operation received it: code page 936 text that is pure ASCII is walked as
// it is (no conversion), anything else as UTF-16 units.
class PathArg {
 public:
  static PathArg fromLocal(std::string_view local);
  static PathArg fromUtf16(std::string_view bytes);
  PathArg(PathArg&&) = default;

  bool isAscii() const { return isAscii_; }
  std::string_view ascii() const { return ascii_; }
  const std::u16string& units() const { return *units_; }

 private:
  PathArg() = default;
  bool isAscii_ = true;
  std::string_view ascii_;
  // The converted path when it is not plain ASCII; absent for the common ASCII path, which
  // then costs no string construction at all.
  std::unique_ptr<std::u16string> units_;
};

// Read resolution: nullptr when the path designates nothing.
JsonNode* resolveRead(JsonNode* root, const PathArg& path);
// Write resolution: creates what is missing; nullptr for an empty document or a negative
// index.
JsonNode* resolveWrite(JsonNode* root, const PathArg& path);
// Number of segments of a path (0 designates the root).
size_t segmentCount(const PathArg& path);

// Serialization of `node` as UTF-16LE bytes (with the terminating zero when `utf16`) or
// as code page 936 text.
std::string serialize(const JsonNode* node, bool pretty, bool escape, int initialCapacity,
                      bool utf16);

// Reads a decimal integer: leading blanks, one sign, digits up to the first non-digit.
int64_t parseDecimal(const char16_t* units, size_t length);

}  // namespace bridge::detail

#endif  // BRIDGE_JSON_DOCUMENT_IMPL_H_
