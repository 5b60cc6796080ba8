#include "login/qr_image.h"

#include <gif_lib.h>
#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bridge {
namespace {

constexpr int kMaxSide = 8192;

bool usableSize(long width, long height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// --- Base64 ---

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// --- PNG (libpng's simplified reader) ---

bool decodePng(std::string_view bytes, RgbaImage* image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return false;
  if (!usableSize(png.width, png.height)) {
    png_image_free(&png);
    return false;
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage decoded;
  decoded.width = static_cast<int>(png.width);
  decoded.height = static_cast<int>(png.height);
  decoded.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, decoded.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  *image = std::move(decoded);
  return true;
}

// --- JPEG (libjpeg) ---

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
};

void jpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->escape, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// No object with a destructor is created between setjmp and the calls that may jump back.
bool decodeJpeg(std::string_view bytes, std::vector<uint8_t>* rgb, int* width, int* height) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegQuiet;
  if (setjmp(error.escape)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      !usableSize(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  rgb->resize(static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb->data() + static_cast<size_t>(info.output_scanline) * *width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool decodeJpegImage(std::string_view bytes, RgbaImage* image) {
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  if (!decodeJpeg(bytes, &rgb, &width, &height)) return false;
  RgbaImage decoded;
  decoded.width = width;
  decoded.height = height;
  decoded.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
    std::memcpy(&decoded.pixels[i * 4], &rgb[i * 3], 3);
    decoded.pixels[i * 4 + 3] = 255;
  }
  *image = std::move(decoded);
  return true;
}

// --- GIF (giflib), first frame ---

struct GifSource {
  std::string_view bytes;
  size_t position = 0;
};

int readGif(GifFileType* gif, GifByteType* buffer, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const size_t count =
      std::min(static_cast<size_t>(length), source->bytes.size() - source->position);
  std::memcpy(buffer, source->bytes.data() + source->position, count);
  source->position += count;
  return static_cast<int>(count);
}

bool decodeGif(std::string_view bytes, RgbaImage* image) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, readGif, &error);
  if (gif == nullptr) return false;
  struct Closer {
    GifFileType* gif;
    ~Closer() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } closer{gif};
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) return false;

  const SavedImage& frame = gif->SavedImages[0];
  const GifImageDesc& desc = frame.ImageDesc;
  const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colours == nullptr || frame.RasterBits == nullptr) return false;
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock control;
  if (DGifSavedExtensionToGCB(gif, 0, &control) == GIF_OK) transparent = control.TransparentColor;

  // The logical screen, transparent where the first frame does not cover it.
  const int width = gif->SWidth > 0 ? gif->SWidth : desc.Width;
  const int height = gif->SHeight > 0 ? gif->SHeight : desc.Height;
  if (!usableSize(width, height)) return false;
  RgbaImage decoded;
  decoded.width = width;
  decoded.height = height;
  decoded.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  for (int y = 0; y < desc.Height; ++y) {
    const int targetY = desc.Top + y;
    if (targetY < 0 || targetY >= height) continue;
    for (int x = 0; x < desc.Width; ++x) {
      const int targetX = desc.Left + x;
      if (targetX < 0 || targetX >= width) continue;
      const int index = frame.RasterBits[static_cast<size_t>(y) * desc.Width + x];
      if (index == transparent || index >= colours->ColorCount) continue;
      uint8_t* pixel = &decoded.pixels[(static_cast<size_t>(targetY) * width + targetX) * 4];
      pixel[0] = colours->Colors[index].Red;
      pixel[1] = colours->Colors[index].Green;
      pixel[2] = colours->Colors[index].Blue;
      pixel[3] = 255;
    }
  }
  *image = std::move(decoded);
  return true;
}

// --- BMP: uncompressed 24- and 32-bit only ---

uint32_t readLe(std::string_view bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

bool decodeBmp(std::string_view bytes, RgbaImage* image) {
  if (bytes.size() < 54 || bytes.substr(0, 2) != "BM") return false;
  const uint32_t dataOffset = readLe(bytes, 10, 4);
  const uint32_t infoSize = readLe(bytes, 14, 4);
  if (infoSize < 40) return false;  // the old OS/2 header has 16-bit sizes
  const int32_t width = static_cast<int32_t>(readLe(bytes, 18, 4));
  const int32_t rawHeight = static_cast<int32_t>(readLe(bytes, 22, 4));
  const uint32_t bitsPerPixel = readLe(bytes, 28, 2);
  const uint32_t compression = readLe(bytes, 30, 4);
  // BI_RGB; 32-bit images also come as BI_BITFIELDS with the usual BGRX masks.
  if (compression != 0 && !(compression == 3 && bitsPerPixel == 32)) return false;
  if (bitsPerPixel != 24 && bitsPerPixel != 32) return false;
  const bool bottomUp = rawHeight > 0;
  const int64_t height = bottomUp ? rawHeight : -static_cast<int64_t>(rawHeight);
  if (!usableSize(width, static_cast<long>(height))) return false;
  const size_t bytesPerPixel = bitsPerPixel / 8;
  const size_t stride = (static_cast<size_t>(width) * bytesPerPixel + 3) / 4 * 4;
  if (dataOffset > bytes.size() || bytes.size() - dataOffset < stride * height) return false;

  RgbaImage decoded;
  decoded.width = width;
  decoded.height = static_cast<int>(height);
  decoded.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int64_t y = 0; y < height; ++y) {
    const size_t row = dataOffset + stride * static_cast<size_t>(bottomUp ? height - 1 - y : y);
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = row + static_cast<size_t>(x) * bytesPerPixel;
      uint8_t* pixel = &decoded.pixels[(static_cast<size_t>(y) * width + x) * 4];
      pixel[0] = static_cast<uint8_t>(bytes[at + 2]);
      pixel[1] = static_cast<uint8_t>(bytes[at + 1]);
      pixel[2] = static_cast<uint8_t>(bytes[at]);
      pixel[3] = 255;  // the fourth byte of a 32-bit pixel is padding, as most readers take it
    }
  }
  *image = std::move(decoded);
  return true;
}

// The source pixels one target pixel covers along one axis, with the share of each.
struct Span {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Span> coverage(int sourceSize, int targetSize) {
  std::vector<Span> spans(targetSize);
  const double scale = static_cast<double>(sourceSize) / targetSize;
  for (int t = 0; t < targetSize; ++t) {
    const double start = t * scale;
    const double end = (t + 1) * scale;
    Span& span = spans[t];
    span.first = static_cast<int>(start);
    for (int s = span.first; s < sourceSize && s < end; ++s) {
      const double covered = std::min<double>(end, s + 1) - std::max<double>(start, s);
      if (covered > 0) span.weights.push_back(covered);
    }
  }
  return spans;
}

}  // namespace

std::string decodeQrImage(std::string_view base64Text) {
  std::string bytes;
  bytes.reserve(base64Text.size() / 4 * 3);
  uint32_t bits = 0;
  int bitCount = 0, symbols = 0;
  bool padding = false;
  for (char c : base64Text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int value = base64Value(c);
    if (value < 0 || padding) return {};  // a foreign character, or data after the padding
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    ++symbols;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
    }
  }
  if (symbols % 4 == 1) return {};  // six bits cannot make a byte
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

bool decodeImage(std::string_view bytes, RgbaImage* image) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n")
    return decodePng(bytes, image);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF")
    return decodeJpegImage(bytes, image);
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) {
    return decodeGif(bytes, image);
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "BM") return decodeBmp(bytes, image);
  return false;
}

RgbaImage scaleImage(const RgbaImage& source, int width, int height) {
  RgbaImage target;
  target.width = width;
  target.height = height;
  target.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return target;
  const std::vector<Span> columns = coverage(source.width, width);
  const std::vector<Span> rows = coverage(source.height, height);
  for (int y = 0; y < height; ++y) {
    const Span& row = rows[y];
    for (int x = 0; x < width; ++x) {
      const Span& column = columns[x];
      double red = 0, green = 0, blue = 0, alpha = 0, area = 0;
      for (size_t j = 0; j < row.weights.size(); ++j) {
        const uint8_t* line = &source.pixels[static_cast<size_t>(row.first + j) * source.width * 4];
        for (size_t i = 0; i < column.weights.size(); ++i) {
          const double weight = row.weights[j] * column.weights[i];
          const uint8_t* pixel = line + (column.first + i) * 4;
          const double opaque = weight * pixel[3];
          red += opaque * pixel[0];
          green += opaque * pixel[1];
          blue += opaque * pixel[2];
          alpha += opaque;
          area += weight;
        }
      }
      uint8_t* out = &target.pixels[(static_cast<size_t>(y) * width + x) * 4];
      if (alpha > 0) {
        out[0] = static_cast<uint8_t>(std::clamp(red / alpha + 0.5, 0.0, 255.0));
        out[1] = static_cast<uint8_t>(std::clamp(green / alpha + 0.5, 0.0, 255.0));
        out[2] = static_cast<uint8_t>(std::clamp(blue / alpha + 0.5, 0.0, 255.0));
      }
      if (area > 0) out[3] = static_cast<uint8_t>(std::clamp(alpha / area + 0.5, 0.0, 255.0));
    }
  }
  return target;
}

std::string encodeJpeg(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * 3);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegQuiet;
  if (setjmp(error.escape)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const uint8_t* pixels =
        &image.pixels[static_cast<size_t>(info.next_scanline) * image.width * 4];
    for (int x = 0; x < image.width; ++x) std::memcpy(&row[x * 3], &pixels[x * 4], 3);
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return jpeg;
}

std::string composeQrJpeg(std::string_view imageBytes) {
  RgbaImage canvas;
  canvas.width = kQrCanvasWidth;
  canvas.height = kQrCanvasHeight;
  canvas.pixels.assign(static_cast<size_t>(kQrCanvasWidth) * kQrCanvasHeight * 4, 0);
  for (size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;

  RgbaImage decoded;
  if (decodeImage(imageBytes, &decoded)) {
    const RgbaImage square = scaleImage(decoded, kQrSquareSize, kQrSquareSize);
    // Drawn over the black canvas: a pixel's colour counts by its alpha.
    for (int y = 0; y < kQrSquareSize; ++y) {
      for (int x = 0; x < kQrSquareSize; ++x) {
        const uint8_t* from = &square.pixels[(static_cast<size_t>(y) * kQrSquareSize + x) * 4];
        uint8_t* to = &canvas.pixels[(static_cast<size_t>(kQrSquareTop + y) * kQrCanvasWidth +
                                      kQrSquareLeft + x) *
                                     4];
        for (int c = 0; c < 3; ++c) to[c] = static_cast<uint8_t>((from[c] * from[3] + 127) / 255);
      }
    }
  }
  return encodeJpeg(canvas);
}

}  // namespace bridge
