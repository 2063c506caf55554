/*
 * Checks the preview functions with pictures generated in memory, so no image files are needed.
 * Picture draws the pixels, PNG, JPEG and WebP encode them, and B64 makes the text form that a
 * transaction carries. Results are decoded again by ShapeOf and compared by size and format, and
 * by bytes where an untouched source matters. Log lines are read back from a captured logger,
 * while other calls pass nullptr to cover the unlogged paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <memory>
#include <string>

#include "images/images.h"
#include "server/devicelink/previews.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A picture whose rows fade from red at the top to blue at the bottom, so a
// crop's origin shows in its first row.
ImagePtr Picture(int w, int h) {
  auto img = std::make_shared<Image>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img->pixel(x, y);
      // The max keeps a picture one pixel high or wide from dividing by zero. With h = 3 the red
      // values run 255, 128, 0.
      p[0] = static_cast<std::uint8_t>(255 - y * 255 / std::max(h - 1, 1));
      p[1] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1));
      p[2] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1));
      p[3] = 255;
    }
  }
  return img;
}

lib::Bytes PNG(int w, int h) { return *encodeImageToFormat(*Picture(w, h), "png", 0); }
lib::Bytes JPEG(int w, int h) { return *encodeImageToJPEG(*Picture(w, h), 95); }
lib::Bytes WebP(int w, int h) {
  ImagePtr img = Picture(w, h);
  std::uint8_t* buf = nullptr;
  // The encoder allocates `buf` itself, so the bytes are copied out before WebPFree releases it.
  std::size_t size = WebPEncodeRGBA(img->data(), w, h, static_cast<int>(img->stride()), 90, &buf);
  lib::Bytes out(buf, buf + size);
  WebPFree(buf);
  return out;
}

std::string B64(const lib::Bytes& b) {
  return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct Shape {
  int width = 0, height = 0;
  std::string format;
};
// Decodes a result to learn what it really is. If decoding fails the expectation is recorded and
// the shape stays 0x0 with the test running on, so the size checks of the caller fail as well.
Shape ShapeOf(const lib::Bytes& b) {
  Shape s;
  auto img = decodeImage(b, &s.format);
  EXPECT_TRUE(img.ok()) << img.error().message();
  if (img.ok()) {
    s.width = (*img)->width();
    s.height = (*img)->height();
  }
  return s;
}

// Covers both limits of the box: 1000x800 is bound by its width (300/1000 gives 300x240), 600x1600
// by its height (400/1600 gives 150x400). A source of exactly 300x400 counts as fitting.
TEST(PreviewTest, FitsIntoTheBoxOrComesBackUnchanged) {
  struct Case {
    const char* name;
    lib::Bytes source;
    std::string prefix;
    int maxW, maxH;
    int wantW, wantH;
    const char* wantFormat;
    bool unchanged;
  } cases[] = {
      {"portrait 600x800", JPEG(600, 800), "data:image/jpeg;base64,", 300, 400, 300, 400, "jpeg", false},
      {"portrait 1000x800", JPEG(1000, 800), "data:image/jpeg;base64,", 300, 400, 300, 240, "jpeg", false},
      {"small portrait", JPEG(200, 300), "data:image/jpeg;base64,", 300, 400, 200, 300, "jpeg", true},
      {"small WebP portrait", WebP(200, 300), "", 300, 400, 200, 300, "webp", true},
      {"exactly the box", PNG(300, 400), "", 300, 400, 300, 400, "png", true},
      {"large PNG stays PNG", PNG(900, 600), "data:image/png;base64,", 300, 400, 300, 200, "png", false},
      {"large WebP becomes JPEG", WebP(600, 1600), "", 300, 400, 150, 400, "jpeg", false},
      {"signature 800x300", PNG(800, 300), "data:image/png;base64,", 400, 200, 400, 150, "png", false},
  };
  auto log = testutil::CapturedLogger::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resizeImageForPreview(c.prefix + B64(c.source), c.maxW, c.maxH, log.logger.get());
    ASSERT_TRUE(out.ok()) << out.error().message();
    Shape s = ShapeOf(*out);
    EXPECT_EQ(s.width, c.wantW);
    EXPECT_EQ(s.height, c.wantH);
    EXPECT_EQ(s.format, c.wantFormat);
    // Works in both directions: a fitting source must come back byte for byte, and a reduced one
    // must differ from it. Size and format alone would not reveal a needless second encoding.
    EXPECT_EQ(*out == c.source, c.unchanged);
  }
  // The logger is shared by all cases, so these lines are looked for after the loop.
  EXPECT_THAT(log.text(), HasSubstr("resizeImageForPreview: resized from 1000x800 to 300x240"));
  EXPECT_THAT(log.text(), HasSubstr("resizeImageForPreview: no resize needed, returning original"));
}

TEST(PreviewTest, EmptyAndUndecodableTexts) {
  auto log = testutil::CapturedLogger::New();
  auto empty = resizeImageForPreview("", 300, 400, log.logger.get());
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
  // The prefix announces PNG, yet the expected error is an unknown format: the prefix alone does
  // not make the text a picture.
  auto bad = resizeImageForPreview("data:image/png;base64,bm90IGFuIGltYWdl", 300, 400, log.logger.get());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to decode image: unknown image format");
  EXPECT_THAT(log.text(), HasSubstr("resizeImageForPreview: failed to decode image: unknown image format"));
}

TEST(PreviewTest, ConfirmPreviewsLeaveOutWhatCannotBeShown) {
  document::Transaction tx;
  tx.TransactionInfo.ID = "t-7";
  tx.Document.BiometricData.PortraitPhoto = "data:image/jpeg;base64," + B64(JPEG(1000, 800));
  // Not empty, so a preview is attempted and fails. The portrait must still be delivered.
  tx.Document.BiometricData.Signature = "data:image/png;base64,AAAA";
  auto log = testutil::CapturedLogger::New();
  auto previews = confirmPreviewImages(tx, log.logger.get());
  ASSERT_EQ(previews.size(), 1u);
  Shape s = ShapeOf(previews.at("portrait"));
  EXPECT_EQ(s.width, 300);
  EXPECT_EQ(s.height, 240);
  // Shows that the signature was tried and dropped rather than skipped as absent.
  EXPECT_THAT(log.text(), HasSubstr("GetTransactionConfirm: resizing signature for transaction t-7"));

  // The roles are swapped: the portrait is now absent and the signature good, and the null logger
  // must be tolerated all the way down.
  tx.Document.BiometricData.Signature = B64(PNG(800, 300));
  tx.Document.BiometricData.PortraitPhoto.clear();
  previews = confirmPreviewImages(tx, nullptr);
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(ShapeOf(previews.at("signature")).width, 400);
}

// The scaled side is cut to a whole number, not rounded: 1201x100 gives 100 * 1200 / 1201 = 99.9,
// expected as 99. The pictures that fit keep their format, so PNG appears among the wanted
// results.
TEST(ScanPreviewTest, ReducedIntoTheBoxAsJPEG) {
  struct Case {
    lib::Bytes source;
    int wantW, wantH;
    const char* wantFormat;
    bool unchanged;
  } cases[] = {
      {PNG(2400, 1600), 1200, 800, "jpeg", false},  {PNG(1201, 100), 1200, 99, "jpeg", false},
      {WebP(100, 1500), 80, 1200, "jpeg", false},   {PNG(1000, 700), 1000, 700, "png", true},
      {JPEG(1200, 1200), 1200, 1200, "jpeg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantW);
    auto out = resizeScanForPreview(c.source, kScanPreviewMaxSide, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    Shape s = ShapeOf(*out);
    EXPECT_EQ(s.width, c.wantW);
    EXPECT_EQ(s.height, c.wantH);
    EXPECT_EQ(s.format, c.wantFormat);
    EXPECT_EQ(*out == c.source, c.unchanged);
  }
  // The scan path returns the decoder's message as it is, without the "failed to decode image"
  // prefix of the text path.
  auto bad = resizeScanForPreview(lib::Bytes{'x', 'y'}, kScanPreviewMaxSide, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown image format");
}

}  // namespace
}  // namespace kestova::server
