// Media helpers of the simulated OPQ: Base64, OPQ's MD5 text of a file, and what kind of picture
// a file is and how large.
//
// Pure functions; any thread.
#ifndef BRIDGE_SIM_MEDIA_H_
#define BRIDGE_SIM_MEDIA_H_

#include <optional>
#include <string>
#include <string_view>

namespace bridge::sim {

// Standard Base64 with "=" padding.
std::string base64Encode(std::string_view bytes);
// Decodes standard Base64; line breaks and spaces are skipped, padding may be missing. nullopt
// for any other character.
std::optional<std::string> base64Decode(std::string_view text);

// OPQ's FileMd5: the Base64 of the 16-byte MD5 of the bytes (e.g. "m8LnEJiF4uODRgDNi0e2SQ==").
std::string md5Base64(std::string_view bytes);

struct PictureInfo {
  std::string contentType;  // "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"
  int width = 0;
  int height = 0;
};

// The picture's type and size read from its header; nullopt when the bytes are no picture of a
// known type.
std::optional<PictureInfo> pictureInfo(std::string_view bytes);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_MEDIA_H_
