// Serialization: compact or pretty JSON text, written iteratively (an explicit stack of
// open containers), either as UTF-16LE bytes or directly as code page 936 text.
#include <array>
#include <cassert>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/cp936.h"
#include "json/document_impl.h"

namespace bridge::detail {
namespace {

// The letter after the backslash for each ASCII character that is escaped, else 0.
constexpr auto kEscapes = [] {
  std::array<char, 128> table{};
  table['\\'] = '\\';
  table['/'] = '/';
  table['"'] = '"';
  table[0x08] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table[0x0C] = 'f';
  return table;
}();

// The serializer's working buffer, one per thread and kept between calls, so that a large
// text is not built through a chain of fresh, zero-filled, page-faulting allocations.
// Released after a call that made it very large.
constexpr size_t kKeptScratchBytes = size_t{4} << 20;
thread_local std::string tScratch;

// Output buffer of bytes. In wide mode each unit is two bytes (UTF-16LE); otherwise each
// unit is encoded to code page 936 as it is written. Starts with room for initialCapacity
// bytes and grows to twice its size plus what does not fit.
//
// Writing is done in pieces: begin(n) makes room for n bytes and hands out a cursor, the
// put functions advance it, end() takes it back. The cursor is a local pointer because a
// char store may alias anything: writing through members would reload them every byte.
template <bool kWide>
class Writer {
 public:
  // Bytes one unit can take at most (an escape is two ASCII characters).
  static constexpr size_t kUnitBytes = kWide ? 4 : 2;

  explicit Writer(int initialCapacity) : buffer_(tScratch) {
    size_t initial = initialCapacity > 0 ? static_cast<size_t>(initialCapacity) : 1024;
    if (buffer_.size() < initial) buffer_.resize(initial);
  }
  ~Writer() {
    if (buffer_.size() > kKeptScratchBytes) std::string().swap(buffer_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  char* begin(size_t bytes) {
    if (length_ + bytes > buffer_.size()) buffer_.resize(buffer_.size() * 2 + bytes);
    limit_ = length_ + bytes;
    return buffer_.data() + length_;
  }
  void end(char* cursor) {
    length_ = static_cast<size_t>(cursor - buffer_.data());
    assert(length_ <= limit_ && "a piece wrote more than it reserved");
  }

  static void ascii(char*& w, char c) {
    *w++ = c;
    if (kWide) *w++ = 0;
  }
  static void ascii(char*& w, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) ascii(w, text[i]);
  }

  void text(char*& w, const char16_t* units, size_t length, bool escape) {
    const uint16_t* encoded = encoded_;
    for (size_t i = 0; i < length; ++i) {
#if defined(__SSE2__)
      // Eight units at a time while they are ASCII that needs no escape.
      while (i + 8 <= length) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        __m128i ascii =
            _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(int16_t(0xFF80))), _mm_setzero_si128());
        int plain = _mm_movemask_epi8(ascii);
        if (escape) {
          __m128i needsEscape =
              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('\\')),
                                        _mm_cmpeq_epi16(v, _mm_set1_epi16('"'))),
                           _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('/')),
                                        _mm_cmplt_epi16(v, _mm_set1_epi16(0x20))));
          plain &= ~_mm_movemask_epi8(needsEscape);
        }
        if (plain != 0xFFFF) break;
        if (kWide) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          w += 16;
        } else {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(v, v));
          w += 8;
        }
        i += 8;
      }
      if (i >= length) break;
#endif
      char16_t u = units[i];
      if (u < 0x80) {
        char letter = escape ? kEscapes[u] : 0;
        if (letter != 0) {
          ascii(w, '\\');
          ascii(w, letter);
        } else {
          ascii(w, static_cast<char>(u));
        }
        continue;
      }
      if (kWide) {
        *w++ = static_cast<char>(u & 0xFF);
        *w++ = static_cast<char>(u >> 8);
        continue;
      }
      if (u >= 0xD800 && u <= 0xDFFF) {
        // Code page 936 has no such character: a pair (or a lone half) is one '?'.
        *w++ = '?';
        if (u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) ++i;
        continue;
      }
      if (encoded == nullptr) encoded = cp936::encodeTable();
      uint16_t code = encoded[u];
      if (code > 0xFF) *w++ = static_cast<char>(code >> 8);
      *w++ = static_cast<char>(code & 0xFF);
    }
    encoded_ = encoded;
  }

  // A text held in a node's own inline room of kRoom units (the whole room is readable from
  // `units`, length < kRoom) is written a vector at a time when it is all ASCII needing no
  // escape; returns false, having written nothing, otherwise. Each piece must reserve
  // kInlineSlack bytes beyond what it writes, for the tail of the last vector.
  static constexpr size_t kInlineSlack = kWide ? 16 : 8;
  template <size_t kRoom>
  static bool plainInline(char*& w, const char16_t* units, size_t length, bool escape) {
#if defined(__SSE2__)
    static_assert(kRoom % 8 == 0 && kRoom <= 32);
    const size_t vectors = (length + 7) / 8;
    __m128i v[kRoom / 8];
    uint64_t special = 0;
    for (size_t k = 0; k < vectors; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + k * 8));
      __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v[k], _mm_set1_epi16(int16_t(0xFF80))),
                                      _mm_setzero_si128());
      int plain = _mm_movemask_epi8(ascii);
      if (escape) {
        __m128i needsEscape =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v[k], _mm_set1_epi16('\\')),
                                      _mm_cmpeq_epi16(v[k], _mm_set1_epi16('"'))),
                         _mm_or_si128(_mm_cmpeq_epi16(v[k], _mm_set1_epi16('/')),
                                      _mm_cmplt_epi16(v[k], _mm_set1_epi16(0x20))));
        plain &= ~_mm_movemask_epi8(needsEscape);
      }
      special |= static_cast<uint64_t>(~plain & 0xFFFF) << (16 * k);
    }
    if ((special & ((uint64_t{1} << (2 * length)) - 1)) != 0) return false;
    for (size_t k = 0; k < vectors; ++k) {
      if (kWide) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + k * 16), v[k]);
      } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w + k * 8), _mm_packus_epi16(v[k], v[k]));
      }
    }
    w += length * (kWide ? 2 : 1);
    return true;
#else
    (void)w, (void)units, (void)length, (void)escape;
    return false;
#endif
  }

  std::string finish() {
    if (kWide) {
      char* w = begin(2);
      ascii(w, '\0');
      end(w);
    }
    return std::string(buffer_.data(), length_);
  }

 private:
  std::string& buffer_;
  size_t length_ = 0;
  size_t limit_ = 0;
  const uint16_t* encoded_ = nullptr;
};

struct WriteFrame {
  const JsonNode* node;
  uint32_t next;
  uint32_t depth;
};

inline bool isContainer(const JsonNode* node) {
  return node->type == kJsonArray || node->type == kJsonObject;
}

// Room a scalar needs at most, in bytes.
template <bool kWide>
size_t scalarBytes(const JsonNode* node) {
  size_t units = node->type == kJsonString                                 ? node->textSize + 2
                 : (node->type == kJsonReal || node->type == kJsonInteger) ? node->literal.size
                                                                           : 5;
  return units * Writer<kWide>::kUnitBytes;
}

template <bool kWide>
void writeScalar(Writer<kWide>& out, char*& w, const JsonNode* node, bool escape) {
  using W = Writer<kWide>;
  switch (node->type) {
    case kJsonNull:
      W::ascii(w, "null", 4);
      break;
    case kJsonBool:
      if (node->payload.boolean != 0) {
        W::ascii(w, "true", 4);
      } else {
        W::ascii(w, "false", 5);
      }
      break;
    case kJsonReal:
    case kJsonInteger:
      if (node->literal.data != node->valueInline ||
          !W::template plainInline<JsonNode::kValueInline>(w, node->literal.data,
                                                           node->literal.size, false)) {
        out.text(w, node->literal.data, node->literal.size, false);
      }
      break;
    case kJsonString:
      W::ascii(w, '"');
      if (node->payload.text != node->valueInline ||
          !W::template plainInline<JsonNode::kValueInline>(w, node->payload.text, node->textSize,
                                                           escape)) {
        out.text(w, node->payload.text, node->textSize, escape);
      }
      W::ascii(w, '"');
      break;
    default:
      break;
  }
}

template <bool kWide>
std::string write(const JsonNode* root, bool pretty, bool escape, int initialCapacity) {
  using W = Writer<kWide>;
  W out(initialCapacity);
  SmallStack<WriteFrame, 32> frames;
  auto open = [&](char*& w, const JsonNode* node, uint32_t depth) {
    if (node->type == kJsonObject) {
      W::ascii(w, '{');
      if (pretty) W::ascii(w, "\r\n", 2);
    } else {
      W::ascii(w, '[');
    }
    frames.push({node, 0, depth});
  };
  {
    char* w = out.begin(isContainer(root) ? 8 : scalarBytes<kWide>(root) + W::kInlineSlack);
    if (isContainer(root)) {
      open(w, root, 0);
    } else {
      writeScalar(out, w, root, escape);
    }
    out.end(w);
  }
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    const JsonNode* node = frame.node;
    const bool isObject = node->type == kJsonObject;
    const uint32_t count = childCount(node);
    const uint32_t depth = frame.depth + 1;
    if (frame.next == count) {
      // "\r\n" after the last member, the indent and the bracket.
      char* w = out.begin((frame.depth + 4) * W::kUnitBytes);
      if (count > 0 && isObject && pretty) W::ascii(w, "\r\n", 2);
      if (isObject) {
        if (pretty) {
          for (uint32_t t = 0; t < frame.depth; ++t) W::ascii(w, '\t');
        }
        W::ascii(w, '}');
      } else {
        W::ascii(w, ']');
      }
      out.end(w);
      frames.popDiscard();
      continue;
    }
    JsonNode* const* items = childItems(node);
    const JsonNode* child = items[frame.next];
    const bool first = frame.next == 0;
    ++frame.next;
    // Members of a large tree are spread over memory; fetch the next one while this one
    // is written.
    if (frame.next < count) __builtin_prefetch(items[frame.next]);
    // At most: ",\r\n", the indent, the quoted key and ":" (depth + 6 units beside the key),
    // then the scalar or the opening "{\r\n" (3 units).
    size_t room = (depth + 10) * W::kUnitBytes + (isObject ? child->key.size * W::kUnitBytes : 0) +
                  (isContainer(child) ? 0 : scalarBytes<kWide>(child));
    char* w = out.begin(room);
    if (!first) {
      W::ascii(w, ',');
      if (isObject && pretty) W::ascii(w, "\r\n", 2);
    }
    if (isObject) {
      if (pretty) {
        for (uint32_t t = 0; t < depth; ++t) W::ascii(w, '\t');
      }
      W::ascii(w, '"');
      if (child->key.data != child->keyInline || !W::template plainInline<JsonNode::kKeyInline>(
                                                     w, child->key.data, child->key.size, escape)) {
        out.text(w, child->key.data, child->key.size, escape);
      }
      W::ascii(w, "\":", 2);
    }
    if (isContainer(child)) {
      open(w, child, depth);  // may move the stack: `frame` is not used after this
    } else {
      writeScalar(out, w, child, escape);
    }
    out.end(w);
  }
  return out.finish();
}

}  // namespace

std::string serialize(const JsonNode* node, bool pretty, bool escape, int initialCapacity,
                      bool utf16) {
  if (node == nullptr) return {};
  return utf16 ? write<true>(node, pretty, escape, initialCapacity)
               : write<false>(node, pretty, escape, initialCapacity);
}

}  // namespace bridge::detail
