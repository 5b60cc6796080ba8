// JsonDocument: a JSON value tree read and written by dotted paths.
//
// A document holds at most one reference to a root node (an empty document has none).
// Nodes are reference counted: copying a document, or taking a view with at / getMember /
// getElement / elements / parentAt, shares nodes, so changes through a view change the
// tree it came from. Operations that put another document's value into a tree store a
// deep copy of it.
//
// Texts: the plain operations take and return code page 936 (GBK) text; each Utf16 twin
// takes and returns UTF-16LE bytes. Utf16 inputs end at their first zero unit or at the
// end of the buffer; a non-empty Utf16 result ends with one zero unit, an empty result is
// an empty buffer. Inside the document every text is UTF-16.
//
// Paths: segments separated by '.', indexes in brackets ("a.b[2].c"); "\." "\[" "\]" "\\"
// put those characters into a key; empty segments are dropped; an empty path is the root.
// A read path creates nothing; a write path turns what is on the way into the object or
// array it needs and creates missing members (null) and elements (null padding).
//
// Threads: a tree is used by one thread at a time; reference counts are atomic, so a
// document may be released on another thread. Nothing throws; failure is the result
// (false, 0, -1, the empty text, an empty document). Running out of memory is reported by
// parse and load (-3) and ends the process anywhere else.
//
// Cost: a key lookup is one hash probe; plain ASCII paths are walked without conversion;
// reads return their text without an intermediate copy; any nesting depth is handled
// without recursion (parse, copy, serialize, merge, release).
#ifndef BRIDGE_JSON_DOCUMENT_H_
#define BRIDGE_JSON_DOCUMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"

namespace bridge {

struct JsonNode;

// How a parse reads its text. The defaults are the plain parse's.
struct JsonParseOptions {
  bool decodeUnicodeEscapes = false;
  bool ignoreOuterText = false;
  // Containers nest at most this deep (the outermost one is depth 1); a text that opens one
  // deeper is refused with error code -7. 0: any depth.
  uint32_t maxDepth = 0;
  // The text must be one JSON value as RFC 8259 writes it (no single quotes, bare keys, extra
  // commas, or numbers such as 01, 1., .5, +1, nor one beyond the range of a double, a limit
  // the RFC allows and many readers hold to), or the parse fails (-4, -5, -6 as below; text
  // after the value, or only blanks, -6 at 0) and takes nothing. The empty key is taken, and
  // ignoreOuterText is not used. Inside strings the characters of \b \t \n \f \r may stand
  // raw: the local form of a peer's text carries them so (utf8JsonToLocal).
  bool strict = false;
};

// For JSON a peer sent (OPQ's events and replies, the OneBot application's actions): read
// strictly, so that nothing the lenient grammar would take goes back out (an echo is written
// back as it came); the document handles any depth, but nothing a peer says needs more than
// this, and a limit keeps a hostile frame of brackets from costing memory.
inline constexpr JsonParseOptions kPeerJson{.maxDepth = 1000, .strict = true};

// Whether `utf8` is one JSON value as RFC 8259 writes it, nesting at most maxDepth (0: any),
// with only JSON's four blanks around and between tokens. For a peer's bytes as they came:
// once utf8JsonToLocal has made them local text, a raw control character or a bad escape in
// a string no longer shows. Bytes above 0x7F are taken inside strings as they are. On false,
// *errorPosition (when given) is the byte at which the text fails; 0 for text after the
// value. Pure; any thread.
bool isStrictJson(std::string_view utf8, uint32_t maxDepth = 0, size_t* errorPosition = nullptr);

class JsonDocument {
 public:
  // Orders two members or elements for sortWith: negative, zero or positive. A node can be
  // read through a document made with attachNode.
  using NodeComparison = int (*)(JsonNode* left, JsonNode* right, void* argument);

  JsonDocument();
  JsonDocument(const JsonDocument& other);  // shares other's root
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(const JsonDocument& other);
  JsonDocument& operator=(JsonDocument&& other) noexcept;
  ~JsonDocument();

  // 1. Replaces the root with a new empty object, then parses `text` into it when given.
  // Error codes and positions as for parse.
  bool load();
  bool load(std::string_view text, bool decodeUnicodeEscapes = false, bool ignoreOuterText = false,
            int* errorCode = nullptr, int* errorPosition = nullptr);
  bool loadUtf16(std::string_view utf16, bool decodeUnicodeEscapes = false,
                 bool ignoreOuterText = false, int* errorCode = nullptr,
                 int* errorPosition = nullptr);
  // 2. Releases the root; the document becomes empty.
  void clear();
  // 3. The root node (no reference added), nullptr when empty.
  JsonNode* rootNode() const;
  // 4. Adds a reference to `node` and makes it the root; nullptr changes nothing.
  void attachNode(JsonNode* node);
  // 5. A new document whose root is a new free-standing value.
  static JsonDocument newObject();
  static JsonDocument newArray();
  static JsonDocument newNull();
  static JsonDocument newBool(bool value);
  static JsonDocument newStringUtf16(std::string_view utf16);
  static JsonDocument newString(std::string_view text);
  static JsonDocument newReal(double value);
  static JsonDocument newInt64(int64_t value);
  // 6. Parses into the root (a new empty object when the document is empty), replacing its
  // content. The grammar is lenient: single-quoted or unquoted keys, single-quoted strings,
  // trailing commas, empty array elements, no comma after a nested container; `\n` is a line
  // feed, so a serialized text parses back as it was; `\uXXXX` is kept as written unless
  // decodeUnicodeEscapes. Numbers keep their
  // exact text. errorCode: 0 success, -2 nothing to parse, -3 out of memory, -4 object
  // structure, -5 text ended inside a container (position = length + 1), -6 value error
  // (position = start of the failing token; 0 for text outside the outermost container),
  // -7 nested deeper than options.maxDepth (position = the container that passes it).
  // Positions count UTF-16 units from 0. On failure the root is left empty.
  bool parseUtf16(std::string_view utf16, bool decodeUnicodeEscapes = false,
                  bool ignoreOuterText = false, int* errorCode = nullptr,
                  int* errorPosition = nullptr);
  bool parse(std::string_view text, bool decodeUnicodeEscapes = false, bool ignoreOuterText = false,
             int* errorCode = nullptr, int* errorPosition = nullptr);
  bool parse(std::string_view text, const JsonParseOptions& options, int* errorCode = nullptr,
             int* errorPosition = nullptr);
  // A peer's UTF-8 JSON text: the document, error code and position that
  // parse(utf8JsonToLocal(utf8), options) gives (json/text_templates.h: the same texts, local
  // characters and bridge escapes, and invalid UTF-8 read the same way), from one pass of the
  // UTF-8 into UTF-16 units without the local text, in a buffer the thread keeps for the next
  // parse. A position counts UTF-16 units of that local text, as parse's do, not bytes of utf8.
  bool parseUtf8(std::string_view utf8, const JsonParseOptions& options, int* errorCode = nullptr,
                 int* errorPosition = nullptr);
  // 7. JSON text of the value at the read path; empty when missing. Pretty puts each object
  // member on its own line (CR LF, TAB indents); arrays stay on one line. `escape` writes
  // \\ \/ \" \b \t \n \r \f; other characters go out unchanged.
  std::string toUtf16(std::string_view path = {}, bool pretty = false, bool escape = true,
                      int initialCapacity = 1024) const;
  std::string toText(std::string_view path = {}, bool pretty = false, bool escape = true,
                     int initialCapacity = 1024) const;
  // 8. The type of the value at the read path; kJsonMissing when there is none.
  JsonType typeAt(std::string_view path) const;
  JsonType typeAtUtf16(std::string_view path) const;
  // 9. View of the container holding the value at the read path; empty when none.
  JsonDocument parentAt(std::string_view path) const;
  JsonDocument parentAtUtf16(std::string_view path) const;
  // 10. Members of an object or elements of an array at the read path; 0 otherwise.
  int count(std::string_view path = {}) const;
  int countUtf16(std::string_view path = {}) const;
  // 11. The root leaves the container that holds it and becomes free-standing.
  void detach();
  // 12. Removes member `key` of the object at the write path; false when no such member.
  bool removeMemberUtf16(std::string_view path, std::string_view key);
  bool removeMember(std::string_view path, std::string_view key);
  // 13. Removes element `index` of the array at the write path, later ones moving down.
  bool removeElement(std::string_view path, int index);
  bool removeElementUtf16(std::string_view path, int index);
  // 14. Empties the value at the write path, keeping its kind.
  void emptyAt(std::string_view path = {});
  void emptyAtUtf16(std::string_view path = {});
  // 15. Stores a deep copy of other's root as member `key` of the value at the write path
  // (made an object when it is none); an existing member is replaced in its place. False
  // when other is empty or the path does not resolve.
  bool putMember(std::string_view path, std::string_view key, const JsonDocument& other);
  bool putMemberUtf16(std::string_view path, std::string_view key, const JsonDocument& other);
  // 16. View of member `key` of the object at the read path.
  JsonDocument getMember(std::string_view path, std::string_view key) const;
  JsonDocument getMemberUtf16(std::string_view path, std::string_view key) const;
  // 17. The key under which the value at the read path is stored in its object; empty for
  // a value outside any object.
  std::string keyAtUtf16(std::string_view path) const;
  std::string keyAt(std::string_view path) const;
  // 18. Appends a deep copy of other's root to the value at the write path (made an array
  // when it is none).
  bool appendElement(std::string_view path, const JsonDocument& other);
  bool appendElementUtf16(std::string_view path, const JsonDocument& other);
  // 19. Inserts a deep copy at `index` (0 <= index <= count) of the array at the write path
  // (made an array when it is none); false outside that range.
  bool insertElement(std::string_view path, int index, const JsonDocument& other);
  bool insertElementUtf16(std::string_view path, int index, const JsonDocument& other);
  // 20. View of element `index` of the value at the read path (for an object, its index-th
  // member in insertion order).
  JsonDocument getElement(std::string_view path, int index) const;
  JsonDocument getElementUtf16(std::string_view path, int index) const;
  // 21. The value at the write path becomes an array if it is none; a deep copy of other's
  // root replaces element `index`, or is appended at `index` after null padding. False for
  // a negative index (nothing changes) or an empty other.
  bool setElement(std::string_view path, int index, const JsonDocument& other);
  bool setElementUtf16(std::string_view path, int index, const JsonDocument& other);
  // 22. Whether a non-empty path resolves for reading.
  bool existsUtf16(std::string_view path) const;
  bool exists(std::string_view path) const;
  // 23. View of the value at the write path (created when missing).
  JsonDocument at(std::string_view path);
  JsonDocument atUtf16(std::string_view path);
  // 24. The value at the write path becomes an empty object / array unless it is one.
  bool makeObject(std::string_view path);
  bool makeObjectUtf16(std::string_view path);
  bool makeArray(std::string_view path);
  bool makeArrayUtf16(std::string_view path);
  // 25-30. Setters: the value at the write path (kept in its place, with its key) takes the
  // new kind and content. False only when the write path does not resolve (an empty
  // document, or a negative index). Integers get their decimal text as literal; reals the
  // shortest text that reads back as the same double.
  bool setText(std::string_view path, std::string_view text);
  bool setTextUtf16(std::string_view path, std::string_view utf16);
  bool setNullUtf16(std::string_view path);
  bool setNull(std::string_view path);
  bool setBoolUtf16(std::string_view path, bool value);
  bool setBool(std::string_view path, bool value);
  bool setRealUtf16(std::string_view path, double value);
  bool setReal(std::string_view path, double value);
  bool setInt64Utf16(std::string_view path, int64_t value);
  bool setInt64(std::string_view path, int64_t value);
  bool setIntUtf16(std::string_view path, int32_t value);
  bool setInt(std::string_view path, int32_t value);
  // 31. Literal text (null, true/false, a number's text as written); empty for strings,
  // containers and missing values.
  std::string getLiteral(std::string_view path) const;
  std::string getLiteralUtf16(std::string_view path) const;
  // 32. A string's text, or the literal text of a number or boolean; empty otherwise.
  std::string getText(std::string_view path) const;
  std::string getTextUtf16(std::string_view path) const;
  // 33. Real: |value| > 1e-7; integer and boolean: low 32 bits not 0; otherwise false.
  bool getBoolUtf16(std::string_view path) const;
  bool getBool(std::string_view path) const;
  // 34. Real; integer converted; boolean 0/1; string read as a number; otherwise 0.
  double getRealUtf16(std::string_view path) const;
  double getReal(std::string_view path) const;
  // 35. Real truncated toward zero; integer; boolean 0/1; string read as a decimal
  // integer (leading blanks and a sign, digits up to the first non-digit); otherwise 0.
  int64_t getInt64Utf16(std::string_view path) const;
  int64_t getInt64(std::string_view path) const;
  // 36. As getInt64, keeping the low 32 bits.
  int32_t getIntUtf16(std::string_view path) const;
  int32_t getInt(std::string_view path) const;
  // 37. Fills `keys` with the member keys of the object at the read path in insertion
  // order; returns their number (0 when no object).
  int keysUtf16(std::string_view path, std::vector<std::string>& keys) const;
  int keys(std::string_view path, std::vector<std::string>& keys) const;
  // 38. Fills `elements` with views of the members or elements at the read path.
  int elementsUtf16(std::string_view path, std::vector<JsonDocument>& elements) const;
  int elements(std::string_view path, std::vector<JsonDocument>& elements) const;
  // 39. A new document holding a deep copy of the value at the write path.
  JsonDocument cloneAtUtf16(std::string_view path) const;
  JsonDocument cloneAt(std::string_view path) const;
  // 40. Reorders the members of the object at the read path by key (the locale's
  // collation, optionally ignoring case); false when no object.
  bool sortMembersUtf16(std::string_view path, bool descending = false, bool ignoreCase = false);
  bool sortMembers(std::string_view path, bool descending = false, bool ignoreCase = false);
  // 41. Reorders an object's members or an array's elements at the read path with
  // `compare`; false when neither.
  bool sortWithUtf16(std::string_view path, NodeComparison compare, void* argument);
  bool sortWith(std::string_view path, NodeComparison compare, void* argument);
  // 42. Parses `text` and merges it into the value at the write path: object into object
  // member by member (recursively; keys the target lacks are added only with addMissing);
  // anything else replaces the target in the object holding it. False when the text does
  // not parse, or when a replacement is needed but the target is no object member.
  bool mergeTextUtf16(std::string_view path, std::string_view utf16,
                      bool decodeUnicodeEscapes = false, bool addMissing = false);
  bool mergeText(std::string_view path, std::string_view text, bool decodeUnicodeEscapes = false,
                 bool addMissing = false);
  // 43. Deep copies of the members of other's root object go into the object at the write
  // path, replacing same keys; false when other's root is no object.
  bool mergeMembers(std::string_view path, const JsonDocument& other);
  // 44. Deep copies of the elements of other's root array are appended to the array at the
  // write path; false when other's root is no array.
  bool appendElements(std::string_view path, const JsonDocument& other);
  // 45. As putMember, but a new member enters the insertion order at `index`
  // (0 <= index <= count, else false).
  bool insertMemberUtf16(std::string_view path, int index, std::string_view key,
                         const JsonDocument& other);
  bool insertMember(std::string_view path, int index, std::string_view key,
                    const JsonDocument& other);

 private:
  explicit JsonDocument(JsonNode* adoptedRoot);

  JsonNode* root_ = nullptr;
};

}  // namespace bridge

#endif  // BRIDGE_JSON_DOCUMENT_H_
