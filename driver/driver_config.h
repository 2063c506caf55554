// The group's driver configuration as the driver last applied it, and the
// answers the device code asks of it: may a device type be used, and does a
// reader's read go to the server on its own.
//
//   if (driverConfig.Update(modifiedAt, raw, cfg, clock.Now())) apply(cfg);
//   bool on = deviceConfigProvider(driverConfig, "desko-idchrom");
#pragma once

#include <shared_mutex>
#include <string>

#include "client-config/client_config.h"
#include "driver/devices/manager.h"
#include "driver/seams.h"
#include "lib/time.h"

namespace kestova::driver {

struct Driver;

class DriverConfigSnapshot {
 public:
  struct Data {
    clientconfig::JSONDriverConfig config;
    lib::Time modifiedAt;        // zero when absent or unparsable
    std::string modifiedAtRaw;   // as received
    lib::Time lastUpdateTime;    // when a configuration last came, changed or not
  };
  // Replaces the whole snapshot unless the configuration is unchanged: the
  // same non-empty modification text, or no text and the same non-zero
  // time. True when it was replaced.
  bool Update(const lib::Time& modifiedAt, const std::string& modifiedAtRaw, const clientconfig::JSONDriverConfig& cfg,
              const lib::Time& now);
  Data Get() const;

 private:
  mutable std::shared_mutex mu_;
  Data data_;  // guarded by mu_
};

// "eink", "wacom", "signotec": always; the two readers as their "enabled".
bool deviceConfigProvider(const DriverConfigSnapshot& snapshot, const devices::DeviceType& type);
// The two readers as their "autoTrigger"; every other type false.
bool deviceAutoTriggerProvider(const DriverConfigSnapshot& snapshot, const devices::DeviceType& type);

// The scanner manager's settings: host "localhost", ports 10300 and 10301
// where the configuration leaves them empty.
AcuantManager::Config AcuantSettings(const clientconfig::JSONDriverConfig& cfg);

// Keeps a changed configuration in d.driverConfig and applies it to the
// device manager and the scanner manager.
void updateDriverConfig(Driver& d, const lib::Time& modifiedAt, const std::string& modifiedAtRaw,
                        const std::string& reason, const clientconfig::JSONDriverConfig& cfg);

}  // namespace kestova::driver
