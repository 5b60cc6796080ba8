#include "login/qr_image.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bridge {
namespace {

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr int kSide = 20;

// A kSide × kSide picture: red on the left half, blue on the right; with transparentRight the
// right half is fully transparent instead.
RgbaImage twoColourImage(bool transparentRight = false) {
  RgbaImage image;
  image.width = kSide;
  image.height = kSide;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const Rgb c = x < kSide / 2 ? kRed : kBlue;
      const bool clear = transparentRight && x >= kSide / 2;
      image.pixels.insert(image.pixels.end(),
                          {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                           static_cast<uint8_t>(c.b), static_cast<uint8_t>(clear ? 0 : 255)});
    }
  }
  return image;
}

std::string pngOf(const RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr));
  std::string bytes(size, '\0');
  EXPECT_TRUE(
      png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

int writeGif(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// Palette entry 0 red, 1 blue.
std::string gifOf(const RgbaImage& image) {
  std::string bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, writeGif, &error);
  EXPECT_NE(gif, nullptr);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EXPECT_EQ(EGifPutScreenDesc(gif, image.width, image.height, 1, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr), GIF_OK);
  for (int y = 0; y < image.height; ++y) {
    std::vector<GifPixelType> line(image.width);
    for (int x = 0; x < image.width; ++x) line[x] = image.pixels[(y * image.width + x) * 4] ? 0 : 1;
    EXPECT_EQ(EGifPutLine(gif, line.data(), image.width), GIF_OK);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return bytes;
}

void putLe(std::string& out, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string bmpOf(const RgbaImage& image, int bitsPerPixel, bool topDown) {
  const int bytesPerPixel = bitsPerPixel / 8;
  const int stride = (image.width * bytesPerPixel + 3) / 4 * 4;
  std::string out = "BM";
  putLe(out, 54 + stride * image.height, 4);
  putLe(out, 0, 4);
  putLe(out, 54, 4);
  putLe(out, 40, 4);
  putLe(out, image.width, 4);
  putLe(out, topDown ? -image.height : image.height, 4);
  putLe(out, 1, 2);
  putLe(out, bitsPerPixel, 2);
  putLe(out, 0, 4);
  putLe(out, stride * image.height, 4);
  putLe(out, 2835, 4);
  putLe(out, 2835, 4);
  putLe(out, 0, 4);
  putLe(out, 0, 4);
  for (int row = 0; row < image.height; ++row) {
    const int y = topDown ? row : image.height - 1 - row;
    std::string line;
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(y * image.width + x) * 4];
      line += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
      if (bytesPerPixel == 4) line.push_back('\0');
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

Rgb pixelAt(const RgbaImage& image, int x, int y) {
  const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

// JPEG is lossy: a colour counts as matching within a small distance per channel.
testing::AssertionResult near(Rgb actual, Rgb expected) {
  if (std::abs(actual.r - expected.r) <= 24 && std::abs(actual.g - expected.g) <= 24 &&
      std::abs(actual.b - expected.b) <= 24) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "got (" << actual.r << "," << actual.g << "," << actual.b << "), want (" << expected.r
         << "," << expected.g << "," << expected.b << ")";
}

RgbaImage decodedJpeg(const std::string& jpeg) {
  RgbaImage canvas;
  EXPECT_TRUE(decodeImage(jpeg, &canvas));
  EXPECT_EQ(canvas.width, kQrCanvasWidth);
  EXPECT_EQ(canvas.height, kQrCanvasHeight);
  return canvas;
}

// The square's left quarter shows `left`, its right quarter `right`, and the canvas around it
// stays black.
void expectSquare(const RgbaImage& canvas, Rgb left, Rgb right) {
  if (canvas.width != kQrCanvasWidth || canvas.height != kQrCanvasHeight) return;
  const int middle = kQrSquareTop + kQrSquareSize / 2;
  EXPECT_TRUE(near(pixelAt(canvas, kQrSquareLeft + 30, middle), left));
  EXPECT_TRUE(near(pixelAt(canvas, kQrSquareLeft + kQrSquareSize - 30, middle), right));
  EXPECT_TRUE(near(pixelAt(canvas, kQrSquareLeft - 10, middle), kBlack));
  EXPECT_TRUE(near(pixelAt(canvas, kQrSquareLeft + kQrSquareSize + 10, middle), kBlack));
  EXPECT_TRUE(near(pixelAt(canvas, kQrSquareLeft + 75, kQrSquareTop - 10), kBlack));
  EXPECT_TRUE(near(pixelAt(canvas, kQrSquareLeft + 75, kQrSquareTop + kQrSquareSize + 10), kBlack));
  EXPECT_TRUE(near(pixelAt(canvas, 20, 20), kBlack));
}

TEST(QrImageTest, EachFormatDecodesAndFillsTheSquare) {
  const RgbaImage image = twoColourImage();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"png", pngOf(image)},
      {"jpeg", encodeJpeg(image)},
      {"gif", gifOf(image)},
      {"bmp 24-bit bottom-up", bmpOf(image, 24, false)},
      {"bmp 32-bit top-down", bmpOf(image, 32, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage decoded;
    ASSERT_TRUE(decodeImage(c.bytes, &decoded));
    EXPECT_EQ(decoded.width, kSide);
    EXPECT_EQ(decoded.height, kSide);
    EXPECT_TRUE(near(pixelAt(decoded, 2, 3), kRed));
    EXPECT_TRUE(near(pixelAt(decoded, kSide - 3, kSide - 4), kBlue));
    expectSquare(decodedJpeg(composeQrJpeg(c.bytes)), kRed, kBlue);
  }
}

TEST(QrImageTest, TransparentPixelsLeaveTheCanvasBlack) {
  expectSquare(decodedJpeg(composeQrJpeg(pngOf(twoColourImage(true)))), kRed, kBlack);
}

TEST(QrImageTest, UndecodableBytesGiveTheBlackCanvas) {
  const RgbaImage image = twoColourImage();
  std::string cutPng = pngOf(image);
  cutPng.resize(cutPng.size() / 2);
  const std::string inputs[] = {"", "not an image", cutPng, "BM" + std::string(60, '\x01')};
  for (const std::string& input : inputs) {
    const RgbaImage canvas = decodedJpeg(composeQrJpeg(input));
    if (canvas.pixels.empty()) continue;
    int brightest = 0;
    for (size_t i = 0; i < canvas.pixels.size(); i += 4) {
      brightest = std::max(
          {brightest, int{canvas.pixels[i]}, int{canvas.pixels[i + 1]}, int{canvas.pixels[i + 2]}});
    }
    EXPECT_LE(brightest, 2) << input.size() << " bytes of input";
  }
}

TEST(QrImageTest, AreaFilterAveragesWhatEachPixelCovers) {
  // 4 × 4 checkerboard to 2 × 2: every target pixel covers two black and two white pixels.
  RgbaImage checker;
  checker.width = 4;
  checker.height = 4;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      checker.pixels.insert(checker.pixels.end(), {v, v, v, 255});
    }
  }
  const RgbaImage half = scaleImage(checker, 2, 2);
  for (size_t i = 0; i < half.pixels.size(); i += 4) {
    EXPECT_EQ(half.pixels[i], 128);
    EXPECT_EQ(half.pixels[i + 3], 255);
  }
  // 2 × 1 to 4 × 2: each source pixel becomes a 2 × 2 block of its own colour.
  RgbaImage pair;
  pair.width = 2;
  pair.height = 1;
  pair.pixels = {255, 0, 0, 255, 0, 0, 255, 255};
  const RgbaImage doubled = scaleImage(pair, 4, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const Rgb want = x < 2 ? kRed : kBlue;
      const Rgb got = pixelAt(doubled, x, y);
      EXPECT_EQ(got.r, want.r);
      EXPECT_EQ(got.b, want.b);
    }
  }
}

TEST(QrImageTest, Base64Decoding) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {"aGkAAA==", "hi"},  // "hi" and two zero bytes: the zeros at the end go
      {"AGk=", std::string("\0i", 2)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeQrImage(c.text), c.bytes) << c.text;
  const char* bad[] = {"a$b=", "aGVsbG8=aGk=", "A", "aGVsbG8*"};
  for (const char* text : bad) EXPECT_EQ(decodeQrImage(text), "") << text;
}

}  // namespace
}  // namespace bridge
