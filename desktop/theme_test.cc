// The pages' colours and the tray's tooltip text.
#include <gtest/gtest.h>

#include "desktop/helpers.h"
#include "desktop/theme.h"

namespace kestova::desktop {
namespace {

// Each row packs the accent with blue above green above red, so the colour text shows the bytes in
// reverse order. In the first row 0, 120, 212 plus 30 is 1E, 96, F2, and minus 30 it is 00, 5A,
// B6; its top byte FF must have no effect.
TEST(SystemColorsTest, ShadesFollowTheAccentValue) {
  struct Case {
    std::uint32_t accent;
    const char* color;
    const char* light;
    const char* dark;
  } cases[] = {
      {0xFFD47800, "#0078D4", "#1E96F2", "#005AB6"},
      {0x00F01414, "#1414F0", "#3232FF", "#0000D2"},  // 240 gives 255 light, 20 gives 0 dark
      {0x00000000, "#000000", "#1E1E1E", "#000000"},
      {0x00FFFFFF, "#FFFFFF", "#FFFFFF", "#E1E1E1"},
  };
  for (const Case& c : cases) {
    const SystemColors got = systemColors(true, c.accent);
    EXPECT_EQ(got.accentColor, c.color) << std::hex << c.accent;
    EXPECT_EQ(got.accentLight, c.light) << std::hex << c.accent;
    EXPECT_EQ(got.accentDark, c.dark) << std::hex << c.accent;
    EXPECT_EQ(got.theme, "dark");
  }
}

// The fallback shades are fixed texts and do not follow the plus or minus 30 rule.
TEST(SystemColorsTest, WithoutAnAccentTheFallbackColours) {
  const SystemColors got = systemColors(false, std::nullopt);
  EXPECT_EQ(got.theme, "light");
  EXPECT_EQ(got.accentColor, "#0078D4");
  EXPECT_EQ(got.accentLight, "#106EBE");
  EXPECT_EQ(got.accentDark, "#005A9E");
}

// The server line needs an id with exactly one slash in these rows, even with nothing after it;
// the connection line depends on started, so a connected but unstarted row has none.
TEST(TrayTooltipTest, LinesByDeviceIDAndConnection) {
  struct Case {
    const char* id;
    bool started, connected;
    const char* want;
  } cases[] = {
      {"ABCD/CLIENT7", false, false, "Pellion - Kestova\nTerminálový server: CLIENT7"},
      {"ABCD/CLIENT7", true, true, "Pellion - Kestova\nTerminálový server: CLIENT7\nSpojení: OK"},
      {"ABCD/CLIENT7", true, false, "Pellion - Kestova\nTerminálový server: CLIENT7\nSpojení: Server není připraven"},
      {"A/B/C", true, true, "Pellion - Kestova\nSpojení: OK"},
      {"ABCD", false, true, "Pellion - Kestova"},
      {"ABCD/", false, false, "Pellion - Kestova\nTerminálový server: "},
  };
  for (const Case& c : cases) EXPECT_EQ(trayTooltip(c.id, c.started, c.connected), c.want) << c.id;
}

}  // namespace
}  // namespace kestova::desktop
