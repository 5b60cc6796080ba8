// The lenient single-pass parser: one scan over the UTF-16 text with an explicit stack of
// open containers, so nesting depth never touches the call stack. Its strict mode first holds
// the text to RFC 8259's grammar (StrictGrammar), which also reads a peer's UTF-8 bytes.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "json/document.h"
#include "json/document_impl.h"

namespace bridge::detail {
namespace {

enum State : uint8_t {
  kKeyState,    // an object expects a key
  kValueState,  // an object after its ':', or an array
  kAfterNested  // a nested container inside this one has just closed
};

struct Frame {
  JsonNode* node;
  State state;
};

// How a collected value token ended.
enum class Stop { kComma, kClose, kOpen, kEnd };

inline bool isBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0;
}
inline bool isQuote(char16_t c) { return c == u'"' || c == u'\''; }
inline bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
inline bool isHex(char16_t c) {
  return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
inline unsigned hexValue(char16_t c) {
  if (isDigit(c)) return c - u'0';
  if (c >= u'a') return c - u'a' + 10;
  return c - u'A' + 10;
}

// RFC 8259's grammar over units[0, n), recognised without building anything: one JSON value
// with optional whitespace around it. Error codes as the lenient parse's: -4 where an object
// needs a key, ':' or ',' and finds none; -5 when the text ends inside a container (position
// n + 1); -6 for a malformed value, an unterminated string (at its opening quote) and text after
// the value (position 0); -7 past maxDepth. A unit above 0x7F is only ever string content, so
// the same walk reads UTF-16 units and UTF-8 bytes.
template <class Unit>
class StrictGrammar {
 public:
  StrictGrammar(const Unit* units, size_t length, uint32_t maxDepth, bool rawBreaksInStrings)
      : s_(units), n_(length), maxDepth_(maxDepth), rawBreaks_(rawBreaksInStrings) {}

  // 0 when the text is one JSON value; otherwise the error code, with *position set.
  int check(size_t* position) {
    code_ = 0;
    if (!walk() && position != nullptr) *position = position_;
    return code_;
  }

 private:
  static bool isWhitespace(Unit c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigitUnit(Unit c) { return c >= '0' && c <= '9'; }
  static bool isHexUnit(Unit c) {
    return isDigitUnit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool fail(int code, size_t position) {
    code_ = code;
    position_ = position;
    return false;
  }
  void skipWhitespace(size_t& i) const {
    while (i < n_ && isWhitespace(s_[i])) ++i;
  }
  bool endedInside() { return fail(-5, n_ + 1); }

  bool walk() {
    size_t i = 0;
    skipWhitespace(i);
    if (i >= n_) return fail(-6, 0);
    while (true) {
      // A value starts at i.
      if (i >= n_) return endedInside();
      const Unit c = s_[i];
      if (c == '{' || c == '[') {
        if (maxDepth_ != 0 && open_.size() >= maxDepth_) return fail(-7, i);
        open_.push_back(static_cast<char>(c));
        ++i;
        skipWhitespace(i);
        if (i >= n_) return endedInside();
        if (s_[i] == (c == '{' ? '}' : ']')) {
          open_.pop_back();
          ++i;
        } else if (c == '{') {
          if (!member(i)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar(i)) {
        return false;
      }
      // After a value: the container it is in goes on or closes, perhaps several times.
      while (true) {
        skipWhitespace(i);
        if (open_.empty()) return i >= n_ || fail(-6, 0);
        if (i >= n_) return endedInside();
        const bool inObject = open_.back() == '{';
        if (s_[i] == ',') {
          ++i;
          skipWhitespace(i);
          if (inObject && !member(i)) return false;
          break;
        }
        if (s_[i] != (inObject ? '}' : ']')) return fail(inObject ? -4 : -6, i);
        open_.pop_back();
        ++i;
      }
    }
  }

  // A member's key and its ':' from i (at the key); i is left at the value.
  bool member(size_t& i) {
    if (i >= n_) return endedInside();
    if (s_[i] != '"') return fail(-4, i);
    if (!quoted(i)) return false;
    skipWhitespace(i);
    if (i >= n_) return endedInside();
    if (s_[i] != ':') return fail(-4, i);
    ++i;
    skipWhitespace(i);
    return true;
  }

  bool scalar(size_t& i) {
    const Unit c = s_[i];
    if (c == '"') return quoted(i);
    if (c == '-' || isDigitUnit(c)) return number(i);
    for (const char* word : {"true", "false", "null"}) {
      if (c == word[0]) return literal(i, word);
    }
    return fail(-6, i);
  }

  bool literal(size_t& i, const char* word) {
    const size_t start = i;
    for (const char* w = word; *w != 0; ++w, ++i) {
      if (i >= n_ || s_[i] != *w) return fail(-6, start);
    }
    return true;
  }

  // '-'? ('0' | [1-9][0-9]*) ('.' [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number(size_t& i) {
    const size_t start = i;
    auto digits = [&] {
      const size_t first = i;
      while (i < n_ && isDigitUnit(s_[i])) ++i;
      return i > first;
    };
    if (s_[i] == '-') ++i;
    if (i < n_ && s_[i] == '0') {
      ++i;
    } else if (!digits()) {
      return fail(-6, start);
    }
    if (i < n_ && s_[i] == '.') {
      ++i;
      if (!digits()) return fail(-6, start);
    }
    bool exponent = false;
    if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      exponent = true;
      ++i;
      if (i < n_ && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digits()) return fail(-6, start);
    }
    // RFC 8259 lets a reader limit the range of numbers. Past a double's, several readers
    // refuse the whole text, and an echo goes back as it came; a shorter number cannot pass it.
    if ((exponent || i - start > 300) && !withinDoubleRange(start, i)) return fail(-6, start);
    return true;
  }

  bool withinDoubleRange(size_t start, size_t end) const {
    std::string narrow(end - start, '0');
    for (size_t k = start; k < end; ++k) narrow[k - start] = static_cast<char>(s_[k]);
    double value = 0;
    const auto result = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    // Out of range is also what a number too close to 0 gives; that one reads as 0.
    if (result.ec == std::errc::result_out_of_range) value = std::strtod(narrow.c_str(), nullptr);
    return std::isfinite(value);
  }

  bool quoted(size_t& i) {
    const size_t start = i;
    for (++i; i < n_; ++i) {
      const Unit c = s_[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= n_) break;
        const Unit e = s_[++i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= n_ || !isHexUnit(s_[i])) return fail(-6, i < n_ ? i : start);
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return fail(-6, i);
        }
        continue;
      }
      if (c < 0x20) {
        const bool lineBreakish = c == 0x08 || c == '\t' || c == '\n' || c == 0x0C || c == '\r';
        if (!(rawBreaks_ && lineBreakish)) return fail(-6, i);
      }
    }
    return fail(-6, start);
  }

  const Unit* s_;
  size_t n_;
  uint32_t maxDepth_;
  bool rawBreaks_;
  std::string open_;  // '{' or '[' per open container, innermost last
  int code_ = 0;
  size_t position_ = 0;
};

class Parser {
 public:
  Parser(JsonNode* root, const char16_t* units, size_t length, bool decode, bool ignoreOuter,
         uint32_t maxDepth, bool strict)
      : root_(root),
        s_(units),
        n_(length),
        decode_(decode),
        ignoreOuter_(ignoreOuter && !strict),
        maxDepth_(maxDepth),
        strict_(strict) {}

  int run(int* position) {
    ParseScope scope;
    becomeKind(root_, root_->type);
    try {
      // Text that holds to the grammar reads the same through the lenient scan, which then
      // only has to take the one thing it refuses otherwise: the empty key.
      if (!strict_ || holdsToGrammar()) scan();
    } catch (const std::bad_alloc&) {
      code_ = -3;
      position_ = 0;
    }
    if (code_ != 0) {
      becomeKind(root_, root_->type);
      if (position != nullptr) *position = static_cast<int>(position_);
    }
    return code_;
  }

 private:
  bool fail(int code, size_t position) {
    code_ = code;
    position_ = position;
    return false;
  }

  // The local form of a peer's text carries the characters of \b \t \n \f \r raw inside
  // strings (utf8JsonToLocal), so they are taken there.
  bool holdsToGrammar() {
    size_t at = 0;
    const int code = StrictGrammar<char16_t>(s_, n_, maxDepth_, true).check(&at);
    return code == 0 || fail(code, at);
  }

  void scan() {
    size_t i = 0;
    while (i <= n_) {
      char16_t c = s_[i];
      if (isBlank(c)) {
        ++i;
        continue;
      }
      if (c == u'{' || c == u'[') {
        if (!open(c, i)) return;
        ++i;
        continue;
      }
      if (frames_.empty()) {
        if (ignoreOuter_) {
          ++i;
          continue;
        }
        outerScalar();
        return;
      }
      bool ok = frames_.back().node->type == kJsonObject ? objectStep(i) : arrayStep(i);
      if (!ok) return;
    }
    if (!frames_.empty()) fail(-5, n_ + 1);
  }

  // The index of the last character a backslash at j takes with it: the next one, or 'u'
  // and up to four hexadecimal digits.
  size_t skipEscape(size_t j) const {
    if (j + 1 >= n_) return j;
    if (s_[j + 1] != u'u') return j + 1;
    size_t k = j + 2;
    while (k < j + 6 && k < n_ && isHex(s_[k])) ++k;
    return k - 1;
  }

  bool open(char16_t c, size_t at) {
    if (maxDepth_ != 0 && frames_.size() >= maxDepth_) return fail(-7, at);
    int32_t kind = c == u'{' ? kJsonObject : kJsonArray;
    JsonNode* node;
    if (frames_.empty()) {
      if (root_->type != kind) becomeKind(root_, kind);
      node = root_;
    } else {
      Frame& top = frames_.back();
      if (top.state != kValueState) return fail(-4, at);
      if (top.node->type == kJsonArray) {
        node = newNode(kind);
        appendChild(top.node, node);
      } else {
        if (!keyPending_) return fail(-4, at);
        node = newNode(kind);
        storeMember(top.node, keyStart_, keyEnd_, node);
        keyPending_ = false;
      }
    }
    frames_.push({node, kind == kJsonObject ? kKeyState : kValueState});
    return true;
  }

  void closeTop() {
    frames_.popDiscard();
    if (!frames_.empty()) frames_.back().state = kAfterNested;
  }

  // Collects a value token from `from`: start/end bound its characters (end == start when
  // empty), `at` is where it stopped and `stop` why.
  bool collect(size_t from, char16_t closer, size_t& start, size_t& end, size_t& at, Stop& stop) {
    bool any = false;
    char16_t quote = 0;
    start = end = from;
    for (size_t j = from; j < n_; ++j) {
      char16_t c = s_[j];
      if (quote != 0) {
        if (c == u'\\') {
          j = skipEscape(j);
        } else if (c == quote) {
          quote = 0;
        }
        end = j + 1;
        continue;
      }
      if (isBlank(c)) continue;
      if (c == u',' || c == closer) {
        stop = c == u',' ? Stop::kComma : Stop::kClose;
        at = j;
        return true;
      }
      if (c == u'{' || c == u'[') {
        if (any) return fail(-6, start);
        stop = Stop::kOpen;
        at = j;
        return true;
      }
      if (!any) {
        any = true;
        start = j;
      }
      if (isQuote(c)) {
        quote = c;
      } else if (c == u'\\') {
        j = skipEscape(j);
      }
      end = j + 1;
    }
    if (quote != 0) return fail(-6, start);
    stop = Stop::kEnd;
    at = n_;
    return true;
  }

  bool arrayStep(size_t& i) {
    Frame& frame = frames_.back();
    if (frame.state == kAfterNested) {
      frame.state = kValueState;
      if (s_[i] == u',') {
        ++i;
        return true;
      }
    }
    JsonNode* array = frame.node;
    size_t start, end, at;
    Stop stop;
    if (!collect(i, u']', start, end, at, stop)) return false;
    if (stop == Stop::kOpen) {
      i = at;
      return true;
    }
    if (end > start) {
      JsonNode* value = scalar(start, end);
      if (value == nullptr) return fail(-6, start);
      appendChild(array, value);
    }
    if (stop == Stop::kClose) closeTop();
    i = at + 1;
    return true;
  }

  bool objectStep(size_t& i) {
    Frame& frame = frames_.back();
    JsonNode* object = frame.node;
    if (frame.state == kAfterNested) {
      frame.state = kKeyState;
      if (s_[i] == u',') {
        ++i;
        return true;
      }
    }
    if (frame.state != kKeyState) return fail(-4, i);
    const size_t memberStart = i;
    size_t keyStart, keyEnd, j;
    char16_t c = s_[i];
    if (isQuote(c)) {
      j = i + 1;
      while (j < n_ && s_[j] != c) {
        if (s_[j] == u'\\') j = skipEscape(j);
        ++j;
      }
      if (j >= n_) return fail(-6, memberStart);
      keyStart = i + 1;
      keyEnd = j;
      ++j;
      while (j < n_ && isBlank(s_[j])) ++j;
      if (j >= n_) {
        i = n_ + 1;  // the text ended inside the object
        return true;
      }
      c = s_[j];
      if (c == u',' || c == u'}') return fail(-6, memberStart);  // a key without a value
      if (c != u':') return fail(-4, j);
      if (keyEnd == keyStart && !strict_) return fail(-4, j);
    } else {
      keyStart = keyEnd = i;
      for (j = i;; ++j) {
        if (j >= n_) {
          i = n_ + 1;
          return true;
        }
        c = s_[j];
        if (c == u':') break;
        if (c == u',') return fail(-6, keyEnd == keyStart ? j : memberStart);
        if (c == u'}') {
          if (keyEnd != keyStart) return fail(-6, memberStart);
          closeTop();
          i = j + 1;
          return true;
        }
        if (isQuote(c) || c == u'{' || c == u'[') return fail(-4, j);
        if (isBlank(c)) continue;
        if (c == u'\\') j = skipEscape(j);
        keyEnd = j + 1;
      }
      if (keyEnd == keyStart) return fail(-4, j);
    }
    frame.state = kValueState;
    keyStart_ = keyStart;
    keyEnd_ = keyEnd;
    keyPending_ = true;
    size_t start, end, at;
    Stop stop;
    if (!collect(j + 1, u'}', start, end, at, stop)) return false;
    if (stop == Stop::kOpen) {
      i = at;  // the scan opens the container under the pending key
      return true;
    }
    if (end == start) {
      if (stop == Stop::kEnd) {
        i = n_ + 1;
        return true;
      }
      return fail(-6, memberStart);
    }
    JsonNode* value = scalar(start, end);
    if (value == nullptr) return fail(-6, start);
    storeMember(object, keyStart, keyEnd, value);
    keyPending_ = false;
    if (stop == Stop::kClose) {
      closeTop();
    } else {
      frame.state = kKeyState;
    }
    i = stop == Stop::kEnd ? n_ + 1 : at + 1;
    return true;
  }

  void outerScalar() {
    size_t start = 0, end = n_;
    while (start < end && isBlank(s_[start])) ++start;
    while (end > start && isBlank(s_[end - 1])) --end;
    discardContent(root_);
    if (end == start || !scalarInto(root_, start, end)) fail(-6, 0);
  }

  // Unescapes t[0, length) by the string rules into out (room for length units).
  size_t unescape(const char16_t* t, size_t length, char16_t* out) const {
    size_t w = 0;
    for (size_t k = 0; k < length; ++k) {
      char16_t c = t[k];
      if (c != u'\\' || k + 1 >= length) {
        out[w++] = c;
        continue;
      }
      char16_t d = t[k + 1];
      switch (d) {
        case u'\\':
        case u'/':
        case u'"':
          out[w++] = d;
          ++k;
          break;
        case u'b':
          out[w++] = 0x08;
          ++k;
          break;
        case u't':
          out[w++] = u'\t';
          ++k;
          break;
        case u'r':
          out[w++] = u'\r';
          ++k;
          break;
        case u'f':
          out[w++] = 0x0C;
          ++k;
          break;
        case u'n':
          out[w++] = u'\n';
          ++k;
          break;
        case u'u':
          if (decode_ && k + 5 < length && isHex(t[k + 2]) && isHex(t[k + 3]) && isHex(t[k + 4]) &&
              isHex(t[k + 5])) {
            out[w++] = static_cast<char16_t>(hexValue(t[k + 2]) << 12 | hexValue(t[k + 3]) << 8 |
                                             hexValue(t[k + 4]) << 4 | hexValue(t[k + 5]));
            k += 5;
          } else {
            out[w++] = u'\\';
          }
          break;
        default:
          out[w++] = u'\\';
          out[w++] = d;
          ++k;
          break;
      }
    }
    return w;
  }

  static bool hasBackslash(const char16_t* t, size_t length) {
    for (size_t k = 0; k < length; ++k) {
      if (t[k] == u'\\') return true;
    }
    return false;
  }

  void storeMember(JsonNode* object, size_t keyStart, size_t keyEnd, JsonNode* value) {
    const char16_t* raw = s_ + keyStart;
    size_t length = keyEnd - keyStart;
    char16_t* out = reserveKey(value, length);
    size_t written = length;
    if (hasBackslash(raw, length)) {
      written = unescape(raw, length, out);
    } else if (length != 0) {
      std::memcpy(out, raw, length * sizeof(char16_t));
    }
    finishKey(value, written);
    setMember(object, value);
  }

  JsonNode* scalar(size_t start, size_t end) {
    JsonNode* node = newNode(kJsonNull);
    if (!scalarInto(node, start, end)) {
      release(node);
      return nullptr;
    }
    return node;
  }

  static bool equals(const char16_t* t, size_t length, const char16_t* word, size_t wordLength) {
    if (length != wordLength) return false;
    for (size_t k = 0; k < length; ++k) {
      if (t[k] != word[k]) return false;
    }
    return true;
  }

  // Classifies the token s_[start, end) and stores it in `node`, whose content is empty.
  bool scalarInto(JsonNode* node, size_t start, size_t end) {
    const char16_t* t = s_ + start;
    size_t length = end - start;
    char16_t first = t[0];
    if (isQuote(first)) {
      if (length < 2 || t[length - 1] != first) return false;
      const char16_t* body = t + 1;
      size_t bodyLength = length - 2;
      freeLiteral(node);
      node->type = kJsonString;
      if (bodyLength == 0) return true;
      char16_t* text = reserveString(node, bodyLength);
      size_t written = bodyLength;
      if (hasBackslash(body, bodyLength)) {
        written = unescape(body, bodyLength, text);
      } else {
        std::memcpy(text, body, bodyLength * sizeof(char16_t));
      }
      finishString(node, written);
      return true;
    }
    if (equals(t, length, u"null", 4)) {
      node->type = kJsonNull;
      setStaticLiteral(node, kJsonNull, false);
      return true;
    }
    bool isTrue = equals(t, length, u"true", 4);
    if (isTrue || equals(t, length, u"false", 5)) {
      node->type = kJsonBool;
      node->payload.boolean = isTrue ? 1 : 0;
      setStaticLiteral(node, kJsonBool, isTrue);
      return true;
    }
    size_t k = 0;
    while (k < length && t[k] <= 32) ++k;
    if (k == length) return false;
    char16_t lead = t[k];
    if (!(isDigit(lead) || lead == u'+' || lead == u'-' || lead == u'.')) return false;
    bool dot = lead == u'.', exponent = false, sign = false;
    for (++k; k < length; ++k) {
      char16_t c = t[k];
      if (c <= 32 || isDigit(c)) continue;
      if (c == u'.') {
        if (dot) return false;
        dot = true;
      } else if (c == u'e' || c == u'E') {
        if (exponent) return false;
        exponent = true;
      } else if (c == u'+' || c == u'-') {
        if (sign) return false;
        sign = true;
      } else {
        return false;
      }
    }
    if (dot || exponent || sign) {
      node->type = kJsonReal;
      node->payload.real = toDouble(t, length);
    } else {
      node->type = kJsonInteger;
      node->payload.integer = parseDecimal(t, length);
    }
    setLiteral(node, t, length);
    return true;
  }

  static double toDouble(const char16_t* t, size_t length) {
    std::string narrow;
    char small[64];
    char* buffer = small;
    if (length >= sizeof(small)) {
      narrow.resize(length + 1);
      buffer = narrow.data();
    }
    size_t w = 0;
    size_t k = 0;
    while (k < length && t[k] <= 32) ++k;
    for (; k < length; ++k) buffer[w++] = static_cast<char>(t[k] < 0x80 ? t[k] : '?');
    buffer[w] = 0;
    const char* p = buffer;
    const char* last = buffer + w;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      ++p;
    }
    double value = 0;
    auto result = std::from_chars(p, last, value);
    if (result.ec == std::errc::result_out_of_range) value = std::strtod(p, nullptr);
    if (result.ec == std::errc::invalid_argument) value = 0;
    return negative ? -value : value;
  }

  JsonNode* root_;
  const char16_t* s_;
  size_t n_;
  bool decode_;
  bool ignoreOuter_;
  uint32_t maxDepth_;
  bool strict_;
  SmallStack<Frame, 64> frames_;
  size_t keyStart_ = 0;
  size_t keyEnd_ = 0;
  bool keyPending_ = false;
  int code_ = 0;
  size_t position_ = 0;
};

}  // namespace

int64_t parseDecimal(const char16_t* units, size_t length) {
  size_t k = 0;
  while (k < length && (units[k] == u' ' || (units[k] >= 9 && units[k] <= 13))) ++k;
  bool negative = false;
  if (k < length && (units[k] == u'+' || units[k] == u'-')) {
    negative = units[k] == u'-';
    ++k;
  }
  uint64_t value = 0;
  for (; k < length && isDigit(units[k]); ++k) value = value * 10 + (units[k] - u'0');
  return static_cast<int64_t>(negative ? 0 - value : value);
}

int parseInto(JsonNode* root, const char16_t* units, size_t length, bool decodeUnicodeEscapes,
              bool ignoreOuterText, int* position, uint32_t maxDepth, bool strict) {
  Parser parser(root, units, length, decodeUnicodeEscapes, ignoreOuterText, maxDepth, strict);
  return parser.run(position);
}

}  // namespace bridge::detail

namespace bridge {

bool isStrictJson(std::string_view utf8, uint32_t maxDepth, size_t* errorPosition) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t at = 0;
  const bool ok =
      detail::StrictGrammar<unsigned char>(bytes, utf8.size(), maxDepth, false).check(&at) == 0;
  if (!ok && errorPosition != nullptr) *errorPosition = at;
  return ok;
}

}  // namespace bridge
