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
#include <cstring>
#include <new>
#include <string>

namespace bridge {

// Type codes as typeAt reports them.
enum JsonType : int32_t {
  kJsonMissing = -1,
  kJsonNull = 0,
  kJsonReal = 1,
  kJsonInteger = 2,
  kJsonBool = 3,
  kJsonString = 4,
  kJsonArray = 5,
  kJsonObject = 6,
};

struct JsonNode;

namespace detail {

// Small blocks come from per-thread free lists; large ones straight from malloc.
// Throws std::bad_alloc when memory runs out (only parse turns that into a result).
void* allocateBlock(size_t bytes);
void freeBlock(void* block);  // nullptr is ignored

// An owned, zero-terminated UTF-16 text; data == nullptr means "no text". The literal
// texts null/true/false point at shared constants and are never freed.
struct Text16 {
  char16_t* data;
  uint32_t size;
};

// Frees what `text` held, gives it room for `length` units plus the terminating zero and
// returns that room; the caller fills it and may lower `text.size` (then rewrites the zero).
char16_t* allocateText(Text16& text, size_t length);
void assignText(Text16& text, const char16_t* units, size_t length);
void freeText(Text16& text);
void assignStaticLiteral(Text16& text, int32_t type, bool value);

extern const char16_t kNullLiteral[];
extern const char16_t kTrueLiteral[];
extern const char16_t kFalseLiteral[];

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
};

// h = h * 31 + byte over the UTF-16LE bytes of the key, last byte first.
inline uint32_t keyHash(const char16_t* key, size_t length) {
  uint32_t h = 0;
  for (size_t i = length; i-- > 0;) {
    uint32_t unit = key[i];
    h = h * 31 + (unit >> 8);
    h = h * 31 + (unit & 0xFF);
  }
  return h;
}

}  // namespace detail

// One value. Field order follows the model: count, key hash, key, payload, bucket chain,
// kind, parent, literal text. A string keeps its text in payload.text / textSize.
struct JsonNode {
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
};

namespace detail {

// A new free-standing node of `type` with an empty content and a reference count of 1
// (null and boolean get their literal text).
JsonNode* newNode(int32_t type);

inline void retain(JsonNode* node) { node->refs.fetch_add(1, std::memory_order_relaxed); }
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
void emptyValue(JsonNode* node);

void setStringValue(JsonNode* node, const char16_t* units, size_t length);
void setIntegerValue(JsonNode* node, int64_t value);
void setRealValue(JsonNode* node, double value);
void setBoolValue(JsonNode* node, bool value);
void setNullValue(JsonNode* node);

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

JsonNode* findMember(const JsonNode* object, const char16_t* key, size_t length, uint32_t hash);

// Stores `child` (whose reference passes to the object) under `key`. An existing member of
// that name is replaced in its place; a new one is appended to the insertion order, or
// inserted at `orderIndex` when that is >= 0 (the caller checked the range). `key` is
// taken over when `adoptKey` is set (it must be an allocated Text16), copied otherwise.
void setMember(JsonNode* object, Text16 key, uint32_t hash, JsonNode* child, bool adoptKey,
               int64_t orderIndex = -1);
// setMember for a key known to be absent: no lookup.
void insertNewMember(JsonNode* object, Text16 key, uint32_t hash, JsonNode* child, bool adoptKey,
                     int64_t orderIndex = -1);
// Appends or inserts `child` (its reference passes to the array).
void appendChild(JsonNode* array, JsonNode* child);
void insertChild(JsonNode* array, uint32_t index, JsonNode* child);
// Puts `child` in place of the element at `index`, releasing the old one.
void replaceChild(JsonNode* array, uint32_t index, JsonNode* child);
// Takes `child` out of its container and drops the container's reference; a child still
// referenced elsewhere lives on free-standing, without key.
void leaveContainer(JsonNode* child);
// `replacement` (a free-standing node, reference passed) takes `old`'s place in its
// container; `old` is released by the container.
void replaceInContainer(JsonNode* old, JsonNode* replacement);

// Empties a container without releasing its children: each child comes out free-standing,
// still holding the reference the container had, with its key handed to the caller.
struct TakenChild {
  JsonNode* node;
  Text16 key;
  uint32_t hash;
};
void takeChildren(JsonNode* container, TakenChild* out);  // out has room for childCount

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
    if (data_ != inline_) ::operator delete(data_);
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
    T* data = static_cast<T*>(::operator new(capacity * sizeof(T)));
    std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
    if (data_ != inline_) ::operator delete(data_);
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
