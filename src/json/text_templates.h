// Small text routines with which the bridge composes and takes apart JSON and CQ-code texts, and
// the UTF-8 decoding into local text.
//
// Texts are local text (code page 936 bytes, where \uXXXX stands for a character that code page
// 936 cannot hold) unless said otherwise. Every routine walks two-byte characters as a whole, so a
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

// UTF-8 bytes -> local text. A character that code page 936 cannot hold in one or two bytes is
// written as \uXXXX (upper-case hex), a character above U+FFFF as two such escapes. With
// escapeBrackets, '\\', '[' and ']' are written \u005c, \u005b and \u005d. The decoding stops at
// U+0000 and at the first invalid or incomplete UTF-8 sequence.
std::string utf8ToLocalEscaped(std::string_view utf8, bool escapeBrackets = false);

// Two upper-case hexadecimal digits per byte, no separators.
std::string bytesToHex(std::string_view bytes);

// Rewrites the string literals of a JSON text so that each bridge escape (the six characters
// \uXXXX that the serializer wrote as \\uXXXX) becomes the JSON escape \uXXXX; used by
// sendToOneBot. Each string then decodes, on the application's side, to exactly what localToUtf8
// makes of the bridge's string; text outside string literals is copied unchanged.
std::string bridgeEscapesToJson(std::string_view jsonText);

// CQ-code escaping (OneBot v11): text: & [ ] -> &amp; &#91; &#93;; parameter: also , -> &#44;
std::string cqEscapeText(std::string_view text);
std::string cqEscapeParam(std::string_view value);
// &#91; -> [, &#93; -> ], &#44; -> ,, then &amp; -> &
std::string cqUnescape(std::string_view text);

}  // namespace bridge

#endif  // BRIDGE_JSON_TEXT_TEMPLATES_H_
