// The desktop program's process-wide objects: the identity constants, the
// logger, the data folder, the workstation configuration, the device ids,
// the shell that owns windows, tray and notifications, the seams that later
// parts fill in, and the server link. `main` owns one; tests make their own
// over a temporary folder with a fake clock and a recording shell.
//
//   desktop::App app;
//   app.log = logger.get();
//   app.dataDir = dir;
//   if (auto st = desktop::Load(app); !st.ok()) ...
//   app.link = std::make_unique<desktop::Link>(app);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client-config/client_config.h"
#include "desktop/transaction_initial_info.h"
#include "document/document.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/task_group.h"
#include "lib/time.h"
#include "logging/handler.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::desktop {

inline constexpr std::string_view kAppName = "Kestova-Desktop";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kDataDirEnv = "VOZOZUDED_DATA_DIR";
inline constexpr std::string_view kLockName = "tovrelAppLock";
inline constexpr std::string_view kLogFileName = "application.log";

// The page-event values of one event, as the transaction page receives them.
using EventData = std::vector<json::Value>;

// Windows, tray and notifications. The headless shell of the program has no
// windows; the window toolkit's shell replaces it.
class Shell {
 public:
  virtual ~Shell() = default;
  // Shows (makes when missing) the transaction window with a view:
  // "processing", "result", "export".
  virtual lib::Status windowTransactionShow(bool show, const std::string& view) = 0;
  // The window is being closed (its close hook runs).
  virtual bool windowTransactionClosingGet() = 0;
  virtual bool windowTransactionExists() = 0;
  // Emits one page event to the transaction window.
  virtual void emitTransactionEvent(const std::string& name, const EventData& data) = 0;
  virtual void updateTrayTooltip() = 0;
  virtual void showSystemNotification(const std::string& title, const std::string& text) = 0;
  // Ends the application (on its user-interface thread) and waits for that.
  virtual void quitApplication() = 0;
  // The primary screen's size; (0, 0) when it cannot be read.
  virtual std::pair<int, int> screenSize() = 0;
  // Closes the transaction window (its closing hook runs) or the QR-print
  // window when it exists; a shell without windows has none to close.
  virtual void windowTransactionClose() {}
  virtual void windowPrintClose() {}
};

// What later parts of the program fill in: the global hotkey, the loopback
// API, the export of a finished transaction and the crash-report upload.
struct Hooks {
  std::function<void(bool enabled, const std::string& hotkey)> updateHotkeyConfig;
  std::function<void(const clientconfig::JSONAPIServerConfig&)> apiServerHandler;
  std::function<lib::Status()> exportHandler;
  // The export cache of the last export: its reply text for the loopback
  // API ("" without a reply template), none when nothing is cached.
  std::function<std::optional<std::string>()> exportCacheGet;
  std::function<void()> clearExportCache;
  std::function<void()> checkAndUploadCrashReports;
};

// A record replaced whole under its lock, so that no reader sees half of it.
template <class T>
class Locked {
 public:
  T Get() const {
    std::lock_guard g(mu_);
    return v_;
  }
  void Replace(T v) {
    std::lock_guard g(mu_);
    v_ = std::move(v);
  }
  // Runs `fn` on the record under the lock.
  template <class F>
  auto Update(F fn) {
    std::lock_guard g(mu_);
    return fn(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_;  // guarded by mu_
};

class Link;
class tConfigWatcher;

struct App {
  App();
  ~App();  // the reconnect tasks end first, then the link: their tasks use the rest
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  logging::Logger* log = nullptr;  // the console logger, then the full one; never null once set
  const lib::Clock* clock = &lib::SystemClock();
  bool conlog = false;
  std::string dataDir;       // set by initDataDir
  std::string userDataPath;  // <home>/Pellion, set by setLogger

  // The process environment and system look-ups (tests replace them).
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::string()> machineGUID;
  std::function<std::optional<std::string>()> hostname;  // none when unreadable

  Locked<clientconfig::tConfig> config;                      // "config.json"
  std::atomic<logging::Level> logLevel{logging::kInfo};     // the remembered log level
  Locked<clientconfig::JSONConfig> groupConfig;              // the last GetConfig
  Locked<document::StartTransactionData> startedTransaction;  // the last start as the server sent it
  TransactionInitialInfo startInfo;                           // what the pages read of it

  // The device ids: written at start-up and by updateEffectiveDeviceID.
  mutable std::mutex idMu;
  std::string baseDeviceID;       // guarded by idMu
  std::string effectiveDeviceID;  // guarded by idMu
  std::string deviceID() const {
    std::lock_guard g(idMu);
    return effectiveDeviceID;
  }

  Shell* shell = nullptr;
  Hooks hooks;

  // Reload state of the configuration watcher.
  std::mutex reloadMu;
  bool reloadInProgress = false;        // guarded by reloadMu
  std::optional<lib::Time> lastReload;  // guarded by reloadMu

  // The once-per-run crash-report check.
  std::mutex crashUploadLock;
  bool firstConnectDone = false;  // guarded by crashUploadLock

  std::unique_ptr<Link> link;
  // The reconnects after a configuration change.
  lib::TaskGroup tasks;
};

}  // namespace kestova::desktop
