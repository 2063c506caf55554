/*
 * Draws a white greeting picture with a logo, a title and a version line, and supplies the font,
 * text and scaling helpers for it. GenerateWelcomeScreen derives the font size from the smaller
 * side, loads a FreeType face or falls back to a bitmap font, and picks a layout by the canvas
 * shape, or plain text when there is no logo. Text and logo both reach the canvas through
 * blendPixel, which clips, so layouts need no edge checks of their own. Settings are guarded by
 * settingsMu; the cached logo has its own mutex, which is taken first when both are needed.
 */
#include "driver/devices/welcome_screen.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <stb_easy_font.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "driver/devices/manager.h"
#include "logging/logger.h"

// Byte arrays with their lengths, declared outside the namespace because they are global symbols.
// The font is the fallback of loadFont, the logo the default of loadDisplayLogo.
extern const unsigned char kestova_display_logo[];
extern const unsigned long kestova_display_logo_size;
extern const unsigned char kestova_builtin_font[];
extern const unsigned long kestova_builtin_font_size;

namespace kestova::driver::devices {

namespace {

// Also guards the logo settings further down. It is not recursive, so code holding it must not
// call DriverVersion, assetFolder or another function that locks it.
std::mutex settingsMu;
std::string driverVersion;  // guarded by settingsMu
std::string assetFolderOverride;  // guarded by settingsMu

// Code points of a UTF-8 text; a bad byte stands for itself.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The number of bytes that follow the lead byte, or -1 when the byte cannot start a character.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Catches a sequence cut off by the end of the text. The added 1 lets a plain ASCII byte in
    // last place pass.
    if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three following bytes. For C5 98 that leaves 5, and (5 << 6) | 0x18 gives U+0158.
    char32_t cp = n == 0 ? c : c & (0x3F >> n);
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Only the lead byte is used up; the bytes after it are looked at again as possible starts, so
    // one bad byte does not swallow good text.
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

// Blends a colour over a pixel with alpha that is not premultiplied; coverage scales the colour's
// own alpha. Black at coverage 128 over opaque white gives a = 128, inv = 127, oa = 255 and a
// channel of 255 * 127 / 255 = 127. Pixels outside the image are dropped, which is what lets
// callers draw past an edge.
void blendPixel(server::Image& img, int x, int y, Colour c, unsigned coverage) {
  if (x < 0 || y < 0 || x >= img.width() || y >= img.height() || coverage == 0) return;
  std::uint8_t* p = img.pixel(x, y);
  const unsigned a = c.a * coverage / 255;
  const unsigned inv = 255 - a;
  const unsigned da = p[3];
  const unsigned oa = a + da * inv / 255;
  // Both layers are fully transparent; going on would divide by zero.
  if (oa == 0) return;
  const unsigned char src[3] = {c.r, c.g, c.b};
  for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((src[k] * a + p[k] * da * inv / 255) / oa);
  p[3] = static_cast<std::uint8_t>(oa);
}

// A FreeType face; owns its library and the font bytes.
class FreeTypeFace final : public FontFace {
 public:
  FreeTypeFace(FT_Library lib, FT_Face face, std::vector<unsigned char> data)
      : lib_(lib), face_(face), data_(std::move(data)) {}
  ~FreeTypeFace() override {
    // The face goes before its library; data_ is freed after this body, when nothing reads it any
    // more.
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  int LineHeight() const override {
    const long asc = face_->size->metrics.ascender;
    // FreeType gives the descender as a negative number below the baseline, hence the sign. Values
    // are in 1/64 pixel: a sum of 1798 gives (1798 + 63) / 64 = 29.
    const long desc = -face_->size->metrics.descender;
    return static_cast<int>((asc + desc + 63) / 64);
  }
  int Height() const override { return static_cast<int>((face_->size->metrics.height + 63) / 64); }
  long Advance26_6(std::string_view text) const override {
    long adv = 0;
    for (char32_t cp : codePoints(text)) {
      // A character that fails to load adds no width, and Draw skips it as well, so measured and
      // drawn widths agree. Neither applies kerning.
      if (FT_Load_Char(face_, cp, FT_LOAD_DEFAULT) == 0) adv += face_->glyph->advance.x;
    }
    return adv;
  }
  void Draw(server::Image& img, std::string_view text, int x, int y, Colour c) const override {
    // The pen is kept in 1/64 pixel, so fractions of an advance add up over the text instead of
    // being lost at each glyph.
    long pen = static_cast<long>(x) * 64;
    for (char32_t cp : codePoints(text)) {
      if (FT_Load_Char(face_, cp, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = face_->glyph;
      const int gx = static_cast<int>(pen / 64) + g->bitmap_left;
      // y is the baseline, and bitmap_top counts upwards from it to the glyph's first row.
      const int gy = y - g->bitmap_top;
      for (unsigned r = 0; r < g->bitmap.rows; ++r) {
        for (unsigned col = 0; col < g->bitmap.width; ++col) {
          // The rendered bitmap holds one coverage byte per pixel. Rows are pitch bytes apart,
          // which may be more than the width.
          const unsigned char v = g->bitmap.buffer[r * g->bitmap.pitch + col];
          blendPixel(img, gx + static_cast<int>(col), gy + static_cast<int>(r), c, v);
        }
      }
      pen += g->advance.x;
    }
  }

 private:
  FT_Library lib_;
  FT_Face face_;
  std::vector<unsigned char> data_;
};

// stb_easy_font's 7 x 13 cell font, drawn from its quads.
class BasicFace final : public FontFace {
 public:
  int LineHeight() const override { return 13; }
  int Height() const override { return 13; }
  long Advance26_6(std::string_view text) const override {
    // stb_easy_font takes a mutable, NUL-terminated char pointer, so the view is copied.
    std::string s(text);
    return static_cast<long>(stb_easy_font_width(s.data())) * 64;
  }
  void Draw(server::Image& img, std::string_view text, int x, int y, Colour c) const override {
    std::string s(text);
    // A quad takes 64 bytes, so this leaves room for four quads per character and sixteen more.
    std::vector<char> buf(s.size() * 270 + 1024);
    // The cell's baseline lies 10 pixels below its top.
    const int quads = stb_easy_font_print(static_cast<float>(x), static_cast<float>(y - 10), s.data(), nullptr,
                                          buf.data(), static_cast<int>(buf.size()));
    const auto* v = reinterpret_cast<const float*>(buf.data());
    for (int q = 0; q < quads; ++q) {
      const float* p = v + q * 16;  // four vertices of x, y, z, colour
      // Vertices 0 and 2 are opposite corners. At four floats a vertex, the second corner starts
      // at index 8. Each quad is an upright rectangle and is filled at full coverage.
      const int x0 = static_cast<int>(p[0]), y0 = static_cast<int>(p[1]);
      const int x1 = static_cast<int>(p[8]), y1 = static_cast<int>(p[9]);
      for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) blendPixel(img, xx, yy, c, 255);
      }
    }
  }
};

std::string logoOverride;  // guarded by settingsMu
bool logoOverridden = false;  // guarded by settingsMu
// Lets SetLogoBytesForTest drop the cached picture without touching it: the cache is a static
// inside loadDisplayLogo under another mutex.
bool logoReset = false;       // the stored logo is to be decoded anew; guarded by settingsMu

constexpr Colour kWhite{255, 255, 255, 255};
constexpr Colour kBlack{0, 0, 0, 255};

// Level 0 is debug, 1 info and 2 warning; any other level writes nothing. Without a logger the
// message is dropped.
template <class... A>
void logAt(int level, logging::Message m, const A&... a) {
  logging::Logger* log = Log();
  if (log == nullptr) return;
  if (level == 0) log->Debug(m, a...);
  if (level == 1) log->Info(m, a...);
  if (level == 2) log->Warn(m, a...);
}

}  // namespace

std::unique_ptr<FontFace> basicFont() { return std::make_unique<BasicFace>(); }

void SetDriverVersion(std::string version) {
  std::lock_guard g(settingsMu);
  driverVersion = std::move(version);
}

std::string DriverVersion() {
  std::lock_guard g(settingsMu);
  // The copy is made while the lock is held, so a concurrent SetDriverVersion cannot change it
  // halfway.
  return driverVersion.empty() ? "dev" : driverVersion;
}

void SetAssetFolderForTest(std::string folder) {
  std::lock_guard g(settingsMu);
  assetFolderOverride = std::move(folder);
}

lib::Result<std::string> assetFolder() {
  {
    std::lock_guard g(settingsMu);
    if (!assetFolderOverride.empty()) return assetFolderOverride;
  }
  std::error_code ec;
  // The link points at the running binary itself, so the result does not depend on the working
  // directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return lib::Errorf("failed to get executable path: %w", lib::Error(ec.message()));
  return exe.parent_path().string();
}

lib::Result<std::unique_ptr<FontFace>> loadFont(double sizePixels) {
  auto folder = assetFolder();
  if (!folder.ok()) return folder.status().error();
  std::vector<unsigned char> data;
  const std::string path = *folder + "/epdFont.ttf";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      logAt(1, "EInk: Failed to load font file", "error", std::string("read error"));
      // Drops a partly read file, because empty data is the sign to use the built-in font below.
      // An empty font file ends there too.
      data.clear();
    }
  } else if (errno != ENOENT) {
    logAt(1, "EInk: Failed to load font file", "error", std::string(std::strerror(errno)));
  }
  if (data.empty()) data.assign(kestova_builtin_font, kestova_builtin_font + kestova_builtin_font_size);

  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return lib::Error("failed to start the font engine");
  FT_Face face = nullptr;
  // The face keeps pointing into data from here on, so data must not grow or be reassigned.
  if (const FT_Error e = FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face); e != 0) {
    FT_Done_FreeType(lib);
    // FT_Error_String returns null when FreeType is built without error texts.
    return lib::Errorf("failed to parse font: %w", lib::Error(FT_Error_String(e) ? FT_Error_String(e) : "unknown file format"));
  }
  // The size in 1/64 units: 24 pixels become 1536.
  const auto size64 = static_cast<FT_F26Dot6>(std::lround(sizePixels * 64));
  if (const FT_Error e = FT_Set_Char_Size(face, 0, size64, 72, 72); e != 0) {
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return lib::Errorf("failed to size font: %w", lib::Error(FT_Error_String(e) ? FT_Error_String(e) : "invalid size"));
  }
  // Moving a vector hands over its storage unchanged, so the face's pointer into the bytes stays
  // valid.
  return std::unique_ptr<FontFace>(std::make_unique<FreeTypeFace>(lib, face, std::move(data)));
}

// Three ranges, with a jump at each border: 300 gives 15, 399 gives 19.95, 400 gives 24, 480 gives
// about 26.4 and 800 gives 40. The cap of 72 is reached at 2080.
double welcomeFontSize(double m) {
  if (m < 400) return m / 20;
  if (m < 800) return 24 + (m - 400) / 33;
  return std::min(72.0, 40 + (m - 800) / 40);
}

int measureString(const FontFace& face, std::string_view text) {
  return static_cast<int>((face.Advance26_6(text) + 63) / 64);
}

void drawString(server::Image& img, const FontFace& face, std::string_view text, int x, int y, Colour c) {
  face.Draw(img, text, x, y, c);
}

// Text that fits is drawn as it stands, with its spacing. Otherwise it is split at blanks and
// filled line by line, so runs of blanks shrink to one. With room for 100 and words 60, 50 and 30
// wide, the first stands alone and the other two share the second line.
void addScreenLabel(server::Image& img, int x, int y, std::string_view text, const FontFace& face) {
  const int room = img.width() - x;
  if (measureString(face, text) <= room) {
    drawString(img, face, text, x, y, kBlack);
    return;
  }
  std::vector<std::string> words;
  std::string w;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t') {
      if (!w.empty()) words.push_back(std::move(w));
      // Brings the moved-from string back to a known empty state before it is filled again.
      w.clear();
    } else {
      w.push_back(ch);
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  std::string line;
  for (const std::string& word : words) {
    const std::string cand = line.empty() ? word : line + " " + word;
    if (measureString(face, cand) > room) {
      // A single word wider than the room gets a line to itself and is clipped at the image edge;
      // line stays empty for the next word.
      if (line.empty()) {
        drawString(img, face, word, x, y, kBlack);
      } else {
        drawString(img, face, line, x, y, kBlack);
        line = word;
      }
      y += face.Height();
    } else {
      line = cand;
    }
  }
  if (!line.empty()) drawString(img, face, line, x, y, kBlack);
}

server::ImagePtr filledImage(int w, int h, Colour c) {
  auto img = std::make_shared<server::Image>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img->pixel(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return img;
}

server::ImagePtr scaleImage(const server::ImagePtr& img, int maxW, int maxH) {
  // A picture that fits comes back as the same shared object, not a copy.
  if (img->width() <= maxW && img->height() <= maxH) return img;
  // The tighter side decides: 640 x 400 into 320 x 384 gives r = 0.5 and 320 x 200.
  const double r = std::min(static_cast<double>(maxW) / img->width(), static_cast<double>(maxH) / img->height());
  const int nw = static_cast<int>(img->width() * r);
  const int nh = static_cast<int>(img->height() * r);
  auto out = std::make_shared<server::Image>(nw, nh);
  // Dropping the fraction can bring the short side of a very long picture to 0, as with 1000 x 1
  // into 100 x 100; the resizer is then skipped and an empty image returned.
  if (nw > 0 && nh > 0) {
    // Four channels with alpha at index 3 and not premultiplied, so transparent pixels do not
    // bleed their colour into the edges.
    stbir_resize_uint8_generic(img->data(), img->width(), img->height(), static_cast<int>(img->stride()), out->data(),
                               nw, nh, static_cast<int>(out->stride()), 4, 3, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  }
  return out;
}

void drawOver(server::Image& dst, const server::Image& src, int x, int y) {
  for (int sy = 0; sy < src.height(); ++sy) {
    for (int sx = 0; sx < src.width(); ++sx) {
      const std::uint8_t* p = src.pixel(sx, sy);
      // Alpha is passed as coverage of an opaque colour; passing it in both places would apply it
      // twice.
      blendPixel(dst, x + sx, y + sy, Colour{p[0], p[1], p[2], 255}, p[3]);
    }
  }
}

void SetLogoBytesForTest(std::string_view png) {
  std::lock_guard g(settingsMu);
  logoOverride = std::string(png);
  logoOverridden = !png.empty();
  logoReset = true;
}

server::ImagePtr loadDisplayLogo() {
  // Decoded once for the process; a failed decoding is tried again next time.
  static std::mutex logoMu;
  static server::ImagePtr logo;  // guarded by logoMu
  // Held through the decoding, so threads that arrive together decode the logo once and share the
  // result.
  std::lock_guard g(logoMu);
  {
    std::lock_guard s(settingsMu);
    // The flag is used up before the cache is consulted. If a test sets other bytes between this
    // lock and the next, it raises the flag again and the following call decodes anew.
    if (logoReset) logo = nullptr;
    logoReset = false;
  }
  if (logo) return logo;
  lib::Bytes bytes;
  {
    std::lock_guard s(settingsMu);
    if (logoOverridden) {
      // Copied, so that decoding runs without holding settingsMu.
      bytes.assign(logoOverride.begin(), logoOverride.end());
    } else {
      bytes.assign(kestova_display_logo, kestova_display_logo + kestova_display_logo_size);
    }
  }
  auto decoded = server::decodeImage(bytes);
  if (!decoded.ok()) {
    logAt(2, "Failed to decode embedded display logo", "error", decoded.status().message());
    return nullptr;
  }
  logo = *decoded;
  return logo;
}

namespace {

struct Texts {
  std::string title = "Kestova Driver";
  std::string version;
};

// The logo is centred in the left 40%, then shifted right by 10; the text is centred in the rest
// with a 20 pixel margin. On 800 x 480 the logo box is 320 x 384. With a line height of 31, B =
// (480 - 62 - 10) / 2 = 204, which puts the baselines at 235 and 276.
void landscape(server::Image& c, const FontFace& f, const server::ImagePtr& logo, const Texts& t) {
  const int w = c.width(), h = c.height();
  const int T = measureString(f, t.title), V = measureString(f, t.version), L = f.LineHeight();
  const int C = w * 40 / 100;
  auto scaled = scaleImage(logo, C, h * 80 / 100);
  drawOver(c, *scaled, (C - scaled->width()) / 2 + 10, (h - scaled->height()) / 2);
  const int B = (h - 2 * L - 10) / 2;
  drawString(c, f, t.title, C + (w - C - T - 20) / 2 + 20, L + B, kBlack);
  drawString(c, f, t.version, C + (w - C - V - 20) / 2 + 20, 2 * L + B + 10, kBlack);
}

// The text hangs from the scaled logo's height rather than a fixed row. On 300 x 400 the box is
// 240 x 200 and Q is 50, so the logo starts at 60. A logo 200 high and a line height of 20 give
// baselines at 310 and 340.
void portrait(server::Image& c, const FontFace& f, const server::ImagePtr& logo, const Texts& t) {
  const int w = c.width(), h = c.height();
  const int T = measureString(f, t.title), V = measureString(f, t.version), L = f.LineHeight();
  auto scaled = scaleImage(logo, w * 80 / 100, h * 50 / 100);
  const int Q = (h * 50 / 100) / 4;
  drawOver(c, *scaled, (w - scaled->width()) / 2, Q + 10);
  drawString(c, f, t.title, (w - T) / 2, Q + scaled->height() + L + 40, kBlack);
  drawString(c, f, t.version, (w - V) / 2, Q + scaled->height() + 2 * L + 50, kBlack);
}

void textOnly(server::Image& c, const FontFace& f, const Texts& t) {
  const int w = c.width(), h = c.height(), L = f.LineHeight();
  // The block is three lines and two gaps of 10 pixels; B is what remains above it when centred.
  // Baselines are L + 10 apart.
  const int B = (h - 3 * L - 20) / 2;
  const std::string brand = "Pellion";
  drawString(c, f, brand, (w - measureString(f, brand)) / 2, L + B, kBlack);
  drawString(c, f, t.title, (w - measureString(f, t.title)) / 2, 2 * L + B + 10, kBlack);
  drawString(c, f, t.version, (w - measureString(f, t.version)) / 2, 3 * L + B + 20, kBlack);
}

}  // namespace

server::ImagePtr GenerateWelcomeScreen(int w, int h, const std::string& version) {
  auto canvasC = filledImage(w, h, kWhite);
  // The image was just made and nobody else holds it, so writing through the cast is sound.
  auto canvas = std::const_pointer_cast<server::Image>(canvasC);
  const double size = welcomeFontSize(static_cast<double>(std::min(w, h)));
  std::unique_ptr<FontFace> face;
  // Any failure, a broken font file included, ends in the bitmap font; the picture is still drawn.
  if (auto f = loadFont(size); f.ok()) {
    face = std::move(*f);
  } else {
    logAt(0, "WelcomeScreen: Failed to load TrueType font, using basic font", "error", f.status().message());
    face = basicFont();
  }
  Texts t{.version = "Version " + version};
  auto logo = loadDisplayLogo();
  if (logo) {
    // A square canvas takes the landscape layout.
    if (w < h) {
      portrait(*canvas, *face, logo, t);
    } else {
      landscape(*canvas, *face, logo, t);
    }
    return canvas;
  }
  logAt(0, "WelcomeScreen: Logo not available, using text fallback");
  auto fresh = std::const_pointer_cast<server::Image>(filledImage(w, h, kWhite));
  textOnly(*fresh, *face, t);
  return fresh;
}

}  // namespace kestova::driver::devices
