// Serialization: compact or pretty JSON text, written iteratively (an explicit stack of
// open containers), either as UTF-16LE bytes or directly as code page 936 text.
#include <array>

#include "json/cp936.h"
#include "json/document_impl.h"

namespace bridge::detail {
namespace {

// Output buffer of bytes. In wide mode each unit is two bytes (UTF-16LE); otherwise each
// unit is encoded to code page 936 as it is written. Grows to twice its size plus what
// does not fit.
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

template <bool kWide>
class Writer {
 public:
  explicit Writer(int initialCapacity) {
    buffer_.resize(initialCapacity > 0 ? static_cast<size_t>(initialCapacity) : 1024);
  }

  void ascii(char c) {
    reserve(2);
    putAscii(c);
  }

  void ascii(const char* text, size_t length) {
    reserve(length * 2);
    for (size_t i = 0; i < length; ++i) putAscii(text[i]);
  }

  void raw(const char16_t* units, size_t length) {
    reserve(length * 2 + 2);
    for (size_t i = 0; i < length; ++i) putUnit(units, length, i);
  }

  void escaped(const char16_t* units, size_t length) {
    reserve(length * 4 + 2);
    for (size_t i = 0; i < length; ++i) {
      char16_t u = units[i];
      char escape = u < 0x80 ? kEscapes[u] : 0;
      if (escape != 0) {
        putAscii('\\');
        putAscii(escape);
      } else {
        putUnit(units, length, i);
      }
    }
  }

  void tabs(size_t count) {
    reserve(count * 2);
    for (size_t i = 0; i < count; ++i) putAscii('\t');
  }

  std::string finish() {
    if (kWide) {
      reserve(2);
      putAscii(0);
    }
    buffer_.resize(length_);
    return std::move(buffer_);
  }

 private:
  void reserve(size_t bytes) {
    if (length_ + bytes > buffer_.size()) buffer_.resize(buffer_.size() * 2 + bytes);
  }

  void putAscii(char c) {
    if (kWide) {
      buffer_[length_++] = c;
      buffer_[length_++] = 0;
    } else {
      buffer_[length_++] = c;
    }
  }

  // Writes units[i]; in code page 936 mode a surrogate pair is one '?' and `i` moves past
  // its second half.
  void putUnit(const char16_t* units, size_t length, size_t& i) {
    char16_t u = units[i];
    if (kWide) {
      buffer_[length_++] = static_cast<char>(u & 0xFF);
      buffer_[length_++] = static_cast<char>(u >> 8);
      return;
    }
    if (u < 0x80) {
      buffer_[length_++] = static_cast<char>(u);
      return;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      buffer_[length_++] = '?';
      if (u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) ++i;
      return;
    }
    if (encoded_ == nullptr) encoded_ = cp936::encodeTable();
    uint16_t code = encoded_[u];
    if (code > 0xFF) buffer_[length_++] = static_cast<char>(code >> 8);
    buffer_[length_++] = static_cast<char>(code & 0xFF);
  }

  std::string buffer_;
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
    const JsonNode* child = childItems(node)[frame.next++];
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
