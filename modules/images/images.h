// Decoding, scaling, cropping and encoding of the pictures carried as Base64
// text in document records (portraits, signatures, scans).
//
//   auto decoded = server::decodeBase64Image(doc.portrait);    // "data:image/png;base64,..." or bare
//   if (!decoded.ok()) ...                                     // "failed to decode base64: ..."
//   server::ImagePtr preview = server::resizeImage(decoded->image, 300, 400);
//   auto jpeg = server::encodeImageToJPEG(*preview, 85);
//
// Images are shared and never change once made: `resizeImage` and
// `cropImageToRatio` hand back the very same pointer when there is nothing to
// do, and a new image otherwise. No function here logs; the callers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base64.h"
#include "lib/error.h"

namespace kestova::server {

// An 8-bit RGBA raster, straight (not premultiplied) alpha, rows from the top,
// four bytes per pixel without row padding.
class Image {
 public:
  // The most pixels an image may have (400 MB of RGBA): far above any
  // document scan or portrait, and a bound on what a small file claiming
  // huge sides can make the server allocate.
  static constexpr std::int64_t kMaxPixels = 100'000'000;

  // A fully transparent image; negative sizes count as 0. More than
  // kMaxPixels throws std::length_error ("image too large"), which the
  // decoders report as that error.
  Image(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::size_t size_bytes() const { return static_cast<std::size_t>(width_) * height_ * 4; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }
  // The four bytes R, G, B, A of pixel (x, y).
  const std::uint8_t* pixel(int x, int y) const { return data() + y * stride() + x * 4u; }
  std::uint8_t* pixel(int x, int y) { return data() + y * stride() + x * 4u; }

 private:
  int width_;
  int height_;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

using ImagePtr = std::shared_ptr<const Image>;

struct DecodedImage {
  ImagePtr image;
  std::string format;  // "png", "jpeg" or "webp"
  lib::Bytes data;     // the bytes the Base64 text held
};

// Standard Base64 (with "=" padding), optionally behind a data-URL prefix
// ("data:<anything>,"); PNG, JPEG and WebP are recognised by their signature.
// Errors: "empty base64 data", "failed to decode base64: %w",
// "failed to decode image: %w".
lib::Result<DecodedImage> decodeBase64Image(std::string_view text);

// Raw image bytes (PNG, JPEG or WebP, recognised by their signature); the
// format name goes to `format` when given. Errors: "unknown image format",
// "image too large" and the decoder's own text, unwrapped.
lib::Result<ImagePtr> decodeImage(const lib::Bytes& data, std::string* format = nullptr);

// JPEG at `quality` (clamped to 1..100); transparent areas come out black.
// Error: "failed to encode JPEG: %w".
lib::Result<lib::Bytes> encodeImageToJPEG(const Image& image, int quality);

// "png" (any case) gives a PNG with the default compression; any other name
// a JPEG at `quality`. Error: "failed to encode image: %w".
lib::Result<lib::Bytes> encodeImageToFormat(const Image& image, std::string_view format,
                                            int quality);

// Fits the image into maxWidth x maxHeight keeping its proportions, never
// enlarging: the same image when it already fits, otherwise a new one scaled
// with the Catmull-Rom kernel. A box of width or height 0 (or below) gives a
// 0 x 0 image.
ImagePtr resizeImage(const ImagePtr& image, int maxWidth, int maxHeight);

// Centred crop to ratioWidth : ratioHeight (an odd surplus row or column stays
// at the bottom or right); the same image when it already has that ratio or
// when the ratio is not a positive finite number.
ImagePtr cropImageToRatio(const ImagePtr& image, double ratioWidth, double ratioHeight);

// JPEG quality of the 7:9 portrait.
inline constexpr int kPortrait7x9Quality = 90;

// A portrait text (Base64, optionally behind a data-URL prefix) cut to the
// aspect 7:9 (centred, no scaling) as "data:image/jpeg;base64," + JPEG at
// quality 90; also a picture that already has the ratio is encoded anew.
// Never fails: a text that cannot be decoded or encoded comes back
// unchanged when it begins with "data:", else behind
// "data:image/jpeg;base64,", and the cause goes to `failure` when given; an
// empty text stays empty.
std::string resizePortraitTo7x9(std::string_view text, std::optional<lib::Error>* failure = nullptr);

}  // namespace kestova::server
