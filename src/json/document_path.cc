// Paths: "a.b[2].c" split into key and index segments, resolved for reading (nothing is
// created) or for writing (missing members and elements are created on the way).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  if (data_ != inline_) std::free(data_);
}

char16_t* Units::reserve(size_t units) {
  if (units > kInline) {
    data_ = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
    if (data_ == nullptr) outOfMemory();
  }
  return data_;
}

PathArg PathArg::fromLocal(std::string_view local) {
  PathArg path;
  size_t i = 0;
  // Eight bytes at a time while none is zero or above 0x7F.
  while (i + 8 <= local.size()) {
    uint64_t word;
    std::memcpy(&word, local.data() + i, 8);
    if (((word - 0x0101010101010101ull) | word) & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < local.size() && static_cast<unsigned char>(local[i]) < 0x80 && local[i] != 0) ++i;
  if (i == local.size() || local[i] == 0) {
    path.ascii_ = local.substr(0, i);
  } else {
    size_t zero = local.find('\0');
    if (zero != std::string_view::npos) local = local.substr(0, zero);
    path.isAscii_ = false;
    path.units_ = std::make_unique<std::u16string>();
    cp936::decodeAppend(local, *path.units_);
  }
  return path;
}

PathArg PathArg::fromUtf16(std::string_view bytes) {
  PathArg path;
  path.isAscii_ = false;
  size_t count = bytes.size() / 2;
  path.units_ = std::make_unique<std::u16string>(count, u'\0');
  std::u16string& units = *path.units_;
  if (count != 0) std::memcpy(units.data(), bytes.data(), count * 2);
  size_t zero = units.find(u'\0');
  if (zero != std::u16string::npos) units.resize(zero);
  return path;
}

namespace {

template <class Unit>
struct Segment {
  bool isIndex;
  const Unit* key;
  uint32_t keyLength;
  uint32_t keyHash;
  int32_t index;
};

// '.', '[', ']' and '\' end a plain run of key characters.
constexpr auto kPathSeparator = [] {
  std::array<bool, 128> table{};
  table['.'] = table['['] = table[']'] = table['\\'] = true;
  return table;
}();

template <class Unit>
inline bool isPathSeparator(Unit c) {
  auto u = static_cast<std::make_unsigned_t<Unit>>(c);
  return u < 128 && kPathSeparator[u];
}

// The index of the first '.', '[', ']' or '\' at or after i (n when none).
template <class Unit>
inline size_t findSeparator(const Unit* path, size_t i, size_t n) {
#if defined(__SSE2__)
  if constexpr (sizeof(Unit) == 1) {
    const __m128i dot = _mm_set1_epi8('.'), open = _mm_set1_epi8('[');
    const __m128i close = _mm_set1_epi8(']'), backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path + i));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, open)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, backslash)));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      i += 16;
    }
  }
#endif
  if constexpr (sizeof(Unit) == 1) {
    // Eight bytes at a time: a byte equal to c turns into a zero byte of word ^ (c * ones),
    // and the lowest flagged zero byte is always a true one.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, path + i, 8);
      uint64_t hit = zeroBytes(word ^ (kOnes * '.')) | zeroBytes(word ^ (kOnes * '[')) |
                     zeroBytes(word ^ (kOnes * ']')) | zeroBytes(word ^ (kOnes * '\\'));
      if (hit != 0) return i + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
      i += 8;
    }
  }
  while (i < n && !isPathSeparator(path[i])) ++i;
  return i;
}

template <class Unit>
inline bool isEscapable(Unit c) {
  return c == '.' || c == '[' || c == ']' || c == '\\';
}

// Calls visit(segment) for each segment in order until it returns false. A plain key
// points into the path itself; a key with escapes is copied without the backslashes.
template <class Unit, class Visit>
void forEachSegment(const Unit* path, size_t length, Visit visit) {
  Unit small[128];
  std::unique_ptr<Unit[]> large;
  bool bracketSeen = false;
  size_t lastBracket = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    bool escaped = false;
    while ((i = findSeparator(path, i, length)) < length) {
      // A backslash that escapes nothing is an ordinary key character.
      if (path[i] != '\\') break;
      if (i + 1 < length && isEscapable(path[i + 1])) {
        escaped = true;
        break;
      }
      ++i;
    }
    const Unit* key = path + start;
    size_t keyLength = i - start;
    uint32_t hash = 0;
    if (escaped) {
      Unit* scratch = small;
      if (length > sizeof(small) / sizeof(small[0])) {
        large.reset(new Unit[length]);
        scratch = large.get();
      }
      std::copy(path + start, path + i, scratch);
      while (i < length) {
        Unit c = path[i];
        if (c == '\\' && i + 1 < length && isEscapable(path[i + 1])) {
          scratch[keyLength++] = path[i + 1];
          i += 2;
          continue;
        }
        if (c == '.' || c == '[' || c == ']') break;
        scratch[keyLength++] = c;
        ++i;
      }
      key = scratch;
    }
    const Unit c = i < length ? path[i] : Unit('.');
    if (c == ']') {
      if (bracketSeen) {
        int64_t value = 0;
        if constexpr (sizeof(Unit) == 1) {
          char16_t digits[24];
          size_t n = std::min<size_t>(i - lastBracket - 1, 24);
          for (size_t k = 0; k < n; ++k) {
            digits[k] = static_cast<unsigned char>(path[lastBracket + 1 + k]);
          }
          value = parseDecimal(digits, n);
        } else {
          value = parseDecimal(path + lastBracket + 1, i - lastBracket - 1);
        }
        auto index = static_cast<int32_t>(static_cast<uint32_t>(value));
        if (!visit(Segment<Unit>{true, nullptr, 0, 0, index})) return;
      }
    } else if (keyLength != 0) {
      hash = keyHash(key, keyLength);
      if (!visit(Segment<Unit>{false, key, static_cast<uint32_t>(keyLength), hash, 0})) return;
    }
    if (i >= length) return;
    if (c == '[') {
      bracketSeen = true;
      lastBracket = i;
    }
    ++i;
  }
}

template <class Unit>
JsonNode* readWith(JsonNode* root, const Unit* path, size_t length) {
  JsonNode* node = root;
  if (node == nullptr) return nullptr;
  forEachSegment(path, length, [&node](const Segment<Unit>& segment) {
    if (!segment.isIndex) {
      node = node->type == kJsonObject
                 ? findMember(node, segment.key, segment.keyLength, segment.keyHash)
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

template <class Unit>
JsonNode* writeWith(JsonNode* root, const Unit* path, size_t length) {
  JsonNode* node = root;
  if (node == nullptr) return nullptr;
  forEachSegment(path, length, [&node](const Segment<Unit>& segment) {
    if (!segment.isIndex) {
      if (node->type != kJsonObject) becomeKind(node, kJsonObject);
      uint32_t hash = segment.keyHash;
      JsonNode* member = findMember(node, segment.key, segment.keyLength, hash);
      if (member == nullptr) {
        member = newNode(kJsonNull);
        char16_t* key = reserveKey(member, segment.keyLength);
        for (uint32_t k = 0; k < segment.keyLength; ++k) {
          key[k] = static_cast<std::make_unsigned_t<Unit>>(segment.key[k]);
        }
        key[segment.keyLength] = 0;
        member->keyHash = hash;
        insertNewMember(node, member);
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

template <class Unit>
size_t countWith(const Unit* path, size_t length) {
  size_t count = 0;
  forEachSegment(path, length, [&count](const Segment<Unit>&) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace

JsonNode* resolveRead(JsonNode* root, const PathArg& path) {
  if (path.isAscii()) return readWith(root, path.ascii().data(), path.ascii().size());
  return readWith(root, path.units().data(), path.units().size());
}

JsonNode* resolveWrite(JsonNode* root, const PathArg& path) {
  if (path.isAscii()) return writeWith(root, path.ascii().data(), path.ascii().size());
  return writeWith(root, path.units().data(), path.units().size());
}

size_t segmentCount(const PathArg& path) {
  if (path.isAscii()) return countWith(path.ascii().data(), path.ascii().size());
  return countWith(path.units().data(), path.units().size());
}

}  // namespace bridge::detail
