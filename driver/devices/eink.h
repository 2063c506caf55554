// The e-ink customer display: a 300 x 400 panel on a USB serial port that
// takes whole black-and-white pictures ("setImage," and a 1-bit bitmap at
// 115200 baud; nothing is read back). After Open it shows the welcome screen
// (4 s after opening, for 8 s), then the idle picture: "default.png" of the
// asset folder stretched to the panel, or white.
//
//   auto eink = NewEInk("/dev/ttyACM0");
//   if (lib::Status st = eink->Open(); !st.ok()) ...
//   { std::lock_guard g(eink->RotationMu); eink->Rotation = 180; }
//   (void)eink->ShowQRCode(code, {"line 1", "", "line 3"}, 0, 0);
//
// Locks: uploadMu_ (the port and one whole upload) before welcomeMu_ (the
// welcome flags); RotationMu on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/devices/device.h"
#include "images/images.h"
#include "lib/context.h"

namespace kestova::driver::devices {

inline constexpr int kEInkWidth = 300;
inline constexpr int kEInkHeight = 400;
inline constexpr int kEInkRowBytes = kEInkWidth / 8 + (kEInkWidth % 8 != 0 ? 1 : 0);  // 38
inline constexpr int kEInkBitmapBytes = kEInkRowBytes * kEInkHeight;                  // 15,200

// The panel's bitmap of any picture: rows of 38 bytes, MSB leftmost, 1 black.
std::vector<std::uint8_t> convertImageTo1Bit(const server::Image& img);

class EInk final : public Device, public RotatingDisplay {
 public:
  explicit EInk(std::string port);
  ~EInk() override;

  DeviceType Type() const override { return kEInk; }
  lib::Status Open();
  lib::Status Close() override;
  std::map<std::string, json::Value> GetInfo() const override;

  lib::Status ShowQRCode(const std::string& code, const std::vector<std::string>& texts, int x, int y) override;
  lib::Status ClearDisplay() override;
  lib::Status SetBacklight(bool, int) override { return {}; }
  lib::Status ShowImage(const server::Image& img, int x, int y);
  server::ImagePtr PreparePlaceholderImage();

  const std::string PortName;
  static constexpr std::uint16_t VendorID = 0x0483;
  static constexpr std::uint16_t ProductID = 0x5740;
  static constexpr std::uint16_t FirmwareRev = 0x0200;
  static constexpr const char* HardwareID = "USB\\VID_0483&PID_5740";
  static constexpr int DisplayWidth = kEInkWidth;
  static constexpr int DisplayHeight = kEInkHeight;

 private:
  enum class From { Command, Welcome };
  void showWelcomeScreen();
  lib::Status checkOpen();
  lib::Status showImage(const server::Image& img, int x, int y, From from);
  lib::Status clearDisplay(From from);
  lib::Status setImageLocked(const std::vector<std::uint8_t>& bitmap);
  server::ImagePtr rotated(server::ImagePtr img);

  mutable std::mutex uploadMu_;
  int conn_ = -1;        // guarded by uploadMu_
  bool isOpen_ = false;  // guarded by uploadMu_

  std::mutex welcomeMu_;              // welcomeScreenActiveMu
  bool welcomeScreenActive_ = false;  // guarded by welcomeMu_
  bool welcomeCancelled_ = false;     // a picture was asked for before the welcome screen; guarded by welcomeMu_

  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  std::thread welcome_;  // started by Open, joined by the destructor
};

// Never fails; the display is not open yet.
std::shared_ptr<EInk> NewEInk(const std::string& port);

}  // namespace kestova::driver::devices
