// Welcome screens and display text: font sizes, layouts (checked by where
// the ink lies), fitting, wrapping and the fall-backs. The screens are saved
// as PNG to $KESTOVA_SCREENSHOT_DIR when it is set, to be looked at.
#include "driver/devices/welcome_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "driver/devices/reader_test_util.h"
#include "testutil/testutil.h"

namespace kestova::driver::devices {
namespace {

// The start values lie beyond both ends, so the first inked pixel replaces all four through min
// and max. One pixel at (5, 7) gives {5, 7, 5, 7}.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive; x1 < 0 when empty
  bool empty() const { return x1 < 0; }
};

// Adds the three colour channels and leaves alpha out. White sums to 765 and a grey of 200 to
// exactly 600, so neither is ink, while a grey of 199 (597) is. Faint edge smoothing therefore
// does not widen a measured box.
bool inked(const server::Image& img, int x, int y) {
  const std::uint8_t* p = img.pixel(x, y);
  return p[0] + p[1] + p[2] < 600;
}

// The upper bounds x1 and y1 are exclusive here, unlike those of the returned Box. The window is
// clamped to the picture, so a caller may pass margins that reach past its edges.
Box inkIn(const server::Image& img, int x0, int y0, int x1, int y1) {
  Box b;
  for (int y = std::max(0, y0); y < std::min(img.height(), y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(img.width(), x1); ++x) {
      if (!inked(img, x, y)) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

// An unset or empty variable means nothing is written. A failed assertion marks the test as failed
// but returns only from this helper, so the calling test goes on.
void save(const server::Image& img, const std::string& name) {
  const char* dir = std::getenv("KESTOVA_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == 0) return;
  auto png = server::encodeImageToFormat(img, "png", 0);
  ASSERT_TRUE(png.ok());
  testutil::WriteFile(std::string(dir) + "/" + name, std::string(png->begin(), png->end()));
}

class WelcomeScreenTest : public testing::ReaderFixture {
 protected:
  // An asset folder of its own lets a test put an epdFont.ttf there and leave the other tests'
  // fonts alone.
  WelcomeScreenTest() { SetAssetFolderForTest(dir_.path()); }
  // Both overrides outlive a single test, so they are reset here. This body runs before dir_ is
  // destroyed, so the asset setting never names a folder that has gone.
  ~WelcomeScreenTest() override {
    SetAssetFolderForTest("");
    SetLogoBytesForTest("");
  }
  testutil::TempDir dir_;
};

// The expected values follow m/20 below 400, 24 + (m - 400)/33 from 400 and 40 + (m - 800)/40 from
// 800, capped at 72. For 480 that is 24 + 80/33, and 2080 just reaches the cap: 40 + 1280/40. The
// pairs 399/400 and 799/800 pin the jumps between the bands.
TEST(WelcomeFontSize, FollowsTheSmallerSideInThreeBands) {
  const struct {
    double m, size;
  } cases[] = {{200, 10}, {300, 15}, {399, 19.95}, {400, 24}, {480, 24 + 80.0 / 33},
               {799, 36.0909}, {800, 40}, {2000, 70}, {2080, 72}, {5000, 72}};
  for (const auto& c : cases) EXPECT_NEAR(welcomeFontSize(c.m), c.size, 0.001) << c.m;
}

// The tighter side sets the scale and the other side is rounded down: 300x200 into 256x384 is
// limited by the width, and 200 * 256 / 300 = 170.67 becomes 170.
TEST(ScaleImage, FitsWithoutEnlarging) {
  auto logo = filledImage(300, 200, {10, 20, 30, 255});
  const struct {
    int w, h, ow, oh;
  } cases[] = {{240, 200, 240, 160}, {256, 384, 256, 170}, {128, 160, 128, 85}, {300, 200, 300, 200}};
  for (const auto& c : cases) {
    auto out = scaleImage(logo, c.w, c.h);
    EXPECT_EQ(out->width(), c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(out->height(), c.oh) << c.w << "x" << c.h;
  }
  // This compares pointers, so a picture that already fits must come back as the same object and
  // not as an equal copy.
  EXPECT_EQ(scaleImage(logo, 320, 384), logo);  // the same picture when it fits
  EXPECT_EQ(scaleImage(logo, 240, 200)->pixel(100, 100)[2], 30);
}

// The logo boxes come from the scaled sizes. At 640x480 the logo is 256x170, so its top is (480 -
// 170) / 2 = 155 and its last row 324. At 300x400 it is 240 wide, which leaves (300 - 240) / 2 =
// 30 on each side.
TEST_F(WelcomeScreenTest, LayoutsPlaceLogoAndCentredTexts) {
  const struct {
    int w, h;
    Box logo;  // where the logo's picture lies
    const char* file;
  } cases[] = {
      {300, 400, {30, 60, 269, 219}, "welcome_300x400.png"},
      {640, 480, {10, 155, 265, 324}, "welcome_640x480.png"},
      {800, 480, {20, 140, 319, 339}, "welcome_800x480.png"},
      {320, 200, {10, 57, 137, 141}, "welcome_320x200.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto pic = GenerateWelcomeScreen(c.w, c.h, "1.2.3");
    ASSERT_EQ(pic->width(), c.w);
    ASSERT_EQ(pic->height(), c.h);
    save(*pic, c.file);
    // The logo's ink lies inside its box and spans most of it.
    Box logo = inkIn(*pic, c.logo.x0 - 5, c.logo.y0 - 5, c.logo.x1 + 6, c.logo.y1 + 6);
    ASSERT_FALSE(logo.empty());
    // The search window reached five pixels beyond the box on each side, so a misplaced logo shows
    // up as ink outside these limits instead of being cut off unseen.
    EXPECT_GE(logo.x0, c.logo.x0);
    EXPECT_LE(logo.x1, c.logo.x1);
    EXPECT_GE(logo.y0, c.logo.y0);
    EXPECT_LE(logo.y1, c.logo.y1);
    EXPECT_GT(logo.x1 - logo.x0, (c.logo.x1 - c.logo.x0) * 2 / 3);
  }
}

TEST_F(WelcomeScreenTest, PortraitTextsSitOnTheirBaselines) {
  // 15 is the size the screen itself picks for a smaller side of 300 (300 / 20), so L matches the
  // line height used in the picture.
  auto face = loadFont(15);
  ASSERT_TRUE(face.ok()) << face.status().message();
  const int L = (*face)->LineHeight();
  auto pic = GenerateWelcomeScreen(300, 400, "dev");
  // "Kestova Driver" has no descenders: its lowest ink row is just above
  // the baseline 250 + L; "Version dev" neither, at 260 + 2L.
  Box title = inkIn(*pic, 0, 225, 300, 250 + L + 1);
  // Starts on the row after the title's window, so no row of ink is counted for both texts.
  Box version = inkIn(*pic, 0, 250 + L + 1, 300, 260 + 2 * L + 1);
  ASSERT_FALSE(title.empty());
  ASSERT_FALSE(version.empty());
  EXPECT_NEAR(title.y1, 250 + L - 1, 1);
  EXPECT_NEAR(version.y1, 260 + 2 * L - 1, 1);
  // Equal margins mean x0 = 299 - x1, so the sum is near the width. The slack covers rounding and
  // the blank space around the outer letters.
  EXPECT_NEAR(title.x0 + title.x1, 300, 3);  // centred
  EXPECT_NEAR(version.x0 + version.x1, 300, 3);
  EXPECT_TRUE(inkIn(*pic, 0, 260 + 2 * L + 3, 300, 400).empty());
}

TEST_F(WelcomeScreenTest, UndecodableLogoGivesThreeCentredLines) {
  SetLogoBytesForTest("not a png");
  auto pic = GenerateWelcomeScreen(300, 400, "dev");
  save(*pic, "welcome_text_only.png");
  EXPECT_TRUE(WaitForText("Failed to decode embedded display logo"));
  EXPECT_TRUE(WaitForText("WelcomeScreen: Logo not available, using text fallback"));
  auto face = loadFont(15);
  ASSERT_TRUE(face.ok());
  const int L = (*face)->LineHeight();
  // The block is three line heights plus two gaps of 10, centred in 400 rows. If L were 18, B
  // would be (400 - 54 - 20) / 2 = 163 and the baselines 181, 209 and 237.
  const int B = (400 - 3 * L - 20) / 2;
  const int baselines[] = {L + B, 2 * L + B + 10, 3 * L + B + 20};
  int top = 0;
  for (int base : baselines) {
    Box line = inkIn(*pic, 0, top, 300, base + 1);
    ASSERT_FALSE(line.empty()) << base;
    EXPECT_NEAR(line.y1, base - 1, 1);
    EXPECT_NEAR(line.x0 + line.x1, 300, 3);
    // The next window opens below this baseline, so each text is measured by itself.
    top = base + 1;
  }
  // The same picture as drawing the three texts by hand on white.
  auto expect = std::const_pointer_cast<server::Image>(filledImage(300, 400, {255, 255, 255, 255}));
  const char* texts[] = {"Pellion", "Kestova Driver", "Version dev"};
  for (int i = 0; i < 3; ++i) {
    drawString(*expect, **face, texts[i], (300 - measureString(**face, texts[i])) / 2, baselines[i], {0, 0, 0, 255});
  }
  // Byte equality also proves that no trace of a logo was drawn, which the three windows alone
  // would not show.
  EXPECT_EQ(std::memcmp(expect->data(), pic->data(), pic->size_bytes()), 0);
  SetLogoBytesForTest("");
  EXPECT_TRUE(inkIn(*GenerateWelcomeScreen(300, 400, "dev"), 30, 60, 270, 220).x1 > 0);  // the logo is back
}

TEST_F(WelcomeScreenTest, FontFileThatIsNoFontGivesTheBasicFont) {
  testutil::WriteFile(dir_.Path("epdFont.ttf"), "this is not a font");
  auto face = loadFont(24);
  // A broken font file is reported as an error and not replaced by the built-in font, and that
  // error is what sends the screen to the basic font.
  ASSERT_FALSE(face.ok());
  auto pic = GenerateWelcomeScreen(300, 400, "dev");
  save(*pic, "welcome_basic_font.png");
  EXPECT_TRUE(WaitForText("WelcomeScreen: Failed to load TrueType font, using basic font"));
  EXPECT_FALSE(inkIn(*pic, 0, 225, 300, 400).empty());  // the texts are still drawn
}

TEST_F(WelcomeScreenTest, AFontFileIsReadAnewOnEveryCall) {
  // Loaded while the folder is still empty, so this is the built-in face. A cached face would make
  // the two widths below equal.
  auto builtIn = loadFont(24);
  ASSERT_TRUE(builtIn.ok());
  // Needs the DejaVu font installed at this path on the test machine.
  testutil::WriteFile(dir_.Path("epdFont.ttf"), testutil::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  auto dejavu = loadFont(24);
  ASSERT_TRUE(dejavu.ok());
  EXPECT_NE(measureString(**builtIn, "Kestova Driver"), measureString(**dejavu, "Kestova Driver"));
}

TEST_F(WelcomeScreenTest, LabelsThatFitAreDrawnUnchangedAndLongWordsStandAlone) {
  auto face = loadFont(24);
  ASSERT_TRUE(face.ok());
  const auto white = [] { return std::const_pointer_cast<server::Image>(filledImage(300, 400, {255, 255, 255, 255})); };
  // Fits: the very text, double spaces kept.
  auto a = white(), b = white();
  addScreenLabel(*a, 2, 320, "  Platnost do:   1.2.2027", **face);
  drawString(*b, **face, "  Platnost do:   1.2.2027", 2, 320, {0, 0, 0, 255});
  EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size_bytes()), 0);
  // Too wide: "ab" on the first line, the long word alone on the next, past
  // the right edge, and "cd" on a third.
  const std::string longWord(40, 'W');
  auto c = white(), d = white();
  // The tab and the double space both count as plain separators once a text has to be wrapped,
  // unlike in the label above that fits.
  addScreenLabel(*c, 2, 100, "ab\t " + longWord + "  cd", **face);
  // Wrapped lines advance by Height(), whereas the welcome screen's baselines are spaced by
  // LineHeight().
  const int h = (*face)->Height();
  drawString(*d, **face, "ab", 2, 100, {0, 0, 0, 255});
  drawString(*d, **face, longWord, 2, 100 + h, {0, 0, 0, 255});
  drawString(*d, **face, "cd", 2, 100 + 2 * h, {0, 0, 0, 255});
  EXPECT_EQ(std::memcmp(c->data(), d->data(), c->size_bytes()), 0);
  EXPECT_FALSE(inkIn(*c, 295, 100 + 2, 300, 100 + h).empty());  // runs to the edge
}

}  // namespace
}  // namespace kestova::driver::devices
