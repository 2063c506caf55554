/*
 * Keeps the record of the current transaction start and turns its status into a picture. Set
 * copies the texts and picks the image: a QR code drawn by qrCodePNG for "started", an embedded
 * picture for the waiting statuses, a transparent square for the rest. Each picture ends as a data
 * URL made by pngDataURL. Set, Get and Clear share info_ under mu_, and Get hands out a copy, so a
 * reader holds no lock while using it.
 */
#include "desktop/transaction_initial_info.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "desktop/webview/webview.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "logging/logger.h"

// The embedded waiting pictures (desktop/pictures).
std::span<const kestova::webview::Asset> KestovaStartPictures();

namespace kestova::desktop {

namespace {

// An unknown path gives an empty view, which Set treats like a status without a picture.
std::string_view Picture(std::string_view path) {
  for (const webview::Asset& a : KestovaStartPictures()) {
    if (a.path == path) return a.content;
  }
  return {};
}

// An 8-bit RGBA raster as PNG.
lib::Result<std::string> EncodeRGBA(const std::vector<unsigned char>& pixels, int width, int height) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this first pass just computes the size needed; the row stride 0 means tightly
  // packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    // The message lives inside png, so it is copied before the image is freed.
    std::string cause = png.message;
    png_image_free(&png);
    return lib::Errorf("failed to encode png: %s", cause);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string cause = png.message;
    png_image_free(&png);
    return lib::Errorf("failed to encode png: %s", cause);
  }
  // The second pass sets size to the bytes really written, and the string is cut to match.
  out.resize(size);
  return out;
}

// The blank picture is encoded once, on first use, and shared afterwards. All bytes zero means
// alpha 0, a fully transparent square of 256 x 256 x 4 = 262144 bytes before encoding. If encoding
// fails, the URL is the prefix alone.
const std::string& BlankDataURL() {
  static const std::string url = [] {
    std::vector<unsigned char> clear(static_cast<std::size_t>(kStartPictureSize) * kStartPictureSize * 4, 0);
    auto png = EncodeRGBA(clear, kStartPictureSize, kStartPictureSize);
    return pngDataURL(png.ok() ? *png : std::string());
  }();
  return url;
}

}  // namespace

const lib::RecordInfo& TransactionInitialInfo::Info::Describe() {
  using Self = Info;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TransactionInitialInfo")
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(DataSourceID, "dataSourceId", kAlways)
                                          .KESTOVA_FIELD(DatasetUUID, "datasetUuid", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(QRCode, "qrCode", kAlways)
                                          .KESTOVA_FIELD(QRCodeValidTo, "qrCodeValidTo", kAlways)
                                          .KESTOVA_FIELD(Image, "image", kAlways)
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .Build();
  return info;
}

std::string pngDataURL(std::string_view png) { return std::string(kPNGDataURLPrefix) + lib::Base64Encode(png); }

lib::Result<std::string> qrCodePNG(std::string_view text, int size) {
  if (size <= 0) return lib::Error("qr code: size must be positive");
  const std::string data(text);  // the encoder reads a NUL-terminated text
  // The encoder reports its cause through errno, so an older value must not be mistaken for it.
  errno = 0;
  QRcode* code = nullptr;
  if (data.empty()) {
    // The encoder's one-call form refuses no data; an empty input gives the
    // smallest code, which holds no text.
    if (QRinput* in = QRinput_new2(0, QR_ECLEVEL_M)) {
      code = QRcode_encodeInput(in);
      QRinput_free(in);
    }
  } else {
    code = QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.c_str()), 0,
                             QR_ECLEVEL_M);
  }
  if (code == nullptr) {
    const int err = errno;
    return lib::Errorf("qr code: %s", err == ERANGE ? std::string("data too long") : std::string(std::strerror(err)));
  }
  constexpr int kQuiet = 4;
  const int modules = code->width + 2 * kQuiet;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size * 4, 255);
  for (int y = 0; y < size; ++y) {
    // Maps a pixel to a module by integer scaling, then shifts by the quiet zone. A code 21
    // modules wide gives 29 in all, so at size 256 row 35 maps to -1 (still quiet) and row 36 to
    // 0, the first row of the code. Modules come out 8 or 9 pixels wide.
    const int my = y * modules / size - kQuiet;
    for (int x = 0; x < size; ++x) {
      const int mx = x * modules / size - kQuiet;
      if (mx < 0 || my < 0 || mx >= code->width || my >= code->width) continue;
      // The lowest bit of a module tells black from white; the other bits describe its role in the
      // code.
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      // Alpha keeps its 255 from the initial fill, so black and white are both opaque.
      p[0] = p[1] = p[2] = 0;
    }
  }
  QRcode_free(code);
  return EncodeRGBA(pixels, size, size);
}

std::string_view startPicturePNG(std::string_view status) {
  if (status == "WAITING_FOR_MRZ") return Picture("/waiting_mrz.png");
  if (status == "WAITING_FOR_FULLPAGE_SCANNER") return Picture("/waiting_scanner.png");
  if (status == "WAITING_FOR_CAM") return Picture("/waiting_camera.png");
  return {};
}

void TransactionInitialInfo::Set(const document::StartTransactionData& data, logging::Logger* log) {
  // The lock is held while the picture is drawn too, so Get cannot see new texts beside the
  // previous image.
  std::unique_lock g(mu_);
  info_.CreatedAt = data.CreatedAt;
  info_.DataSourceID = data.DataSourceID;
  info_.DatasetUUID = data.DatasetUUID;
  info_.Message = data.Message;
  info_.QRCode = data.QRCode;
  info_.QRCodeValidTo = data.QRCodeValidTo;
  info_.Status = data.Status;
  if (data.Status == "started") {
    auto png = qrCodePNG(data.QRCode, kStartPictureSize);
    if (!png.ok()) {
      if (log) log->Error("transactionInitialInfo.Set: failed to generate QR code:", "error", png.error().message());
      // The prefix alone replaces the former picture, so a failed code does not leave an older one
      // on show.
      info_.Image = std::string(kPNGDataURLPrefix);
    } else {
      info_.Image = pngDataURL(*png);
    }
  } else if (std::string_view pic = startPicturePNG(data.Status); !pic.empty()) {
    info_.Image = pngDataURL(pic);
  } else {
    info_.Image = BlankDataURL();
  }
}

TransactionInitialInfo::Info TransactionInitialInfo::Get() const {
  std::shared_lock g(mu_);
  return info_;
}

void TransactionInitialInfo::Clear() {
  std::unique_lock g(mu_);
  info_ = Info{};
}

}  // namespace kestova::desktop
