// The segment array form of a message.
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
bool plainKeys(const std::vector<std::pair<std::string, std::string>>& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string& key = data[i].first;
    if (key.empty()) return false;
    for (const char c : key) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '/' || c == '.' || c == '[' ||
          c == ']') {
        return false;
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (data[j].first == key) return false;
    }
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
  // Room for the texts and the JSON around them, unless escapes need more.
  size_t size = 2;
  for (const MessageSegment& segment : segments) {
    size += segment.type.size() + 28;
    for (const auto& [key, value] : segment.data) size += key.size() + value.size() + 6;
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
