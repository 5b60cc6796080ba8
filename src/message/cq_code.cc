// CQ-code text: writing, reading and escaping.
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "message/segments.h"

namespace bridge {
namespace {

constexpr std::string_view kCodeStart = "[CQ:";


// The position of `piece` in `text` at or after `from`, found only where a character starts.
size_t findAtCharacter(std::string_view text, std::string_view piece, size_t from) {
  for (size_t i = from; i < text.size();) {
    if (text.compare(i, piece.size(), piece) == 0) return i;
    i += localCharacterLength(text, i);
  }
  return std::string_view::npos;
}

std::vector<std::string_view> splitAtCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size();) {
    if (i == text.size() || text[i] == ',') {
      parts.push_back(text.substr(start, i - start));
      start = ++i;
      continue;
    }
    i += localCharacterLength(text, i);
  }
  return parts;
}

std::string cqEscape(std::string_view text, bool escapeComma) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    size_t length = localCharacterLength(text, i);
    if (length == 1) {
      switch (text[i]) {
        case '&':
          out.append("&amp;");
          break;
        case '[':
          out.append("&#91;");
          break;
        case ']':
          out.append("&#93;");
          break;
        case ',':
          if (escapeComma) {
            out.append("&#44;");
            break;
          }
          [[fallthrough]];
        default:
          out.push_back(text[i]);
          break;
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string cqEscapeText(std::string_view text) { return cqEscape(text, false); }

std::string cqEscapeParam(std::string_view value) { return cqEscape(value, true); }

std::string cqUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, amp - i);
    std::string_view rest = text.substr(amp);
    if (rest.starts_with("&#91;")) {
      out.push_back('[');
      i = amp + 5;
    } else if (rest.starts_with("&#93;")) {
      out.push_back(']');
      i = amp + 5;
    } else if (rest.starts_with("&#44;")) {
      out.push_back(',');
      i = amp + 5;
    } else if (rest.starts_with("&amp;")) {
      out.push_back('&');
      i = amp + 5;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

std::string cqCodeText(const std::vector<MessageSegment>& segments) {
  std::string text;
  for (const MessageSegment& segment : segments) {
    if (segment.type == "text") {
      text.append(cqEscapeText(segment.data.empty() ? "" : segment.data.front().second));
      continue;
    }
    text.append("[CQ:").append(segment.type);
    for (const auto& [key, value] : segment.data) {
      text.append(",").append(key).append("=").append(cqEscapeParam(value));
    }
    text.append("]");
  }
  return text;
}

std::vector<MessageSegment> cqTextToSegments(std::string_view cqText) {
  std::vector<MessageSegment> segments;
  std::string pending;
  size_t from = 0;
  while (from < cqText.size()) {
    const size_t open = findAtCharacter(cqText, kCodeStart, from);
    const size_t close = open == std::string_view::npos ? open : findAtCharacter(cqText, "]", open);
    if (close == std::string_view::npos) break;
    pending += cqText.substr(from, open - from);
    if (!pending.empty()) segments.push_back(textSegment(cqUnescape(pending)));
    pending.clear();
    const std::string_view inner = cqText.substr(open + kCodeStart.size(), close - open - 4);
    std::vector<std::string_view> parts = splitAtCommas(inner);
    MessageSegment segment;
    segment.type = std::string(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
      const size_t equals = parts[i].find('=');
      if (equals == std::string_view::npos) {
        segment.data.emplace_back(std::string(parts[i]), std::string());
      } else {
        segment.data.emplace_back(std::string(parts[i].substr(0, equals)),
                                  cqUnescape(parts[i].substr(equals + 1)));
      }
    }
    segments.push_back(std::move(segment));
    from = close + 1;
  }
  pending += cqText.substr(std::min(from, cqText.size()));
  if (!pending.empty()) segments.push_back(textSegment(cqUnescape(pending)));
  return segments;
}

}  // namespace bridge
