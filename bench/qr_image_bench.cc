// The login image work: composing the 500 × 1000 JPEG from a QR PNG of the size OPQ serves, and
// the area-filter scaling alone, up and down.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <string>

#include "login/qr_image.h"

namespace {

// A side × side black-and-white checkerboard of 3-pixel cells, like a QR code's modules.
bridge::RgbaImage modules(int side) {
  bridge::RgbaImage image;
  image.width = side;
  image.height = side;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const uint8_t v = ((x / 3 + y / 3) % 2) ? 255 : 0;
      image.pixels.insert(image.pixels.end(), {v, v, v, 255});
    }
  }
  return image;
}

std::string pngOf(const bridge::RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr);
  std::string bytes(size, '\0');
  png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr);
  bytes.resize(size);
  return bytes;
}

void BM_ComposeQrJpeg(benchmark::State& state) {
  const std::string png = pngOf(modules(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(bridge::composeQrJpeg(png));
}
BENCHMARK(BM_ComposeQrJpeg)->Arg(111)->Arg(600)->Unit(benchmark::kMillisecond);

void BM_ScaleImage(benchmark::State& state) {
  const bridge::RgbaImage source = modules(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bridge::scaleImage(source, 150, 150));
}
BENCHMARK(BM_ScaleImage)->Arg(111)->Arg(600)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
