#include "json/document.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <new>
#include <utility>

#include "json/cp936.h"
#include "json/document_impl.h"
#include "json/node.h"
#include "json/utf8_local.h"

namespace bridge {

using detail::Units;

namespace {

struct TextRef {
  const char16_t* data = nullptr;
  size_t size = 0;
};

Units localUnits(std::string_view text) { return Units::fromLocal(text); }
Units wideUnits(std::string_view bytes) { return Units::fromUtf16(bytes); }

using detail::PathArg;
PathArg localPath(std::string_view path) { return PathArg::fromLocal(path); }
PathArg widePath(std::string_view path) { return PathArg::fromUtf16(path); }

JsonNode* readAt(JsonNode* root, const PathArg& path) { return detail::resolveRead(root, path); }
JsonNode* writeAt(JsonNode* root, const PathArg& path) { return detail::resolveWrite(root, path); }

std::string encodeLocal(TextRef text) {
  std::string out;
  if (text.size != 0) cp936::encodeAppend(text.data, text.size, out);
  return out;
}

std::string encodeWide(TextRef text) {
  if (text.size == 0) return {};
  std::string out((text.size + 1) * 2, '\0');
  std::memcpy(out.data(), text.data, text.size * 2);
  return out;
}

TextRef textOf(const JsonNode* node) {
  if (node == nullptr) return {};
  switch (node->type) {
    case kJsonString:
      return {node->payload.text, node->textSize};
    case kJsonReal:
    case kJsonInteger:
    case kJsonBool:
      return {node->literal.data, node->literal.size};
    default:
      return {};
  }
}

TextRef literalOf(const JsonNode* node) {
  if (node == nullptr) return {};
  return {node->literal.data, node->literal.size};
}

TextRef keyOf(const JsonNode* node) {
  if (node == nullptr || node->parent == nullptr || node->parent->type != kJsonObject) return {};
  return {node->key.data, node->key.size};
}

JsonType typeOf(const JsonNode* node) {
  return node == nullptr ? kJsonMissing : static_cast<JsonType>(node->type);
}

int64_t truncateReal(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t int64Of(const JsonNode* node) {
  if (node == nullptr) return 0;
  switch (node->type) {
    case kJsonReal:
      return truncateReal(node->payload.real);
    case kJsonInteger:
      return node->payload.integer;
    case kJsonBool:
      return node->payload.boolean != 0 ? 1 : 0;
    case kJsonString:
      return detail::parseDecimal(node->payload.text, node->textSize);
    default:
      return 0;
  }
}

bool boolOf(const JsonNode* node) {
  if (node == nullptr) return false;
  switch (node->type) {
    case kJsonReal:
      return std::fabs(node->payload.real) > 1e-7;
    case kJsonInteger:
    case kJsonBool:
      return static_cast<uint32_t>(node->payload.integer & 0xFFFFFFFF) != 0;
    default:
      return false;
  }
}

// Reads a number from local text the way the C library's decimal conversion does:
// leading blanks, an optional sign, then as much of a number as there is.
double readNumber(std::string_view text) {
  size_t k = 0;
  while (k < text.size() && (text[k] == ' ' || (text[k] >= 9 && text[k] <= 13))) ++k;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    negative = text[k] == '-';
    ++k;
  }
  double value = 0;
  auto result = std::from_chars(text.data() + k, text.data() + text.size(), value);
  if (result.ec != std::errc()) value = 0;
  return negative ? -value : value;
}

double realOf(const JsonNode* node) {
  if (node == nullptr) return 0;
  switch (node->type) {
    case kJsonReal:
      return node->payload.real;
    case kJsonInteger:
      return static_cast<double>(node->payload.integer);
    case kJsonBool:
      return node->payload.boolean != 0 ? 1 : 0;
    case kJsonString:
      return readNumber(encodeLocal({node->payload.text, node->textSize}));
    default:
      return 0;
  }
}

// The string value decoded from code page 936 straight into the node.
// True when every byte is 0x01 ... 0x7F: such a text is its own UTF-16 form, unit for byte.
bool isPlainAscii(std::string_view text) {
  size_t i = 0;
  uint64_t flags = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    flags |= (word - 0x0101010101010101ull) | word;
  }
  for (; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    flags |= static_cast<uint64_t>(byte - 1u) | byte;
  }
  return (flags & 0x8080808080808080ull) == 0;
}

void setLocalString(JsonNode* node, std::string_view text) {
  if (text.size() < JsonNode::kValueInline && isPlainAscii(text)) {
    // A short ASCII text: widened straight into the node, no search and no table.
    detail::discardContent(node);
    node->type = kJsonString;
    if (text.empty()) return;
    char16_t* units = detail::reserveString(node, text.size());
    for (size_t i = 0; i < text.size(); ++i) units[i] = static_cast<unsigned char>(text[i]);
    detail::finishString(node, text.size());
    return;
  }
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  detail::discardContent(node);
  node->type = kJsonString;
  if (text.empty()) return;
  char16_t* units = detail::reserveString(node, text.size());
  detail::finishString(node, cp936::decodeInto(text, units));
}

JsonNode* retained(JsonNode* node) {
  if (node != nullptr) detail::retain(node);
  return node;
}

JsonNode* elementAt(const JsonNode* node, int index) {
  if (node == nullptr || index < 0) return nullptr;
  if (node->type != kJsonArray && node->type != kJsonObject) return nullptr;
  if (static_cast<uint32_t>(index) >= detail::childCount(node)) return nullptr;
  return detail::childItems(node)[index];
}

JsonNode* memberOf(const JsonNode* node, const Units& key) {
  if (node == nullptr || node->type != kJsonObject) return nullptr;
  return detail::findMember(node, key.data(), key.size(), detail::keyHash(key.data(), key.size()));
}

// Quicksort with a median-of-three pivot; `compare` returns <0, 0, >0. Bounds are checked
// in the scans so that an inconsistent comparison cannot run off the range.
template <class T, class Compare>
void quickSort(T* items, ptrdiff_t low, ptrdiff_t high, Compare& compare) {
  while (high > low) {
    ptrdiff_t middle = low + (high - low) / 2;
    if (compare(items[middle], items[low]) < 0) std::swap(items[middle], items[low]);
    if (compare(items[high], items[low]) < 0) std::swap(items[high], items[low]);
    if (compare(items[high], items[middle]) < 0) std::swap(items[high], items[middle]);
    if (high - low < 3) return;  // three or fewer: the median step sorted them
    T pivot = items[middle];
    ptrdiff_t i = low, j = high;
    while (i <= j) {
      while (i <= high && compare(items[i], pivot) < 0) ++i;
      while (j >= low && compare(pivot, items[j]) < 0) --j;
      if (i <= j) {
        std::swap(items[i], items[j]);
        ++i;
        --j;
      }
    }
    // Recurse into the smaller side, loop on the larger: depth stays logarithmic.
    if (j - low < high - i) {
      quickSort(items, low, j, compare);
      low = i;
    } else {
      quickSort(items, i, high, compare);
      high = j;
    }
  }
}

template <class Compare>
void sortChildren(JsonNode* node, Compare compare) {
  uint32_t count = detail::childCount(node);
  if (count < 2) return;
  JsonNode** items =
      node->type == kJsonArray ? node->payload.array->items : node->payload.object->order.items;
  quickSort(items, 0, static_cast<ptrdiff_t>(count) - 1, compare);
}

// The collation key of a member key: UTF-16 to wide characters, folded when ignoring case,
// then transformed by the current locale so that plain comparison follows its collation.
std::wstring collationKey(const detail::Text16& key, bool ignoreCase) {
  std::wstring wide;
  wide.reserve(key.size);
  for (uint32_t i = 0; i < key.size; ++i) {
    char32_t c = key.data[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < key.size && key.data[i + 1] >= 0xDC00 &&
        key.data[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (key.data[i + 1] - 0xDC00);
      ++i;
    }
    wchar_t w = static_cast<wchar_t>(c);
    wide.push_back(ignoreCase ? static_cast<wchar_t>(std::towlower(w)) : w);
  }
  size_t needed = std::wcsxfrm(nullptr, wide.c_str(), 0);
  std::wstring transformed(needed + 1, L'\0');
  std::wcsxfrm(transformed.data(), wide.c_str(), needed + 1);
  transformed.resize(needed);
  return transformed;
}

bool sortMembersAt(JsonNode* node, bool descending, bool ignoreCase) {
  if (node == nullptr || node->type != kJsonObject) return false;
  uint32_t count = detail::childCount(node);
  if (count < 2) return true;
  struct Keyed {
    JsonNode* node;
    const std::wstring* key;
  };
  std::vector<std::wstring> sortKeys;
  sortKeys.reserve(count);
  std::vector<Keyed> keyed;
  keyed.reserve(count);
  JsonNode** items = node->payload.object->order.items;
  for (uint32_t i = 0; i < count; ++i) sortKeys.push_back(collationKey(items[i]->key, ignoreCase));
  for (uint32_t i = 0; i < count; ++i) keyed.push_back({items[i], &sortKeys[i]});
  auto compare = [descending](const Keyed& a, const Keyed& b) {
    int order = a.key->compare(*b.key);
    return descending ? -order : order;
  };
  quickSort(keyed.data(), 0, static_cast<ptrdiff_t>(count) - 1, compare);
  for (uint32_t i = 0; i < count; ++i) items[i] = keyed[i].node;
  return true;
}

bool sortWithAt(JsonNode* node, JsonDocument::NodeComparison compare, void* argument) {
  if (node == nullptr || compare == nullptr) return false;
  if (node->type != kJsonArray && node->type != kJsonObject) return false;
  sortChildren(node,
               [compare, argument](JsonNode* a, JsonNode* b) { return compare(a, b, argument); });
  return true;
}

void makeKind(JsonNode* node, int32_t type) {
  if (node->type != type) detail::becomeKind(node, type);
}

// Stores `copy` (reference passed) as member `key` of `target`; index < 0 appends.
void storeMember(JsonNode* target, const Units& key, JsonNode* copy, int64_t index) {
  makeKind(target, kJsonObject);
  detail::setKey(copy, key.data(), key.size());
  detail::setMember(target, copy, index);
}

bool putMemberAt(JsonNode* root, const PathArg& path, const Units& key, const JsonNode* other,
                 int index, bool checkIndex) {
  if (root == nullptr || other == nullptr) return false;
  // Copy first: `other` may be part of the tree that the write path is about to reshape.
  JsonNode* copy = detail::deepCopy(other);
  JsonNode* target = writeAt(root, path);
  if (target != nullptr && checkIndex) {
    uint32_t count = target->type == kJsonObject ? detail::childCount(target) : 0;
    if (index < 0 || static_cast<uint32_t>(index) > count) target = nullptr;
  }
  if (target == nullptr) {
    detail::release(copy);
    return false;
  }
  storeMember(target, key, copy, checkIndex ? index : -1);
  return true;
}

bool appendAt(JsonNode* root, const PathArg& path, const JsonNode* other) {
  if (root == nullptr || other == nullptr) return false;
  JsonNode* copy = detail::deepCopy(other);
  JsonNode* target = writeAt(root, path);
  if (target == nullptr) {
    detail::release(copy);
    return false;
  }
  makeKind(target, kJsonArray);
  detail::appendChild(target, copy);
  return true;
}

bool insertAt(JsonNode* root, const PathArg& path, int index, const JsonNode* other) {
  if (root == nullptr || other == nullptr || index < 0) return false;
  JsonNode* copy = detail::deepCopy(other);
  JsonNode* target = writeAt(root, path);
  uint32_t count = target != nullptr && target->type == kJsonArray ? detail::childCount(target) : 0;
  if (target == nullptr || static_cast<uint32_t>(index) > count) {
    detail::release(copy);
    return false;
  }
  makeKind(target, kJsonArray);
  detail::insertChild(target, static_cast<uint32_t>(index), copy);
  return true;
}

bool setElementAt(JsonNode* root, const PathArg& path, int index, const JsonNode* other) {
  if (root == nullptr || other == nullptr || index < 0) return false;
  JsonNode* copy = detail::deepCopy(other);
  JsonNode* target = writeAt(root, path);
  if (target == nullptr) {
    detail::release(copy);
    return false;
  }
  makeKind(target, kJsonArray);
  auto position = static_cast<uint32_t>(index);
  if (position < detail::childCount(target)) {
    detail::replaceChild(target, position, copy);
    return true;
  }
  while (detail::childCount(target) < position) {
    detail::appendChild(target, detail::newNode(kJsonNull));
  }
  detail::appendChild(target, copy);
  return true;
}

bool removeMemberAt(JsonNode* root, const PathArg& path, const Units& key) {
  JsonNode* target = writeAt(root, path);
  JsonNode* member = memberOf(target, key);
  if (member == nullptr) return false;
  detail::leaveContainer(member);
  return true;
}

bool removeElementAt(JsonNode* root, const PathArg& path, int index) {
  JsonNode* target = writeAt(root, path);
  if (target == nullptr || target->type != kJsonArray) return false;
  JsonNode* element = elementAt(target, index);
  if (element == nullptr) return false;
  detail::leaveContainer(element);
  return true;
}

bool mergeMembersAt(JsonNode* root, const PathArg& path, const JsonNode* other) {
  if (root == nullptr || other == nullptr || other->type != kJsonObject) return false;
  JsonNode* copy = detail::deepCopy(other);
  JsonNode* target = writeAt(root, path);
  if (target == nullptr) {
    detail::release(copy);
    return false;
  }
  makeKind(target, kJsonObject);
  std::vector<JsonNode*> members(detail::childCount(copy));
  detail::takeChildren(copy, members.data());
  detail::release(copy);
  for (JsonNode* member : members) detail::setMember(target, member);
  return true;
}

bool appendElementsAt(JsonNode* root, const PathArg& path, const JsonNode* other) {
  if (root == nullptr || other == nullptr || other->type != kJsonArray) return false;
  JsonNode* copy = detail::deepCopy(other);
  JsonNode* target = writeAt(root, path);
  if (target == nullptr) {
    detail::release(copy);
    return false;
  }
  makeKind(target, kJsonArray);
  std::vector<JsonNode*> elements(detail::childCount(copy));
  detail::takeChildren(copy, elements.data());
  detail::release(copy);
  for (JsonNode* element : elements) detail::appendChild(target, element);
  return true;
}

// Merges the parsed value `source` (free-standing, reference passed) into `target`.
bool mergeInto(JsonNode* target, JsonNode* source, bool addMissing) {
  if (target->type != kJsonObject || source->type != kJsonObject) {
    if (target->parent == nullptr || target->parent->type != kJsonObject) {
      detail::release(source);
      return false;
    }
    detail::replaceInContainer(target, source);
    return true;
  }
  // Walk the object pairs with an explicit stack; replacements wait until the walk is
  // over, because taking a member out of the source would disturb the walk.
  struct Pair {
    JsonNode* target;
    JsonNode* source;
  };
  std::vector<Pair> pending{{target, source}};
  std::vector<Pair> replacements;
  while (!pending.empty()) {
    Pair pair = pending.back();
    pending.pop_back();
    uint32_t count = detail::childCount(pair.source);
    JsonNode* const* items = detail::childItems(pair.source);
    for (uint32_t i = 0; i < count; ++i) {
      JsonNode* member = items[i];
      JsonNode* existing =
          detail::findMember(pair.target, member->key.data, member->key.size, member->keyHash);
      if (existing == nullptr) {
        if (addMissing) {
          JsonNode* copy = detail::deepCopy(member);
          detail::setKey(copy, member->key.data, member->key.size);
          detail::insertNewMember(pair.target, copy);
        }
      } else if (existing->type == kJsonObject && member->type == kJsonObject) {
        pending.push_back({existing, member});
      } else {
        replacements.push_back({existing, member});
      }
    }
  }
  for (Pair& pair : replacements) {
    detail::retain(pair.source);
    detail::leaveContainer(pair.source);
    detail::replaceInContainer(pair.target, pair.source);
  }
  detail::release(source);
  return true;
}

bool mergeTextAt(JsonNode* root, const PathArg& path, const Units& text, bool decode,
                 bool addMissing) {
  if (root == nullptr) return false;
  JsonNode* parsed = detail::newNode(kJsonObject);
  if (detail::parseInto(parsed, text.data(), text.size(), decode, false, nullptr) != 0) {
    detail::release(parsed);
    return false;
  }
  JsonNode* target = writeAt(root, path);
  if (target == nullptr) {
    detail::release(parsed);
    return false;
  }
  return mergeInto(target, parsed, addMissing);
}

// Converts and parses under a ParseScope, so that running out of memory anywhere on the
// way comes back as -3.
template <class Convert>
int parseText(JsonNode*& root, Convert convert, bool decode, bool ignoreOuter, int* position,
              uint32_t maxDepth = 0, bool strict = false) {
  detail::ParseScope scope;
  try {
    Units text = convert();
    if (root == nullptr) root = detail::newNode(kJsonObject);
    return detail::parseInto(root, text.data(), text.size(), decode, ignoreOuter, position,
                             maxDepth, strict);
  } catch (const std::bad_alloc&) {
    return -3;
  }
}

bool report(int code, int position, int* errorCode, int* errorPosition) {
  if (errorCode != nullptr) *errorCode = code;
  if (errorPosition != nullptr) *errorPosition = code == 0 ? 0 : position;
  return code == 0;
}

template <class Setter>
bool setAt(JsonNode* root, const PathArg& path, Setter setter) {
  JsonNode* target = writeAt(root, path);
  if (target == nullptr) return false;
  setter(target);
  return true;
}

int keysAt(const JsonNode* node, std::vector<std::string>& keys, bool wide) {
  keys.clear();
  if (node == nullptr || node->type != kJsonObject) return 0;
  uint32_t count = detail::childCount(node);
  JsonNode* const* items = detail::childItems(node);
  keys.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    TextRef key{items[i]->key.data, items[i]->key.size};
    keys.push_back(wide ? encodeWide(key) : encodeLocal(key));
  }
  return static_cast<int>(count);
}

}  // namespace

JsonDocument::JsonDocument() = default;

JsonDocument::JsonDocument(JsonNode* adoptedRoot) : root_(adoptedRoot) {}

JsonDocument::JsonDocument(const JsonDocument& other) : root_(retained(other.root_)) {}

JsonDocument::JsonDocument(JsonDocument&& other) noexcept : root_(other.root_) {
  other.root_ = nullptr;
}

JsonDocument& JsonDocument::operator=(const JsonDocument& other) {
  if (this != &other) {
    JsonNode* previous = root_;
    root_ = retained(other.root_);
    if (previous != nullptr) detail::release(previous);
  }
  return *this;
}

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    JsonNode* previous = root_;
    root_ = other.root_;
    other.root_ = nullptr;
    if (previous != nullptr) detail::release(previous);
  }
  return *this;
}

JsonDocument::~JsonDocument() { clear(); }

// 1
bool JsonDocument::load() {
  clear();
  root_ = detail::newNode(kJsonObject);
  return true;
}

bool JsonDocument::load(std::string_view text, bool decodeUnicodeEscapes, bool ignoreOuterText,
                        int* errorCode, int* errorPosition) {
  clear();  // parse makes the new empty root (and reports -3 if it cannot)
  return parse(text, decodeUnicodeEscapes, ignoreOuterText, errorCode, errorPosition);
}

bool JsonDocument::loadUtf16(std::string_view utf16, bool decodeUnicodeEscapes,
                             bool ignoreOuterText, int* errorCode, int* errorPosition) {
  clear();
  return parseUtf16(utf16, decodeUnicodeEscapes, ignoreOuterText, errorCode, errorPosition);
}

// 2
void JsonDocument::clear() {
  if (root_ != nullptr) {
    JsonNode* root = root_;
    root_ = nullptr;
    detail::release(root);
  }
}

// 3, 4
JsonNode* JsonDocument::rootNode() const { return root_; }

void JsonDocument::attachNode(JsonNode* node) {
  if (node == nullptr) return;
  detail::retain(node);
  clear();
  root_ = node;
}

// 5
JsonDocument JsonDocument::newObject() { return JsonDocument(detail::newNode(kJsonObject)); }
JsonDocument JsonDocument::newArray() { return JsonDocument(detail::newNode(kJsonArray)); }
JsonDocument JsonDocument::newNull() { return JsonDocument(detail::newNode(kJsonNull)); }

JsonDocument JsonDocument::newBool(bool value) {
  JsonNode* node = detail::newNode(kJsonBool);
  detail::setBoolValue(node, value);
  return JsonDocument(node);
}

JsonDocument JsonDocument::newStringUtf16(std::string_view utf16) {
  Units text = wideUnits(utf16);
  JsonNode* node = detail::newNode(kJsonString);
  detail::setStringValue(node, text.data(), text.size());
  return JsonDocument(node);
}

JsonDocument JsonDocument::newString(std::string_view text) {
  JsonNode* node = detail::newNode(kJsonString);
  setLocalString(node, text);
  return JsonDocument(node);
}

JsonDocument JsonDocument::newReal(double value) {
  JsonNode* node = detail::newNode(kJsonReal);
  detail::setRealValue(node, value);
  return JsonDocument(node);
}

JsonDocument JsonDocument::newInt64(int64_t value) {
  JsonNode* node = detail::newNode(kJsonInteger);
  detail::setIntegerValue(node, value);
  return JsonDocument(node);
}

// 6
bool JsonDocument::parseUtf16(std::string_view utf16, bool decodeUnicodeEscapes,
                              bool ignoreOuterText, int* errorCode, int* errorPosition) {
  if (utf16.size() < 2) return report(-2, 0, errorCode, errorPosition);
  int position = 0;
  int code = parseText(
      root_, [utf16] { return wideUnits(utf16); }, decodeUnicodeEscapes, ignoreOuterText,
      &position);
  return report(code, position, errorCode, errorPosition);
}

bool JsonDocument::parse(std::string_view text, bool decodeUnicodeEscapes, bool ignoreOuterText,
                         int* errorCode, int* errorPosition) {
  // The text form always carries its terminating zero, so it is never an empty buffer.
  int position = 0;
  int code = parseText(
      root_, [text] { return localUnits(text); }, decodeUnicodeEscapes, ignoreOuterText, &position);
  return report(code, position, errorCode, errorPosition);
}

bool JsonDocument::parse(std::string_view text, const JsonParseOptions& options, int* errorCode,
                         int* errorPosition) {
  int position = 0;
  int code = parseText(
      root_, [text] { return localUnits(text); }, options.decodeUnicodeEscapes,
      options.ignoreOuterText, &position, options.maxDepth, options.strict);
  return report(code, position, errorCode, errorPosition);
}

bool JsonDocument::parseUtf8(std::string_view utf8, const JsonParseOptions& options, int* errorCode,
                             int* errorPosition) {
  int position = 0;
  int code = 0;
  {
    detail::ParseScope scope;
    detail::ScratchUnits scratch;
    try {
      const size_t length = utf8local::jsonToUnits(utf8, scratch.buffer());
      if (root_ == nullptr) root_ = detail::newNode(kJsonObject);
      code =
          detail::parseInto(root_, scratch.buffer().data(), length, options.decodeUnicodeEscapes,
                            options.ignoreOuterText, &position, options.maxDepth, options.strict);
    } catch (const std::bad_alloc&) {
      code = -3;
    }
  }
  return report(code, position, errorCode, errorPosition);
}

// 7
std::string JsonDocument::toUtf16(std::string_view path, bool pretty, bool escape,
                                  int initialCapacity) const {
  return detail::serialize(readAt(root_, widePath(path)), pretty, escape, initialCapacity, true);
}

std::string JsonDocument::toText(std::string_view path, bool pretty, bool escape,
                                 int initialCapacity) const {
  return detail::serialize(readAt(root_, localPath(path)), pretty, escape, initialCapacity, false);
}

// 8
JsonType JsonDocument::typeAt(std::string_view path) const {
  return typeOf(readAt(root_, localPath(path)));
}
JsonType JsonDocument::typeAtUtf16(std::string_view path) const {
  return typeOf(readAt(root_, widePath(path)));
}

// 9
JsonDocument JsonDocument::parentAt(std::string_view path) const {
  JsonNode* node = readAt(root_, localPath(path));
  return JsonDocument(retained(node != nullptr ? node->parent : nullptr));
}
JsonDocument JsonDocument::parentAtUtf16(std::string_view path) const {
  JsonNode* node = readAt(root_, widePath(path));
  return JsonDocument(retained(node != nullptr ? node->parent : nullptr));
}

// 10
int JsonDocument::count(std::string_view path) const {
  JsonNode* node = readAt(root_, localPath(path));
  return node == nullptr ? 0 : static_cast<int>(detail::childCount(node));
}
int JsonDocument::countUtf16(std::string_view path) const {
  JsonNode* node = readAt(root_, widePath(path));
  return node == nullptr ? 0 : static_cast<int>(detail::childCount(node));
}

// 11
void JsonDocument::detach() {
  if (root_ != nullptr) detail::leaveContainer(root_);
}

// 12
bool JsonDocument::removeMemberUtf16(std::string_view path, std::string_view key) {
  return removeMemberAt(root_, widePath(path), wideUnits(key));
}
bool JsonDocument::removeMember(std::string_view path, std::string_view key) {
  return removeMemberAt(root_, localPath(path), localUnits(key));
}

// 13
bool JsonDocument::removeElement(std::string_view path, int index) {
  return removeElementAt(root_, localPath(path), index);
}
bool JsonDocument::removeElementUtf16(std::string_view path, int index) {
  return removeElementAt(root_, widePath(path), index);
}

// 14
void JsonDocument::emptyAt(std::string_view path) {
  if (JsonNode* node = writeAt(root_, localPath(path))) detail::emptyValue(node);
}
void JsonDocument::emptyAtUtf16(std::string_view path) {
  if (JsonNode* node = writeAt(root_, widePath(path))) detail::emptyValue(node);
}

// 15
bool JsonDocument::putMember(std::string_view path, std::string_view key,
                             const JsonDocument& other) {
  return putMemberAt(root_, localPath(path), localUnits(key), other.root_, -1, false);
}
bool JsonDocument::putMemberUtf16(std::string_view path, std::string_view key,
                                  const JsonDocument& other) {
  return putMemberAt(root_, widePath(path), wideUnits(key), other.root_, -1, false);
}

// 16
JsonDocument JsonDocument::getMember(std::string_view path, std::string_view key) const {
  return JsonDocument(retained(memberOf(readAt(root_, localPath(path)), localUnits(key))));
}
JsonDocument JsonDocument::getMemberUtf16(std::string_view path, std::string_view key) const {
  return JsonDocument(retained(memberOf(readAt(root_, widePath(path)), wideUnits(key))));
}

// 17
std::string JsonDocument::keyAtUtf16(std::string_view path) const {
  return encodeWide(keyOf(readAt(root_, widePath(path))));
}
std::string JsonDocument::keyAt(std::string_view path) const {
  return encodeLocal(keyOf(readAt(root_, localPath(path))));
}

// 18
bool JsonDocument::appendElement(std::string_view path, const JsonDocument& other) {
  return appendAt(root_, localPath(path), other.root_);
}
bool JsonDocument::appendElementUtf16(std::string_view path, const JsonDocument& other) {
  return appendAt(root_, widePath(path), other.root_);
}

// 19
bool JsonDocument::insertElement(std::string_view path, int index, const JsonDocument& other) {
  return insertAt(root_, localPath(path), index, other.root_);
}
bool JsonDocument::insertElementUtf16(std::string_view path, int index, const JsonDocument& other) {
  return insertAt(root_, widePath(path), index, other.root_);
}

// 20
JsonDocument JsonDocument::getElement(std::string_view path, int index) const {
  return JsonDocument(retained(elementAt(readAt(root_, localPath(path)), index)));
}
JsonDocument JsonDocument::getElementUtf16(std::string_view path, int index) const {
  return JsonDocument(retained(elementAt(readAt(root_, widePath(path)), index)));
}

// 21
bool JsonDocument::setElement(std::string_view path, int index, const JsonDocument& other) {
  return setElementAt(root_, localPath(path), index, other.root_);
}
bool JsonDocument::setElementUtf16(std::string_view path, int index, const JsonDocument& other) {
  return setElementAt(root_, widePath(path), index, other.root_);
}

// 22
bool JsonDocument::existsUtf16(std::string_view path) const {
  PathArg units = widePath(path);
  return detail::segmentCount(units) != 0 && readAt(root_, units) != nullptr;
}
bool JsonDocument::exists(std::string_view path) const {
  PathArg units = localPath(path);
  return detail::segmentCount(units) != 0 && readAt(root_, units) != nullptr;
}

// 23
JsonDocument JsonDocument::at(std::string_view path) {
  return JsonDocument(retained(writeAt(root_, localPath(path))));
}
JsonDocument JsonDocument::atUtf16(std::string_view path) {
  return JsonDocument(retained(writeAt(root_, widePath(path))));
}

// 24
bool JsonDocument::makeObject(std::string_view path) {
  return setAt(root_, localPath(path), [](JsonNode* n) { makeKind(n, kJsonObject); });
}
bool JsonDocument::makeObjectUtf16(std::string_view path) {
  return setAt(root_, widePath(path), [](JsonNode* n) { makeKind(n, kJsonObject); });
}
bool JsonDocument::makeArray(std::string_view path) {
  return setAt(root_, localPath(path), [](JsonNode* n) { makeKind(n, kJsonArray); });
}
bool JsonDocument::makeArrayUtf16(std::string_view path) {
  return setAt(root_, widePath(path), [](JsonNode* n) { makeKind(n, kJsonArray); });
}

// 25
bool JsonDocument::setText(std::string_view path, std::string_view text) {
  return setAt(root_, localPath(path), [text](JsonNode* n) { setLocalString(n, text); });
}
bool JsonDocument::setTextUtf16(std::string_view path, std::string_view utf16) {
  return setAt(root_, widePath(path), [utf16](JsonNode* n) {
    Units units = wideUnits(utf16);
    detail::setStringValue(n, units.data(), units.size());
  });
}

// 26
bool JsonDocument::setNullUtf16(std::string_view path) {
  return setAt(root_, widePath(path), [](JsonNode* n) { detail::setNullValue(n); });
}
bool JsonDocument::setNull(std::string_view path) {
  return setAt(root_, localPath(path), [](JsonNode* n) { detail::setNullValue(n); });
}

// 27
bool JsonDocument::setBoolUtf16(std::string_view path, bool value) {
  return setAt(root_, widePath(path), [value](JsonNode* n) { detail::setBoolValue(n, value); });
}
bool JsonDocument::setBool(std::string_view path, bool value) {
  return setAt(root_, localPath(path), [value](JsonNode* n) { detail::setBoolValue(n, value); });
}

// 28
bool JsonDocument::setRealUtf16(std::string_view path, double value) {
  return setAt(root_, widePath(path), [value](JsonNode* n) { detail::setRealValue(n, value); });
}
bool JsonDocument::setReal(std::string_view path, double value) {
  return setAt(root_, localPath(path), [value](JsonNode* n) { detail::setRealValue(n, value); });
}

// 29
bool JsonDocument::setInt64Utf16(std::string_view path, int64_t value) {
  return setAt(root_, widePath(path), [value](JsonNode* n) { detail::setIntegerValue(n, value); });
}
bool JsonDocument::setInt64(std::string_view path, int64_t value) {
  return setAt(root_, localPath(path), [value](JsonNode* n) { detail::setIntegerValue(n, value); });
}

// 30
bool JsonDocument::setIntUtf16(std::string_view path, int32_t value) {
  return setAt(root_, widePath(path), [value](JsonNode* n) { detail::setIntegerValue(n, value); });
}
bool JsonDocument::setInt(std::string_view path, int32_t value) {
  return setAt(root_, localPath(path), [value](JsonNode* n) { detail::setIntegerValue(n, value); });
}

// 31
std::string JsonDocument::getLiteral(std::string_view path) const {
  return encodeLocal(literalOf(readAt(root_, localPath(path))));
}
std::string JsonDocument::getLiteralUtf16(std::string_view path) const {
  return encodeWide(literalOf(readAt(root_, widePath(path))));
}

// 32
std::string JsonDocument::getText(std::string_view path) const {
  return encodeLocal(textOf(readAt(root_, localPath(path))));
}
std::string JsonDocument::getTextUtf16(std::string_view path) const {
  return encodeWide(textOf(readAt(root_, widePath(path))));
}

// 33
bool JsonDocument::getBoolUtf16(std::string_view path) const {
  return boolOf(readAt(root_, widePath(path)));
}
bool JsonDocument::getBool(std::string_view path) const {
  return boolOf(readAt(root_, localPath(path)));
}

// 34
double JsonDocument::getRealUtf16(std::string_view path) const {
  return realOf(readAt(root_, widePath(path)));
}
double JsonDocument::getReal(std::string_view path) const {
  return realOf(readAt(root_, localPath(path)));
}

// 35
int64_t JsonDocument::getInt64Utf16(std::string_view path) const {
  return int64Of(readAt(root_, widePath(path)));
}
int64_t JsonDocument::getInt64(std::string_view path) const {
  return int64Of(readAt(root_, localPath(path)));
}

// 36
int32_t JsonDocument::getIntUtf16(std::string_view path) const {
  return static_cast<int32_t>(static_cast<uint32_t>(int64Of(readAt(root_, widePath(path)))));
}
int32_t JsonDocument::getInt(std::string_view path) const {
  return static_cast<int32_t>(static_cast<uint32_t>(int64Of(readAt(root_, localPath(path)))));
}

// 37
int JsonDocument::keysUtf16(std::string_view path, std::vector<std::string>& keys) const {
  return keysAt(readAt(root_, widePath(path)), keys, true);
}
int JsonDocument::keys(std::string_view path, std::vector<std::string>& keys) const {
  return keysAt(readAt(root_, localPath(path)), keys, false);
}

// 38
int JsonDocument::elementsUtf16(std::string_view path, std::vector<JsonDocument>& elements) const {
  JsonNode* node = readAt(root_, widePath(path));
  elements.clear();
  uint32_t count = node == nullptr ? 0 : detail::childCount(node);
  for (uint32_t i = 0; i < count; ++i) {
    elements.push_back(JsonDocument(retained(detail::childItems(node)[i])));
  }
  return static_cast<int>(count);
}
int JsonDocument::elements(std::string_view path, std::vector<JsonDocument>& elements) const {
  JsonNode* node = readAt(root_, localPath(path));
  elements.clear();
  uint32_t count = node == nullptr ? 0 : detail::childCount(node);
  for (uint32_t i = 0; i < count; ++i) {
    elements.push_back(JsonDocument(retained(detail::childItems(node)[i])));
  }
  return static_cast<int>(count);
}

// 39
JsonDocument JsonDocument::cloneAtUtf16(std::string_view path) const {
  JsonNode* node = writeAt(root_, widePath(path));
  return JsonDocument(node != nullptr ? detail::deepCopy(node) : nullptr);
}
JsonDocument JsonDocument::cloneAt(std::string_view path) const {
  JsonNode* node = writeAt(root_, localPath(path));
  return JsonDocument(node != nullptr ? detail::deepCopy(node) : nullptr);
}

// 40
bool JsonDocument::sortMembersUtf16(std::string_view path, bool descending, bool ignoreCase) {
  return sortMembersAt(readAt(root_, widePath(path)), descending, ignoreCase);
}
bool JsonDocument::sortMembers(std::string_view path, bool descending, bool ignoreCase) {
  return sortMembersAt(readAt(root_, localPath(path)), descending, ignoreCase);
}

// 41
bool JsonDocument::sortWithUtf16(std::string_view path, NodeComparison compare, void* argument) {
  return sortWithAt(readAt(root_, widePath(path)), compare, argument);
}
bool JsonDocument::sortWith(std::string_view path, NodeComparison compare, void* argument) {
  return sortWithAt(readAt(root_, localPath(path)), compare, argument);
}

// 42
bool JsonDocument::mergeTextUtf16(std::string_view path, std::string_view utf16,
                                  bool decodeUnicodeEscapes, bool addMissing) {
  if (utf16.size() < 2) return false;
  return mergeTextAt(root_, widePath(path), wideUnits(utf16), decodeUnicodeEscapes, addMissing);
}
bool JsonDocument::mergeText(std::string_view path, std::string_view text,
                             bool decodeUnicodeEscapes, bool addMissing) {
  return mergeTextAt(root_, localPath(path), localUnits(text), decodeUnicodeEscapes, addMissing);
}

// 43
bool JsonDocument::mergeMembers(std::string_view path, const JsonDocument& other) {
  return mergeMembersAt(root_, localPath(path), other.root_);
}

// 44
bool JsonDocument::appendElements(std::string_view path, const JsonDocument& other) {
  return appendElementsAt(root_, localPath(path), other.root_);
}

// 45
bool JsonDocument::insertMemberUtf16(std::string_view path, int index, std::string_view key,
                                     const JsonDocument& other) {
  return putMemberAt(root_, widePath(path), wideUnits(key), other.root_, index, true);
}
bool JsonDocument::insertMember(std::string_view path, int index, std::string_view key,
                                const JsonDocument& other) {
  return putMemberAt(root_, localPath(path), localUnits(key), other.root_, index, true);
}

}  // namespace bridge
