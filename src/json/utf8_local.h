// The walk that turns a peer's UTF-8 into the bridge's local text (core/encoding.h), behind
// utf8ToLocalEscaped and utf8JsonToLocal (json/text_templates.h), and the same walk for a JSON
// text written straight as UTF-16 units: the units code page 936 decodes that local text into,
// without the local text in between. JsonDocument::parseUtf8 reads those units, so it gives
// the document JsonDocument::parse gives for utf8JsonToLocal's text. Internal to the json
// folder.
//
// Pure: any thread, several at once. The one table behind them (which characters keep their
// code page 936 form) is built once per process on first use.
#ifndef BRIDGE_JSON_UTF8_LOCAL_H_
#define BRIDGE_JSON_UTF8_LOCAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge::utf8local {

// UTF-16 units a conversion writes into: a buffer its owner keeps from one conversion to the
// next, so that a steady stream of texts costs no allocation. Grows as needed, never shrinks
// by itself. Used by one thread at a time.
class UnitBuffer {
 public:
  UnitBuffer() = default;
  ~UnitBuffer();
  UnitBuffer(const UnitBuffer&) = delete;
  UnitBuffer& operator=(const UnitBuffer&) = delete;

  char16_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Room for at least `units` units, keeping what the buffer holds. Throws std::bad_alloc when
  // memory runs out, as a std::string would (a parse reports it as -3).
  char16_t* reserve(size_t units);
  // Frees the memory; the buffer is empty again.
  void release();

 private:
  char16_t* data_ = nullptr;
  size_t capacity_ = 0;  // units
};

// utf8ToLocalEscaped and utf8JsonToLocal (json/text_templates.h, which state what they make).
std::string textToLocal(std::string_view utf8, bool escapeBrackets);
std::string jsonToLocal(std::string_view utf8Json);

// Writes into `out`, from its start, the UTF-16 units that cp936::decodeInto gives for
// jsonToLocal(utf8Json), then one zero unit; returns their number (the zero not counted).
size_t jsonToUnits(std::string_view utf8Json, UnitBuffer& out);

}  // namespace bridge::utf8local

#endif  // BRIDGE_JSON_UTF8_LOCAL_H_
