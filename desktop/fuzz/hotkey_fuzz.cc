// The configuration's hotkey text, over any bytes: a parse that succeeds
// gives a key and a canonical text that parses to the same bits and key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = kestova::desktop::parseHotkey(text);
  if (!spec.ok()) return 0;
  if (spec->key == 0 || spec->text.empty()) __builtin_trap();
  auto again = kestova::desktop::parseHotkey(spec->text);
  if (!again.ok() || again->mods != spec->mods || again->key != spec->key) __builtin_trap();
  return 0;
}
