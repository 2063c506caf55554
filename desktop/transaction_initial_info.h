// The started-transaction record: what the server said when it started the
// current transaction, with the picture that the processing view shows
// (the QR code to scan, or the device to use), as a PNG data URL.
//
//   app.startInfo.Set(msg.InitialData, app.log);  // "TRANSACTION-START"
//   TransactionInitialInfo::Info i = app.startInfo.Get();
//   i.Image  // "data:image/png;base64, iVBOR..."
//   app.startInfo.Clear();                       // the window closed
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "document/document.h"
#include "lib/error.h"
#include "lib/record.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::desktop {

// The prefix of every picture, with one blank after the comma.
inline constexpr std::string_view kPNGDataURLPrefix = "data:image/png;base64, ";
inline constexpr int kStartPictureSize = 256;

class TransactionInitialInfo {
 public:
  struct Info {
    std::string CreatedAt;
    std::string DataSourceID;
    std::string DatasetUUID;
    std::string Message;
    std::string QRCode;
    std::string QRCodeValidTo;
    std::string Image;
    std::string Status;
    static const lib::RecordInfo& Describe();  // every key always written
  };

  // Copies the start's texts and draws the picture of its status; a QR
  // code that cannot be made is logged to `log` (when given) at error level.
  void Set(const document::StartTransactionData& data, logging::Logger* log);
  Info Get() const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;  // the record's read-write lock
  Info info_;                     // guarded by mu_
};

// The PNG data URL of a picture's bytes.
std::string pngDataURL(std::string_view png);

// A QR code of `text` at error-correction level M with a quiet zone of four
// modules, as a size x size PNG (black on white). Errors: "qr code: %s"
// with the encoder's cause, "failed to encode png: %s".
lib::Result<std::string> qrCodePNG(std::string_view text, int size);

// The picture of a start status (compared exactly): "WAITING_FOR_MRZ",
// "WAITING_FOR_FULLPAGE_SCANNER" and "WAITING_FOR_CAM" have theirs; any
// other status (also "started", whose picture is its QR code) the blank one.
std::string_view startPicturePNG(std::string_view status);

}  // namespace kestova::desktop
