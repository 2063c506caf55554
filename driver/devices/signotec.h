// A Signotec signature pad as a customer display, driven through the
// vendor's library libSTPadLib.so (loaded at run time, by name or from the
// driver's folder). The library numbers the attached pads 0 .. count - 1;
// a pad is opened only for one operation, or while a QR code is on show.
//
//   if (auto st = loadSignotecLibrary(); !st.ok()) ...
//   auto pad = std::make_shared<Signotec>("/dev/hidraw3", 0);
//   pad->triggerInitialization();
//   if (auto st = pad->ensureInitialized(); !st.ok()) ...   // then the welcome screen
//   (void)pad->SetBacklight(true, 100);
//   (void)pad->ShowQRCode(code, {"line 1", "line 2"}, 0, 0);   // stays open
//   (void)pad->ClearDisplay();                                  // white, closed 2.2 s later
//
// Lock order: the library lock (one for all pads), then connMu_. stateMu_,
// readyMu_, initStartMu_ and the welcome-screen locks are taken alone,
// around their fields only, never across a library call or a pause.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "driver/devices/device.h"
#include "images/images.h"
#include "lib/context.h"
#include "lib/task_group.h"
#include "lib/time.h"

namespace kestova::driver::devices {

// Loads the library once per process (under a lock) and looks up its
// exports. A failed dlopen holds nothing, so the next call tries again.
lib::Status loadSignotecLibrary();
// The number of attached pads; "STDeviceGetCount not available" without it.
lib::Result<int> getDeviceCount();
// Forgets the loaded library and its exports (the handle stays open), so
// that a test loads another build of it.
void resetSignotecLibraryForTest();

class Signotec final : public Device, public QRDisplay, public ReleasablePad {
 public:
  Signotec(std::string deviceKey, int deviceIndex);
  ~Signotec() override;

  DeviceType Type() const override { return kSignotec; }
  lib::Status Close() override;
  std::map<std::string, json::Value> GetInfo() const override;

  lib::Status ShowQRCode(const std::string& text, const std::vector<std::string>& texts, int x, int y) override;
  lib::Status ShowImage(const server::Image& img, int x, int y);
  lib::Status ClearDisplay() override;
  lib::Status SetBacklight(bool enabled, int brightness) override;
  lib::Result<bool> GetBacklight();

  void triggerInitialization();
  lib::Status ensureInitialized();
  lib::Status EnsureInitialized() { return ensureInitialized(); }
  // Holds its connection or is asked to hold it (a QR code on show).
  bool IsActive() override;
  // The welcome screen is drawn and neither over nor ended by a command.
  bool WelcomeScreenOnShow();

  const std::string deviceKey;
  const int deviceIndex;

 private:
  void runInitialization();
  lib::Status initialize();
  bool isCurrentlyConnected() const;
  lib::Status connect(int index);
  lib::Status disconnect();
  lib::Status waitUntilReady(lib::Duration d);
  lib::Status withConnection(const std::function<lib::Status()>& op);
  lib::Status displayImageFromFile(const std::string& path, int x, int y);
  lib::Result<int> getDisplayWidth();
  lib::Result<int> getDisplayHeight();
  void showWelcomeScreen();
  // A display command: the welcome screen is no longer on show, and one
  // not drawn yet is never drawn.
  void displayCommandArrived();
  bool welcomeWithdrawn();

  mutable std::shared_mutex stateMu_;
  bool isConnected_ = false;                 // guarded by stateMu_
  std::optional<lib::Error> initErr_;        // guarded by stateMu_
  int displayWidth_ = 640;                   // guarded by stateMu_
  int displayHeight_ = 480;                  // guarded by stateMu_
  std::optional<lib::Time> connectedAt_;     // guarded by stateMu_

  std::once_flag initOnce_;
  mutable std::mutex initStartMu_;
  bool initStarted_ = false;  // guarded by initStartMu_

  std::mutex welcomeScreenActiveMu_;
  bool welcomeScreenActive_ = false;  // guarded by welcomeScreenActiveMu_
  bool welcomeWithdrawn_ = false;     // a picture was asked for before the welcome screen; guarded by welcomeScreenActiveMu_
  std::mutex welcomeScreenCancelMu_;
  lib::CancelFunc welcomeScreenCancel_;  // guarded by welcomeScreenCancelMu_
  std::mutex welcomeScreenIDMu_;
  std::uint64_t welcomeScreenID_ = 0;  // guarded by welcomeScreenIDMu_

  std::mutex readyMu_;
  bool ready_ = false;  // guarded by readyMu_

  std::mutex connMu_;
  bool holdConnection_ = false;              // guarded by connMu_
  lib::Duration pendingCloseDelay_{0};       // guarded by connMu_
  bool forceClose_ = false;                  // guarded by connMu_

  // Ends every pause when the record goes; the initialisation and welcome
  // tasks are joined by the destructor.
  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  mutable lib::TaskGroup tasks_;
};

}  // namespace kestova::driver::devices
