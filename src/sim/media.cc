#include "sim/media.h"

#include <openssl/evp.h>

#include <cstdint>

namespace bridge::sim {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

uint32_t bigEndian(std::string_view bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint32_t littleEndian(std::string_view bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

std::optional<PictureInfo> jpegInfo(std::string_view bytes) {
  size_t at = 2;
  while (at + 9 < bytes.size()) {
    if (static_cast<uint8_t>(bytes[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(bytes[at + 1]);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const uint32_t length = bigEndian(bytes, at + 2, 2);
    // Start-of-frame markers carry the size; C4 (DHT), C8 and CC are not frames.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return PictureInfo{"image/jpeg", static_cast<int>(bigEndian(bytes, at + 7, 2)),
                         static_cast<int>(bigEndian(bytes, at + 5, 2))};
    }
    at += 2 + length;
  }
  return PictureInfo{"image/jpeg", 0, 0};
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = bigEndian(bytes, i, 3);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16) |
                       (two ? static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    const int value = sextet(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  if (count == 1) return std::nullopt;
  return out;
}

std::string md5Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<PictureInfo> pictureInfo(std::string_view bytes) {
  if (bytes.size() >= 24 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") {
    return PictureInfo{"image/png", static_cast<int>(bigEndian(bytes, 16, 4)),
                       static_cast<int>(bigEndian(bytes, 20, 4))};
  }
  if (bytes.size() >= 10 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) {
    return PictureInfo{"image/gif", static_cast<int>(littleEndian(bytes, 6, 2)),
                       static_cast<int>(littleEndian(bytes, 8, 2))};
  }
  if (bytes.size() >= 4 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xD8) {
    return jpegInfo(bytes);
  }
  if (bytes.size() >= 30 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    const std::string_view chunk = bytes.substr(12, 4);
    if (chunk == "VP8X") {
      return PictureInfo{"image/webp", static_cast<int>(littleEndian(bytes, 24, 3)) + 1,
                         static_cast<int>(littleEndian(bytes, 27, 3)) + 1};
    }
    if (chunk == "VP8 ") {
      return PictureInfo{"image/webp", static_cast<int>(littleEndian(bytes, 26, 2) & 0x3FFF),
                         static_cast<int>(littleEndian(bytes, 28, 2) & 0x3FFF)};
    }
    if (chunk == "VP8L") {
      const uint32_t b = littleEndian(bytes, 21, 4);
      return PictureInfo{"image/webp", static_cast<int>((b & 0x3FFF) + 1),
                         static_cast<int>(((b >> 14) & 0x3FFF) + 1)};
    }
    return PictureInfo{"image/webp", 0, 0};
  }
  if (bytes.size() >= 26 && bytes.substr(0, 2) == "BM") {
    const int32_t height = static_cast<int32_t>(littleEndian(bytes, 22, 4));
    return PictureInfo{"image/bmp", static_cast<int>(littleEndian(bytes, 18, 4)),
                       height < 0 ? -height : height};
  }
  return std::nullopt;
}

}  // namespace bridge::sim
