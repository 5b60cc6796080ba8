#include "json/section_store.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace bridge {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kStoredLineEnd = "{\\r\\n}";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t hit; (hit = text.find(from, start)) != std::string_view::npos;
       start = hit + from.size()) {
    out.append(text.substr(start, hit - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

// Space and tab count as blanks for the line trim.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const StoreEntry* findEntry(const StoreSection& section, std::string_view key) {
  for (const StoreEntry& entry : section.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace

bool SectionStore::write(std::string_view section, std::string_view key, std::string_view value) {
  if (section.empty() || key.empty()) return false;
  const std::string stored = escapeValue(value);
  StoreSection* target = nullptr;
  bool replaced = false;
  for (StoreSection& candidate : sections_) {
    if (candidate.name != section) continue;
    target = &candidate;
    for (StoreEntry& entry : candidate.entries) {
      if (entry.key == key) {
        entry.value = stored;
        replaced = true;
        break;
      }
    }
  }
  if (target == nullptr) {
    sections_.push_back(StoreSection{std::string(section), {}});
    target = &sections_.back();
  }
  if (!replaced) target->entries.push_back(StoreEntry{std::string(key), stored});
  return true;
}

std::string SectionStore::read(std::string_view section, std::string_view key,
                               std::string_view defaultValue) const {
  if (section.empty() || key.empty()) return std::string(defaultValue);
  for (const StoreSection& candidate : sections_) {
    if (candidate.name != section) continue;
    const StoreEntry* entry = findEntry(candidate, key);
    if (entry == nullptr) break;
    return unescapeValue(entry->value);
  }
  return std::string(defaultValue);
}

double SectionStore::readNumber(std::string_view section, std::string_view key,
                                double defaultValue) const {
  if (section.empty() || key.empty()) return defaultValue;
  for (const StoreSection& candidate : sections_) {
    if (candidate.name != section) continue;
    const StoreEntry* entry = findEntry(candidate, key);
    if (entry == nullptr) break;
    const std::string value = unescapeValue(entry->value);
    return std::strtod(value.c_str(), nullptr);
  }
  return defaultValue;
}

bool SectionStore::remove(std::string_view section, std::string_view key) {
  if (section.empty()) return false;
  for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
    if (it->name != section) continue;
    if (key.empty()) {
      sections_.erase(std::next(it).base());
      return true;
    }
    for (auto entry = it->entries.begin(); entry != it->entries.end(); ++entry) {
      if (entry->key == key) {
        it->entries.erase(entry);
        return true;
      }
    }
  }
  return true;
}

void SectionStore::removeAll() { sections_.clear(); }

int SectionStore::entriesOf(std::string_view section, std::vector<StoreEntry>* entries) const {
  if (section.empty()) return static_cast<int>(sections_.size());
  if (entries == nullptr) {
    int count = 0;
    for (const StoreSection& candidate : sections_) count += candidate.name == section ? 1 : 0;
    return count;
  }
  entries->clear();
  for (const StoreSection& candidate : sections_) {
    if (candidate.name != section) continue;
    *entries = candidate.entries;
    break;
  }
  return static_cast<int>(entries->size());
}

int SectionStore::keysOf(std::string_view section, std::vector<std::string>& keys) const {
  keys.clear();
  if (section.empty()) return 0;
  for (const StoreSection& candidate : sections_) {
    if (candidate.name != section) continue;
    for (const StoreEntry& entry : candidate.entries) keys.push_back(entry.key);
    break;
  }
  return static_cast<int>(keys.size());
}

int SectionStore::sectionNames(std::vector<std::string>* names) const {
  if (names != nullptr) {
    names->clear();
    for (const StoreSection& section : sections_) names->push_back(section.name);
  }
  return static_cast<int>(sections_.size());
}

bool SectionStore::loadFile(std::string_view path) {
  filePath_ = std::string(path);
  if (filePath_.empty()) return false;
  std::ifstream in(filePath_, std::ios::binary);
  if (!in) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return false;
  return parseText(bytes);
}

bool SectionStore::parseText(std::string_view bytes) {
  if (bytes.empty()) return false;
  sections_.clear();
  std::string current;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find(kLineEnd, start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = trim(bytes.substr(start, end - start));
    start = end + kLineEnd.size();
    if (line.empty()) continue;
    if (line.front() == '[') {
      current = line.size() >= 2 ? std::string(line.substr(1, line.size() - 2)) : std::string();
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    write(current, trim(line.substr(0, equals)), line.substr(equals + 1));
  }
  return true;
}

std::string SectionStore::escapeValue(std::string_view text) {
  return replaceAll(text, kLineEnd, kStoredLineEnd);
}

std::string SectionStore::unescapeValue(std::string_view text) {
  return replaceAll(text, kStoredLineEnd, kLineEnd);
}

bool SectionStore::loadBytes(std::string_view bytes) { return parseText(bytes); }

std::string SectionStore::toBytes() const {
  std::string out;
  for (const StoreSection& section : sections_) {
    out.append("[").append(section.name).append("]").append(kLineEnd);
    for (const StoreEntry& entry : section.entries) {
      out.append(entry.key).append("=").append(entry.value).append(kLineEnd);
    }
  }
  return out;
}

bool SectionStore::saveFile(std::string_view path) const {
  const std::string target = path.empty() ? filePath_ : std::string(path);
  if (target.empty()) return false;
  const std::string bytes = toBytes();
  if (bytes.empty()) return false;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace bridge
