// Small text routines with which the bridge composes and takes apart JSON and CQ-code texts, and
// the UTF-8 decoding into local text.
//
// Texts are local text (code page 936 bytes with the bridge's \uXXXX escapes, core/encoding.h)
// unless said otherwise. Every routine walks two-byte characters as a whole, so a
// trail byte that happens to equal an ASCII character ('\\', '[', '`', ...) is never taken for it.
// All routines are pure, may be called from any thread at once and never fail.
#ifndef BRIDGE_JSON_TEXT_TEMPLATES_H_
#define BRIDGE_JSON_TEXT_TEMPLATES_H_

#include <string>
#include <string_view>

namespace bridge {

// Turns a JSON template written with backquotes into JSON text, in one pass: every ` becomes ",
// every ~ becomes a Chinese quotation mark (opening, closing, opening, ... from the first ~ on),
// "%n" becomes CR LF and "%N" CR LF CR LF. Nothing else changes (a % before any other character
// stays).
std::string quoteTemplate(std::string_view templateText);

// The text strictly between the first startMarker found at or after the 1-based byte position
// startPosition and the first endMarker after it; the empty text when either is missing. "#引号"
// in a marker stands for one double quote. ignoreCase folds ASCII letters only. A marker is only
// found where a character of the text begins.
std::string textBetween(std::string_view text, std::string_view startMarker,
                        std::string_view endMarker, int startPosition = 1, bool ignoreCase = false);

// UTF-8 bytes -> local text (core/encoding.h). A character stays in its code page 936 form only
// where every reader of local text gives it back as itself; every other character, the
// backslash and the control characters a JSON string cannot hold raw are written \uXXXX
// (upper-case hex; a character above U+FFFF as two such escapes), so localToUtf8 gives back
// exactly the UTF-8 that came in. With escapeBrackets, '[' and ']' are written \u005B and
// \u005D too. Each invalid or incomplete UTF-8 sequence is read as U+FFFD; U+0000 is \u0000.
std::string utf8ToLocalEscaped(std::string_view utf8, bool escapeBrackets = false);

// A UTF-8 JSON text (from a peer) -> local JSON text whose string literals, read by
// JsonDocument::parse, give local text as utf8ToLocalEscaped makes it: each JSON escape is
// resolved to the character it stands for, and that character, like every raw one, is written
// in its local form (an escape as \\uXXXX, which the parse stores as the six characters;
// line breaks and the other control characters JSON names raw, so "\n" stays a line feed; a
// lone surrogate escape as U+FFFD; a backslash that begins no JSON escape as a backslash of the
// text). Text outside string literals is JSON's structure and is kept, except that a NUL
// there (which the parse reads as a blank) becomes a space. Never fails.
std::string utf8JsonToLocal(std::string_view utf8Json);

// Two upper-case hexadecimal digits per byte, no separators.
std::string bytesToHex(std::string_view bytes);

// Local JSON text (as JsonDocument serializes it) -> JSON text for a peer, still in code page
// 936 (localToUtf8Plain makes the UTF-8): inside string literals each bridge escape, which the
// serializer wrote \\uXXXX, becomes the JSON escape \uXXXX (a surrogate escape outside a pair
// \uFFFD), so every string decodes on the peer's side to exactly what localToUtf8 makes of the
// bridge's string. Other JSON escapes and everything outside string literals are copied.
std::string bridgeEscapesToJson(std::string_view jsonText);

}  // namespace bridge

#endif  // BRIDGE_JSON_TEXT_TEMPLATES_H_
