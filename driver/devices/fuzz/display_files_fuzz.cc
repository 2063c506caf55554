// The two files the displays read from beside the driver: the first byte
// picks which one the rest becomes. Even: "epdFont.ttf", then a face, a
// wrapped label and a welcome screen with it. Odd: "default.png", then the
// e-ink idle picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmake/fuzz_temp_dir.h"
#include "driver/devices/eink.h"
#include "driver/devices/welcome_screen.h"

using namespace kestova::driver::devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    SetAssetFolderForTest(kestova::fuzz::TempDir());
    return true;
  }();
  (void)ready;
  const bool png = (data[0] & 1) != 0;
  const std::string other = kestova::fuzz::TempDir() + (png ? "/epdFont.ttf" : "/default.png");
  std::remove(other.c_str());
  kestova::fuzz::WriteTempFile(png ? "default.png" : "epdFont.ttf", data + 1, size - 1);
  if (png) {
    EInk eink("");
    auto pic = eink.PreparePlaceholderImage();
    if (pic->width() != kEInkWidth || pic->height() != kEInkHeight) std::abort();
    return 0;
  }
  auto face = loadFont(24);
  if (face.ok()) {
    auto canvas = std::const_pointer_cast<kestova::server::Image>(filledImage(300, 400, {255, 255, 255, 255}));
    addScreenLabel(*canvas, 2, 320, "Platnost do: 1.2.2027 \xc4\x8c\xc5\x98 eDoklady", **face);
  }
  auto welcome = GenerateWelcomeScreen(320, 200, "dev");
  if (welcome->width() != 320 || welcome->height() != 200) std::abort();
  return 0;
}
