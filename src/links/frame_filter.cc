#include "links/frame_filter.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace bridge {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr unsigned char kTextOpcode = 1;
constexpr unsigned char kBinaryOpcode = 2;

// The length of the well-formed sequence at `at`, or 0 with `*subpart` set to the length of
// the maximal subpart to replace (at least 1).
size_t wellFormedLength(std::string_view text, size_t at, size_t* subpart) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const size_t position = at + i;
    const bool fits =
        position < text.size() && (i == 1 ? byte(position) >= low && byte(position) <= high
                                          : byte(position) >= 0x80 && byte(position) <= 0xBF);
    if (!fits) {
      *subpart = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

size_t replaceInvalidUtf8(std::string& text) {
  const std::string_view view = text;
  size_t at = 0;
  size_t subpart = 0;
  // Most texts are well formed: find the first fault before copying anything. ASCII, the bulk
  // of a JSON frame, is passed over eight bytes at a time.
  while (at < view.size()) {
    while (view.size() - at >= 8) {
      uint64_t word;
      std::memcpy(&word, view.data() + at, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      at += 8;
    }
    if (at == view.size()) break;
    const size_t length = wellFormedLength(view, at, &subpart);
    if (length == 0) break;
    at += length;
  }
  if (at == view.size()) return 0;
  std::string repaired(view.substr(0, at));
  repaired.reserve(view.size() + 8);
  size_t replaced = 0;
  while (at < view.size()) {
    const size_t length = wellFormedLength(view, at, &subpart);
    if (length == 0) {
      repaired.append(kReplacement);
      ++replaced;
      at += subpart;
    } else {
      repaired.append(view.substr(at, length));
      at += length;
    }
  }
  text = std::move(repaired);
  return replaced;
}

void TextFrameMarker::scan(char* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    switch (state_) {
      case State::kResponseHead: {
        static constexpr char kEnd[] = "\r\n\r\n";
        const char c = data[at++];
        headMatched_ = c == kEnd[headMatched_] ? headMatched_ + 1 : (c == '\r' ? 1 : 0);
        if (headMatched_ == 4) state_ = State::kHeader;
        break;
      }
      case State::kHeader: {
        if (headerHave_ == 0) {
          // The first byte of a frame: FIN, three reserved bits, the opcode.
          auto& first = reinterpret_cast<unsigned char&>(data[at]);
          const unsigned char opcode = first & 0x0F;
          if (opcode == kTextOpcode) {
            first = static_cast<unsigned char>((first & 0xF0) | kBinaryOpcode);
            messageIsText_.push_back(true);
          } else if (opcode == kBinaryOpcode) {
            messageIsText_.push_back(false);
          }
        }
        header_[headerHave_++] = static_cast<unsigned char>(data[at++]);
        if (headerHave_ == 2) {
          const unsigned char length7 = header_[1] & 0x7F;
          headerNeed_ = 2 +
                        (length7 == 126   ? 2
                         : length7 == 127 ? 8
                                          : 0) +
                        ((header_[1] & 0x80) != 0 ? 4 : 0);
        }
        if (headerHave_ < headerNeed_) break;
        const unsigned char length7 = header_[1] & 0x7F;
        payloadLeft_ = length7;
        if (length7 >= 126) {
          const size_t extended = length7 == 126 ? 2 : 8;
          payloadLeft_ = 0;
          for (size_t i = 0; i < extended; ++i) payloadLeft_ = (payloadLeft_ << 8) | header_[2 + i];
        }
        headerHave_ = 0;
        headerNeed_ = 2;
        state_ = payloadLeft_ > 0 ? State::kPayload : State::kHeader;
        break;
      }
      case State::kPayload: {
        const uint64_t available = size - at;
        const uint64_t skipped = available < payloadLeft_ ? available : payloadLeft_;
        at += static_cast<size_t>(skipped);
        payloadLeft_ -= skipped;
        if (payloadLeft_ == 0) state_ = State::kHeader;
        break;
      }
    }
  }
}

bool TextFrameMarker::takeMessageWasText() {
  if (messageIsText_.empty()) return false;
  const bool text = messageIsText_.front();
  messageIsText_.pop_front();
  return text;
}

}  // namespace bridge
