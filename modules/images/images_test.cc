/*
 * Checks decoding, encoding, scaling and cropping against small rasters painted in memory. Painter
 * functions derive a pixel's colour from its coordinates, and libpng, TurboJPEG and libwebp turn
 * the rasters into reference files, so the decoders meet bytes that the module's own encoders did
 * not write. The encoder tests go the other way and decode their output again. Lossless results
 * are compared exactly, JPEG results with a tolerance. The crop tests read source coordinates back
 * out of the result's colours, and the portrait tests run the whole chain from text to text.
 */
#include "images/images.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "lib/base64.h"

namespace kestova::server {
namespace {

using PixelFn = std::function<void(int x, int y, std::uint8_t* rgba)>;

// Runs `fn` once per pixel, row by row, with a pointer to that pixel's four writable bytes. A
// channel the painter leaves alone stays 0, since a new image is fully transparent. The result is
// still mutable and converts to ImagePtr where a test needs one.
std::shared_ptr<Image> MakeImage(int w, int h, const PixelFn& fn) {
  auto img = std::make_shared<Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) fn(x, y, img->pixel(x, y));
  return img;
}

// Each pixel names its own position, so a crop's origin can be read back.
void PositionPixel(int x, int y, std::uint8_t* p) {
  // R and B hold the low eight bits of x and y; G holds the next four bits of x in its lower half
  // and those of y in its upper half. Coordinates are therefore distinct up to 4095. For (1000,
  // 900), that is 0x3E8 and 0x384, the bytes are R = 0xE8, G = 0x33, B = 0x84.
  p[0] = static_cast<std::uint8_t>(x & 255);
  p[1] = static_cast<std::uint8_t>(((x >> 8) & 15) | ((y >> 8) << 4));
  p[2] = static_cast<std::uint8_t>(y & 255);
  p[3] = 255;
}
// The inverse of PositionPixel: R = 0xE8 and G = 0x33 give 0xE8 + 3 * 256 = 1000. It needs
// unaltered bytes, so it works on crops but not on scaled or JPEG pictures.
int PosX(const std::uint8_t* p) { return p[0] | ((p[1] & 15) << 8); }
int PosY(const std::uint8_t* p) { return p[2] | ((p[1] >> 4) << 8); }

// Reference encoders straight from the libraries.
lib::Bytes LibPNG(const Image& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = img.width();
  png.height = img.height();
  png.format = PNG_FORMAT_RGBA;
  // The writer runs twice: with a null buffer it just reports the size needed, then it fills a
  // buffer of that size. A row stride of 0 means rows without padding, which is how Image stores
  // them.
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, img.data(), 0, nullptr));
  lib::Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, img.data(), 0, nullptr));
  // The second call sets `size` to the bytes really written, so the buffer is trimmed to it.
  out.resize(size);
  return out;
}

// Full chroma resolution (4:4:4) keeps the colour loss small enough for a tight tolerance.
// TurboJPEG ignores the alpha byte of RGBA input, so colours go in as they are, without blending.
lib::Bytes LibJPEG(const Image& img, int quality = 90) {
  tjhandle tj = tjInitCompress();
  // Starting from a null pointer lets TurboJPEG allocate the output itself, so the buffer has to
  // go back through tjFree once its bytes are copied.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, img.data(), img.width(), 0, img.height(), TJPF_RGBA, &buf, &size, TJSAMP_444,
                        quality, 0),
            0);
  lib::Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Lossless WebP keeps visible pixels exactly, but libwebp may change the colour under alpha 0.
// Pictures compared byte for byte after this encoder must therefore have no fully transparent
// pixels.
lib::Bytes LibWebPLossless(const Image& img) {
  std::uint8_t* buf = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(img.data(), img.width(), img.height(),
                                            static_cast<int>(img.stride()), &buf);
  // libwebp reports failure as size 0.
  EXPECT_GT(size, 0u);
  lib::Bytes out(buf, buf + size);
  WebPFree(buf);
  return out;
}

std::string B64(const lib::Bytes& b) {
  return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The tolerance applies to each channel separately, alpha included. Sizes are compared first, so
// the byte loop can index both images with the same range.
bool SamePixels(const Image& a, const Image& b, int tolerance = 0) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (std::size_t i = 0; i < a.size_bytes(); ++i)
    if (std::abs(int(a.data()[i]) - int(b.data()[i])) > tolerance) return false;
  return true;
}

// Plain char may be signed, in which case '\x89' is -119 while the file byte is 137; the cast
// makes both unsigned before they are compared. The size check keeps std::equal from reading past
// a short buffer.
bool StartsWithBytes(const lib::Bytes& b, std::string_view sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin(),
                                              [](char c, std::uint8_t u) { return std::uint8_t(c) == u; });
}

// Every channel varies, so swapped channels, rows or columns show up. Alpha is 255 in each fourth
// column and 40 + 5y elsewhere, which does not reach 0 at the sizes used here; exact WebP
// comparison depends on that.
auto Colourful = [](int x, int y, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(x * 13);
  p[1] = static_cast<std::uint8_t>(y * 7);
  p[2] = static_cast<std::uint8_t>((x + y) * 3);
  p[3] = static_cast<std::uint8_t>(x % 4 == 0 ? 255 : 40 + y * 5);
};

TEST(DecodeBase64Image, FormatsAndPrefixes) {
  auto img = MakeImage(17, 11, Colourful);
  // JPEG has no alpha and blurs hard edges, so its source is opaque and smooth. The factors avoid
  // wrap-around: 63 * 4 = 252 and 47 * 5 = 235 both fit in a byte.
  auto opaque = MakeImage(64, 48, [](int x, int y, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(x * 4);
    p[1] = static_cast<std::uint8_t>(y * 5);
    p[2] = 128;
    p[3] = 255;
  });
  lib::Bytes png = LibPNG(*img);
  lib::Bytes webp = LibWebPLossless(*img);
  lib::Bytes jpeg = LibJPEG(*opaque, 95);

  // `bytes` and `want` point at the locals above, which have to outlive the table.
  struct Case {
    std::string text;
    const char* format;
    const lib::Bytes* bytes;
    const Image* want;
    int tolerance;
  };
  const Case cases[] = {
      {"data:image/png;base64," + B64(png), "png", &png, img.get(), 0},
      {B64(png), "png", &png, img.get(), 0},
      {"data:image/jpeg;base64," + B64(webp), "webp", &webp, img.get(), 0},  // media type is not looked at
      {B64(webp), "webp", &webp, img.get(), 0},
      {"data:," + B64(jpeg), "jpeg", &jpeg, opaque.get(), 6},
      {B64(jpeg), "jpeg", &jpeg, opaque.get(), 6},
  };
  for (const Case& c : cases) {
    auto d = decodeBase64Image(c.text);
    ASSERT_TRUE(d.ok()) << c.format << ": " << d.error().message();
    EXPECT_EQ(d->format, c.format);
    // `data` must be the file exactly as it was carried in the text, not a re-encoded picture.
    EXPECT_EQ(d->data, *c.bytes) << c.format;
    EXPECT_TRUE(SamePixels(*d->image, *c.want, c.tolerance)) << c.format;
  }
}

TEST(DecodeBase64Image, Errors) {
  auto img = MakeImage(5, 4, Colourful);
  lib::Bytes png = LibPNG(*img);
  std::string std_b64 = B64(png);
  std::string_view png_view(reinterpret_cast<const char*>(png.data()), png.size());
  std::string url_b64 = lib::Base64Encode(png_view, lib::Base64Alphabet::kURL, true);
  ASSERT_NE(url_b64, std_b64);  // the data holds bytes that differ between the alphabets
  // Two bytes give a final group with one "=".
  std::string unpadded = lib::Base64Encode("ab", lib::Base64Alphabet::kStandard, false);
  // The explicit length is needed because the data holds zero bytes; without it the string would
  // end at the first of them. GIF is a real image format outside the recognised three, so the
  // refusal concerns the format, not damage.
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
      43);
  // A 1 x 1 24-bit BMP.
  const std::string bmp(
      "BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00"
      "\x01\x00\x18\x00\x00\x00\x00\x00\x04\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\xff\x00\x00\x00",
      58);
  // The 20 bytes cut off are the 12-byte IEND chunk and the last 8 bytes of the chunk before it.
  // The signature survives, so the failure has to come from the PNG reader and not from format
  // recognition.
  std::string cut_png(png_view.substr(0, png.size() - 20));
  lib::Bytes jpeg = LibJPEG(*MakeImage(64, 64, Colourful));
  // The JPEG library treats a premature end of data as a mere warning and fills in the rest of the
  // picture. This case requires the module to report it as an error.
  std::string cut_jpeg(reinterpret_cast<const char*>(jpeg.data()), jpeg.size() / 2);

  // The second text is the expected start of the message. Only a wholly empty text counts as empty
  // Base64: a prefix with nothing behind the comma decodes to zero bytes and fails one step later,
  // as an image.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty base64 data"},
      {"data:image/png;base64" + std_b64, "failed to decode base64: "},  // no comma: decoded whole
      {"DATA:image/png;base64," + std_b64, "failed to decode base64: "},  // the prefix is lower case only
      {url_b64, "failed to decode base64: "},
      {unpadded, "failed to decode base64: "},
      {lib::Base64Encode(gif), "failed to decode image: "},
      {lib::Base64Encode(bmp), "failed to decode image: "},
      {lib::Base64Encode(cut_png), "failed to decode image: "},
      {lib::Base64Encode(cut_jpeg), "failed to decode image: "},
      {lib::Base64Encode("\xff\xd8 not really a jpeg"), "failed to decode image: "},
      {"data:image/png;base64,", "failed to decode image: "},
  };
  for (const auto& [text, want] : cases) {
    auto d = decodeBase64Image(text);
    ASSERT_FALSE(d.ok()) << text.substr(0, 40);
    const std::string& msg = d.error().message();
    EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
    // An expected text ending in a blank marks a wrapped error. The message must then go on with
    // the inner text, and cause() must still give access to the inner error.
    if (want.back() == ' ') {
      EXPECT_GT(msg.size(), want.size()) << "the cause is kept: " << msg;
      EXPECT_NE(d.error().cause(), nullptr);
    }
  }
  EXPECT_EQ(decodeBase64Image(lib::Base64Encode(gif)).error().message(),
            "failed to decode image: unknown image format");
}

TEST(DecodeImage, RawBytes) {
  auto img = MakeImage(9, 7, Colourful);
  for (const auto& [bytes, format] : {std::pair{LibPNG(*img), "png"}, std::pair{LibWebPLossless(*img), "webp"}}) {
    std::string name;
    auto d = decodeImage(bytes, &name);
    ASSERT_TRUE(d.ok()) << format << ": " << d.error().message();
    EXPECT_EQ(name, format);
    EXPECT_TRUE(SamePixels(**d, *img));
  }
  // The decoder's own text, without the Base64 helper's context.
  std::string name = "untouched";
  // The signature is not recognised here, and the name passed in must keep its old value.
  auto bad = decodeImage(lib::Bytes{'G', 'I', 'F', '8', '9', 'a'}, &name);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown image format");
  EXPECT_EQ(name, "untouched");
  // Zero bytes are an error as well, and the format pointer may be left out.
  EXPECT_FALSE(decodeImage(lib::Bytes{}).ok());
}

// A small file whose header claims huge sides is refused before anything of
// that size is allocated.
// The pixel cap refuses the picture after the PNG reader has started; under
// tools/test --sanitize the leak check holds the reader to freeing its state.
TEST(DecodeImage, HugeClaimedSidesAreRefused) {
  lib::Bytes png = LibPNG(*MakeImage(1, 1, Colourful));
  // IHDR follows the 8-byte signature: length (4), type (4), width, height.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // PNG stores integers with the highest byte first: 20000 is 0x4E20, so the bytes written are
    // 00 00 4E 20.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Width sits at 8 + 4 + 4 = 16 and height right behind it at 20. The claim is 20000 * 20000 =
  // 400 million pixels, four times kMaxPixels, while either side alone stays below libpng's own
  // default limit of a million.
  put32(16, 20000);
  put32(20, 20000);
  // The chunk checksum covers the 4 type bytes and 13 data bytes from offset 12 and is stored at
  // 12 + 17 = 29. Without a fresh one libpng would reject the header as corrupt and the pixel cap
  // would not be reached.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  put32(29, crc);
  std::string format;
  auto d = decodeImage(png, &format);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "image too large");
}

TEST(EncodeImage, FormatNames) {
  auto img = MakeImage(40, 30, PositionPixel);
  // The flag says whether the name selects PNG. "webp" is a format the module can decode but not
  // one it encodes, so it falls to JPEG like the empty name.
  const std::pair<const char*, bool> cases[] = {
      {"PNG", true}, {"png", true}, {"Png", true}, {"webp", false}, {"jpeg", false}, {"", false},
  };
  for (const auto& [name, is_png] : cases) {
    auto out = encodeImageToFormat(*img, name, 90);
    ASSERT_TRUE(out.ok()) << name;
    EXPECT_EQ(StartsWithBytes(*out, "\x89PNG\r\n\x1a\n"), is_png) << name;
    EXPECT_EQ(StartsWithBytes(*out, "\xff\xd8"), !is_png) << name;
    auto back = decodeBase64Image(B64(*out));
    ASSERT_TRUE(back.ok()) << name;
    EXPECT_EQ(back->format, is_png ? "png" : "jpeg");
    EXPECT_EQ(back->image->width(), 40);
    EXPECT_EQ(back->image->height(), 30);
    // Pixels are compared just for PNG; for JPEG the size and format have to suffice because it is
    // lossy.
    if (is_png) {
      EXPECT_TRUE(SamePixels(*back->image, *img)) << name;
    }
  }
}

TEST(EncodeImage, PNGKeepsAlphaJPEGDrawsOverBlack) {
  // Three vertical bands share one colour: columns 0 to 15 are transparent, 16 to 23 half visible,
  // 24 to 31 solid. The edges fall on JPEG's 8-pixel blocks, and the columns sampled below (4, 20,
  // 29) lie inside their bands.
  auto img = MakeImage(32, 16, [](int x, int y, std::uint8_t* p) {
    p[0] = 200;
    p[1] = 100;
    p[2] = 50;
    p[3] = static_cast<std::uint8_t>(x < 16 ? 0 : (x < 24 ? 128 : 255));
  });
  // Quality 0 must have no effect on a PNG.
  auto png = encodeImageToFormat(*img, "png", 0);
  ASSERT_TRUE(png.ok());
  auto back = decodeBase64Image(B64(*png));
  ASSERT_TRUE(back.ok());
  // An exact match includes the colour 200, 100, 50 under alpha 0, so the encoder may not clear
  // hidden colour.
  EXPECT_TRUE(SamePixels(*back->image, *img));

  auto jpeg = encodeImageToJPEG(*img, 100);
  ASSERT_TRUE(jpeg.ok());
  auto j = decodeBase64Image(B64(*jpeg));
  ASSERT_TRUE(j.ok());
  const std::uint8_t* clear = j->image->pixel(4, 8);
  const std::uint8_t* half = j->image->pixel(20, 8);
  const std::uint8_t* solid = j->image->pixel(29, 8);
  EXPECT_LT(clear[0] + clear[1] + clear[2], 20);
  // Over black a channel is scaled by alpha: 200 * 128 / 255 is about 100. The solid band keeps
  // its 200, and alpha reads 255 after decoding because JPEG carries none.
  EXPECT_NEAR(half[0], 100, 8);
  EXPECT_NEAR(solid[0], 200, 8);
  EXPECT_NEAR(solid[1], 100, 8);
  EXPECT_EQ(solid[3], 255);
}

TEST(EncodeImage, QualityAndFailures) {
  // The unsigned products wrap and give a noise-like pattern. Such fine detail is costly to store,
  // so the file size reacts strongly to the quality setting.
  auto noisy = MakeImage(128, 128, [](int x, int y, std::uint8_t* p) {
    unsigned v = static_cast<unsigned>(x * 2654435761u ^ y * 40503u);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = 255;
  });
  auto low = encodeImageToJPEG(*noisy, 10);
  auto high = encodeImageToJPEG(*noisy, 95);
  // 500 is clamped to 100, hence the byte-for-byte comparison with `max`.
  auto clamped = encodeImageToJPEG(*noisy, 500);
  auto max = encodeImageToJPEG(*noisy, 100);
  ASSERT_TRUE(low.ok() && high.ok() && clamped.ok() && max.ok());
  EXPECT_LT(low->size() * 2, high->size());
  EXPECT_EQ(*clamped, *max);

  // A 0 x 0 image can be built, but no encoder accepts it. The same failure carries a different
  // context depending on which function was called.
  Image empty(0, 0);
  auto j = encodeImageToJPEG(empty, 80);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message().rfind("failed to encode JPEG: ", 0), 0u) << j.error().message();
  for (const char* name : {"png", "jpeg"}) {
    auto e = encodeImageToFormat(empty, name, 80);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message().rfind("failed to encode image: ", 0), 0u) << e.error().message();
  }
}

TEST(ResizeImage, FitsIntoTheBox) {
  struct Case {
    int w, h, max_w, max_h, want_w, want_h;
  };
  // The smaller of the two scales decides. For 1200 x 1000 into 400 x 200 they are 1/3 and 1/5,
  // giving 240 x 200. In the last row 1/20 leaves half a pixel of height, which becomes 0 rows and
  // is not raised to 1.
  const Case cases[] = {
      {1200, 1000, 400, 200, 240, 200},
      {4000, 3000, 300, 400, 300, 225},
      {200, 100, 100, 1000, 100, 50},
      {100, 50, 0, 100, 0, 0},
      {100, 50, 100, 0, 0, 0},
      {100, 50, -5, 100, 0, 0},
      {1000, 10, 50, 50, 50, 0},
  };
  for (const Case& c : cases) {
    ImagePtr img = std::make_shared<Image>(c.w, c.h);
    ImagePtr out = resizeImage(img, c.max_w, c.max_h);
    ASSERT_TRUE(out);
    EXPECT_NE(out, img);
    EXPECT_EQ(out->width(), c.want_w) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    EXPECT_EQ(out->height(), c.want_h) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
  }
  // The first box equals the image in size; the others match on one side and leave room on the
  // other. All count as fitting.
  for (auto [max_w, max_h] : {std::pair{300, 200}, {300, 1000}, {5000, 200}}) {
    ImagePtr img = std::make_shared<Image>(300, 200);
    EXPECT_EQ(resizeImage(img, max_w, max_h), img) << "already fits: the same image, not a copy";
  }
  // A 0 x 0 image fits even an empty box, so fitting takes precedence over the rule that such a
  // box gives a new empty image.
  ImagePtr empty = std::make_shared<Image>(0, 0);
  EXPECT_EQ(resizeImage(empty, 0, 0), empty);
}

TEST(ResizeImage, Resampling) {
  // Flat colour stays flat: the weights are normalised, also at the edges.
  auto flat = MakeImage(97, 61, [](int, int, std::uint8_t* p) {
    p[0] = 10;
    p[1] = 200;
    p[2] = 255;
    p[3] = 160;
  });
  // The width decides: 13/97 is smaller than 40/61, and 61 * 13 / 97 = 8.2 gives 8 rows.
  ImagePtr small = resizeImage(flat, 13, 40);
  ASSERT_EQ(small->width(), 13);
  ASSERT_EQ(small->height(), 8);
  for (int y = 0; y < small->height(); ++y)
    for (int x = 0; x < small->width(); ++x) {
      const std::uint8_t* p = small->pixel(x, y);
      EXPECT_NEAR(p[0], 10, 1);
      EXPECT_NEAR(p[1], 200, 1);
      EXPECT_NEAR(p[2], 255, 1);
      EXPECT_NEAR(p[3], 160, 1);
    }

  // A ramp is reproduced at the sample centres: dst x maps to src 4x + 1.5.
  auto ramp = MakeImage(256, 8, [](int x, int, std::uint8_t* p) {
    p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x);
    p[3] = 255;
  });
  ImagePtr r = resizeImage(ramp, 64, 64);
  ASSERT_EQ(r->width(), 64);
  ASSERT_EQ(r->height(), 2);
  // The kernel reaches two destination pixels each way, here 8 source pixels. At x = 3 the centre
  // is 13.5 and the reach ends inside the ramp; nearer the ends it is cut off and the result may
  // drift, so three columns are skipped on either side.
  for (int x = 3; x < 61; ++x) EXPECT_NEAR(r->pixel(x, 1)[0], 4 * x + 1.5, 1.0) << x;

  // A one-pixel checkerboard averages to grey: every source pixel counts.
  auto checker = MakeImage(400, 400, [](int x, int y, std::uint8_t* p) {
    p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0;
    p[3] = 255;
  });
  // 400 / 37 is about 10.8, not a whole number, so sample centres fall differently on the pattern
  // from pixel to pixel. A kernel that did not widen when shrinking would pick up single black or
  // white squares instead of grey.
  ImagePtr grey = resizeImage(checker, 37, 37);
  for (int y = 0; y < grey->height(); ++y)
    for (int x = 0; x < grey->width(); ++x) EXPECT_NEAR(grey->pixel(x, y)[0], 127.5, 3) << x << "," << y;

  // Colour under fully transparent pixels does not bleed into the picture.
  auto half = MakeImage(200, 100, [](int x, int, std::uint8_t* p) {
    // The left half is invisible green, the right half solid red.
    bool visible = x >= 100;
    p[0] = visible ? 255 : 0;
    p[1] = visible ? 0 : 255;
    p[2] = 0;
    p[3] = visible ? 255 : 0;
  });
  ImagePtr h = resizeImage(half, 20, 20);
  ASSERT_EQ(h->width(), 20);
  ASSERT_EQ(h->height(), 10);
  for (int x = 0; x < 20; ++x) {
    // Colour has to be weighted by alpha while averaging. An equal mix of both halves without
    // weights would give 127, 127, 0; with weights green counts for nothing and red stays 255.
    // Pixels with alpha 0 are skipped because their colour has no meaning.
    const std::uint8_t* p = h->pixel(x, 5);
    if (p[3] > 0) {
      EXPECT_GT(p[0], 240) << x;
      EXPECT_LT(p[1], 3) << x;
    }
  }
  EXPECT_EQ(h->pixel(2, 5)[3], 0);
  EXPECT_EQ(h->pixel(17, 5)[3], 255);
  // Pixel 10 covers source columns 100 to 109, just right of the edge, but its kernel also reaches
  // into the transparent half, so its alpha ends up between the extremes. Columns 2 and 17 are too
  // far away to be touched.
  EXPECT_GT(h->pixel(10, 5)[3], 0);
  EXPECT_LT(h->pixel(10, 5)[3], 255);
}

TEST(CropImageToRatio, CentredCrop) {
  struct Case {
    int w, h;
    double rw, rh;
    int want_w, want_h, x0, y0;
  };
  // The side that is too long is cut and rounded down, and half the surplus, also rounded down, is
  // the origin. 600 x 800 at 7:9 keeps 600 * 9 / 7 = 771 rows; the surplus of 29 gives y0 = 14.
  const Case cases[] = {
      {1000, 900, 7, 9, 700, 900, 150, 0},
      {600, 800, 7, 9, 600, 771, 0, 14},
      {701, 900, 7, 9, 700, 900, 0, 0},     // the odd column stays at the right
      {400, 403, 1, 1, 400, 400, 0, 1},     // the odd row stays at the bottom
      {1920, 1080, 1, 1, 1080, 1080, 420, 0},
  };
  for (const Case& c : cases) {
    ImagePtr img = MakeImage(c.w, c.h, PositionPixel);
    ImagePtr out = cropImageToRatio(img, c.rw, c.rh);
    ASSERT_EQ(out->width(), c.want_w) << c.w << "x" << c.h;
    ASSERT_EQ(out->height(), c.want_h) << c.w << "x" << c.h;
    // The first pixel proves the origin, the last one that the crop runs to its far corner without
    // a shift, and the inner one that rows keep their stride.
    for (auto [x, y] : {std::pair{0, 0}, {c.want_w - 1, c.want_h - 1}, {c.want_w / 3, c.want_h / 2}}) {
      EXPECT_EQ(PosX(out->pixel(x, y)), c.x0 + x) << c.w << "x" << c.h;
      EXPECT_EQ(PosY(out->pixel(x, y)), c.y0 + y) << c.w << "x" << c.h;
    }
  }
}

TEST(CropImageToRatio, SameImageWhenNothingToDo) {
  ImagePtr passport = std::make_shared<Image>(700, 900);
  EXPECT_EQ(cropImageToRatio(passport, 7, 9), passport);
  // The ratio counts, not its terms: 2.5 to 2.5 is a square like 1 to 1.
  ImagePtr square = std::make_shared<Image>(64, 64);
  EXPECT_EQ(cropImageToRatio(square, 2.5, 2.5), square);
  // Zero, negative, NaN and infinite terms must not reach the size calculation; pointer equality
  // shows that the input came straight back.
  for (auto [rw, rh] : {std::pair{0.0, 9.0}, {7.0, 0.0}, {-7.0, 9.0}, {NAN, 9.0}, {INFINITY, 1.0}})
    EXPECT_EQ(cropImageToRatio(passport, rw, rh), passport) << rw << ":" << rh;
}

// Rows fade from red at the top to blue at the bottom, so a crop's origin
// shows in its first row.
void FadePixel(int w, int h, int x, int y, std::uint8_t* p) {
  // std::max avoids a division by zero for a picture one pixel high or wide. With h = 1000, row 50
  // gets 50 * 255 / 999 = 12, so red is 243 and blue 12.
  p[0] = static_cast<std::uint8_t>(255 - y * 255 / std::max(h - 1, 1));
  p[1] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1));
  p[2] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1));
  p[3] = 255;
}
// The painter needs the full size for its gradient, which MakeImage does not pass on, so the
// lambda captures it.
std::shared_ptr<Image> Fade(int w, int h) {
  return MakeImage(w, h, [w, h](int x, int y, std::uint8_t* p) { FadePixel(w, h, x, y, p); });
}

TEST(Portrait7x9Test, CropsWithoutScaling) {
  struct Case {
    lib::Bytes source;
    // 1000 x 1000 checks the rounding: 1000 * 7 / 9 = 777.8 gives 777 columns. 350 x 450 and 140 x
    // 180 are 7:9 already and keep their size.
    int wantW, wantH;
  } cases[] = {
      {LibPNG(*Fade(900, 900)), 700, 900},       {LibJPEG(*Fade(1000, 1000), 95), 777, 1000},
      {LibPNG(*Fade(700, 1000)), 700, 900},      {LibPNG(*Fade(350, 450)), 350, 450},
      {LibWebPLossless(*Fade(140, 180)), 140, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantW);
    // The prefix says PNG for JPEG and WebP sources too; the result must be labelled JPEG whatever
    // came in.
    std::string out = resizePortraitTo7x9("data:image/png;base64," + B64(c.source));
    ASSERT_EQ(out.rfind("data:image/jpeg;base64,", 0), 0u) << out.substr(0, 40);
    auto img = decodeBase64Image(out);
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->format, "jpeg") << "also a picture that already has the ratio is encoded anew";
    EXPECT_EQ(img->image->width(), c.wantW);
    EXPECT_EQ(img->image->height(), c.wantH);
  }
  // 700 x 1000 loses 50 rows at the top: its first row is no longer pure red.
  auto cut = decodeBase64Image(resizePortraitTo7x9(B64(LibPNG(*Fade(700, 1000)))));
  ASSERT_TRUE(cut.ok());
  const int red = cut->image->pixel(350, 0)[0];
  const int blue = cut->image->pixel(350, 0)[2];
  // The expected values are 243 for red and 12 for blue. A crop that kept the top rows would show
  // 255 and 0, outside the tolerance of 6 that allows for JPEG loss.
  EXPECT_NEAR(red, 255 - 50 * 255 / 999, 6);
  EXPECT_NEAR(blue, 50 * 255 / 999, 6);
}

TEST(Portrait7x9Test, TextsThatAreNoPicture) {
  std::optional<lib::Error> failure;
  EXPECT_EQ(resizePortraitTo7x9("", &failure), "");
  EXPECT_FALSE(failure.has_value()) << "an empty text is no failure";
  // Three characters without padding are not valid Base64. The text still comes back, behind the
  // prefix, and the cause lands in `failure`.
  EXPECT_EQ(resizePortraitTo7x9("abc", &failure), "data:image/jpeg;base64,abc");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message().rfind("failed to decode", 0), 0u) << failure->message();
  // "AAAA" is valid Base64 for three zero bytes, so this failure comes from the image step. The
  // text keeps its own PNG label, and the call works without a failure pointer.
  EXPECT_EQ(resizePortraitTo7x9("data:image/png;base64,AAAA"), "data:image/png;base64,AAAA");
}

}  // namespace
}  // namespace kestova::server
