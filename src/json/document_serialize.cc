// Serialization: compact or pretty JSON text, written iteratively (an explicit stack of
// open containers), either as UTF-16LE bytes or directly as code page 936 text.
#include <array>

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
// unit is encoded to code page 936 as it is written. Starts with room for
// initialCapacity bytes and grows to twice its size plus what does not fit.
template <bool kWide>
class Writer {
 public:
  explicit Writer(int initialCapacity) : buffer_(tScratch) {
    size_t initial = initialCapacity > 0 ? static_cast<size_t>(initialCapacity) : 1024;
    if (buffer_.size() < initial) buffer_.resize(initial);
  }
  ~Writer() {
    if (buffer_.size() > kKeptScratchBytes) std::string().swap(buffer_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void ascii(char c) {
    reserve(2);
    char* w = cursor();
    putAscii(w, c);
    commit(w);
  }

  void ascii(const char* text, size_t length) {
    reserve(length * 2);
    char* w = cursor();
    for (size_t i = 0; i < length; ++i) putAscii(w, text[i]);
    commit(w);
  }

  void raw(const char16_t* units, size_t length) {
    reserve(length * 2 + 2);
    char* w = cursor();
    const uint16_t* encoded = encoded_;
    for (size_t i = 0; i < length; ++i) putUnit(w, units, length, i, encoded);
    encoded_ = encoded;
    commit(w);
  }

  void escaped(const char16_t* units, size_t length) {
    reserve(length * 4 + 2);
    char* w = cursor();
    const uint16_t* encoded = encoded_;
    for (size_t i = 0; i < length; ++i) {
      char16_t u = units[i];
      char escape = u < 0x80 ? kEscapes[u] : 0;
      if (escape != 0) {
        putAscii(w, '\\');
        putAscii(w, escape);
      } else {
        putUnit(w, units, length, i, encoded);
      }
    }
    encoded_ = encoded;
    commit(w);
  }

  void tabs(size_t count) {
    reserve(count * 2);
    char* w = cursor();
    for (size_t i = 0; i < count; ++i) putAscii(w, '\t');
    commit(w);
  }

  std::string finish() {
    if (kWide) ascii('\0');
    return std::string(buffer_.data(), length_);
  }

 private:
  // Writes go through a local pointer: a char store may alias anything, so writing
  // through the members would reload them after every byte.
  char* cursor() { return buffer_.data() + length_; }
  void commit(char* w) { length_ = static_cast<size_t>(w - buffer_.data()); }

  void reserve(size_t bytes) {
    if (length_ + bytes > buffer_.size()) buffer_.resize(buffer_.size() * 2 + bytes);
  }

  static void putAscii(char*& w, char c) {
    *w++ = c;
    if (kWide) *w++ = 0;
  }

  // Writes units[i]; in code page 936 mode a surrogate pair is one '?' and `i` moves past
  // its second half.
  static void putUnit(char*& w, const char16_t* units, size_t length, size_t& i,
                      const uint16_t*& encoded) {
    char16_t u = units[i];
    if (kWide) {
      *w++ = static_cast<char>(u & 0xFF);
      *w++ = static_cast<char>(u >> 8);
      return;
    }
    if (u < 0x80) {
      *w++ = static_cast<char>(u);
      return;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      *w++ = '?';
      if (u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) ++i;
      return;
    }
    if (encoded == nullptr) encoded = cp936::encodeTable();
    uint16_t code = encoded[u];
    if (code > 0xFF) *w++ = static_cast<char>(code >> 8);
    *w++ = static_cast<char>(code & 0xFF);
  }

  std::string& buffer_;
  size_t length_ = 0;
  const uint16_t* encoded_ = nullptr;
};

struct WriteFrame {
  const JsonNode* node;
  uint32_t next;
  uint32_t depth;
};

template <bool kWide>
void writeText(Writer<kWide>& out, const char16_t* units, size_t length, bool escape) {
  if (escape) {
    out.escaped(units, length);
  } else {
    out.raw(units, length);
  }
}

template <bool kWide>
void writeScalar(Writer<kWide>& out, const JsonNode* node, bool escape) {
  switch (node->type) {
    case kJsonNull:
      out.ascii("null", 4);
      break;
    case kJsonBool:
      if (node->payload.boolean != 0) {
        out.ascii("true", 4);
      } else {
        out.ascii("false", 5);
      }
      break;
    case kJsonReal:
    case kJsonInteger:
      out.raw(node->literal.data, node->literal.size);
      break;
    case kJsonString:
      out.ascii('"');
      writeText(out, node->payload.text, node->textSize, escape);
      out.ascii('"');
      break;
    default:
      break;
  }
}

template <bool kWide>
std::string write(const JsonNode* root, bool pretty, bool escape, int initialCapacity) {
  Writer<kWide> out(initialCapacity);
  SmallStack<WriteFrame, 32> frames;
  auto open = [&](const JsonNode* node, uint32_t depth) {
    if (node->type == kJsonObject) {
      out.ascii('{');
      if (pretty) out.ascii("\r\n", 2);
    } else {
      out.ascii('[');
    }
    frames.push({node, 0, depth});
  };
  if (root->type == kJsonArray || root->type == kJsonObject) {
    open(root, 0);
  } else {
    writeScalar(out, root, escape);
  }
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    const JsonNode* node = frame.node;
    const bool isObject = node->type == kJsonObject;
    const uint32_t count = childCount(node);
    if (frame.next > 0) {
      // The previous member or element is complete.
      if (frame.next < count) out.ascii(',');
      if (isObject && pretty) out.ascii("\r\n", 2);
    }
    if (frame.next == count) {
      if (isObject) {
        if (pretty && frame.depth > 0) out.tabs(frame.depth);
        out.ascii('}');
      } else {
        out.ascii(']');
      }
      frames.popDiscard();
      continue;
    }
    JsonNode* const* items = childItems(node);
    const JsonNode* child = items[frame.next++];
    // Members of a large tree are spread over memory; fetch the next one while this one
    // is written.
    if (frame.next < count) __builtin_prefetch(items[frame.next]);
    const uint32_t depth = frame.depth + 1;
    if (isObject) {
      if (pretty) out.tabs(depth);
      out.ascii('"');
      writeText(out, child->key.data, child->key.size, escape);
      out.ascii("\":", 2);
    }
    if (child->type == kJsonArray || child->type == kJsonObject) {
      open(child, depth);  // may move the stack: `frame` is not used after this
    } else {
      writeScalar(out, child, escape);
    }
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
