// Paths: "a.b[2].c" split into key and index segments, resolved for reading (nothing is
// created) or for writing (missing members and elements are created on the way).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "json/cp936.h"
#include "json/document_impl.h"

namespace bridge::detail {

Units Units::fromLocal(std::string_view local) {
  size_t zero = local.find('\0');
  if (zero != std::string_view::npos) local = local.substr(0, zero);
  Units units;
  char16_t* out = units.reserve(local.size());
  units.size_ = cp936::decodeInto(local, out);
  out[units.size_] = 0;
  return units;
}

Units Units::fromUtf16(std::string_view bytes) {
  Units units;
  size_t count = bytes.size() / 2;
  char16_t* out = units.reserve(count);
  if (count != 0) std::memcpy(out, bytes.data(), count * 2);
  size_t length = 0;
  while (length < count && out[length] != 0) ++length;
  out[length] = 0;
  units.size_ = length;
  return units;
}

Units::Units(Units&& other) noexcept : size_(other.size_) {
  if (other.data_ == other.inline_) {
    std::memcpy(inline_, other.inline_, (size_ + 1) * sizeof(char16_t));
    data_ = inline_;
  } else {
    data_ = other.data_;
    other.data_ = other.inline_;
    other.size_ = 0;
  }
}

Units::~Units() {
  if (data_ != inline_) delete[] data_;
}

char16_t* Units::reserve(size_t units) {
  if (units > kInline) data_ = new char16_t[units + 1];
  return data_;
}

namespace {

// Calls visit(segment) for each segment in order until it returns false.
template <class Visit>
void forEachSegment(const char16_t* path, size_t length, Visit visit) {
  char16_t small[128];
  char16_t* key = small;
  std::unique_ptr<char16_t[]> large;
  if (length > sizeof(small) / sizeof(small[0])) {
    large.reset(new char16_t[length]);
    key = large.get();
  }
  size_t keyLength = 0;
  bool bracketSeen = false;
  size_t lastBracket = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || path[i] == u'.') {
      if (keyLength != 0 && !visit(PathSegment{false, key, static_cast<uint32_t>(keyLength), 0})) {
        return;
      }
      keyLength = 0;
      continue;
    }
    char16_t c = path[i];
    if (c == u'\\' && i + 1 < length) {
      char16_t next = path[i + 1];
      if (next == u'.' || next == u'[' || next == u']' || next == u'\\') {
        key[keyLength++] = next;
        ++i;
        continue;
      }
    }
    if (c == u'[') {
      if (keyLength != 0 && !visit(PathSegment{false, key, static_cast<uint32_t>(keyLength), 0})) {
        return;
      }
      keyLength = 0;
      bracketSeen = true;
      lastBracket = i;
      continue;
    }
    if (c == u']') {
      if (bracketSeen) {
        auto index = static_cast<int32_t>(
            static_cast<uint32_t>(parseDecimal(path + lastBracket + 1, i - lastBracket - 1)));
        if (!visit(PathSegment{true, nullptr, 0, index})) return;
      }
      keyLength = 0;
      continue;
    }
    key[keyLength++] = c;
  }
}

}  // namespace

JsonNode* resolveRead(JsonNode* root, const char16_t* path, size_t length) {
  JsonNode* node = root;
  if (node == nullptr) return nullptr;
  forEachSegment(path, length, [&node](const PathSegment& segment) {
    if (!segment.isIndex) {
      node = node->type == kJsonObject ? findMember(node, segment.key, segment.keyLength,
                                                    keyHash(segment.key, segment.keyLength))
                                       : nullptr;
    } else if ((node->type == kJsonArray || node->type == kJsonObject) && segment.index >= 0 &&
               static_cast<uint32_t>(segment.index) < childCount(node)) {
      node = childItems(node)[segment.index];
    } else {
      node = nullptr;
    }
    return node != nullptr;
  });
  return node;
}

JsonNode* resolveWrite(JsonNode* root, const char16_t* path, size_t length) {
  JsonNode* node = root;
  if (node == nullptr) return nullptr;
  forEachSegment(path, length, [&node](const PathSegment& segment) {
    if (!segment.isIndex) {
      if (node->type != kJsonObject) becomeKind(node, kJsonObject);
      uint32_t hash = keyHash(segment.key, segment.keyLength);
      JsonNode* member = findMember(node, segment.key, segment.keyLength, hash);
      if (member == nullptr) {
        member = newNode(kJsonNull);
        insertNewMember(node, Text16{const_cast<char16_t*>(segment.key), segment.keyLength}, hash,
                        member, false);
      }
      node = member;
      return true;
    }
    if (segment.index < 0) {
      node = nullptr;
      return false;
    }
    if (node->type != kJsonArray) becomeKind(node, kJsonArray);
    auto index = static_cast<uint32_t>(segment.index);
    while (childCount(node) <= index) appendChild(node, newNode(kJsonNull));
    node = childItems(node)[index];
    return true;
  });
  return node;
}

size_t segmentCount(const char16_t* path, size_t length) {
  size_t count = 0;
  forEachSegment(path, length, [&count](const PathSegment&) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace bridge::detail
