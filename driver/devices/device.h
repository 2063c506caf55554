// A live peripheral object of the device manager's table, and what the
// server's display commands need of the customer displays among them: the
// Signotec and Wacom pads and the e-ink displays.
//
//   for (auto& [key, dev] : manager.GetDevices()) {
//     if (dev->Type() != "signotec") continue;
//     auto* pad = dynamic_cast<devices::QRDisplay*>(dev.get());
//     if (pad != nullptr) (void)pad->ShowQRCode(code, texts, 0, 0);
//   }
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/devices/manager.h"
#include "lib/error.h"
#include "lib/json.h"

namespace kestova::driver::devices {

inline constexpr const char* kEInk = "eink";
inline constexpr const char* kWacom = "wacom";
inline constexpr const char* kSignotec = "signotec";
inline constexpr const char* kDesko = "desko-idchrom";
inline constexpr const char* kQuendraSwipe = "quendra-swipe";

class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceType Type() const = 0;
  // Ends the device's tasks and releases it; a failure is only logged by
  // the manager, which drops the device all the same.
  virtual lib::Status Close() = 0;
  // What the device says of itself ("type", "path" or "port", ...); the
  // manager reads "firmwareVersion" and "additionalInfo" when they are texts.
  virtual std::map<std::string, json::Value> GetInfo() const = 0;
};

// A device that is told it was unplugged before it is closed (the Wacom pad).
class Disconnectable {
 public:
  virtual ~Disconnectable() = default;
  virtual void MarkDisconnected() = 0;
};

// A signature pad that the manager lets go 10 s after it opened it, unless
// it is in use: IsActive tells whether it holds its connection or is asked
// to hold it.
class ReleasablePad {
 public:
  virtual ~ReleasablePad() = default;
  virtual bool IsActive() = 0;
};

// A display that shows a QR code with text lines below it. The two numbers
// are the device's own placement arguments; 0 gives its defaults. Wacom
// pads show no text lines.
class QRDisplay {
 public:
  virtual ~QRDisplay() = default;
  virtual lib::Status ShowQRCode(const std::string& code, const std::vector<std::string>& texts, int a, int b) = 0;
  virtual lib::Status ClearDisplay() = 0;
  // Pads only; brightness 0-100.
  virtual lib::Status SetBacklight(bool on, int brightness) = 0;
};

// The e-ink display's rotation, read when it draws.
class RotatingDisplay : public QRDisplay {
 public:
  std::mutex RotationMu;
  int Rotation = 0;  // guarded by RotationMu
};

}  // namespace kestova::driver::devices
