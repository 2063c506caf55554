// Registration and pairing of the workstation programs, and the resolution
// of a calling device into its `deviceContext`.
//
//   server::DeviceRegistry::Options opts;
//   opts.DB = &db;  opts.Config = &cfg;  opts.Logger = appLog;
//   opts.Notify = [&hub](const std::string& type, json::Value data) { hub.Post(type, data); };
//   opts.ConnectionActivity = [&conns](std::string_view key) { return conns.LastActivity(key); };
//   server::DeviceRegistry devices(opts);
//   auto paired = devices.pairDriversWithDesktops();                  // once at start
//   lib::Status st = devices.registerDevice("W1", "pc1", "DESKTOP", "Kestova-Desktop", "1.0.0",
//                                           "10.0.0.7:50412", "");
//   auto dc = devices.resolveDeviceContext("W1", "/Desktop/GetConfig", false);
//   if (!dc.ok()) return dc.status();                                 // UNAUTHENTICATED ...
//   devices.Stop();                                                   // at server stop
//
// One registration lock serialises registerDevice, registerDriver, the
// pairing and UpdateDevice. It is always taken before any transaction of
// the system database and never inside one. A first registration starts a
// pairing pass on a thread of its own, which waits for the lock and so runs
// after the registration that started it; Stop (and the destructor) end the
// passes that have not begun and join the rest.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/identity.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class DeviceRegistry {
 public:
  struct Options {
    tSystemDatabase* DB = nullptr;   // required
    const tConfig* Config = nullptr; // required
    logging::Logger* Logger = nullptr;  // the application log; nullptr logs nothing
    const lib::Clock* Clock = nullptr;  // the system clock when null
    // Posts an administrator notification to the WebSocket hub without
    // waiting; unset while there is no hub.
    std::function<void(const std::string& type, json::Value data)> Notify;
    // The last activity of the live gRPC connection under a key, read under
    // the connection table's read lock; no value when there is none. Unset:
    // no connection is ever live.
    std::function<std::optional<lib::Time>(std::string_view key)> ConnectionActivity;
  };

  explicit DeviceRegistry(Options opts);
  // Stop().
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Creates or rewrites the record of a desktop or terminal-server session
  // under `deviceID` as sent. Errors: "hardwareID is empty", "invalid group
  // UUID format: %s", "requested group %s not found", "error saving device
  // to database: %w".
  lib::Status registerDevice(std::string_view deviceID, std::string_view hostname, std::string_view deviceType,
                             std::string_view appName, std::string_view appVersion, std::string_view remoteAddr,
                             std::string_view requestedGroup);
  // Creates or rewrites a driver's record under `hardwareID` + ":DRIVER",
  // linked to the first record (key order) of another type whose effective
  // host name equals the driver's under case folding. Errors: "hardwareID is
  // empty", "error loading devices from database: %w", "error saving driver
  // to database: %w".
  lib::Status registerDriver(std::string_view hardwareID, std::string_view hostname, std::string_view appName,
                             std::string_view appVersion, std::string_view remoteAddr);

  // Gives every driver without a parent the desktop of its hardware id, else
  // the first terminal-server session whose client host name is the driver's
  // host name; the number of drivers stored with a new parent.
  lib::Result<int> pairDriversWithDesktops();
  // The same for a caller that already holds LockRegistration().
  lib::Result<int> pairDriversWithDesktopsLocked();

  // Reads the record, lets `change` edit it and stores it, all under the
  // registration lock, so that the peripheral update and the administrator's
  // group change neither undo nor are undone by a registration. An error of
  // `change` stores nothing and is given back.
  lib::Status UpdateDevice(std::string_view deviceID,
                           const std::function<lib::Status(tDeviceDatabaseClient&)>& change);
  // The registration lock, for callers of pairDriversWithDesktopsLocked.
  std::unique_lock<std::mutex> LockRegistration() { return std::unique_lock(registration_mu_); }

  // The stored record under a composite id (see GetDevice of device_record.h).
  lib::Result<tDeviceDatabaseClient> GetDevice(std::string_view deviceID) const;

  // Resolves a composite id into the caller's context: UNAUTHENTICATED
  // "Device is not authorized" (no readable record), UNAUTHENTICATED "Device
  // is not active" (activity asked for and too old), NOT_FOUND "Device group
  // not found" (the record's group is not configured). `action` names the
  // method or handler in the logs.
  CallResult<deviceContext> resolveDeviceContext(std::string_view compositeID, std::string_view action,
                                                 bool checkActivity) const;

  // Waits until every pairing pass started so far has ended.
  void WaitForBackgroundPairing();
  // Starts no more pairing passes, skips those still waiting for the lock
  // and joins the rest. Must not be called with the registration lock held.
  void Stop();

 private:
  struct PairingTask {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Starts the pairing pass after a first registration; `who` prefixes its
  // log lines ("registerDevice", "registerDriver").
  void StartBackgroundPairing(const std::string& who);
  void RunPairingPass(const std::string& who);
  void NotifyConnected();
  const lib::Clock& clock() const;

  const Options opts_;
  // Serialises registrations, pairing and record updates.
  std::mutex registration_mu_;

  std::mutex tasks_mu_;
  std::list<std::unique_ptr<PairingTask>> tasks_;  // guarded by tasks_mu_
  std::atomic<bool> stopping_{false};
};

}  // namespace kestova::server
