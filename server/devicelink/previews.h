// Reduced images for the desktop: the previews of a transaction's portrait
// and signature on the confirmation screen and the full-page scan as shown
// on the desktop.
//
//   auto preview = server::resizeImageForPreview(doc.BiometricData.PortraitPhoto,
//                                                server::kPortraitPreviewWidth,
//                                                server::kPortraitPreviewHeight, logger);
//   if (!preview.ok()) ...                       // already logged
//   auto scan = server::resizeScanForPreview(doc.ScanFront, server::kScanPreviewMaxSide, logger);
//
// A picture that already fits is handed back byte for byte in its own
// format; only a reduced one is encoded anew. `logger` may be nullptr.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "document/document.h"
#include "lib/base64.h"
#include "lib/error.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

inline constexpr int kPortraitPreviewWidth = 300;
inline constexpr int kPortraitPreviewHeight = 400;
inline constexpr int kSignaturePreviewWidth = 400;
inline constexpr int kSignaturePreviewHeight = 200;
inline constexpr int kScanPreviewMaxSide = 1200;
// JPEG quality of reduced previews and scans.
inline constexpr int kPreviewQuality = 85;

// An image text (Base64, optionally behind a data-URL prefix; PNG, JPEG or
// WebP) fitted into maxWidth x maxHeight: the decoded bytes unchanged when
// it fits, else the reduced picture as PNG when the source is PNG and as
// JPEG (quality 85) otherwise. An empty text gives no bytes and no error; a
// failure is logged at error level and returned.
lib::Result<lib::Bytes> resizeImageForPreview(std::string_view text, int maxWidth, int maxHeight,
                                              logging::Logger* logger);

// Image bytes reduced into maxSide x maxSide as JPEG (quality 85), or the
// input unchanged when it fits. A picture that does not decode, or a failed
// encoding, is returned as the error, unlogged.
lib::Result<lib::Bytes> resizeScanForPreview(const lib::Bytes& data, int maxSide, logging::Logger* logger);

// The confirmation previews of a (filtered) transaction: "portrait" into
// 300 x 400 and "signature" into 400 x 200, each present only when the
// document has that image and its preview could be made.
std::map<std::string, lib::Bytes> confirmPreviewImages(const document::Transaction& tx, logging::Logger* logger);

}  // namespace kestova::server
