// Text encoding conversion between the bridge's local text and the encodings of its peers.
//
// Local text is code page 936 (GBK) bytes; every conversion names "GB18030", its superset, so any
// GBK text converts. Inside local text a backslash always begins an escape \uXXXX (four
// hexadecimal digits: one UTF-16 code unit, a surrogate pair as two escapes). Escapes stand for
// every character that code page 936 cannot hold or would not give back as itself, for the
// control characters JSON cannot carry raw (NUL, U+0001-U+0007, U+000B, U+000E-U+001F) and for
// the backslash itself (\u005C), so a user's own "\u005b" arrives as those six characters and
// is never read as an escape. Escapes are made by utf8ToLocalEscaped and utf8JsonToLocal
// (json/text_templates.h); localToUtf8 resolves them on the way out of the bridge.
//
// Every function is pure and may be called from any thread at once. The iconv converters behind
// them are opened once per thread and reused; the two-byte GBK decoding runs from a table built
// once per process. Nothing here throws; bad input is dropped or kept as documented.
#ifndef BRIDGE_CORE_ENCODING_H_
#define BRIDGE_CORE_ENCODING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

// GB18030 -> UTF-16BE. Bytes that are not valid GB18030 are dropped; an incomplete character at
// the end is dropped.
std::string localToUtf16(std::string_view local);

// UTF-16BE -> UTF-8. The conversion stops at the first unit that cannot be converted (a lone
// surrogate); the result holds what came before it.
std::string utf16ToUtf8(std::string_view utf16be);

// UTF-16BE -> GB18030. Units that cannot be converted (lone surrogates) are dropped.
std::string utf16ToLocal(std::string_view utf16be);

// UTF-8 -> UTF-16BE. The conversion stops at the first invalid or incomplete sequence (overlong
// forms, encoded surrogates and values above U+10FFFF are invalid); the result holds what came
// before it.
std::string utf8ToUtf16(std::string_view utf8);

// Hexadecimal text -> bytes. Spaces and CR LF pairs are removed first; then each pair of digits
// (either letter case) gives one byte, high half first. An odd last digit is ignored; a character
// that is not a hexadecimal digit reads as 0.
std::string hexToBytes(std::string_view hex);

// The unsigned 16-bit value whose high byte is `high`.
uint16_t uint16FromBigEndian(unsigned char high, unsigned char low);

// Local text -> UTF-8, resolving the bridge's \uXXXX escapes:
//   - \u and four hexadecimal digits (either case) give the code unit they name, \u0000 a NUL
//     byte; a high surrogate escape followed at once by a low surrogate escape gives the one
//     character of the pair; a surrogate escape outside a pair gives U+FFFD;
//   - a backslash that does not begin such an escape (text not made by the bridge's own
//     conversions) is kept as a backslash.
// Bytes that are not valid GB18030 are dropped. An empty text gives empty bytes.
std::string localToUtf8(std::string_view local);

// Local text -> UTF-8 with no escape processing: the conversion of every text frame the bridge
// sends. Equal to utf16ToUtf8(localToUtf16(local)).
std::string localToUtf8Plain(std::string_view local);

// The length in bytes of the local character that starts at text[i] (i < text.size()): a lead
// byte (0x81-0xFE) takes the next byte, and GB18030's four-byte form (lead, digit, lead, digit)
// is taken whole. A scan for an ASCII mark ('@', '[', ',') steps by it, since those are also
// trail bytes of two-byte characters.
size_t localCharacterLength(std::string_view text, size_t i);

}  // namespace bridge

#endif  // BRIDGE_CORE_ENCODING_H_
