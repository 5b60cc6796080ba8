// Code page 936 (GBK) <-> UTF-16 conversion for the JSON document.
//
// The conversion tables are built once, on first use, from the C library's "CP936"
// converter; after that every conversion is a table lookup, and ASCII runs are copied
// without lookups. Safe to call from any thread.
#ifndef BRIDGE_JSON_CP936_H_
#define BRIDGE_JSON_CP936_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::cp936 {

// Appends the UTF-16 form of `local` to `out`. Bytes that code page 936 does not define
// decode as '?'. Never fails.
void decodeAppend(std::string_view local, std::u16string& out);

// Writes the UTF-16 form of `local` into `out`, which must have room for local.size()
// units (decoding never produces more units than bytes); returns the number written.
size_t decodeInto(std::string_view local, char16_t* out);

// Appends the code page 936 form of `units` to `out`; characters that code page 936
// cannot hold (a surrogate pair counts as one character) become '?'.
void encodeAppend(const char16_t* units, size_t count, std::string& out);

// Encodes one UTF-16 code unit that is not a surrogate: the one or two bytes of its code
// page 936 form, the lead byte in the high half ('?' when unmappable).
uint16_t encodeUnit(char16_t unit);
// The whole UTF-16 -> code page 936 table behind encodeUnit (65536 entries).
const uint16_t* encodeTable();

}  // namespace bridge::cp936

#endif  // BRIDGE_JSON_CP936_H_
