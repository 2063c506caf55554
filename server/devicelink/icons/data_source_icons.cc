/*
 * Draws the data source pictures in code, encodes each as a PNG in memory and keeps them in a list
 * that is built on the first request. Each Draw function lays shapes on a Canvas from back to
 * front, since a later fill covers an earlier one, and some finish with grain. MakeIcon then
 * passes the canvas through EncodePNG, which chooses the pixel layout, and WritePNG, which drives
 * libpng, and adds a base64 copy. The kind chosen in BuildIcons must suit the canvas: only kRGBA
 * keeps transparency, and kPalette needs few colours.
 */
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>

#include "lib/format.h"
#include "server/devicelink/icons/data_source_icons.h"

namespace kestova::server {
namespace {

// EncodePNG passes an array of these to libpng as RGBA rows, so the field order and the lack of
// padding are part of the output format.
struct RGBA {
  std::uint8_t r, g, b, a;
};

// Takes 0xRRGGBB; the casts keep only the low byte of each shift, so 0x2a6fd6 gives r = 0x2a, g =
// 0x6f, b = 0xd6.
constexpr RGBA Hex(std::uint32_t rgb, std::uint8_t a = 255) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb), a};
}

// Blends each channel linearly, alpha included, and clamps t so that positions past either end
// keep the end colour. The 0.5 rounds to nearest: from 220 to 165 at t = 0.5 is 192.5, stored as
// 193.
RGBA Mix(RGBA a, RGBA b, double t) {
  auto m = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(x + (y - x) * std::clamp(t, 0.0, 1.0) + 0.5);
  };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

// A straight-alpha canvas with anti-aliased shapes painted "over" it.
class Canvas {
 public:
  Canvas(int w, int h, RGBA fill) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h, fill) {}

  int width() const { return w_; }
  int height() const { return h_; }
  // Pixels are stored row by row and the position is not checked, so callers must stay inside the
  // canvas, as Fill does by clipping its loop bounds.
  RGBA& at(int x, int y) { return px_[static_cast<std::size_t>(y) * w_ + x]; }
  const RGBA& at(int x, int y) const { return px_[static_cast<std::size_t>(y) * w_ + x]; }

  // Paints the pixels of a shape by their coverage (0..1, from its signed
  // distance) in the colour that `paint` gives for their position. `levels`
  // > 0 quantises the coverage, which keeps the number of colours small.
  template <class Shape, class Paint>
  void Fill(const Shape& shape, const Paint& paint, int levels = 0) {
    // The box is widened by a pixel because an anti-aliased edge reaches half a pixel outside the
    // shape, then clipped to the canvas; x1 and y1 are exclusive.
    const int x0 = std::max(0, static_cast<int>(std::floor(shape.box.x0)) - 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(shape.box.y0)) - 1);
    const int x1 = std::min(w_, static_cast<int>(std::ceil(shape.box.x1)) + 1);
    const int y1 = std::min(h_, static_cast<int>(std::ceil(shape.box.y1)) + 1);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // The distance is taken at the pixel's centre: on the edge (0) coverage is 0.5, half a
        // pixel inside it is 1, half a pixel outside it is 0.
        double cov = std::clamp(0.5 - shape(x + 0.5, y + 0.5), 0.0, 1.0);
        // With 6 levels a coverage of 0.4 becomes 2/6, and anything below 1/12 rounds to 0 and is
        // skipped.
        if (levels > 0) cov = std::round(cov * levels) / levels;
        if (cov <= 0) continue;
        // `paint` receives canvas coordinates, not coordinates relative to the shape, which
        // matters for gradients.
        Over(at(x, y), paint(x, y), cov);
      }
    }
  }
  template <class Shape>
  void Fill(const Shape& shape, RGBA colour, int levels = 0) {
    Fill(
        shape, [colour](int, int) { return colour; }, levels);
  }

  // Film grain: on about `percent` of the visible pixels, a deterministic,
  // evenly spread change of up to ±amp on each colour channel.
  void Grain(int amp, int percent, std::uint32_t seed) {
    if (amp <= 0) return;
    // A xorshift generator: the same seed gives the same grain on every run. The seed must not be
    // 0, because the shifts and XORs would then yield 0 for ever.
    std::uint32_t s = seed;
    auto next = [&s] {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      return s;
    };
    for (RGBA& p : px_) {
      // The alpha test comes first, so a fully transparent pixel uses up no random number;
      // changing which pixels are visible therefore shifts the grain on those after it.
      if (p.a == 0 || static_cast<int>(next() % 100) >= percent) continue;
      for (std::uint8_t* c : {&p.r, &p.g, &p.b}) {
        // For amp = 1 the remainder is 0 to 2 and n is -1 to 1; the clamp then keeps a 255 channel
        // from wrapping to 0.
        int n = static_cast<int>(next() % static_cast<std::uint32_t>(2 * amp + 1)) - amp;
        *c = static_cast<std::uint8_t>(std::clamp(*c + n, 0, 255));
      }
    }
  }

  const std::vector<RGBA>& pixels() const { return px_; }

 private:
  // Source-over blending for colours that are not premultiplied, hence the division by the
  // resulting alpha. White at coverage 0.5 on a transparent pixel gives alpha 128 but keeps its
  // channels at 255, so edges do not darken.
  static void Over(RGBA& dst, RGBA src, double cov) {
    if (cov >= 1 && src.a == 255) {
      dst = src;
      return;
    }
    const double sa = src.a / 255.0 * cov;
    const double da = dst.a / 255.0;
    const double oa = sa + da * (1 - sa);
    // Both sides are fully transparent here, and dividing by oa would be a division by zero.
    if (oa <= 0) {
      dst = {0, 0, 0, 0};
      return;
    }
    auto ch = [&](std::uint8_t s, std::uint8_t d) {
      return static_cast<std::uint8_t>((s * sa + d * da * (1 - sa)) / oa + 0.5);
    };
    dst = {ch(src.r, dst.r), ch(src.g, dst.g), ch(src.b, dst.b), static_cast<std::uint8_t>(oa * 255 + 0.5)};
  }

  int w_, h_;
  std::vector<RGBA> px_;
};

struct Box {
  double x0, y0, x1, y1;
};

// Shapes: a signed distance in pixels (negative inside) and the box that
// holds every pixel they touch.
struct RoundedRect {
  Box box;
  double r;
  RoundedRect(double x0, double y0, double x1, double y1, double radius) : box{x0, y0, x1, y1}, r(radius) {}
  double operator()(double x, double y) const {
    const double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
    // hx and hy are the half sizes of the core left after taking the radius off each side, so the
    // radius should not exceed half the shorter side. For a box 0..10 with r = 2, the point (10,
    // 5) gives qx = 2, qy = -3 and a distance of 2 - 2 = 0, on the edge.
    const double hx = (box.x1 - box.x0) / 2 - r, hy = (box.y1 - box.y0) / 2 - r;
    const double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - r;
  }
};

struct Circle {
  Box box;
  double cx, cy, r;
  Circle(double x, double y, double radius)
      : box{x - radius, y - radius, x + radius, y + radius}, cx(x), cy(y), r(radius) {}
  double operator()(double x, double y) const { return std::hypot(x - cx, y - cy) - r; }
};

// The radius runs along the middle of the stroke, half the width lying on each side: with radius
// 10 and width 2 the edges are at 9 and 11.
struct Ring {
  Box box;
  double cx, cy, r, half;
  Ring(double x, double y, double radius, double width)
      : box{x - radius - width, y - radius - width, x + radius + width, y + radius + width},
        cx(x),
        cy(y),
        r(radius),
        half(width / 2) {}
  double operator()(double x, double y) const { return std::abs(std::hypot(x - cx, y - cy) - r) - half; }
};

// The part of a shape below the horizontal line y = cut.
template <class Shape>
struct Below {
  Box box;
  Shape shape;
  double cut;
  Below(Shape s, double c) : box{s.box.x0, std::max(s.box.y0, c), s.box.x1, s.box.y1}, shape(s), cut(c) {}
  // The larger of two signed distances is negative only where both are, which intersects the shape
  // with the half-plane. y grows downwards, so cut - y is negative below the line.
  double operator()(double x, double y) const { return std::max(shape(x, y), cut - y); }
};

// The part of shape `a` that lies inside shape `b`.
template <class A, class B>
struct Inside {
  Box box;
  A a;
  B b;
  Inside(A first, B second)
      : box{std::max(first.box.x0, second.box.x0), std::max(first.box.y0, second.box.y0),
            std::min(first.box.x1, second.box.x1), std::min(first.box.y1, second.box.y1)},
        a(first),
        b(second) {}
  double operator()(double x, double y) const { return std::max(a(x, y), b(x, y)); }
};

// The gradient spans h rows from the top of the canvas, not of the shape. A panel starting at row
// 128 with h = 256 therefore begins halfway between the two colours.
auto Vertical(RGBA top, RGBA bottom, int h) {
  return [=](int, int y) { return Mix(top, bottom, static_cast<double>(y) / h); };
}

// Draws on a square of side `s` with coordinates given as fractions of it.
struct Scale {
  double s;
  double operator()(double f) const { return f * s; }
};

Canvas DrawEdoklady() {
  constexpr int kSide = 256;
  Scale u{kSide};
  Canvas c(kSide, kSide, {0, 0, 0, 0});
  c.Fill(RoundedRect(u(.02), u(.02), u(.98), u(.98), u(.2)), Vertical(Hex(0x2a6fd6), Hex(0x0b3c8c), kSide));
  // An identity card with a portrait and three lines of text.
  c.Fill(RoundedRect(u(.16), u(.28), u(.84), u(.72), u(.05)), Hex(0xffffff));
  // Named because it is used twice: as the portrait's background and as the clip that cuts the
  // shoulders' circle, centred on its bottom edge, down to the upper half.
  const RoundedRect frame(u(.22), u(.36), u(.42), u(.64), u(.02));
  c.Fill(frame, Hex(0x9fbce8));
  c.Fill(Circle(u(.32), u(.45), u(.055)), Hex(0x2a6fd6));
  c.Fill(Inside(Below(Circle(u(.32), u(.64), u(.085)), u(.53)), frame), Hex(0x2a6fd6));
  for (double y : {.40, .49, .58}) c.Fill(RoundedRect(u(.48), u(y), u(.78), u(y + .035), u(.015)), Hex(0x7f96b8));
  c.Grain(1, 5, 0x1234567u);
  return c;
}

Canvas DrawMobywatel() {
  constexpr int kSide = 256;
  Scale u{kSide};
  Canvas c(kSide, kSide, {0, 0, 0, 0});
  c.Fill(RoundedRect(u(.02), u(.02), u(.98), u(.98), u(.2)), Vertical(Hex(0xffffff), Hex(0xf1f1f1), kSide));
  // A phone whose screen carries the white and red of the flag.
  c.Fill(RoundedRect(u(.3), u(.1), u(.7), u(.9), u(.07)), Hex(0x1d1d1f));
  c.Fill(RoundedRect(u(.33), u(.17), u(.67), u(.5), u(.02)), Vertical(Hex(0xffffff), Hex(0xe8e8e8), kSide));
  c.Fill(RoundedRect(u(.33), u(.5), u(.67), u(.82), u(.02)), Vertical(Hex(0xdc143c), Hex(0xa50e2d), kSide));
  c.Fill(Circle(u(.5), u(.86), u(.022)), Hex(0x5a5a5e));
  c.Grain(1, 20, 0x2345678u);
  return c;
}

Canvas DrawMojeID() {
  constexpr int kSide = 225;
  Scale u{kSide};
  // Flat colours and a coarse edge, so that the picture fits a palette.
  Canvas c(kSide, kSide, Hex(0xffffff));
  // Each edge can blend in only a few steps, which holds the colour count under the palette's
  // limit of 256. More levels, a gradient or grain would multiply the colours and could make the
  // encoding fail.
  constexpr int kLevels = 6;
  c.Fill(Circle(u(.5), u(.5), u(.46)), Hex(0xf47b20), kLevels);
  c.Fill(Circle(u(.5), u(.38), u(.13)), Hex(0xffffff), kLevels);
  c.Fill(Inside(Below(Circle(u(.5), u(.8), u(.25)), u(.57)), Circle(u(.5), u(.5), u(.44))), Hex(0xffffff), kLevels);
  c.Fill(Ring(u(.5), u(.5), u(.46), u(.02)), Hex(0xc95d10), kLevels);
  return c;
}

Canvas DrawSmartID() {
  constexpr int kSide = 512;
  Scale u{kSide};
  Canvas c(kSide, kSide, {0, 0, 0, 0});
  c.Fill(RoundedRect(u(.02), u(.02), u(.98), u(.98), u(.22)), Vertical(Hex(0x14b8a6), Hex(0x0f5e6b), kSide));
  // A key: a ring with a shaft and two teeth.
  c.Fill(Ring(u(.36), u(.5), u(.13), u(.06)), Hex(0xffffff));
  // The shaft starts at .47, inside the ring's band (.46 to .52 on this side), so the two join
  // without a gap.
  c.Fill(RoundedRect(u(.47), u(.475), u(.82), u(.525), u(.02)), Hex(0xffffff));
  c.Fill(RoundedRect(u(.7), u(.5), u(.74), u(.62), u(.01)), Hex(0xffffff));
  c.Fill(RoundedRect(u(.77), u(.5), u(.81), u(.58), u(.01)), Hex(0xffffff));
  c.Grain(1, 4, 0x3456789u);
  return c;
}

Canvas DrawFullpageScanner() {
  constexpr int kSide = 1024;
  Scale u{kSide};
  Canvas c(kSide, kSide, Hex(0xe9eef3));
  // With radius 0 the border pixels' centres lie half a pixel inside, so they get full coverage
  // and nothing of the base colour shows.
  c.Fill(RoundedRect(0, 0, u(1), u(1), 0), Vertical(Hex(0xf4f7fa), Hex(0xcdd6df), kSide));
  // The scanner's body, its glass and a page on it with a light bar.
  c.Fill(RoundedRect(u(.08), u(.42), u(.92), u(.86), u(.05)), Vertical(Hex(0x5b6573), Hex(0x2f3540), kSide));
  c.Fill(RoundedRect(u(.13), u(.47), u(.87), u(.7), u(.02)), Hex(0x1c2430));
  c.Fill(RoundedRect(u(.24), u(.12), u(.76), u(.64), u(.015)), Hex(0xffffff));
  for (int i = 0; i < 8; ++i) {
    const double y = .2 + i * .05;
    c.Fill(RoundedRect(u(.3), u(y), u(i % 3 == 2 ? .55 : .7), u(y + .018), u(.008)), Hex(0xa9b4c2));
  }
  // Drawn after the page with alpha 200, so the page shows through: over white the red channel
  // becomes 127 * 200/255 + 55, about 155.
  c.Fill(RoundedRect(u(.1), u(.5), u(.9), u(.53), u(.012)), Hex(0x7fd7ff, 200));
  c.Fill(Circle(u(.8), u(.79), u(.025)), Hex(0x3ddc84));
  c.Grain(1, 85, 0x456789au);
  return c;
}

Canvas DrawMRZReader() {
  constexpr int kSide = 1024;
  Scale u{kSide};
  Canvas c(kSide, kSide, Hex(0xf2efe8));
  c.Fill(RoundedRect(0, 0, u(1), u(1), 0), Vertical(Hex(0xf7f4ee), Hex(0xd9d2c4), kSide));
  // A passport data page: portrait, text lines and the two lines of the
  // machine-readable zone.
  c.Fill(RoundedRect(u(.08), u(.2), u(.92), u(.8), u(.04)), Vertical(Hex(0xfbfbf8), Hex(0xe8e6de), kSide));
  const RoundedRect frame(u(.14), u(.27), u(.36), u(.57), u(.015));
  c.Fill(frame, Hex(0xc3ccd8));
  c.Fill(Circle(u(.25), u(.37), u(.055)), Hex(0x6b7a90));
  c.Fill(Inside(Below(Circle(u(.25), u(.58), u(.1)), u(.46)), frame), Hex(0x6b7a90));
  for (int i = 0; i < 5; ++i) {
    const double y = .29 + i * .055;
    c.Fill(RoundedRect(u(.42), u(y), u(i % 2 == 0 ? .84 : .7), u(y + .02), u(.008)), Hex(0x9aa3ae));
  }
  for (double y : {.64, .71}) {
    for (int i = 0; i < 22; ++i) {
      // Cells of .024 repeat every .034, leaving gaps of .01; the last of the 22 ends at .868,
      // inside the page's right edge at .92.
      const double x = .13 + i * .034;
      c.Fill(RoundedRect(u(x), u(y), u(x + .024), u(y + .04), u(.004)), Hex(0x2b2f36));
    }
  }
  c.Grain(1, 58, 0x56789abu);
  return c;
}

enum class PNGKind { kRGBA, kRGB, kPalette };

// What one PNG file holds: rows of `channels` bytes per pixel, and the
// palette of an indexed picture.
struct PNGSpec {
  int width = 0;
  int height = 0;
  int colorType = 0;
  int channels = 0;
  // Not owned: the pixels must stay alive and unmoved until WritePNG returns.
  const std::uint8_t* rows = nullptr;
  std::vector<png_color> palette;
  int level = 1;  // zlib compression level
};

// Called by libpng for each piece of output. A failed allocation is reported through png_error, so
// that no C++ exception travels through libpng's C frames.
void AppendToBytes(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<lib::Bytes*>(png_get_io_ptr(p));
  try {
    out->insert(out->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    png_error(p, "out of memory");
  }
}

// The output is in memory, so there is nothing to flush; with a null callback libpng would fall
// back on its own flush, meant for a FILE*.
void NoFlush(png_structp) {}

// libpng requires that its error handler does not return, so this one jumps back to the setjmp in
// WriteRows.
void KeepMessage(png_structp p, png_const_charp msg) {
  auto* err = static_cast<const char**>(png_get_error_ptr(p));
  *err = msg;
  png_longjmp(p, 1);
}

// Only plain values live in this frame, so libpng's long jump out of its
// callbacks skips no destructor.
bool WriteRows(png_structp p, png_infop info, const PNGSpec& spec, lib::Bytes* out) {
  // Must precede the libpng calls below, since an error in one of them resumes here with a
  // non-zero value and ends the write with false.
  if (setjmp(png_jmpbuf(p))) return false;
  png_set_write_fn(p, out, AppendToBytes, NoFlush);
  png_set_IHDR(p, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height), 8, spec.colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette and compression level must be set before png_write_info, which writes the chunks
  // that come ahead of the image data.
  if (!spec.palette.empty()) png_set_PLTE(p, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  png_set_compression_level(p, spec.level);
  png_write_info(p, info);
  // Rows are packed without padding: 1024 pixels of RGB take 3072 bytes.
  const std::size_t stride = static_cast<std::size_t>(spec.width) * spec.channels;
  for (int y = 0; y < spec.height; ++y) png_write_row(p, spec.rows + stride * y);
  png_write_end(p, info);
  return true;
}

lib::Result<lib::Bytes> WritePNG(const PNGSpec& spec) {
  // KeepMessage overwrites this through the pointer given to libpng; the default text remains when
  // the info struct could not be created.
  const char* message = "failed to write PNG";
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, KeepMessage, nullptr);
  if (p == nullptr) return lib::Error("failed to create PNG writer");
  png_infop info = png_create_info_struct(p);
  lib::Bytes out;
  out.reserve(static_cast<std::size_t>(spec.width) * spec.height * spec.channels / 2);
  const bool ok = info != nullptr && WriteRows(p, info, spec, &out);
  // Reached after success and failure alike, so the libpng structs are released on both paths.
  png_destroy_write_struct(&p, info != nullptr ? &info : nullptr);
  if (!ok) return lib::Error(message);
  return out;
}

lib::Result<lib::Bytes> EncodePNG(const Canvas& c, PNGKind kind) {
  PNGSpec spec;
  spec.width = c.width();
  spec.height = c.height();
  const std::vector<RGBA>& px = c.pixels();
  static_assert(sizeof(RGBA) == 4);
  if (kind == PNGKind::kRGBA) {
    spec.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    spec.channels = 4;
    spec.rows = reinterpret_cast<const std::uint8_t*>(px.data());
    return WritePNG(spec);
  }
  // Declared outside the branches because spec.rows points into it until WritePNG has finished.
  std::vector<std::uint8_t> bytes;
  if (kind == PNGKind::kRGB) {
    spec.colorType = PNG_COLOR_TYPE_RGB;
    spec.channels = 3;
    bytes.reserve(px.size() * 3);
    for (const RGBA& p : px) bytes.insert(bytes.end(), {p.r, p.g, p.b});
  } else {
    spec.colorType = PNG_COLOR_TYPE_PALETTE;
    spec.channels = 1;
    // Flat colours pack well, and quickly, at the strongest level; the
    // grained pictures take the fastest, where stronger levels cost several
    // times the time for little gain.
    spec.level = 9;
    std::map<std::uint32_t, std::uint8_t> index;
    bytes.reserve(px.size());
    for (const RGBA& p : px) {
      // Alpha is left out of the key, as it is from the RGB rows above, so both kinds expect an
      // opaque canvas.
      const std::uint32_t key = (std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b;
      auto it = index.find(key);
      if (it == index.end()) {
        // A PNG palette holds at most 256 entries and each index is one byte, so the 257th
        // distinct colour fails the picture.
        if (index.size() == 256) return lib::Error("too many colours for a palette");
        // The size is read before the insertion, so the first colour gets index 0, and the
        // push_back below keeps palette positions equal to the indexes.
        it = index.emplace(key, static_cast<std::uint8_t>(index.size())).first;
        spec.palette.push_back({p.r, p.g, p.b});
      }
      bytes.push_back(it->second);
    }
  }
  spec.rows = bytes.data();
  return WritePNG(spec);
}

// A failed encoding does not stop the list: the icon is still returned with its id and size,
// `error` set, and no PNG or base64 data filled in.
DataSourceIcon MakeIcon(std::string id, const Canvas& c, PNGKind kind) {
  DataSourceIcon icon;
  icon.id = std::move(id);
  icon.width = c.width();
  icon.height = c.height();
  auto png = EncodePNG(c, kind);
  if (!png.ok()) {
    icon.error = lib::Sprintf("failed to encode the %s picture: %v", icon.id, png.error());
    return icon;
  }
  icon.png = std::move(*png);
  icon.base64 = lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(icon.png.data()), icon.png.size()));
  return icon;
}

// The pictures with transparent corners use kRGBA; the others start from an opaque canvas and can
// drop alpha. The ids are what FindDataSourceIcon matches.
std::vector<DataSourceIcon> BuildIcons() {
  std::vector<DataSourceIcon> icons;
  icons.push_back(MakeIcon("CZ_EDOKLADY", DrawEdoklady(), PNGKind::kRGBA));
  icons.push_back(MakeIcon("PL_MOBYWATEL", DrawMobywatel(), PNGKind::kRGBA));
  icons.push_back(MakeIcon("CZ_MOJEID", DrawMojeID(), PNGKind::kPalette));
  icons.push_back(MakeIcon("EE_SMARTID", DrawSmartID(), PNGKind::kRGBA));
  icons.push_back(MakeIcon("FULLPAGE_SCANNER", DrawFullpageScanner(), PNGKind::kRGB));
  icons.push_back(MakeIcon("MRZ", DrawMRZReader(), PNGKind::kRGB));
  return icons;
}

}  // namespace

// The first call pays for drawing and encoding all the pictures; C++ guarantees that this happens
// once even with concurrent callers. The list is const from then on.
const std::vector<DataSourceIcon>& DataSourceIcons() {
  static const std::vector<DataSourceIcon> icons = BuildIcons();
  return icons;
}

// Needs an exact, case-sensitive id and returns null for an unknown one. The pointer refers into
// the static list, so the caller must not free it; a found icon may still carry an error instead
// of a picture.
const DataSourceIcon* FindDataSourceIcon(std::string_view id) {
  for (const DataSourceIcon& icon : DataSourceIcons())
    if (icon.id == id) return &icon;
  return nullptr;
}

}  // namespace kestova::server
