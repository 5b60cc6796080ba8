// The login QR image: Base64 text from OPQ turned into the JPEG file the user opens.
//
// The JPEG is a 500 × 1000 black canvas with the QR image scaled into the 150 × 150 square whose
// top-left corner is at (175, 500). Input images may be PNG, JPEG, GIF (first frame) or
// uncompressed 24/32-bit BMP. All functions are pure and may be called from any thread.
#ifndef BRIDGE_LOGIN_QR_IMAGE_H_
#define BRIDGE_LOGIN_QR_IMAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

inline constexpr int kQrCanvasWidth = 500;
inline constexpr int kQrCanvasHeight = 1000;
inline constexpr int kQrSquareLeft = 175;
inline constexpr int kQrSquareTop = 500;
inline constexpr int kQrSquareSize = 150;

// Decoded pixels: 8-bit red, green, blue, alpha per pixel, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4 bytes
};

// Standard Base64 (blanks and line breaks skipped, "=" padding optional) with the zero bytes at
// the end of the decoded data removed. Empty when the text is not Base64.
std::string decodeQrImage(std::string_view base64Text);

// The login JPEG for the image bytes (libjpeg's default quality). Bytes that are no readable
// image leave the canvas black; the JPEG is written all the same. Empty only when the JPEG
// encoder fails.
std::string composeQrJpeg(std::string_view imageBytes);

// Decodes a PNG, JPEG, GIF or BMP image. False (and *image untouched) for anything else,
// for a damaged image, and for one wider or higher than 8192 pixels.
bool decodeImage(std::string_view bytes, RgbaImage* image);

// The image resampled to width × height with an area filter: each target pixel averages the
// source area it covers, colours weighted by their alpha.
RgbaImage scaleImage(const RgbaImage& source, int width, int height);

// A baseline JPEG of the image's colours (alpha ignored) at libjpeg's default settings. Empty on
// failure.
std::string encodeJpeg(const RgbaImage& image);

}  // namespace bridge

#endif  // BRIDGE_LOGIN_QR_IMAGE_H_
