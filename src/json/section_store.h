// SectionStore: an in-memory store of named sections, each an ordered list of key/value texts,
// with a line-based text form in the manner of an INI file.
//
// A general store: the member cache, which once was its one instance, has its own typed class
// now (store/member_cache.h).
//
// Texts are code page 936 bytes. Section names and keys compare byte for byte. A value is held
// in stored form: every CR LF pair replaced by the six characters {\r\n}; read() turns them
// back. Sections keep their creation order, entries the order their keys were first written.
// Lookups are linear scans from the front and the first match wins (remove() takes the last).
//
// Not thread-safe: one thread at a time (the bridge touches its instance only on the OneBot
// link's delivery thread).
#ifndef BRIDGE_JSON_SECTION_STORE_H_
#define BRIDGE_JSON_SECTION_STORE_H_

#include <string>
#include <string_view>
#include <vector>

namespace bridge {

struct StoreEntry {
  std::string key;
  std::string value;  // stored form
};

struct StoreSection {
  std::string name;
  std::vector<StoreEntry> entries;
};

class SectionStore {
 public:
  // Stores value under section/key: replaces the value of an existing key in place, else
  // appends the key to the section, creating the section at the end when it is new.
  // False, and nothing stored, when section or key is empty.
  bool write(std::string_view section, std::string_view key, std::string_view value);

  // The value of key in the first section named section, with CR LF restored; defaultValue
  // when section or key is empty or nothing matches.
  std::string read(std::string_view section, std::string_view key,
                   std::string_view defaultValue = {}) const;

  // As read(), the value then converted like strtod (a text that is no number gives 0);
  // defaultValue when nothing matches.
  double readNumber(std::string_view section, std::string_view key, double defaultValue) const;

  // With a key: removes that key's entry from the last section of that name holding it.
  // Without one: removes the last section of that name with its entries. False only when
  // section is empty; true otherwise, also when nothing matched.
  bool remove(std::string_view section, std::string_view key = {});

  void removeAll();

  // No section: the number of sections. A section without entries: the number of sections of
  // that name. Both: entries receives copies (values in stored form) of the first section of
  // that name, and their number is returned (0 when there is none).
  int entriesOf(std::string_view section = {}, std::vector<StoreEntry>* entries = nullptr) const;

  // keys receives the keys of the first section of that name; returns their number (0 for an
  // empty name or one no section has).
  int keysOf(std::string_view section, std::vector<std::string>& keys) const;

  // The number of sections; names receives them in order when given.
  int sectionNames(std::vector<std::string>* names = nullptr) const;

  // Remembers path (empty when omitted); when the file can be read, parseText() of its bytes
  // and that result. False, content unchanged, when it cannot.
  bool loadFile(std::string_view path = {});

  // Replaces the content with that of a text form: lines split at CR LF and trimmed; "[name]"
  // opens a section; "key = value" (key trimmed, value as it follows the first '=') is written
  // to the current section; other lines and entries before the first header are dropped.
  // False, content unchanged, for an empty buffer.
  bool parseText(std::string_view bytes);

  static std::string escapeValue(std::string_view text);    // CR LF -> {\r\n}
  static std::string unescapeValue(std::string_view text);  // {\r\n} -> CR LF

  bool loadBytes(std::string_view bytes);  // parseText()

  // The text form: "[name]" then "key=value" per entry, every line ended by CR LF.
  std::string toBytes() const;

  // Writes the text form to path (the remembered path when omitted). False for an empty path,
  // an empty store (the file is not touched) or a failed write.
  bool saveFile(std::string_view path = {}) const;

  const std::string& filePath() const { return filePath_; }

 private:
  std::vector<StoreSection> sections_;
  std::string filePath_;
};

}  // namespace bridge

#endif  // BRIDGE_JSON_SECTION_STORE_H_
