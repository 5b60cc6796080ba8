#include "json/node.h"

#include <charconv>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define BRIDGE_JSON_NO_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIDGE_JSON_NO_POOL 1
#endif
#endif

namespace bridge::detail {

const char16_t kNullLiteral[] = u"null";
const char16_t kTrueLiteral[] = u"true";
const char16_t kFalseLiteral[] = u"false";

namespace {

// Every block starts with an 8-byte header holding its size class, or for a large block its
// size in bytes (always above the class numbers), so a block is freed without its size. Small
// blocks are cached per thread: a document makes and drops dozens of nodes and texts per message,
// and the cache keeps that off malloc. The cache holds at most kCacheBytesPerThread, so a burst
// (one huge document) leaves little behind in it. Under AddressSanitizer the cache is off so that
// every use after free is still caught.
constexpr size_t kHeader = 8;
constexpr size_t kGranule = 16;
constexpr size_t kClassCount = 16;  // blocks of 16 ... 256 bytes including the header
constexpr size_t kCacheBytesPerThread = size_t{4} << 20;

struct FreeList {
  char* head;
};

struct PoolState {
  FreeList lists[kClassCount];
  size_t cachedBytes;  // in all lists together
  // Bytes this thread has handed back to malloc, so that a release can tell how much it freed
  // (see BurstGuard).
  size_t freedToMalloc;
  bool cleanerArmed;
  bool finished;  // the thread is exiting: free straight to malloc from now on
};

thread_local PoolState tPool{};

struct PoolCleaner {
  ~PoolCleaner() {
    for (FreeList& list : tPool.lists) {
      while (list.head != nullptr) {
        char* raw = list.head;
        list.head = *reinterpret_cast<char**>(raw + kHeader);
        std::free(raw);
      }
    }
    tPool.cachedBytes = 0;
    tPool.finished = true;
  }
};

[[maybe_unused]] void armCleaner() {
  static thread_local PoolCleaner cleaner;
  (void)&cleaner;
  tPool.cleanerArmed = true;
}

// glibc keeps what a thread's arena freed mapped, even gigabytes of it after one huge
// document, until the thread ends; a release that freed this much hands it back at once.
// Small releases never pay for the trim.
constexpr size_t kGiveBackAfterBytes = size_t{32} << 20;

class BurstGuard {
 public:
  BurstGuard() : freedBefore_(tPool.freedToMalloc) {}
  ~BurstGuard() {
#if defined(__GLIBC__)
    if (tPool.freedToMalloc - freedBefore_ >= kGiveBackAfterBytes) malloc_trim(0);
#endif
  }
  BurstGuard(const BurstGuard&) = delete;
  BurstGuard& operator=(const BurstGuard&) = delete;

 private:
  size_t freedBefore_;
};

thread_local int tParseDepth = 0;

// The thread's buffer behind ScratchUnits, and whether a lease has it.
constexpr size_t kScratchKeptUnits = size_t{64} << 10;
thread_local utf8local::UnitBuffer tScratch;
thread_local bool tScratchLent = false;

}  // namespace

ParseScope::ParseScope() { ++tParseDepth; }
ParseScope::~ParseScope() { --tParseDepth; }

// Unlike the block cache, the buffer stays under AddressSanitizer: a parse reads only the units
// written for it, and the tests then run the reuse itself.
ScratchUnits::ScratchUnits() : buffer_(&own_) {
  if (!tScratchLent) {
    tScratchLent = true;
    buffer_ = &tScratch;
  }
}

ScratchUnits::~ScratchUnits() {
  if (buffer_ != &tScratch) return;
  if (tScratch.capacity() > kScratchKeptUnits) tScratch.release();
  tScratchLent = false;
}

void outOfMemory() {
  if (tParseDepth > 0) throw std::bad_alloc();
  std::abort();
}

void* allocateBlock(size_t bytes) {
  size_t total = bytes + kHeader;
  if (total <= kGranule * kClassCount) {
    size_t k = (total - 1) / kGranule;
#ifndef BRIDGE_JSON_NO_POOL
    FreeList& list = tPool.lists[k];
    if (list.head != nullptr) {
      char* raw = list.head;
      list.head = *reinterpret_cast<char**>(raw + kHeader);
      tPool.cachedBytes -= kGranule * (k + 1);
      return raw + kHeader;
    }
#endif
    char* raw = static_cast<char*>(std::malloc(kGranule * (k + 1)));
    if (raw == nullptr) outOfMemory();
    *reinterpret_cast<uint64_t*>(raw) = k;
    return raw + kHeader;
  }
  char* raw = static_cast<char*>(std::malloc(total));
  if (raw == nullptr) outOfMemory();
  *reinterpret_cast<uint64_t*>(raw) = total;
  return raw + kHeader;
}

void freeBlock(void* block) {
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - kHeader;
  uint64_t k = *reinterpret_cast<uint64_t*>(raw);
#ifndef BRIDGE_JSON_NO_POOL
  if (k < kClassCount && !tPool.finished) {
    if (!tPool.cleanerArmed) armCleaner();
    const size_t bytes = kGranule * (k + 1);
    if (tPool.cachedBytes + bytes <= kCacheBytesPerThread) {
      FreeList& list = tPool.lists[k];
      *reinterpret_cast<char**>(raw + kHeader) = list.head;
      list.head = raw;
      tPool.cachedBytes += bytes;
      return;
    }
  }
#endif
  tPool.freedToMalloc += k < kClassCount ? kGranule * (k + 1) : k;
  std::free(raw);
}

size_t cachedBlockBytes() { return tPool.cachedBytes; }

namespace {

bool isStaticLiteral(const char16_t* data) {
  return data == kNullLiteral || data == kTrueLiteral || data == kFalseLiteral;
}

}  // namespace

void freeKey(JsonNode* node) {
  if (node->key.data != nullptr && node->key.data != node->keyInline) freeBlock(node->key.data);
  node->key = {nullptr, 0, 0};
  node->keyHash = 0;
}

char16_t* reserveKey(JsonNode* node, size_t length) {
  freeKey(node);
  char16_t* data = length < JsonNode::kKeyInline
                       ? node->keyInline
                       : static_cast<char16_t*>(allocateBlock((length + 1) * sizeof(char16_t)));
  node->key = {data, static_cast<uint32_t>(length), 0};
  return data;
}

void finishKey(JsonNode* node, size_t length) {
  node->key.size = static_cast<uint32_t>(length);
  node->key.data[length] = 0;
  node->keyHash = keyHash(node->key.data, length);
}

void setKey(JsonNode* node, const char16_t* key, size_t length) {
  char16_t* data = reserveKey(node, length);
  if (length != 0) std::memcpy(data, key, length * sizeof(char16_t));
  finishKey(node, length);
}

void freeLiteral(JsonNode* node) {
  char16_t* data = node->literal.data;
  if (data != nullptr && data != node->valueInline && !isStaticLiteral(data)) freeBlock(data);
  node->literal = {nullptr, 0, 0};
}

void setLiteral(JsonNode* node, const char16_t* units, size_t length) {
  freeLiteral(node);
  char16_t* data = length < JsonNode::kValueInline
                       ? node->valueInline
                       : static_cast<char16_t*>(allocateBlock((length + 1) * sizeof(char16_t)));
  if (length != 0) std::memcpy(data, units, length * sizeof(char16_t));
  data[length] = 0;
  node->literal = {data, static_cast<uint32_t>(length), 0};
}

void setStaticLiteral(JsonNode* node, int32_t type, bool value) {
  freeLiteral(node);
  if (type == kJsonNull) {
    node->literal = {const_cast<char16_t*>(kNullLiteral), 4, 0};
  } else {
    node->literal = {const_cast<char16_t*>(value ? kTrueLiteral : kFalseLiteral), value ? 4u : 5u,
                     0};
  }
}

char16_t* reserveString(JsonNode* node, size_t length) {
  char16_t* data = length < JsonNode::kValueInline
                       ? node->valueInline
                       : static_cast<char16_t*>(allocateBlock((length + 1) * sizeof(char16_t)));
  node->payload.text = data;
  node->textSize = static_cast<uint32_t>(length);
  return data;
}

void finishString(JsonNode* node, size_t length) {
  node->textSize = static_cast<uint32_t>(length);
  node->payload.text[length] = 0;
}

namespace {

void freeString(JsonNode* node) {
  if (node->payload.text != node->valueInline) freeBlock(node->payload.text);
  node->payload.text = nullptr;
  node->textSize = 0;
}

}  // namespace

JsonNode* newNode(int32_t type) {
  void* raw = allocateBlock(sizeof(JsonNode));
  auto* node = static_cast<JsonNode*>(raw);
  new (&node->refs) std::atomic<int32_t>(1);
  node->keyHash = 0;
  node->key = {nullptr, 0, 0};
  node->payload.integer = 0;
  node->next = nullptr;
  node->type = type;
  node->textSize = 0;
  node->parent = nullptr;
  node->literal = {nullptr, 0, 0};
  if (type == kJsonNull || type == kJsonBool) setStaticLiteral(node, type, false);
  return node;
}

namespace {

using NodeStack = SmallStack<JsonNode*, 32>;

void growElements(ElementArray& elements) {
  uint32_t capacity = elements.capacity == 0 ? 8 : elements.capacity * 2 + 1;
  auto** items = static_cast<JsonNode**>(allocateBlock(capacity * sizeof(JsonNode*)));
  if (elements.count != 0) std::memcpy(items, elements.items, elements.count * sizeof(JsonNode*));
  freeBlock(elements.items);
  elements.items = items;
  elements.capacity = capacity;
}

inline void pushElement(ElementArray& elements, JsonNode* node) {
  if (elements.count == elements.capacity) growElements(elements);
  elements.items[elements.count++] = node;
}

void insertElementAt(ElementArray& elements, uint32_t index, JsonNode* node) {
  if (elements.count == elements.capacity) growElements(elements);
  std::memmove(elements.items + index + 1, elements.items + index,
               (elements.count - index) * sizeof(JsonNode*));
  elements.items[index] = node;
  ++elements.count;
}

void removeElementAt(ElementArray& elements, uint32_t index) {
  std::memmove(elements.items + index, elements.items + index + 1,
               (elements.count - index - 1) * sizeof(JsonNode*));
  --elements.count;
}

uint32_t indexOf(const ElementArray& elements, const JsonNode* node) {
  for (uint32_t i = 0; i < elements.count; ++i) {
    if (elements.items[i] == node) return i;
  }
  return elements.count;
}

ElementArray& ensureArray(JsonNode* array) {
  if (array->payload.array == nullptr) {
    auto* elements = static_cast<ElementArray*>(allocateBlock(sizeof(ElementArray)));
    *elements = {0, nullptr, 0};
    array->payload.array = elements;
  }
  return *array->payload.array;
}

// The table and its first 11 buckets share one block.
ObjectTable& ensureTable(JsonNode* object) {
  if (object->payload.object == nullptr) {
    void* block = allocateBlock(sizeof(ObjectTable) + 11 * sizeof(JsonNode*));
    auto* table = static_cast<ObjectTable*>(block);
    table->bucketCount = 11;
    table->bucketMagic = bucketMagicFor(11);
    table->buckets = reinterpret_cast<JsonNode**>(table + 1);
    std::memset(table->buckets, 0, 11 * sizeof(JsonNode*));
    table->memberCount = 0;
    table->loadFactor = 0.75f;
    table->threshold = static_cast<uint32_t>(11 * table->loadFactor);
    table->order = {0, nullptr, 0};
    object->payload.object = table;
  }
  return *object->payload.object;
}

// Capacity an element array reaches by the growth rule (8, 17, 35 ...) to hold `count`.
uint32_t grownCapacity(uint32_t count) {
  uint32_t capacity = 8;
  while (capacity < count) capacity = capacity * 2 + 1;
  return capacity;
}

void reserveElements(ElementArray& elements, uint32_t count) {
  if (count <= elements.capacity) return;
  uint32_t capacity = grownCapacity(count);
  auto** items = static_cast<JsonNode**>(allocateBlock(capacity * sizeof(JsonNode*)));
  if (elements.count != 0) std::memcpy(items, elements.items, elements.count * sizeof(JsonNode*));
  freeBlock(elements.items);
  elements.items = items;
  elements.capacity = capacity;
}

// Gives an empty object the table that `count` insertions would have grown it to, so that a
// copy of known size is filled without intermediate growth (the end state is the same).
void reserveMembers(JsonNode* object, uint32_t count) {
  if (object->payload.object == nullptr) {
    // A new table: the buckets it will need share its block.
    uint32_t buckets = 11;
    const float loadFactor = 0.75f;
    auto threshold = static_cast<uint32_t>(11 * loadFactor);
    while (threshold < count) {
      buckets = buckets * 2 + 1;
      threshold = static_cast<uint32_t>(static_cast<float>(buckets) * loadFactor);
    }
    void* block = allocateBlock(sizeof(ObjectTable) + buckets * sizeof(JsonNode*));
    auto* table = static_cast<ObjectTable*>(block);
    table->bucketCount = buckets;
    table->bucketMagic = bucketMagicFor(buckets);
    table->buckets = reinterpret_cast<JsonNode**>(table + 1);
    std::memset(table->buckets, 0, buckets * sizeof(JsonNode*));
    table->memberCount = 0;
    table->loadFactor = loadFactor;
    table->threshold = threshold;
    table->order = {0, nullptr, 0};
    object->payload.object = table;
    reserveElements(table->order, count);
    return;
  }
  ObjectTable& table = *object->payload.object;
  uint32_t buckets = table.bucketCount;
  uint32_t threshold = table.threshold;
  while (threshold < count) {
    buckets = buckets * 2 + 1;
    threshold = static_cast<uint32_t>(static_cast<float>(buckets) * table.loadFactor);
  }
  if (buckets != table.bucketCount) {
    auto** bucketArray = static_cast<JsonNode**>(allocateBlock(buckets * sizeof(JsonNode*)));
    std::memset(bucketArray, 0, buckets * sizeof(JsonNode*));
    table.buckets = bucketArray;  // the inline buckets of an empty table hold nothing
    table.bucketCount = buckets;
    table.bucketMagic = bucketMagicFor(buckets);
    table.threshold = threshold;
  }
  reserveElements(table.order, count);
}

void freeTable(ObjectTable* table) {
  if (table == nullptr) return;
  if (table->buckets != reinterpret_cast<JsonNode**>(table + 1)) freeBlock(table->buckets);
  freeBlock(table->order.items);
  freeBlock(table);
}

void growTable(ObjectTable& table) {
  uint32_t count = table.bucketCount * 2 + 1;
  auto** buckets = static_cast<JsonNode**>(allocateBlock(count * sizeof(JsonNode*)));
  std::memset(buckets, 0, count * sizeof(JsonNode*));
  if (table.buckets != reinterpret_cast<JsonNode**>(&table + 1)) freeBlock(table.buckets);
  table.buckets = buckets;
  table.bucketCount = count;
  table.bucketMagic = bucketMagicFor(count);
  table.threshold = static_cast<uint32_t>(static_cast<float>(count) * table.loadFactor);
  for (uint32_t i = 0; i < table.order.count; ++i) {
    JsonNode* member = table.order.items[i];
    uint32_t b = bucketOf(table, member->keyHash);
    member->next = buckets[b];
    buckets[b] = member;
  }
}

// The link that points at `member` in its bucket chain.
JsonNode** chainLink(ObjectTable& table, JsonNode* member) {
  JsonNode** link = &table.buckets[bucketOf(table, member->keyHash)];
  while (*link != nullptr && *link != member) link = &(*link)->next;
  return link;
}

// Frees a scalar node and the texts it owns (string, literal, key).
void freeScalarNode(JsonNode* node) {
  if (node->type == kJsonString && node->payload.text != node->valueInline) {
    freeBlock(node->payload.text);
  }
  const char16_t* literal = node->literal.data;
  if (literal != nullptr && literal != node->valueInline && !isStaticLiteral(literal)) {
    freeBlock(node->literal.data);
  }
  if (node->key.data != node->keyInline) freeBlock(node->key.data);
  freeBlock(node);
}

// Detaches every child of a container (parent link and key dropped), drops the
// container's reference to each and collects those whose count reached zero.
void releaseChildren(JsonNode* node, NodeStack& dead) {
  const bool isObject = node->type == kJsonObject;
  ElementArray* elements = nullptr;
  if (isObject) {
    if (node->payload.object != nullptr) elements = &node->payload.object->order;
  } else {
    elements = node->payload.array;
  }
  if (elements != nullptr) {
    for (uint32_t i = 0; i < elements->count; ++i) {
      if (i + 4 < elements->count) __builtin_prefetch(elements->items[i + 4]);
      JsonNode* child = elements->items[i];
      if (dropReference(child)) {
        if (child->type == kJsonArray || child->type == kJsonObject) {
          dead.push(child);  // freed whole, key included
        } else {
          freeScalarNode(child);
        }
        continue;
      }
      child->parent = nullptr;
      child->next = nullptr;
      if (isObject) freeKey(child);
    }
  }
  if (isObject) {
    freeTable(node->payload.object);
  } else if (elements != nullptr) {
    freeBlock(elements->items);
    freeBlock(elements);
  }
  node->payload.integer = 0;
}

void freeNodes(NodeStack& dead) {
  while (!dead.empty()) {
    JsonNode* node = dead.pop();
    // The next one is fetched while this one is freed.
    if (!dead.empty()) __builtin_prefetch(dead.back());
    if (node->type == kJsonArray || node->type == kJsonObject) {
      releaseChildren(node, dead);
    } else if (node->type == kJsonString) {
      freeString(node);
    }
    freeLiteral(node);
    freeKey(node);
    freeBlock(node);
  }
}

// Unlinks a member or element from its container without touching reference counts.
void unlinkFromContainer(JsonNode* child) {
  JsonNode* parent = child->parent;
  if (parent->type == kJsonArray) {
    ElementArray& elements = *parent->payload.array;
    removeElementAt(elements, indexOf(elements, child));
  } else {
    ObjectTable& table = *parent->payload.object;
    JsonNode** link = chainLink(table, child);
    if (*link == child) *link = child->next;
    removeElementAt(table.order, indexOf(table.order, child));
    --table.memberCount;
    freeKey(child);
  }
  child->parent = nullptr;
  child->next = nullptr;
}

// `replacement` takes the place of `old`, member of `object`, and its key.
void replaceMember(JsonNode* object, JsonNode* old, JsonNode* replacement) {
  ObjectTable& table = *object->payload.object;
  JsonNode** link = chainLink(table, old);
  replacement->next = old->next;
  *link = replacement;
  table.order.items[indexOf(table.order, old)] = replacement;
  if (replacement->key.data == nullptr || replacement->key.size != old->key.size ||
      std::memcmp(replacement->key.data, old->key.data, old->key.size * sizeof(char16_t)) != 0) {
    setKey(replacement, old->key.data, old->key.size);
  }
  replacement->parent = object;
  freeKey(old);
  old->next = nullptr;
  old->parent = nullptr;
  release(old);
}

}  // namespace

void release(JsonNode* node) {
  if (!dropReference(node)) return;
  BurstGuard burst;
  if (node->parent != nullptr) unlinkFromContainer(node);
  NodeStack dead;
  dead.push(node);
  freeNodes(dead);
}

void discardContent(JsonNode* node) {
  if (node->type == kJsonArray || node->type == kJsonObject) {
    BurstGuard burst;
    NodeStack dead;
    releaseChildren(node, dead);
    freeNodes(dead);
  } else if (node->type == kJsonString) {
    freeString(node);
  }
  freeLiteral(node);
  node->payload.integer = 0;
}

void becomeKind(JsonNode* node, int32_t type) {
  discardContent(node);
  node->type = type;
  if (type == kJsonNull || type == kJsonBool) setStaticLiteral(node, type, false);
}

void setStringValue(JsonNode* node, const char16_t* units, size_t length) {
  discardContent(node);
  node->type = kJsonString;
  if (length != 0) {
    char16_t* text = reserveString(node, length);
    std::memcpy(text, units, length * sizeof(char16_t));
    finishString(node, length);
  }
}

void setIntegerValue(JsonNode* node, int64_t value) {
  discardContent(node);
  node->type = kJsonInteger;
  node->payload.integer = value;
  // At most 20 digits and a sign: the text always fits the inline room, so it is written
  // there directly.
  static_assert(JsonNode::kValueInline >= 22);
  size_t length = integerToUnits(value, node->valueInline);
  node->valueInline[length] = 0;
  node->literal = {node->valueInline, static_cast<uint32_t>(length), 1};
}

void setRealValue(JsonNode* node, double value) {
  discardContent(node);
  node->type = kJsonReal;
  node->payload.real = value;
  char16_t units[40];
  setLiteral(node, units, realToUnits(value, units));
  node->literal.canonical = 1;
}

void setBoolValue(JsonNode* node, bool value) {
  discardContent(node);
  node->type = kJsonBool;
  node->payload.boolean = value ? 1 : 0;
  setStaticLiteral(node, kJsonBool, value);
}

void setNullValue(JsonNode* node) { becomeKind(node, kJsonNull); }

void setMember(JsonNode* object, JsonNode* child, int64_t orderIndex) {
  if (JsonNode* existing = findMember(object, child->key.data, child->key.size, child->keyHash)) {
    replaceMember(object, existing, child);
    return;
  }
  insertNewMember(object, child, orderIndex);
}

namespace {

// Appends a member whose key is known to be absent to an object that has its table.
inline void appendNewMember(JsonNode* object, JsonNode* child) {
  ObjectTable& table = *object->payload.object;
  if (table.memberCount >= table.threshold) growTable(table);
  child->parent = object;
  uint32_t b = bucketOf(table, child->keyHash);
  child->next = table.buckets[b];
  table.buckets[b] = child;
  pushElement(table.order, child);
  ++table.memberCount;
}

}  // namespace

void insertNewMember(JsonNode* object, JsonNode* child, int64_t orderIndex) {
  ObjectTable& table = ensureTable(object);
  if (table.memberCount >= table.threshold) growTable(table);
  child->parent = object;
  uint32_t b = bucketOf(table, child->keyHash);
  child->next = table.buckets[b];
  table.buckets[b] = child;
  if (orderIndex >= 0 && static_cast<uint64_t>(orderIndex) < table.order.count) {
    insertElementAt(table.order, static_cast<uint32_t>(orderIndex), child);
  } else {
    pushElement(table.order, child);
  }
  ++table.memberCount;
}

void appendChild(JsonNode* array, JsonNode* child) {
  pushElement(ensureArray(array), child);
  child->parent = array;
}

void insertChild(JsonNode* array, uint32_t index, JsonNode* child) {
  insertElementAt(ensureArray(array), index, child);
  child->parent = array;
}

void replaceChild(JsonNode* array, uint32_t index, JsonNode* child) {
  ElementArray& elements = *array->payload.array;
  JsonNode* old = elements.items[index];
  elements.items[index] = child;
  child->parent = array;
  old->parent = nullptr;
  release(old);
}

void leaveContainer(JsonNode* child) {
  if (child->parent == nullptr) return;
  unlinkFromContainer(child);
  release(child);
}

void replaceInContainer(JsonNode* old, JsonNode* replacement) {
  JsonNode* parent = old->parent;
  if (parent->type == kJsonArray) {
    replaceChild(parent, indexOf(*parent->payload.array, old), replacement);
  } else {
    replaceMember(parent, old, replacement);
  }
}

void takeChildren(JsonNode* container, JsonNode** out) {
  uint32_t count = childCount(container);
  JsonNode* const* items = childItems(container);
  for (uint32_t i = 0; i < count; ++i) {
    JsonNode* child = items[i];
    out[i] = child;
    child->parent = nullptr;
    child->next = nullptr;
  }
  if (container->type == kJsonObject) {
    freeTable(container->payload.object);
  } else if (container->type == kJsonArray && container->payload.array != nullptr) {
    freeBlock(container->payload.array->items);
    freeBlock(container->payload.array);
  }
  container->payload.integer = 0;
}

namespace {

// A scalar whose texts all sit in the node itself (or are the shared constants) is
// copied as a block: the copy is the source with its own pointers, count and links.
// Returns nullptr for anything else. The key is copied too when it is inline.
JsonNode* copyInlineScalar(const JsonNode* source) {
  const char16_t* literal = source->literal.data;
  switch (source->type) {
    case kJsonReal:
    case kJsonInteger:
      if (source->literal.canonical == 0 || literal != source->valueInline) return nullptr;
      break;
    case kJsonString:
      if (literal != nullptr) return nullptr;
      if (source->textSize != 0 && source->payload.text != source->valueInline) return nullptr;
      break;
    case kJsonNull:
    case kJsonBool:
      if (literal != nullptr && !isStaticLiteral(literal)) return nullptr;
      break;
    default:
      return nullptr;
  }
  auto* copy = static_cast<JsonNode*>(allocateBlock(sizeof(JsonNode)));
  std::memcpy(static_cast<void*>(copy), source, sizeof(JsonNode));
  new (&copy->refs) std::atomic<int32_t>(1);
  copy->next = nullptr;
  copy->parent = nullptr;
  if (source->key.data == source->keyInline) {
    copy->key.data = copy->keyInline;
  } else {
    copy->key = {nullptr, 0, 0};
    copy->keyHash = 0;
  }
  if (source->type == kJsonString) {
    copy->payload.text = source->textSize != 0 ? copy->valueInline : nullptr;
  } else {
    copy->textSize = 0;
    if (literal == source->valueInline) copy->literal.data = copy->valueInline;
  }
  return copy;
}

// Copies kind and scalar content; a container comes out empty.
JsonNode* copyShallow(const JsonNode* source) {
  if (JsonNode* copy = copyInlineScalar(source)) {
    copy->key = {nullptr, 0, 0};
    copy->keyHash = 0;
    return copy;
  }
  JsonNode* copy = newNode(source->type);
  switch (source->type) {
    case kJsonReal:
    case kJsonInteger: {
      copy->payload.integer = source->payload.integer;
      if (source->literal.canonical != 0) {
        setLiteral(copy, source->literal.data, source->literal.size);
      } else {
        char16_t units[40];
        setLiteral(copy, units,
                   source->type == kJsonReal ? realToUnits(source->payload.real, units)
                                             : integerToUnits(source->payload.integer, units));
      }
      copy->literal.canonical = 1;
      break;
    }
    case kJsonString:
      if (source->textSize != 0) {
        char16_t* text = reserveString(copy, source->textSize);
        std::memcpy(text, source->payload.text, source->textSize * sizeof(char16_t));
        finishString(copy, source->textSize);
      }
      break;
    case kJsonNull:
    case kJsonBool:
      copy->payload.integer = source->payload.integer;
      if (source->literal.data == nullptr || !isStaticLiteral(source->literal.data)) {
        freeLiteral(copy);
      } else {
        copy->literal = source->literal;
      }
      break;
    default:
      break;
  }
  return copy;
}

struct CopyFrame {
  const JsonNode* source;
  JsonNode* copy;
  uint32_t next;
};

}  // namespace

JsonNode* deepCopy(const JsonNode* source) {
  auto presize = [](const JsonNode* from, JsonNode* to) {
    uint32_t count = childCount(from);
    if (to->type == kJsonArray) {
      reserveElements(ensureArray(to), count);
    } else {
      reserveMembers(to, count);
    }
  };
  JsonNode* top = copyShallow(source);
  SmallStack<CopyFrame, 32> frames;
  if (childCount(source) != 0) {
    presize(source, top);
    frames.push({source, top, 0});
  }
  while (!frames.empty()) {
    CopyFrame& frame = frames.back();
    if (frame.next == childCount(frame.source)) {
      frames.popDiscard();
      continue;
    }
    const JsonNode* child = childItems(frame.source)[frame.next++];
    if (frame.copy->type == kJsonObject) {
      if (JsonNode* copy = copyInlineScalar(child)) {
        if (copy->key.data == nullptr) {
          char16_t* key = reserveKey(copy, child->key.size);
          std::memcpy(key, child->key.data, (child->key.size + 1) * sizeof(char16_t));
          copy->keyHash = child->keyHash;
        }
        appendNewMember(frame.copy, copy);  // keys of the source are unique: no lookup
        continue;
      }
    }
    JsonNode* copy = copyShallow(child);
    if (frame.copy->type == kJsonArray) {
      appendChild(frame.copy, copy);
    } else {
      // Keys of the source are unique, so no lookup.
      char16_t* key = reserveKey(copy, child->key.size);
      std::memcpy(key, child->key.data, (child->key.size + 1) * sizeof(char16_t));
      copy->keyHash = child->keyHash;
      insertNewMember(frame.copy, copy);
    }
    if (childCount(child) != 0) {
      presize(child, copy);
      frames.push({child, copy, 0});
    }
  }
  return top;
}

size_t integerToUnits(int64_t value, char16_t* out) {
  // Digits from the right into a small buffer, two at a time, then 21 units copied at once
  // (a fixed-size copy, whatever the length).
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  constexpr size_t kMaxUnits = 21;
  char16_t digits[kMaxUnits * 2];
  char16_t* end = digits + kMaxUnits;
  char16_t* p = end;
  uint64_t wide = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // 64-bit steps only while the value needs them; 32-bit division is cheaper.
  while (wide > 0xFFFFFFFFu) {
    unsigned pair = static_cast<unsigned>(wide % 100) * 2;
    wide /= 100;
    *--p = static_cast<char16_t>(kPairs[pair + 1]);
    *--p = static_cast<char16_t>(kPairs[pair]);
  }
  auto magnitude = static_cast<uint32_t>(wide);
  while (magnitude >= 100) {
    unsigned pair = (magnitude % 100) * 2;
    magnitude /= 100;
    *--p = static_cast<char16_t>(kPairs[pair + 1]);
    *--p = static_cast<char16_t>(kPairs[pair]);
  }
  if (magnitude >= 10) {
    unsigned pair = static_cast<unsigned>(magnitude) * 2;
    *--p = static_cast<char16_t>(kPairs[pair + 1]);
    *--p = static_cast<char16_t>(kPairs[pair]);
  } else {
    *--p = static_cast<char16_t>(u'0' + magnitude);
  }
  if (value < 0) *--p = u'-';
  std::memcpy(out, p, kMaxUnits * sizeof(char16_t));  // p + 21 stays inside `digits`
  return static_cast<size_t>(end - p);
}

size_t realToUnits(double value, char16_t* out) {
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  size_t length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - buffer) : 0;
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(buffer[i]);
  return length;
}

}  // namespace bridge::detail
