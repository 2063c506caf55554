// The confirmation preview on the operator's path: a 4000 x 3000 scan or
// photo arrives as Base64 JPEG and is fitted into 300 x 400 before it is sent
// to the desktop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base64.h"
#include "images/images.h"

namespace {

using namespace kestova;

// A photo-like picture: smooth gradients with some noise, so the JPEG is of a
// realistic size.
server::ImagePtr MakePhoto(int w, int h) {
  auto img = std::make_shared<server::Image>(w, h);
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = img->pixel(x, y);
      int noise = static_cast<int>(seed >> 28) - 8;
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(((x ^ y) & 255) / 2 + 64 + noise, 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

const std::string& PhotoBase64() {
  static const std::string b64 = [] {
    auto jpeg = server::encodeImageToJPEG(*MakePhoto(4000, 3000), 90);
    if (!jpeg.ok()) return std::string();
    return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
  }();
  return b64;
}

// The whole preview path: Base64 and JPEG decoding, fitting, JPEG encoding.
void BM_PreviewFromBase64JPEG(benchmark::State& state) {
  const std::string& b64 = PhotoBase64();
  for (auto _ : state) {
    auto decoded = server::decodeBase64Image(b64);
    if (!decoded.ok()) {
      state.SkipWithError(decoded.error().message().c_str());
      return;
    }
    server::ImagePtr preview = server::resizeImage(decoded->image, 300, 400);
    auto jpeg = server::encodeImageToJPEG(*preview, 85);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_PreviewFromBase64JPEG)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64JPEG(benchmark::State& state) {
  const std::string& b64 = PhotoBase64();
  for (auto _ : state) {
    auto decoded = server::decodeBase64Image(b64);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeBase64JPEG)->Unit(benchmark::kMillisecond);

// Fitting alone.
void BM_Resize4000x3000Into300x400(benchmark::State& state) {
  server::ImagePtr photo = MakePhoto(4000, 3000);
  for (auto _ : state) {
    server::ImagePtr preview = server::resizeImage(photo, 300, 400);
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_Resize4000x3000Into300x400)->Unit(benchmark::kMillisecond);

}  // namespace
