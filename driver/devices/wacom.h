// A Wacom STU signature tablet as a customer display, driven through the
// vendor's library libwgssSTU.so (loaded at run time, by name or from the
// driver's folder). The library opens a tablet by its HID device path; each
// screen goes to it as one whole-screen picture of 1 bit per pixel.
//
//   auto tablet = NewWacom("/dev/hidraw5", 0x056A, 0x00A5);
//   if (auto st = tablet->Open(); !st.ok()) ...        // then the welcome screen
//   (void)tablet->SetBacklight(true, 80);
//   (void)tablet->ShowQRCode(code, {}, 0, 0);           // centred, no texts
//   (void)tablet->ClearDisplay();
//
// Locks: connMu_ (the library objects, IsOpen and the removal) before
// infoMu_ (model and size); the welcome-screen locks alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/devices/device.h"
#include "images/images.h"
#include "lib/context.h"
#include "lib/task_group.h"

namespace kestova::driver::devices {

lib::Status loadWacomLibrary();
// Forgets the loaded library and its exports (the handle stays open), so
// that a test loads another build of it.
void resetWacomLibraryForTest();

// Rows of (W + 7) / 8 bytes, the leftmost pixel in the top bit, 1 = light.
std::vector<std::uint8_t> encode1BitImage(const server::Image& canvas);

struct WacomBacklight {
  bool on = false;
  int brightness = 0;  // per cent
};

class Wacom final : public Device, public QRDisplay, public Disconnectable, public ReleasablePad {
 public:
  Wacom(std::string devicePath, std::uint16_t vendorID, std::uint16_t productID);
  ~Wacom() override;

  DeviceType Type() const override { return kWacom; }
  lib::Status Open();
  lib::Status Close() override;
  void MarkDisconnected() override;
  std::map<std::string, json::Value> GetInfo() const override;
  // IsOpen, read under the connection lock.
  bool IsActive() override;

  // No text lines on this pad: `texts` is not drawn.
  lib::Status ShowQRCode(const std::string& text, const std::vector<std::string>& texts, int x, int y) override;
  // Centred on a white screen; x and y are only logged.
  lib::Status ShowImage(const server::Image& img, int x, int y);
  lib::Status ClearDisplay() override;
  lib::Status SetBacklight(bool enabled, int brightness) override;
  lib::Result<WacomBacklight> GetBacklight();

  // The whole-screen bytes of a picture.
  std::vector<std::uint8_t> encodeImageForWacom(const server::Image& img) const;

  const std::uint16_t VendorID;
  const std::uint16_t ProductID;
  const std::string DevicePath;

 private:
  // Callers hold connMu_ (or the record is not shared yet).
  lib::Status openWacomDevice();
  void closeWacomDevice();
  lib::Status writeImageToWacom(const server::Image& img);
  lib::Status setBacklightLevel(bool enabled, int brightness);
  lib::Result<WacomBacklight> getBacklightLevel();

  lib::Status withConnection(const std::function<lib::Status()>& op);
  void showWelcomeScreen();
  void displayCommandArrived();
  bool welcomeWithdrawn();
  void size(int* w, int* h) const;

  mutable std::mutex infoMu_;
  std::string modelName_;    // guarded by infoMu_
  int displayWidth_ = 800;   // guarded by infoMu_
  int displayHeight_ = 480;  // guarded by infoMu_

  std::mutex connMu_;
  // Written under connMu_; atomic so that GetInfo reads them without it.
  std::atomic<bool> isOpen_{false};
  std::atomic<std::intptr_t> tabletHandle_{0};
  std::intptr_t interfaceHandle_ = 0;  // guarded by connMu_
  bool deviceRemoved_ = false;         // guarded by connMu_

  std::mutex welcomeScreenActiveMu_;
  bool welcomeScreenActive_ = false;  // guarded by welcomeScreenActiveMu_
  bool welcomeWithdrawn_ = false;     // a picture was asked for before the welcome screen; guarded by welcomeScreenActiveMu_
  std::mutex welcomeScreenCancelMu_;
  lib::CancelFunc welcomeScreenCancel_;  // guarded by welcomeScreenCancelMu_
  std::mutex welcomeScreenIDMu_;
  std::uint64_t welcomeScreenID_ = 0;  // guarded by welcomeScreenIDMu_

  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  lib::TaskGroup tasks_;
};

// Never fails; the tablet is not open yet.
std::shared_ptr<Wacom> NewWacom(const std::string& devicePath, std::uint16_t vendorID, std::uint16_t productID);

}  // namespace kestova::driver::devices
