// Welcome screens of the customer displays and the text they draw.
//
//   server::ImagePtr pic = GenerateWelcomeScreen(300, 400, DriverVersion());
//   auto face = loadFont(24);                      // "epdFont.ttf" or Roboto Bold
//   if (face.ok()) addScreenLabel(canvas, 2, 320, "Platnost do: 1.2.2027", **face);
//
// Pictures are 8-bit RGBA (modules/images). Fonts are FreeType faces at 72
// dpi, so the size in points is the size in pixels.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "images/images.h"
#include "lib/error.h"

namespace kestova::driver::devices {

struct Colour {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

// A face of one size; made by loadFont, or the built-in bitmap font.
class FontFace {
 public:
  virtual ~FontFace() = default;
  // Layout line height: ascent plus descent, rounded up to a pixel.
  virtual int LineHeight() const = 0;
  // Recommended distance between baselines, rounded up to a pixel.
  virtual int Height() const = 0;
  // Advance of the text in 1/64 pixel.
  virtual long Advance26_6(std::string_view text) const = 0;
  virtual void Draw(server::Image& img, std::string_view text, int x, int y, Colour c) const = 0;
};

// The fixed 7 x 13 pixel bitmap font.
std::unique_ptr<FontFace> basicFont();

// The version text shown on the welcome screens ("dev" until set, and for "").
void SetDriverVersion(std::string version);
std::string DriverVersion();

// Folder of the font file and "default.png"; the executable's folder unless
// a test sets another ("" restores it).
void SetAssetFolderForTest(std::string folder);
lib::Result<std::string> assetFolder();

// "epdFont.ttf" of the asset folder when readable, else built-in Roboto
// Bold; a file that is no font gives the parser's error. Read anew each call.
lib::Result<std::unique_ptr<FontFace>> loadFont(double sizePixels);

// The welcome font size for a display whose smaller side is m pixels.
double welcomeFontSize(double m);

int measureString(const FontFace& face, std::string_view text);
void drawString(server::Image& img, const FontFace& face, std::string_view text, int x, int y, Colour c);
// Black text with its baseline at y from x, wrapped at the right edge.
void addScreenLabel(server::Image& img, int x, int y, std::string_view text, const FontFace& face);

// Fits into maxW x maxH keeping the ratio (bilinear), never enlarging.
server::ImagePtr scaleImage(const server::ImagePtr& img, int maxW, int maxH);
// Draws src over dst (alpha blended) with its top-left corner at (x, y).
void drawOver(server::Image& dst, const server::Image& src, int x, int y);
server::ImagePtr filledImage(int w, int h, Colour c);

// The built-in logo, decoded once; null when it cannot be decoded. A test
// may put other PNG bytes in its place ("" restores the built-in one).
server::ImagePtr loadDisplayLogo();
void SetLogoBytesForTest(std::string_view png);

// The welcome picture of w x h pixels; never fails.
server::ImagePtr GenerateWelcomeScreen(int w, int h, const std::string& version);

}  // namespace kestova::driver::devices
