/*
 * Fits images into a pixel box: each is decoded, measured against the box, and reduced and encoded
 * anew only when a side is too long. The text path serves portrait and signature and logs its own
 * failures, while the byte path serves scans and leaves failures to its caller.
 * confirmPreviewImages runs the text path once per image, so one that fails does not cost the
 * other. Nothing is kept between calls.
 */
#include <utility>

#include "lib/text.h"
#include "logging/logger.h"
#include "images/images.h"
#include "server/devicelink/previews.h"

namespace kestova::server {

lib::Result<lib::Bytes> resizeImageForPreview(std::string_view text, int maxWidth, int maxHeight,
                                              logging::Logger* logger) {
  if (text.empty()) return lib::Bytes{};
  auto decoded = decodeBase64Image(text);
  if (!decoded.ok()) {
    if (logger != nullptr) logger->Errorf("resizeImageForPreview: %v", decoded.error());
    return decoded.error();
  }
  // A reference into `decoded`, which therefore has to stay alive until the last log line reads
  // the original size.
  const ImagePtr& img = decoded->image;
  if (logger != nullptr) {
    logger->Debugf("resizeImageForPreview: original image format=%s, size=%dx%d", decoded->format, img->width(),
                   img->height());
  }
  // Both sides must fit: 300x401 in a 300x400 box goes on to be reduced. Smaller pictures are not
  // enlarged.
  if (img->width() <= maxWidth && img->height() <= maxHeight) {
    if (logger != nullptr) logger->Debug("resizeImageForPreview: no resize needed, returning original");
    return std::move(decoded->data);
  }
  ImagePtr reduced = resizeImage(img, maxWidth, maxHeight);
  auto encoded = encodeImageToFormat(*reduced, decoded->format, kPreviewQuality);
  if (!encoded.ok()) {
    if (logger != nullptr) logger->Errorf("resizeImageForPreview: %v", encoded.error());
    return encoded.error();
  }
  if (logger != nullptr) {
    logger->Debugf("resizeImageForPreview: resized from %dx%d to %dx%d", img->width(), img->height(), reduced->width(),
                   reduced->height());
  }
  return encoded;
}

lib::Result<lib::Bytes> resizeScanForPreview(const lib::Bytes& data, int maxSide, logging::Logger* logger) {
  auto img = decodeImage(data);
  if (!img.ok()) return img.error();
  if (logger != nullptr) logger->Debugf("resizeScanForPreview: original size %dx%d", (*img)->width(), (*img)->height());
  if ((*img)->width() <= maxSide && (*img)->height() <= maxSide) {
    if (logger != nullptr) logger->Debug("resizeScanForPreview: no resize needed");
    // Returns a copy in the source's own format, so a small PNG scan stays PNG although a reduced
    // one becomes JPEG.
    return data;
  }
  ImagePtr reduced = resizeImage(*img, maxSide, maxSide);
  auto jpeg = encodeImageToJPEG(*reduced, kPreviewQuality);
  if (!jpeg.ok()) return jpeg.error();
  if (logger != nullptr) {
    logger->Debugf("resizeScanForPreview: resized to %dx%d, %d bytes", reduced->width(), reduced->height(),
                   jpeg->size());
  }
  return jpeg;
}

std::map<std::string, lib::Bytes> confirmPreviewImages(const document::Transaction& tx, logging::Logger* logger) {
  std::map<std::string, lib::Bytes> out;
  const document::BiometricData& bio = tx.Document.BiometricData;
  const std::string& id = tx.TransactionInfo.ID;
  if (!bio.PortraitPhoto.empty()) {
    if (logger != nullptr) logger->Debugf("GetTransactionConfirm: resizing portrait photo for transaction %s", id);
    auto p = resizeImageForPreview(bio.PortraitPhoto, kPortraitPreviewWidth, kPortraitPreviewHeight, logger);
    // A failure was logged by the callee, so here it only leaves the key out.
    if (p.ok()) out.emplace("portrait", std::move(*p));
  }
  if (!bio.Signature.empty()) {
    if (logger != nullptr) logger->Debugf("GetTransactionConfirm: resizing signature for transaction %s", id);
    auto s = resizeImageForPreview(bio.Signature, kSignaturePreviewWidth, kSignaturePreviewHeight, logger);
    if (s.ok()) out.emplace("signature", std::move(*s));
  }
  return out;
}

}  // namespace kestova::server
