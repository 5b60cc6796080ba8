#include "json/node.h"

#include <charconv>
#include <cstdlib>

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

// Every block starts with an 8-byte header holding its size class (or kLargeBlock), so a
// block is freed without its size. Small blocks are cached per thread: a document makes
// and drops dozens of nodes and texts per message, and the cache keeps that off malloc.
// Under AddressSanitizer the cache is off so that every use after free is still caught.
constexpr size_t kHeader = 8;
constexpr size_t kGranule = 16;
constexpr size_t kClassCount = 16;  // blocks of 16 ... 256 bytes including the header
constexpr uint32_t kMaxCachedPerClass = 4096;
constexpr uint64_t kLargeBlock = ~uint64_t{0};

struct FreeList {
  char* head;
  uint32_t count;
};

struct PoolState {
  FreeList lists[kClassCount];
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
      list.count = 0;
    }
    tPool.finished = true;
  }
};

[[maybe_unused]] void armCleaner() {
  static thread_local PoolCleaner cleaner;
  (void)&cleaner;
  tPool.cleanerArmed = true;
}

}  // namespace

void* allocateBlock(size_t bytes) {
  size_t total = bytes + kHeader;
  if (total <= kGranule * kClassCount) {
    size_t k = (total - 1) / kGranule;
#ifndef BRIDGE_JSON_NO_POOL
    FreeList& list = tPool.lists[k];
    if (list.head != nullptr) {
      char* raw = list.head;
      list.head = *reinterpret_cast<char**>(raw + kHeader);
      --list.count;
      return raw + kHeader;
    }
#endif
    char* raw = static_cast<char*>(std::malloc(kGranule * (k + 1)));
    if (raw == nullptr) throw std::bad_alloc();
    *reinterpret_cast<uint64_t*>(raw) = k;
    return raw + kHeader;
  }
  char* raw = static_cast<char*>(std::malloc(total));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<uint64_t*>(raw) = kLargeBlock;
  return raw + kHeader;
}

void freeBlock(void* block) {
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - kHeader;
#ifndef BRIDGE_JSON_NO_POOL
  uint64_t k = *reinterpret_cast<uint64_t*>(raw);
  if (k < kClassCount && !tPool.finished) {
    if (!tPool.cleanerArmed) armCleaner();
    FreeList& list = tPool.lists[k];
    if (list.count < kMaxCachedPerClass) {
      *reinterpret_cast<char**>(raw + kHeader) = list.head;
      list.head = raw;
      ++list.count;
      return;
    }
  }
#endif
  std::free(raw);
}

namespace {

bool isStaticLiteral(const char16_t* data) {
  return data == kNullLiteral || data == kTrueLiteral || data == kFalseLiteral;
}

}  // namespace

char16_t* allocateText(Text16& text, size_t length) {
  freeText(text);
  auto* data = static_cast<char16_t*>(allocateBlock((length + 1) * sizeof(char16_t)));
  data[length] = 0;
  text.data = data;
  text.size = static_cast<uint32_t>(length);
  return data;
}

void assignText(Text16& text, const char16_t* units, size_t length) {
  char16_t* data = allocateText(text, length);
  if (length != 0) std::memcpy(data, units, length * sizeof(char16_t));
}

void freeText(Text16& text) {
  if (text.data != nullptr && !isStaticLiteral(text.data)) freeBlock(text.data);
  text.data = nullptr;
  text.size = 0;
}

void assignStaticLiteral(Text16& text, int32_t type, bool value) {
  freeText(text);
  if (type == kJsonNull) {
    text.data = const_cast<char16_t*>(kNullLiteral);
    text.size = 4;
  } else {
    text.data = const_cast<char16_t*>(value ? kTrueLiteral : kFalseLiteral);
    text.size = value ? 4 : 5;
  }
}

JsonNode* newNode(int32_t type) {
  void* raw = allocateBlock(sizeof(JsonNode));
  JsonNode* node = new (raw) JsonNode();
  node->refs.store(1, std::memory_order_relaxed);
  node->keyHash = 0;
  node->key = {nullptr, 0};
  node->payload.integer = 0;
  node->next = nullptr;
  node->type = type;
  node->textSize = 0;
  node->parent = nullptr;
  node->literal = {nullptr, 0};
  if (type == kJsonNull || type == kJsonBool) assignStaticLiteral(node->literal, type, false);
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

void pushElement(ElementArray& elements, JsonNode* node) {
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

ObjectTable& ensureTable(JsonNode* object) {
  if (object->payload.object == nullptr) {
    auto* table = static_cast<ObjectTable*>(allocateBlock(sizeof(ObjectTable)));
    table->bucketCount = 11;
    table->buckets = static_cast<JsonNode**>(allocateBlock(11 * sizeof(JsonNode*)));
    std::memset(table->buckets, 0, 11 * sizeof(JsonNode*));
    table->memberCount = 0;
    table->loadFactor = 0.75f;
    table->threshold = static_cast<uint32_t>(11 * table->loadFactor);
    table->order = {0, nullptr, 0};
    object->payload.object = table;
  }
  return *object->payload.object;
}

inline uint32_t bucketOf(const ObjectTable& table, uint32_t hash) {
  return (hash & 0x7FFFFFFFu) % table.bucketCount;
}

void growTable(ObjectTable& table) {
  uint32_t count = table.bucketCount * 2 + 1;
  auto** buckets = static_cast<JsonNode**>(allocateBlock(count * sizeof(JsonNode*)));
  std::memset(buckets, 0, count * sizeof(JsonNode*));
  freeBlock(table.buckets);
  table.buckets = buckets;
  table.bucketCount = count;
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

// Detaches every child of a container (parent link and key dropped), drops the
// container's reference to each and collects those whose count reached zero.
void releaseChildren(JsonNode* node, NodeStack& dead) {
  ElementArray* elements = nullptr;
  ObjectTable* table = nullptr;
  if (node->type == kJsonArray) {
    elements = node->payload.array;
  } else {
    table = node->payload.object;
    if (table != nullptr) elements = &table->order;
  }
  if (elements != nullptr) {
    for (uint32_t i = 0; i < elements->count; ++i) {
      JsonNode* child = elements->items[i];
      child->parent = nullptr;
      child->next = nullptr;
      if (table != nullptr) {
        freeText(child->key);
        child->keyHash = 0;
      }
      if (child->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) dead.push(child);
    }
    freeBlock(elements->items);
  }
  if (table != nullptr) {
    freeBlock(table->buckets);
    freeBlock(table);
  } else {
    freeBlock(node->payload.array);
  }
  node->payload.integer = 0;
}

void freeNodes(NodeStack& dead) {
  while (!dead.empty()) {
    JsonNode* node = dead.pop();
    if (node->type == kJsonArray || node->type == kJsonObject) {
      releaseChildren(node, dead);
    } else if (node->type == kJsonString) {
      freeBlock(node->payload.text);
    }
    freeText(node->literal);
    freeText(node->key);
    node->~JsonNode();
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
    freeText(child->key);
    child->keyHash = 0;
  }
  child->parent = nullptr;
  child->next = nullptr;
}

// `replacement` takes the place of `old`, member `old` of `table`, and inherits its key.
void replaceMember(JsonNode* object, JsonNode* old, JsonNode* replacement) {
  ObjectTable& table = *object->payload.object;
  JsonNode** link = chainLink(table, old);
  replacement->next = old->next;
  *link = replacement;
  table.order.items[indexOf(table.order, old)] = replacement;
  freeText(replacement->key);
  replacement->key = old->key;
  replacement->keyHash = old->keyHash;
  replacement->parent = object;
  old->key = {nullptr, 0};
  old->keyHash = 0;
  old->next = nullptr;
  old->parent = nullptr;
  release(old);
}

}  // namespace

void release(JsonNode* node) {
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (node->parent != nullptr) unlinkFromContainer(node);
  NodeStack dead;
  dead.push(node);
  freeNodes(dead);
}

void discardContent(JsonNode* node) {
  if (node->type == kJsonArray || node->type == kJsonObject) {
    NodeStack dead;
    releaseChildren(node, dead);
    freeNodes(dead);
  } else if (node->type == kJsonString) {
    freeBlock(node->payload.text);
    node->textSize = 0;
  }
  freeText(node->literal);
  node->payload.integer = 0;
}

void becomeKind(JsonNode* node, int32_t type) {
  discardContent(node);
  node->type = type;
  if (type == kJsonNull || type == kJsonBool) assignStaticLiteral(node->literal, type, false);
}

void emptyValue(JsonNode* node) { discardContent(node); }

void setStringValue(JsonNode* node, const char16_t* units, size_t length) {
  discardContent(node);
  node->type = kJsonString;
  if (length != 0) {
    auto* text = static_cast<char16_t*>(allocateBlock((length + 1) * sizeof(char16_t)));
    std::memcpy(text, units, length * sizeof(char16_t));
    text[length] = 0;
    node->payload.text = text;
    node->textSize = static_cast<uint32_t>(length);
  }
}

void setIntegerValue(JsonNode* node, int64_t value) {
  discardContent(node);
  node->type = kJsonInteger;
  node->payload.integer = value;
  char16_t units[24];
  assignText(node->literal, units, integerToUnits(value, units));
}

void setRealValue(JsonNode* node, double value) {
  discardContent(node);
  node->type = kJsonReal;
  node->payload.real = value;
  char16_t units[40];
  assignText(node->literal, units, realToUnits(value, units));
}

void setBoolValue(JsonNode* node, bool value) {
  discardContent(node);
  node->type = kJsonBool;
  node->payload.boolean = value ? 1 : 0;
  assignStaticLiteral(node->literal, kJsonBool, value);
}

void setNullValue(JsonNode* node) { becomeKind(node, kJsonNull); }

JsonNode* findMember(const JsonNode* object, const char16_t* key, size_t length, uint32_t hash) {
  const ObjectTable* table = object->payload.object;
  if (table == nullptr) return nullptr;
  for (JsonNode* member = table->buckets[bucketOf(*table, hash)]; member != nullptr;
       member = member->next) {
    if (member->keyHash == hash && member->key.size == length &&
        std::memcmp(member->key.data, key, length * sizeof(char16_t)) == 0) {
      return member;
    }
  }
  return nullptr;
}

void setMember(JsonNode* object, Text16 key, uint32_t hash, JsonNode* child, bool adoptKey,
               int64_t orderIndex) {
  if (JsonNode* existing = findMember(object, key.data, key.size, hash)) {
    if (adoptKey) freeText(key);
    replaceMember(object, existing, child);
    return;
  }
  insertNewMember(object, key, hash, child, adoptKey, orderIndex);
}

void insertNewMember(JsonNode* object, Text16 key, uint32_t hash, JsonNode* child, bool adoptKey,
                     int64_t orderIndex) {
  ObjectTable& table = ensureTable(object);
  if (table.memberCount >= table.threshold) growTable(table);
  freeText(child->key);
  if (adoptKey) {
    child->key = key;
  } else {
    assignText(child->key, key.data, key.size);
  }
  child->keyHash = hash;
  child->parent = object;
  uint32_t b = bucketOf(table, hash);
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

void takeChildren(JsonNode* container, TakenChild* out) {
  uint32_t count = childCount(container);
  JsonNode* const* items = childItems(container);
  for (uint32_t i = 0; i < count; ++i) {
    JsonNode* child = items[i];
    out[i] = {child, child->key, child->keyHash};
    child->key = {nullptr, 0};
    child->keyHash = 0;
    child->parent = nullptr;
    child->next = nullptr;
  }
  if (container->type == kJsonObject && container->payload.object != nullptr) {
    freeBlock(container->payload.object->order.items);
    freeBlock(container->payload.object->buckets);
    freeBlock(container->payload.object);
  } else if (container->type == kJsonArray && container->payload.array != nullptr) {
    freeBlock(container->payload.array->items);
    freeBlock(container->payload.array);
  }
  container->payload.integer = 0;
}

namespace {

// Copies kind and scalar content; a container comes out empty.
JsonNode* copyShallow(const JsonNode* source) {
  JsonNode* copy = newNode(source->type);
  switch (source->type) {
    case kJsonReal:
      setRealValue(copy, source->payload.real);
      break;
    case kJsonInteger:
      setIntegerValue(copy, source->payload.integer);
      break;
    case kJsonString:
      setStringValue(copy, source->payload.text, source->textSize);
      break;
    case kJsonNull:
    case kJsonBool:
      copy->payload.integer = source->payload.integer;
      if (source->literal.data == nullptr) {
        freeText(copy->literal);
      } else if (isStaticLiteral(source->literal.data)) {
        copy->literal = source->literal;
      } else {
        assignText(copy->literal, source->literal.data, source->literal.size);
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
  JsonNode* top = copyShallow(source);
  SmallStack<CopyFrame, 32> frames;
  if (childCount(source) != 0) frames.push({source, top, 0});
  while (!frames.empty()) {
    CopyFrame& frame = frames.back();
    if (frame.next == childCount(frame.source)) {
      frames.popDiscard();
      continue;
    }
    const JsonNode* child = childItems(frame.source)[frame.next++];
    JsonNode* copy = copyShallow(child);
    if (frame.copy->type == kJsonArray) {
      appendChild(frame.copy, copy);
    } else {
      // Keys of the source are unique, so no lookup: straight into the chain and order.
      ObjectTable& table = ensureTable(frame.copy);
      if (table.memberCount >= table.threshold) growTable(table);
      assignText(copy->key, child->key.data, child->key.size);
      copy->keyHash = child->keyHash;
      copy->parent = frame.copy;
      uint32_t b = bucketOf(table, copy->keyHash);
      copy->next = table.buckets[b];
      table.buckets[b] = copy;
      pushElement(table.order, copy);
      ++table.memberCount;
    }
    if (childCount(child) != 0) frames.push({child, copy, 0});
  }
  return top;
}

size_t integerToUnits(int64_t value, char16_t* out) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  size_t length = static_cast<size_t>(result.ptr - buffer);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(buffer[i]);
  return length;
}

size_t realToUnits(double value, char16_t* out) {
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  size_t length = result.ec == std::errc() ? static_cast<size_t>(result.ptr - buffer) : 0;
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(buffer[i]);
  return length;
}

}  // namespace bridge::detail
