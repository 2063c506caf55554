/*
 * Builds the colour set that the pages use from a mode flag and an optional packed accent number.
 * systemColors splits the number into channels, shifts each one for the two shades and has
 * colorHex write the texts; Describe lists the fields under the names they are serialized with.
 */
#include "desktop/theme.h"

#include <algorithm>

#include "lib/format.h"
#include "lib/record_builder.h"

namespace kestova::desktop {

const lib::RecordInfo& SystemColors::Describe() {
  using Self = SystemColors;
  // Built on the first call and then shared, so the returned reference stays valid.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SystemColors")
                                          .KESTOVA_FIELD(theme, "theme", kAlways)
                                          .KESTOVA_FIELD(accentColor, "accentColor", kAlways)
                                          .KESTOVA_FIELD(accentLight, "accentLight", kAlways)
                                          .KESTOVA_FIELD(accentDark, "accentDark", kAlways)
                                          .Build();
  return info;
}

std::string colorHex(int r, int g, int b) { return lib::Sprintf("#%02X%02X%02X", r, g, b); }

SystemColors systemColors(bool dark, std::optional<std::uint32_t> accent) {
  SystemColors c;
  c.theme = dark ? "dark" : "light";
  if (!accent) {
    c.accentColor = "#0078D4";
    c.accentLight = "#106EBE";
    c.accentDark = "#005A9E";
    return c;
  }
  // Red sits in the lowest byte: 0xFFD47800 gives r 0, g 120, b 212, and the top byte is masked
  // away.
  const int r = static_cast<int>(*accent & 0xFF);
  const int g = static_cast<int>((*accent >> 8) & 0xFF);
  const int b = static_cast<int>((*accent >> 16) & 0xFF);
  auto up = [](int v) { return std::min(v + 30, 255); };
  auto down = [](int v) { return std::max(v - 30, 0); };
  c.accentColor = colorHex(r, g, b);
  c.accentLight = colorHex(up(r), up(g), up(b));
  c.accentDark = colorHex(down(r), down(g), down(b));
  return c;
}

}  // namespace kestova::desktop
