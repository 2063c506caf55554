// PNG, JPEG and WebP decoding over any bytes (raw, or as a Base64 data URL
// when the input starts with "data:"). A decoded picture is scaled and
// cropped as the previews are. No single allocation may exceed the pixel
// cap's raster (Image::kMaxPixels RGBA pixels) and a little: where a
// sanitizer runs, a malloc hook aborts on a larger one, so a small file that
// claims huge sides shows as a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "images/images.h"

// The sanitizers' runtime has it; the plain replay build does not.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

using kestova::server::Image;

constexpr std::size_t kLargestAllocation = static_cast<std::size_t>(Image::kMaxPixels) * 4 + (1u << 20);

void CheckSize(const volatile void*, std::size_t size) {
  if (size > kLargestAllocation) {
    static constexpr char kMsg[] = "allocation beyond the pixel cap\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    std::abort();
  }
}
void NoFree(const volatile void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  static const bool hooked = [] {
    if (&__sanitizer_install_malloc_and_free_hooks != nullptr) {
      __sanitizer_install_malloc_and_free_hooks(CheckSize, NoFree);
    }
    return true;
  }();
  (void)hooked;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ImagePtr img;
  if (text.starts_with("data:")) {
    auto decoded = decodeBase64Image(text);
    if (!decoded.ok()) return 0;
    img = decoded->image;
  } else {
    auto decoded = decodeImage(kestova::lib::Bytes(data, data + size));
    if (!decoded.ok()) return 0;
    img = *decoded;
  }
  if (img == nullptr || static_cast<std::int64_t>(img->width()) * img->height() > Image::kMaxPixels) std::abort();
  // Scaling large pictures takes long; what matters of them is the decode.
  if (static_cast<std::int64_t>(img->width()) * img->height() <= 1 << 20) {
    (void)resizeImage(cropImageToRatio(img, 3, 4), 30, 40);
  }
  return 0;
}
