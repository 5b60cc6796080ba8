// The value model behind JsonDocument: reference-counted nodes, object tables and
// element arrays, all holding UTF-16 text. Internal to the json library.
//
// A tree is used by one thread at a time; only reference counts are atomic, so a
// document may be handed to another thread and released there.
#ifndef BRIDGE_JSON_NODE_H_
#define BRIDGE_JSON_NODE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/enums.h"
#include "json/utf8_local.h"

namespace bridge {

struct JsonNode;

namespace detail {

// Small blocks come from per-thread free lists; large ones straight from malloc.
// Running out of memory throws std::bad_alloc inside a parse (which reports it as -3)
// and ends the process anywhere else: no operation throws to its caller.
// The free lists of a thread hold at most 4 MiB; what does not fit goes back to malloc,
// and a release that hands malloc more than 32 MiB has malloc return its free memory to
// the system, so that one huge document does not leave gigabytes mapped after it.
void* allocateBlock(size_t bytes);
void freeBlock(void* block);  // nullptr is ignored
// Bytes of freed blocks the running thread keeps for reuse (0 under AddressSanitizer).
size_t cachedBlockBytes();
[[noreturn]] void outOfMemory();

// Marks the running thread as parsing while it lives (see allocateBlock).
class ParseScope {
 public:
  ParseScope();
  ~ParseScope();
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;
};

// Lends the running thread's buffer for the UTF-16 units of a text a parse reads, while it
// lives: a steady stream of parses then costs no allocation for them. A lease taken while
// another is out gets a buffer of its own. A buffer grown past 64 Ki units is freed when its
// lease ends, so that one huge text leaves nothing behind.
class ScratchUnits {
 public:
  ScratchUnits();
  ~ScratchUnits();
  ScratchUnits(const ScratchUnits&) = delete;
  ScratchUnits& operator=(const ScratchUnits&) = delete;
  utf8local::UnitBuffer& buffer() { return *buffer_; }

 private:
  utf8local::UnitBuffer own_;
  utf8local::UnitBuffer* buffer_;
};

// A UTF-16 text held by a node, zero-terminated; data == nullptr means "no text". It sits
// in the node's own inline room when short and in a block of its own otherwise; the
// literal texts null/true/false point at shared constants.
struct Text16 {
  char16_t* data;
  uint32_t size;
  // For a literal: the text is the one the number's setter would write (so a deep copy
  // may copy it instead of regenerating it).
  uint32_t canonical;
};

// The elements of an array, or the insertion order of an object. Grows 8, 17, 35, 71 ...
struct ElementArray {
  uint32_t count;
  JsonNode** items;
  uint32_t capacity;
};

// The members of an object: chained hash buckets plus the insertion order.
struct ObjectTable {
  JsonNode** buckets;
  uint32_t bucketCount;  // 11, 23, 47, 95 ...
  uint32_t memberCount;
  uint32_t threshold;  // integer part of bucketCount * loadFactor
  float loadFactor;    // 0.75
  ElementArray order;
  uint64_t bucketMagic;  // ceil(2^64 / bucketCount): the bucket without a division
};

// (hash AND 0x7FFFFFFF) modulo the bucket count, by multiplication (Lemire's fastmod).
inline uint32_t bucketOf(const ObjectTable& table, uint32_t hash) {
  uint64_t low = table.bucketMagic * (hash & 0x7FFFFFFFu);
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * table.bucketCount) >> 64);
}
inline uint64_t bucketMagicFor(uint32_t bucketCount) { return ~uint64_t{0} / bucketCount + 1; }

// h = h * 31 + byte over the UTF-16LE bytes of the key, last byte first.
// Per unit that is h = h * 961 + high * 31 + low; four units are folded per step so that
// the multiplications do not wait on each other.
template <class Unit>
inline uint32_t keyHash(const Unit* key, size_t length) {
  auto value = [key](size_t i) -> uint32_t {
    uint32_t unit = static_cast<std::make_unsigned_t<Unit>>(key[i]);
    return (unit >> 8) * 31 + (unit & 0xFF);
  };
  constexpr uint32_t k1 = 961, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
  uint32_t h = 0;
  size_t i = length;
  while (i >= 4) {
    i -= 4;
    h = h * k4 + value(i + 3) * k3 + value(i + 2) * k2 + value(i + 1) * k1 + value(i);
  }
  while (i-- > 0) h = h * k1 + value(i);
  return h;
}

}  // namespace detail

// One value. Field order follows the model: count, key hash, key, payload, bucket chain,
// kind, parent, literal text. A string keeps its text in payload.text / textSize. Short
// keys and short literal or string texts live in the node itself, so that a typical member
// costs one allocation.
struct JsonNode {
  static constexpr size_t kKeyInline = 16;    // units, terminating zero included
  static constexpr size_t kValueInline = 24;  // units, terminating zero included

  std::atomic<int32_t> refs;
  uint32_t keyHash;
  detail::Text16 key;
  union {
    double real;
    int64_t integer;
    int32_t boolean;
    char16_t* text;
    detail::ElementArray* array;
    detail::ObjectTable* object;
  } payload;
  JsonNode* next;
  int32_t type;
  uint32_t textSize;
  JsonNode* parent;  // the array or object holding this node; not owning
  detail::Text16 literal;
  char16_t keyInline[kKeyInline];
  char16_t valueInline[kValueInline];
};

namespace detail {

// A new free-standing node of `type` with an empty content and a reference count of 1
// (null and boolean get their literal text).
JsonNode* newNode(int32_t type);

inline void retain(JsonNode* node) { node->refs.fetch_add(1, std::memory_order_relaxed); }
// Drops one reference and tells whether it was the last. A count of 1 seen by its holder
// cannot change under it (taking a reference needs one), so the common case of a sole
// owner costs no atomic read-modify-write.
inline bool dropReference(JsonNode* node) {
  return node->refs.load(std::memory_order_acquire) == 1 ||
         node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}
// Drops one reference; at zero the node leaves its container and its whole subtree is
// freed, iteratively, so depth costs no call stack.
void release(JsonNode* node);

// Frees the content (string, literal text, members or elements) and leaves the node
// empty of its present kind.
void discardContent(JsonNode* node);
// discardContent, then a new kind with empty content (null/boolean get their literal).
void becomeKind(JsonNode* node, int32_t type);
// Empties the node as emptyAt does: containers lose their content, a string its text,
// scalars their payload and literal.
inline void emptyValue(JsonNode* node) { discardContent(node); }

void setStringValue(JsonNode* node, const char16_t* units, size_t length);
void setIntegerValue(JsonNode* node, int64_t value);
void setRealValue(JsonNode* node, double value);
void setBoolValue(JsonNode* node, bool value);
void setNullValue(JsonNode* node);

// Keys: reserveKey gives room for `length` units; finishKey sets the final length (at most
// the reserved one), the terminating zero and the hash.
char16_t* reserveKey(JsonNode* node, size_t length);
void finishKey(JsonNode* node, size_t length);
void setKey(JsonNode* node, const char16_t* key, size_t length);
void freeKey(JsonNode* node);
// The literal text of a scalar; the null/true/false constants.
void setLiteral(JsonNode* node, const char16_t* units, size_t length);
void setStaticLiteral(JsonNode* node, int32_t type, bool value);
void freeLiteral(JsonNode* node);
// The text of a string: room for `length` units, then the final length.
char16_t* reserveString(JsonNode* node, size_t length);  // the node must hold no text
void finishString(JsonNode* node, size_t length);

inline uint32_t childCount(const JsonNode* node) {
  if (node->type == kJsonArray) return node->payload.array ? node->payload.array->count : 0;
  if (node->type == kJsonObject)
    return node->payload.object ? node->payload.object->memberCount : 0;
  return 0;
}
// Elements of an array or members of an object in insertion order (nullptr when none).
inline JsonNode* const* childItems(const JsonNode* node) {
  if (node->type == kJsonArray) return node->payload.array ? node->payload.array->items : nullptr;
  if (node->type == kJsonObject)
    return node->payload.object ? node->payload.object->order.items : nullptr;
  return nullptr;
}

// Looks a key up by its hash bucket; the key may be UTF-16 units or ASCII bytes.
template <class Unit>
JsonNode* findMember(const JsonNode* object, const Unit* key, size_t length, uint32_t hash) {
  const ObjectTable* table = object->payload.object;
  if (table == nullptr) return nullptr;
  for (JsonNode* member = table->buckets[bucketOf(*table, hash)]; member != nullptr;
       member = member->next) {
    if (member->keyHash != hash || member->key.size != length) continue;
    if constexpr (sizeof(Unit) == sizeof(char16_t)) {
      if (std::memcmp(member->key.data, key, length * sizeof(char16_t)) == 0) return member;
    } else {
      size_t i = 0;
      while (i < length && member->key.data[i] == static_cast<unsigned char>(key[i])) ++i;
      if (i == length) return member;
    }
  }
  return nullptr;
}

// Stores `child` (reference passed, key already set on it) in the object. An existing
// member of that name is replaced in its place; a new one is appended to the insertion
// order, or inserted at `orderIndex` when that is >= 0 (the caller checked the range).
void setMember(JsonNode* object, JsonNode* child, int64_t orderIndex = -1);
// setMember for a key known to be absent: no lookup.
void insertNewMember(JsonNode* object, JsonNode* child, int64_t orderIndex = -1);
// Appends or inserts `child` (its reference passes to the array).
void appendChild(JsonNode* array, JsonNode* child);
void insertChild(JsonNode* array, uint32_t index, JsonNode* child);
// Puts `child` in place of the element at `index`, releasing the old one.
void replaceChild(JsonNode* array, uint32_t index, JsonNode* child);
// Takes `child` out of its container and drops the container's reference; a child still
// referenced elsewhere lives on free-standing, without key.
void leaveContainer(JsonNode* child);
// `replacement` (a free-standing node, reference passed) takes `old`'s place and key in
// its container; `old` is released by the container.
void replaceInContainer(JsonNode* old, JsonNode* replacement);
// Empties a container without releasing its children: each comes out free-standing but
// keeping its key, holding the reference the container had. `out` has room for
// childCount(container) nodes.
void takeChildren(JsonNode* container, JsonNode** out);

// A free-standing deep copy; reals and integers get their literal regenerated from the
// value. Iterative.
JsonNode* deepCopy(const JsonNode* source);

// Small growable stack that starts inline.
template <class T, size_t kInline>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;
  ~SmallStack() {
    if (data_ != inline_) std::free(data_);
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  T& operator[](size_t i) { return data_[i]; }
  void push(const T& value) {
    if (size_ == capacity_) grow();
    data_[size_++] = value;
  }
  T pop() { return data_[--size_]; }
  void popDiscard() { --size_; }

 private:
  void grow() {
    size_t capacity = capacity_ * 2;
    T* data = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    if (data == nullptr) outOfMemory();
    std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
    if (data_ != inline_) std::free(data_);
    data_ = data;
    capacity_ = capacity;
  }
  T inline_[kInline];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// Decimal text of an integer, and the shortest round-trip text of a double.
size_t integerToUnits(int64_t value, char16_t* out);  // out needs 21 units
size_t realToUnits(double value, char16_t* out);      // out needs 32 units

}  // namespace detail
}  // namespace bridge

#endif  // BRIDGE_JSON_NODE_H_
