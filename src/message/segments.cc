// The segment array form of a message, and the packed form the store's thread writes it from.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/text_writer.h"
#include "message/segments.h"

namespace bridge {
namespace {

std::optional<MessageSegment> segmentAt(const JsonDocument& document, const std::string& path,
                                        std::string* error) {
  if (document.typeAt(path) != kJsonObject || document.typeAt(path + ".type") != kJsonString) {
    *error = "every message segment must be an object with a type";
    return std::nullopt;
  }
  MessageSegment segment;
  segment.type = document.getText(path + ".type");
  const std::string dataPath = path + ".data";
  if (document.typeAt(dataPath) == kJsonObject) {
    std::vector<std::string> keys;
    document.keys(dataPath, keys);
    std::vector<JsonDocument> values;
    document.elements(dataPath, values);
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
      // NoneBot writes unset options as null; they count as not given.
      const JsonType type = values[i].typeAt("");
      if (type == kJsonNull || type == kJsonArray || type == kJsonObject) continue;
      segment.data.emplace_back(keys[i], values[i].getText(""));
    }
  }
  return segment;
}

// Whether the writer gives a data key as the document would: a key the document reads as a
// path (or escapes, or holds twice) goes through the document instead.
bool plainKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '/' || c == '.' || c == '[' ||
        c == ']') {
      return false;
    }
  }
  return true;
}

bool plainKeys(const std::vector<std::pair<std::string, std::string>>& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (!plainKey(data[i].first)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (data[j].first == data[i].first) return false;
    }
  }
  return true;
}

// The room the array text of segments with these texts takes, unless escapes need more.
constexpr size_t kArrayBytes = 2;
constexpr size_t kSegmentBytes = 28;  // {"type":"","data":{}} and a comma
constexpr size_t kMemberBytes = 6;    // "":"" and a comma

void packText(std::string& packed, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  packed.append(reinterpret_cast<const char*>(&length), sizeof(length));
  packed.append(text);
}

// Reads a length at `at` and moves past it; false when the buffer ends first.
bool unpackLength(std::string_view packed, size_t& at, std::uint32_t& length) {
  if (packed.size() - at < sizeof(length)) return false;
  std::memcpy(&length, packed.data() + at, sizeof(length));
  at += sizeof(length);
  return true;
}

// Reads a text at `at` (a view into `packed`) and moves past it; false when the buffer ends first.
bool unpackText(std::string_view packed, size_t& at, std::string_view& text) {
  std::uint32_t length = 0;
  if (!unpackLength(packed, at, length) || packed.size() - at < length) return false;
  text = packed.substr(at, length);
  at += length;
  return true;
}

// Walks the packed segments, calling segment(type, members, at) with `at` at the first member's
// key; false when the buffer ends within a segment, or `segment` returns false.
template <typename Segment>
bool walkPacked(std::string_view packed, Segment segment) {
  size_t at = 0;
  while (at < packed.size()) {
    std::string_view type;
    std::uint32_t members = 0;
    if (!unpackText(packed, at, type) || !unpackLength(packed, at, members)) return false;
    const size_t first = at;
    for (std::uint32_t i = 0; i < 2 * members; ++i) {
      std::string_view text;
      if (!unpackText(packed, at, text)) return false;
    }
    if (!segment(type, members, first)) return false;
  }
  return true;
}

}  // namespace

MessageSegment textSegment(std::string text) { return {"text", {{"text", std::move(text)}}}; }

void writeSegments(JsonDocument& output, std::string_view path,
                   const std::vector<MessageSegment>& segments) {
  output.makeArray(path);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string prefix = std::string(path) + "[" + std::to_string(i) + "].";
    output.setText(prefix + "type", segments[i].type);
    output.makeObject(prefix + "data");
    for (const auto& [key, value] : segments[i].data) {
      output.setText(prefix + "data." + key, value);
    }
  }
}

std::string segmentArrayText(const std::vector<MessageSegment>& segments) {
  // Written straight as text, byte for byte as the document below writes it: the store makes
  // this text for every message.
  size_t size = kArrayBytes;
  for (const MessageSegment& segment : segments) {
    size += segment.type.size() + kSegmentBytes;
    for (const auto& [key, value] : segment.data) size += key.size() + value.size() + kMemberBytes;
  }
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const MessageSegment& segment : segments) {
    if (!plainKeys(segment.data)) return segmentArrayTextOfDocument(segments);
    if (out.size() > 1) out.push_back(',');
    JsonTextWriter writer(out);
    writer.beginObject();
    writer.text("type", segment.type);
    writer.beginObject("data");
    for (const auto& [key, value] : segment.data) writer.text(key, value);
    writer.endObject();
    writer.endObject();
  }
  out.push_back(']');
  return out;
}

std::string packSegments(const std::vector<MessageSegment>& segments) {
  size_t size = 0;
  for (const MessageSegment& segment : segments) {
    size += 8 + segment.type.size();
    for (const auto& [key, value] : segment.data) size += 8 + key.size() + value.size();
  }
  std::string packed;
  packed.reserve(size);
  for (const MessageSegment& segment : segments) {
    packText(packed, segment.type);
    const auto members = static_cast<std::uint32_t>(segment.data.size());
    packed.append(reinterpret_cast<const char*>(&members), sizeof(members));
    for (const auto& [key, value] : segment.data) {
      packText(packed, key);
      packText(packed, value);
    }
  }
  return packed;
}

std::vector<MessageSegment> unpackSegments(std::string_view packed) {
  std::vector<MessageSegment> segments;
  size_t at = 0;
  while (at < packed.size()) {
    MessageSegment segment;
    std::string_view type;
    std::uint32_t members = 0;
    if (!unpackText(packed, at, type) || !unpackLength(packed, at, members)) break;
    segment.type = type;
    for (std::uint32_t i = 0; i < members; ++i) {
      std::string_view key, value;
      if (!unpackText(packed, at, key) || !unpackText(packed, at, value)) return segments;
      segment.data.emplace_back(key, value);
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::string segmentArrayTextOfPacked(std::string_view packed) {
  // Written from the packed texts in place; what the writer would not give as the document does
  // (see segmentArrayText), or a buffer cut short, goes through the segments.
  size_t size = kArrayBytes;
  const bool plain =
      walkPacked(packed, [&](std::string_view type, std::uint32_t members, size_t first) {
        size += type.size() + kSegmentBytes;
        size_t at = first;
        for (std::uint32_t i = 0; i < members; ++i) {
          std::string_view key, value;
          unpackText(packed, at, key);
          unpackText(packed, at, value);
          if (!plainKey(key)) return false;
          size_t earlier = first;
          for (std::uint32_t j = 0; j < i; ++j) {
            std::string_view earlierKey, earlierValue;
            unpackText(packed, earlier, earlierKey);
            unpackText(packed, earlier, earlierValue);
            if (earlierKey == key) return false;
          }
          size += key.size() + value.size() + kMemberBytes;
        }
        return true;
      });
  if (!plain) return segmentArrayText(unpackSegments(packed));
  std::string out;
  out.reserve(size);
  out.push_back('[');
  walkPacked(packed, [&](std::string_view type, std::uint32_t members, size_t at) {
    if (out.size() > 1) out.push_back(',');
    JsonTextWriter writer(out);
    writer.beginObject();
    writer.text("type", type);
    writer.beginObject("data");
    for (std::uint32_t i = 0; i < members; ++i) {
      std::string_view key, value;
      unpackText(packed, at, key);
      unpackText(packed, at, value);
      writer.text(key, value);
    }
    writer.endObject();
    writer.endObject();
    return true;
  });
  out.push_back(']');
  return out;
}

std::string segmentArrayTextOfDocument(const std::vector<MessageSegment>& segments) {
  JsonDocument holder;
  holder.load();
  writeSegments(holder, "message", segments);
  return holder.toText("message");
}

std::optional<std::vector<MessageSegment>> messageSegments(const JsonDocument& document,
                                                           std::string_view path, bool autoEscape,
                                                           std::string* error) {
  const std::string base(path);
  switch (document.typeAt(base)) {
    case kJsonString:
    case kJsonInteger:
    case kJsonReal: {
      std::string text = document.getText(base);
      if (autoEscape) {
        if (text.empty()) return std::vector<MessageSegment>{};
        return std::vector<MessageSegment>{textSegment(std::move(text))};
      }
      return cqTextToSegments(text);
    }
    case kJsonObject: {
      std::optional<MessageSegment> one = segmentAt(document, base, error);
      if (!one) return std::nullopt;
      return std::vector<MessageSegment>{std::move(*one)};
    }
    case kJsonArray: {
      std::vector<MessageSegment> segments;
      const int count = document.count(base);
      for (int i = 0; i < count; ++i) {
        std::optional<MessageSegment> next =
            segmentAt(document, base + "[" + std::to_string(i) + "]", error);
        if (!next) return std::nullopt;
        segments.push_back(std::move(*next));
      }
      return segments;
    }
    default:
      *error = "the message must be a string, a segment array or a segment";
      return std::nullopt;
  }
}

std::vector<MessageSegment> segmentsOfArrayText(const std::string& arrayText) {
  JsonDocument holder;
  holder.load();
  holder.mergeText("message", arrayText.empty() ? std::string("[]") : arrayText);
  if (holder.typeAt("message") != kJsonArray) return {};
  std::string ignored;
  return messageSegments(holder, "message", false, &ignored)
      .value_or(std::vector<MessageSegment>{});
}

}  // namespace bridge
