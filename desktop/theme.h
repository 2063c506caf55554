// The pages' colours: the colour mode and the accent colour with a lighter
// and a darker shade.
//
//   desktop::SystemColors c = desktop::systemColors(IsDarkMode(), std::nullopt);
//   c.accentColor == "#0078D4"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/record.h"

namespace kestova::desktop {

struct SystemColors {
  std::string theme;  // "dark" or "light"
  std::string accentColor;
  std::string accentLight;
  std::string accentDark;
  static const lib::RecordInfo& Describe();
};

// "#RRGGBB" in upper-case hexadecimal.
std::string colorHex(int r, int g, int b);

// The colours for a colour mode and an accent value (red in bits 0 to 7,
// green 8 to 15, blue 16 to 23, the top byte unused): the shades are each
// channel plus 30 (at most 255) and minus 30 (at least 0). Without an accent
// value the fallback colours #0078D4, #106EBE, #005A9E.
SystemColors systemColors(bool dark, std::optional<std::uint32_t> accent);

}  // namespace kestova::desktop
