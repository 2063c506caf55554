/*
 * Turns PNG, JPEG and WebP bytes, raw or in Base64, into 8-bit RGBA rasters, and crops, shrinks
 * and re-encodes those rasters. Decoding picks a codec from the leading bytes, reads the
 * dimensions first and only then allocates the Image that the codec fills in place, so the
 * constructor's pixel cap acts before any raster exists. Codec failures travel as lib::Result, and
 * an exception thrown while allocating during codec work is turned into such an error. Resizing
 * and cropping leave their input untouched and may hand back the same shared pointer when there is
 * nothing to change. The portrait function chains the steps: decode, crop, encode, and fall back
 * to the input text on failure.
 */
#include "images/images.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::server {

// Negative sides become 0, which gives an empty image instead of an error. Throws
// std::length_error above the cap; the decoders rely on DecodeImage to catch it.
Image::Image(int width, int height) : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  // The product is taken in 64 bits: 70000 x 70000 is 4,900,000,000 and would overflow an int. The
  // test must come before the allocation below.
  if (static_cast<std::int64_t>(width_) * height_ > kMaxPixels) throw std::length_error("image too large");
  // The trailing () zeroes the buffer, so a new image starts out fully transparent black.
  pixels_.reset(new std::uint8_t[size_bytes()]());
}

namespace {

constexpr unsigned char kPNGSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool IsPNG(const lib::Bytes& b) {
  return b.size() >= sizeof kPNGSignature && std::memcmp(b.data(), kPNGSignature, sizeof kPNGSignature) == 0;
}
// Tests just the two-byte start-of-image marker; whether the rest is a usable JPEG is left to
// DecodeJPEG.
bool IsJPEG(const lib::Bytes& b) { return b.size() >= 2 && b[0] == 0xff && b[1] == 0xd8; }
// Bytes 4 to 7 hold the RIFF chunk size and are skipped. Stopping at "VP8" accepts the lossy,
// lossless and extended variants, which differ in the next byte. The minimum of 15 is 8 + 7, the
// end of the second comparison.
bool IsWebP(const lib::Bytes& b) {
  return b.size() >= 15 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
         std::memcmp(b.data() + 8, "WEBPVP8", 7) == 0;
}

// Owns a compressor or decompressor handle and destroys it on every return path and on exceptions.
// Copying is deleted because two owners would destroy the handle twice.
struct TurboJPEG {
  explicit TurboJPEG(tjhandle h) : handle(h) {}
  ~TurboJPEG() {
    if (handle != nullptr) tjDestroy(handle);
  }
  TurboJPEG(const TurboJPEG&) = delete;
  TurboJPEG& operator=(const TurboJPEG&) = delete;
  // Copies the message into a string, so the text outlives the handle it was read from.
  std::string Error() const { return tjGetErrorStr2(handle); }
  tjhandle handle;
};

// A simplified-API read whose state is freed on every way out, the pixel
// cap's exception included.
struct PNGRead {
  // libpng's simplified API checks the version field, so it has to be set before the first call on
  // the struct.
  PNGRead() { png.version = PNG_IMAGE_VERSION; }
  ~PNGRead() { png_image_free(&png); }
  PNGRead(const PNGRead&) = delete;
  PNGRead& operator=(const PNGRead&) = delete;
  png_image png{};
};

lib::Result<ImagePtr> DecodePNG(const lib::Bytes& data) {
  PNGRead read;
  png_image& png = read.png;
  // Parses the header only: width and height are known after this, and no pixels have been decoded
  // yet.
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return lib::Error(png.message);
  // Has to be set between begin and finish: it asks libpng to convert whatever the file stores
  // (palette, grey, 16-bit) to 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  // The largest side whose RGBA row length still fits an int: 2147483647 / 4 = 536870911. Without
  // this check a huge unsigned side could turn negative in the cast to int, and Image would clamp
  // it to 0.
  constexpr png_uint_32 kMaxSide = std::numeric_limits<int>::max() / 4;
  if (png.width > kMaxSide || png.height > kMaxSide) return lib::Error("image too large");
  auto img = std::make_shared<Image>(static_cast<int>(png.width), static_cast<int>(png.height));
  // A positive stride stores the rows top-down. It is counted in components, which equals bytes
  // here because each component is 8 bits.
  if (!png_image_finish_read(&png, nullptr, img->data(), static_cast<png_int_32>(img->stride()), nullptr))
    return lib::Error(png.message);
  return ImagePtr(std::move(img));
}

lib::Result<ImagePtr> DecodeJPEG(const lib::Bytes& data) {
  TurboJPEG tj(tjInitDecompress());
  // With no handle to ask, the null argument fetches TurboJPEG's global error message.
  if (tj.handle == nullptr) return lib::Error(tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // Reads the header alone, so the raster can be sized, and refused by the Image constructor,
  // before any pixel is decoded.
  if (tjDecompressHeader3(tj.handle, data.data(), static_cast<unsigned long>(data.size()), &w, &h,
                          &subsamp, &colorspace) != 0)
    return lib::Error(tj.Error());
  if (w <= 0 || h <= 0) return lib::Error("JPEG datastream contains no image");
  auto img = std::make_shared<Image>(w, h);
  // Any warning fails the decode: libjpeg goes on after damaged or missing
  // data and would hand back a partly grey picture as if it were whole, and
  // TurboJPEG cannot tell such a run from one that failed outright.
  if (tjDecompress2(tj.handle, data.data(), static_cast<unsigned long>(data.size()), img->data(), w,
                    static_cast<int>(img->stride()), h, TJPF_RGBA, TJFLAG_STOPONWARNING) != 0)
    return lib::Error(tj.Error());
  return ImagePtr(std::move(img));
}

const char* WebPStatusText(VP8StatusCode st) {
  switch (st) {
    case VP8_STATUS_OUT_OF_MEMORY: return "webp: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "webp: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "webp: invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "webp: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "webp: decoding suspended";
    case VP8_STATUS_USER_ABORT: return "webp: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "webp: unexpected end of data";
    default: return "webp: decoding failed";
  }
}

lib::Result<ImagePtr> DecodeWebP(const lib::Bytes& data) {
  WebPDecoderConfig config;
  // Fails when the header this was compiled against and the linked library disagree on the ABI; it
  // also fills the config with defaults, so the fields below must be set afterwards.
  if (!WebPInitDecoderConfig(&config)) return lib::Error("webp: library version mismatch");
  VP8StatusCode st = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (st != VP8_STATUS_OK) return lib::Error(WebPStatusText(st));
  auto img = std::make_shared<Image>(config.input.width, config.input.height);
  config.output.colorspace = MODE_RGBA;
  // Makes the decoder write straight into the Image's buffer. The Image keeps ownership:
  // WebPFreeDecBuffer does not release external memory.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img->data();
  config.output.u.RGBA.stride = static_cast<int>(img->stride());
  // Gives libwebp the buffer's length, so it can reject an output that would not fit.
  config.output.u.RGBA.size = img->size_bytes();
  st = WebPDecode(data.data(), data.size(), &config);
  // Runs before the status check so that success and failure both release what the decoder holds.
  WebPFreeDecBuffer(&config.output);
  if (st != VP8_STATUS_OK) return lib::Error(WebPStatusText(st));
  return ImagePtr(std::move(img));
}

// Sets format as soon as the signature matches, so it can be filled in even when decoding then
// fails. The file's content alone decides the codec; no declared type is consulted.
lib::Result<ImagePtr> DecodeImage(const lib::Bytes& data, std::string& format) {
  try {
    if (IsPNG(data)) {
      format = "png";
      return DecodePNG(data);
    }
    if (IsJPEG(data)) {
      format = "jpeg";
      return DecodeJPEG(data);
    }
    if (IsWebP(data)) {
      format = "webp";
      return DecodeWebP(data);
    }
  } catch (const std::length_error&) {
    // Thrown by the Image constructor when the header's dimensions exceed the pixel cap.
    return lib::Error("image too large");
  } catch (const std::bad_alloc&) {
    return lib::Error("image too large");
  }
  return lib::Error("unknown image format");
}

// Looks at every fourth byte from index 3, the alpha samples, and stops at the first that is not
// 255.
bool IsOpaque(const Image& img) {
  const std::uint8_t* p = img.data();
  for (std::size_t i = 3; i < img.size_bytes(); i += 4)
    if (p[i] != 255) return false;
  return true;
}

// Computes c * a / 255 rounded to nearest; adding 127 does the rounding. For c = 200 and a = 128:
// (25600 + 127) / 255 = 100. With a = 255 the colour comes back unchanged.
std::uint8_t Premultiply(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint8_t>((c * a + 127) / 255);
}

// Takes the quality clamped to 1..100 and refuses an image with a zero side before calling the
// library.
lib::Result<lib::Bytes> EncodeJPEG(const Image& img, int quality) {
  quality = std::clamp(quality, 1, 100);
  if (img.width() == 0 || img.height() == 0) return lib::Error("image has no pixels");
  TurboJPEG tj(tjInitCompress());
  if (tj.handle == nullptr) return lib::Error(tjGetErrorStr2(nullptr));
  // JPEG has no alpha: a transparent pixel is drawn over black.
  const std::uint8_t* src = img.data();
  // Stays empty for an opaque image, whose own buffer is then compressed without a copy. It must
  // live until tjCompress2 returns, since src may point into it.
  std::vector<std::uint8_t> flattened;
  if (!IsOpaque(img)) {
    flattened.resize(img.size_bytes());
    for (std::size_t i = 0; i < img.size_bytes(); i += 4) {
      std::uint8_t a = src[i + 3];
      flattened[i] = Premultiply(src[i], a);
      flattened[i + 1] = Premultiply(src[i + 1], a);
      flattened[i + 2] = Premultiply(src[i + 2], a);
      flattened[i + 3] = 255;
    }
    src = flattened.data();
  }
  // A null pointer with size 0 tells TurboJPEG to allocate the output itself, which is why it must
  // be released with tjFree and not delete or free.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // RGBX makes the compressor ignore the fourth byte, so the RGBA layout can be passed as it is.
  if (tjCompress2(tj.handle, src, img.width(), static_cast<int>(img.stride()), img.height(), TJPF_RGBX,
                  &out, &out_size, TJSAMP_420, quality, 0) != 0) {
    tjFree(out);
    return lib::Error(tj.Error());
  }
  lib::Bytes bytes(out, out + out_size);
  tjFree(out);
  return bytes;
}

lib::Result<lib::Bytes> EncodePNG(const Image& img) {
  if (img.width() == 0 || img.height() == 0) return lib::Error("image has no pixels");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width());
  png.height = static_cast<png_uint_32>(img.height());
  // An opaque picture is written without its alpha channel, a quarter smaller.
  const void* src = img.data();
  std::vector<std::uint8_t> rgb;
  if (IsOpaque(img)) {
    png.format = PNG_FORMAT_RGB;
    rgb.resize(static_cast<std::size_t>(img.width()) * img.height() * 3);
    const std::uint8_t* p = img.data();
    // i steps over four source bytes and o over three output bytes, which drops each alpha sample.
    for (std::size_t i = 0, o = 0; i < img.size_bytes(); i += 4, o += 3) {
      rgb[o] = p[i];
      rgb[o + 1] = p[i + 1];
      rgb[o + 2] = p[i + 2];
    }
    src = rgb.data();
  } else {
    png.format = PNG_FORMAT_RGBA;
  }
  png_alloc_size_t size = 0;
  // With a null buffer this call only measures: it stores the encoded length in size. The row
  // stride of 0 means tightly packed rows, which holds for both src layouts.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, src, 0, nullptr)) {
    lib::Error err(png.message);
    png_image_free(&png);
    return err;
  }
  lib::Bytes bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, src, 0, nullptr)) {
    lib::Error err(png.message);
    png_image_free(&png);
    return err;
  }
  png_image_free(&png);
  // The second call updates size to the bytes really written, so the buffer is cut to that length.
  bytes.resize(size);
  return bytes;
}

// Catmull-Rom cubic convolution, support 2.
double CatmullRom(double t) {
  // t is a distance and must not be negative. The curve is 1 at t = 0 and 0 at t = 1 and t = 2,
  // and dips below zero between them: t = 1.5 gives -0.0625. Those negative parts sharpen edges
  // and cause the overshoot that Scale clamps.
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The source samples and normalised weights behind each destination sample
// of one axis. When shrinking, the kernel is widened by the scale so that
// every source pixel contributes (no aliasing from skipped pixels).
struct Taps {
  std::vector<int> first;      // first source index per destination index
  std::vector<int> count;      // number of weights per destination index
  std::vector<int> offset;     // start of its weights in `weight`
  std::vector<float> weight;
};

// Both lengths must be positive. The weights of all destination samples lie one after another in a
// single vector, and offset tells where each run begins.
Taps MakeTaps(int src_len, int dst_len) {
  Taps taps;
  taps.first.resize(dst_len);
  taps.count.resize(dst_len);
  taps.offset.resize(dst_len);
  const double scale = static_cast<double>(src_len) / dst_len;
  // Shrinking by 4 gives support 8 and arg_scale 1/4, so a source pixel 8 away lands on t = 2, the
  // kernel's edge. When enlarging, the kernel keeps its natural width.
  const double support = scale > 1 ? 2 * scale : 2;
  const double arg_scale = scale > 1 ? 1 / scale : 1;
  std::vector<double> w;
  for (int i = 0; i < dst_len; ++i) {
    // Maps pixel centres, not corners: halving 4 samples to 2 puts destination 0 at (0 + 0.5) * 2
    // - 0.5 = 0.5, midway between source samples 0 and 1.
    const double center = (i + 0.5) * scale - 0.5;
    // The window is cut off at the image borders; dividing by total further down makes up for the
    // weights lost there.
    int lo = std::max(0, static_cast<int>(std::ceil(center - support)));
    int hi = std::min(src_len - 1, static_cast<int>(std::floor(center + support)));
    w.clear();
    double total = 0;
    for (int j = lo; j <= hi; ++j) {
      double k = CatmullRom(std::abs(j - center) * arg_scale);
      w.push_back(k);
      total += k;
    }
    // Drop zero weights at both ends so the inner loops stay short.
    std::size_t b = 0, e = w.size();
    while (b < e && w[b] == 0) ++b;
    while (e > b && w[e - 1] == 0) --e;
    if (b == e || total == 0) {
      // Cannot happen for positive lengths (the nearest sample always has
      // weight); kept so a degenerate case still yields a defined pixel.
      int nearest = std::clamp(static_cast<int>(std::lround(center)), 0, src_len - 1);
      taps.first[i] = nearest;
      taps.count[i] = 1;
      taps.offset[i] = static_cast<int>(taps.weight.size());
      taps.weight.push_back(1.0f);
      continue;
    }
    // b zero weights were dropped in front, so the first source index moves right by as many.
    taps.first[i] = lo + static_cast<int>(b);
    taps.count[i] = static_cast<int>(e - b);
    taps.offset[i] = static_cast<int>(taps.weight.size());
    // Dividing by the total makes the weights sum to 1, so an evenly coloured area keeps its
    // value.
    for (std::size_t k = b; k < e; ++k) taps.weight.push_back(static_cast<float>(w[k] / total));
  }
  return taps;
}

// Scales in premultiplied alpha, so colour never bleeds out of transparent
// pixels; the result is what drawing the source over a transparent image of
// the new size gives.
ImagePtr Scale(const Image& src, int dst_w, int dst_h) {
  auto dst = std::make_shared<Image>(dst_w, dst_h);
  // Also keeps zero lengths away from MakeTaps, which divides by the destination length.
  if (dst_w == 0 || dst_h == 0 || src.width() == 0 || src.height() == 0) return dst;
  const int src_w = src.width();
  const int src_h = src.height();
  const Taps tx = MakeTaps(src_w, dst_w);
  const Taps ty = MakeTaps(src_h, dst_h);

  // Horizontal pass: every source row, premultiplied, into dst_w samples.
  std::vector<float> mid(static_cast<std::size_t>(src_h) * dst_w * 4);
  std::vector<float> row(static_cast<std::size_t>(src_w) * 4);
  for (int y = 0; y < src_h; ++y) {
    const std::uint8_t* p = src.pixel(0, y);
    for (int x = 0; x < src_w; ++x) {
      const float a = p[x * 4 + 3];
      // Colour becomes premultiplied but stays on the 0..255 scale, like alpha: 200 at alpha 128
      // becomes about 100.4. Floats keep the fraction through both passes, so rounding happens
      // once, at the end.
      const float f = a * (1.0f / 255.0f);
      row[x * 4] = p[x * 4] * f;
      row[x * 4 + 1] = p[x * 4 + 1] * f;
      row[x * 4 + 2] = p[x * 4 + 2] * f;
      row[x * 4 + 3] = a;
    }
    float* out = &mid[static_cast<std::size_t>(y) * dst_w * 4];
    for (int x = 0; x < dst_w; ++x) {
      // Points at the first contributing pixel; k then walks the pixels and their weights in step.
      const float* s = &row[static_cast<std::size_t>(tx.first[x]) * 4];
      const float* w = &tx.weight[tx.offset[x]];
      float r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < tx.count[x]; ++k) {
        r += w[k] * s[k * 4];
        g += w[k] * s[k * 4 + 1];
        b += w[k] * s[k * 4 + 2];
        a += w[k] * s[k * 4 + 3];
      }
      out[x * 4] = r;
      out[x * 4 + 1] = g;
      out[x * 4 + 2] = b;
      out[x * 4 + 3] = a;
    }
  }

  // Vertical pass, then back to straight alpha. The kernel's negative lobes
  // can overshoot: alpha is clamped to 0..255 and colour to at most alpha.
  std::vector<float> acc(static_cast<std::size_t>(dst_w) * 4);
  for (int y = 0; y < dst_h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &ty.weight[ty.offset[y]];
    for (int k = 0; k < ty.count[y]; ++k) {
      // Adds whole intermediate rows, scaled by their weight, into acc, which reads memory in
      // order instead of jumping down each column.
      const float* m = &mid[static_cast<std::size_t>(ty.first[y] + k) * dst_w * 4];
      const float wk = w[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wk * m[i];
    }
    std::uint8_t* out = dst->pixel(0, y);
    for (int x = 0; x < dst_w; ++x) {
      const float a = std::clamp(acc[x * 4 + 3], 0.0f, 255.0f);
      const std::uint8_t a8 = static_cast<std::uint8_t>(a + 0.5f);
      out[x * 4 + 3] = a8;
      // Alpha below 0.5 rounds to 0. Such a pixel is stored as transparent black, which also
      // avoids dividing by an alpha of 0 below.
      if (a8 == 0) {
        out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        // Divides by the unrounded alpha, which is more exact than a8. For colour 40 at alpha 100:
        // 40 * 255 / 100 + 0.5 = 102.5, stored as 102.
        const float v = std::clamp(acc[x * 4 + c], 0.0f, a);
        out[x * 4 + c] = static_cast<std::uint8_t>(std::min(255.0f, v * 255.0f / a + 0.5f));
      }
    }
  }
  return dst;
}

}  // namespace

// Accepts bare Base64 or a data URL, from which everything up to the first comma is dropped. The
// media type named there is ignored: format comes from the decoded bytes. The result carries those
// bytes in data alongside the raster.
lib::Result<DecodedImage> decodeBase64Image(std::string_view text) {
  if (text.empty()) return lib::Error("empty base64 data");
  if (lib::StartsWith(text, "data:")) {
    if (std::size_t comma = text.find(','); comma != std::string_view::npos) text = text.substr(comma + 1);
  }
  auto raw = lib::Base64Decode(text);
  if (!raw.ok()) return lib::Errorf("failed to decode base64: %w", raw.error());
  DecodedImage out;
  out.data.assign(raw->begin(), raw->end());
  auto img = DecodeImage(out.data, out.format);
  if (!img.ok()) return lib::Errorf("failed to decode image: %w", img.error());
  out.image = std::move(*img);
  return out;
}

// Writes *format only on success, so a caller's string keeps its value after a failure; format may
// be null.
lib::Result<ImagePtr> decodeImage(const lib::Bytes& data, std::string* format) {
  std::string name;
  auto img = DecodeImage(data, name);
  if (img.ok() && format != nullptr) *format = std::move(name);
  return img;
}

lib::Result<lib::Bytes> encodeImageToJPEG(const Image& image, int quality) {
  // Starts as the error that is reported if the encoder throws bad_alloc, because the empty catch
  // then leaves it in place.
  lib::Result<lib::Bytes> out = lib::Error("out of memory");
  try {
    out = EncodeJPEG(image, quality);
  } catch (const std::bad_alloc&) {
  }
  if (!out.ok()) return lib::Errorf("failed to encode JPEG: %w", out.error());
  return out;
}

lib::Result<lib::Bytes> encodeImageToFormat(const Image& image, std::string_view format, int quality) {
  lib::Result<lib::Bytes> out = lib::Error("out of memory");
  try {
    // Only "png", in any letter case, selects PNG; every other name gives JPEG. The quality has no
    // effect on PNG.
    out = lib::AsciiLower(format) == "png" ? EncodePNG(image) : EncodeJPEG(image, quality);
  } catch (const std::bad_alloc&) {
  }
  if (!out.ok()) return lib::Errorf("failed to encode image: %w", out.error());
  return out;
}

// Only shrinks and keeps the proportions; an image that already fits is returned as the same
// pointer. Negative limits count as 0.
ImagePtr resizeImage(const ImagePtr& image, int maxWidth, int maxHeight) {
  if (!image) return image;
  maxWidth = std::max(maxWidth, 0);
  maxHeight = std::max(maxHeight, 0);
  const int w = image->width();
  const int h = image->height();
  if (w <= maxWidth && h <= maxHeight) return image;
  // One of w, h exceeds its maximum, so it is positive; a zero side simply
  // does not limit the scale.
  const double sx = w > 0 ? static_cast<double>(maxWidth) / w : std::numeric_limits<double>::infinity();
  const double sy = h > 0 ? static_cast<double>(maxHeight) / h : std::numeric_limits<double>::infinity();
  // The smaller factor makes both sides fit: 800 x 600 into 400 x 400 gives min(0.5, 0.667) = 0.5,
  // so 400 x 300.
  const double scale = std::min(sx, sy);
  // The cast truncates, so a very thin side can reach 0: 1 x 1000 into 100 x 100 becomes 0 x 100,
  // for which Scale returns an empty image.
  const int new_w = static_cast<int>(w * scale);
  const int new_h = static_cast<int>(h * scale);
  return Scale(*image, new_w, new_h);
}

// Cuts the largest centred area of the wanted ratio and never enlarges. For 1000 x 600 at 3:4, r
// is 0.75 and the picture is too wide, so the width becomes 600 * 0.75 = 450 and x0 is 275.
ImagePtr cropImageToRatio(const ImagePtr& image, double ratioWidth, double ratioHeight) {
  if (!image) return image;
  const double r = ratioWidth / ratioHeight;
  // Catches a zero ratioHeight, which makes r infinite or NaN, and ratios that are not positive;
  // the image then comes back uncropped.
  if (!std::isfinite(r) || r <= 0) return image;
  const int w = image->width();
  const int h = image->height();
  int new_w = w;
  int new_h = h;
  // A zero height is handled apart to avoid the division.
  const bool too_wide = h == 0 ? w > 0 : static_cast<double>(w) / h > r;
  if (too_wide) {
    new_w = static_cast<int>(h * r);
  } else {
    new_h = static_cast<int>(w / r);
  }
  if (new_w == w && new_h == h) return image;
  auto out = std::make_shared<Image>(new_w, new_h);
  // Integer halving leaves an odd spare column at the right, and likewise an odd spare row at the
  // bottom.
  const int x0 = (w - new_w) / 2;
  const int y0 = (h - new_h) / 2;
  // Copies row by row because the two images have different strides; the length is that of the
  // output row.
  for (int y = 0; y < new_h; ++y)
    std::memcpy(out->pixel(0, y), image->pixel(x0, y0 + y), out->stride());
  return out;
}

// Crops to 7:9 and re-encodes as a JPEG data URL, without scaling to a fixed size. On failure it
// returns the input, prefixed if it is not yet a data URL, and reports the reason through failure
// when that is not null. Empty text gives an empty string and, like success, leaves failure
// untouched.
std::string resizePortraitTo7x9(std::string_view text, std::optional<lib::Error>* failure) {
  if (text.empty()) return {};
  auto fail = [&](const lib::Error& err) {
    if (failure != nullptr) *failure = err;
    if (lib::StartsWith(text, "data:")) return std::string(text);
    return "data:image/jpeg;base64," + std::string(text);
  };
  auto decoded = decodeBase64Image(text);
  if (!decoded.ok()) return fail(decoded.error());
  ImagePtr cropped = cropImageToRatio(decoded->image, 7, 9);
  // A picture too small to crop fails here and takes the fallback: 1 x 1 is cropped to a width of
  // 0, which EncodeJPEG refuses.
  auto jpeg = encodeImageToJPEG(*cropped, kPortrait7x9Quality);
  if (!jpeg.ok()) return fail(jpeg.error());
  std::string_view raw(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  return "data:image/jpeg;base64," + lib::Base64Encode(raw);
}

}  // namespace kestova::server
