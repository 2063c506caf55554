// The driver's process-wide objects, made by the start-up in this order:
// the logger, the data folder, the configuration record, the device manager
// and the scanner manager, with the seams they use. `main` owns one; tests
// make their own with a temporary folder rule and a fake clock.
//
//   driver::Driver d;
//   d.folder = {.root = tmp, .uid = 0, .home = ""};   // tmp/Kestova-Desktop
//   d.log = logger.get();
//   if (auto st = driver::initDataDir(d); !st.ok()) ...
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client-config/client_config.h"
#include "driver/devices/manager.h"
#include "driver/driver_config.h"
#include "driver/seams.h"
#include "lib/task_group.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::driver {

class tConfigWatcher;

inline constexpr std::string_view kProgramName = "Kestova-Desktop-Driver";

// Where the data folder lies: <root>/Kestova-Desktop for root (the folder
// shared with the desktop program), else <home>/.kestova-desktop. No
// environment variable moves it.
struct FolderRule {
  std::string root = "/opt";
  // The user; looked up (id and home folder from the user database) when unset.
  std::optional<uid_t> uid;
  std::string home;
};

// The workstation's configuration record, replaced whole under its lock, so
// that the link and the crash upload never read half of a reload.
class ConfigStore {
 public:
  clientconfig::tConfig Get() const {
    std::lock_guard g(mu_);
    return cfg_;
  }
  void Replace(clientconfig::tConfig cfg) {
    std::lock_guard g(mu_);
    cfg_ = std::move(cfg);
  }

 private:
  mutable std::mutex mu_;
  clientconfig::tConfig cfg_;  // guarded by mu_
};

struct Driver {
  Driver();
  // The link goes first: its stream tasks use the device manager.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  logging::Logger* log = nullptr;  // the start-up logger, then the run logger; never null once set
  const lib::Clock* clock = &lib::SystemClock();
  FolderRule folder;
  bool shared = false;   // the data folder is the shared one (run as root)
  std::string dataDir;   // set by initDataDir
  ConfigStore config;
  std::function<std::string()> machineGUID;  // datadir::GetMachineGUID

  std::unique_ptr<ServerLink> link;
  devices::ManagerPtr manager;
  std::unique_ptr<AcuantManager> acuant;
  std::unique_ptr<CrashReportUploader> crashUpload;
  // The group's driver configuration, which the two providers answer from.
  DriverConfigSnapshot driverConfig;

  std::atomic<tConfigWatcher*> watcher{nullptr};  // the running watcher; Save marks it

  // Reload state: reloadInProgress and lastReload.
  std::mutex reloadMu;
  bool reloadInProgress = false;          // guarded by reloadMu
  std::optional<lib::Time> lastReload;    // guarded by reloadMu

  std::atomic<bool> linkUp{false};
  std::once_flag firstConnectDone;  // the crash-report check runs once per run

  // The reconnect tasks, one per configuration change.
  lib::TaskGroup tasks;
};

}  // namespace kestova::driver
