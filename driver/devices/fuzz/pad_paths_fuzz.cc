// Device paths and picture paths as the pad libraries get them: any bytes
// to a NUL-ended UTF-16 text. A text with a NUL is refused; any other gives
// well-formed UTF-16 (every surrogate in a pair) without a NUL inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/devices/pad_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto wide = kestova::driver::devices::toUTF16(text);
  if (text.find('\0') != std::string::npos) {
    if (wide.ok()) std::abort();
    return 0;
  }
  if (!wide.ok()) std::abort();
  const std::u16string& w = *wide;
  if (w.size() > text.size()) std::abort();
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char16_t c = w[i];
    if (c == 0) std::abort();
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] >= 0xE000) std::abort();
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      std::abort();
    }
  }
  return 0;
}
