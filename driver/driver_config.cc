/*
 * Holds the group configuration last accepted, answers the device code's questions from it and
 * passes changes on to the managers. updateDriverConfig first offers a configuration to the
 * snapshot and goes on only when Update replaced it. The snapshot must change before the device
 * manager is told, because the provider functions read their answers from it.
 */
#include "driver/driver_config.h"

#include <mutex>

#include "driver/devices/device.h"
#include "driver/driver.h"
#include "logging/logger.h"

namespace kestova::driver {

// Only the modification stamp is compared, so a different configuration under the same stamp is
// dropped. With neither text nor time there is nothing to compare, and the snapshot is replaced
// each time.
bool DriverConfigSnapshot::Update(const lib::Time& modifiedAt, const std::string& modifiedAtRaw,
                                  const clientconfig::JSONDriverConfig& cfg, const lib::Time& now) {
  std::unique_lock g(mu_);
  const bool unchanged =
      (!modifiedAtRaw.empty() && modifiedAtRaw == data_.modifiedAtRaw) ||
      (modifiedAtRaw.empty() && !modifiedAt.IsZero() && !data_.modifiedAt.IsZero() && modifiedAt == data_.modifiedAt);
  if (unchanged) {
    data_.lastUpdateTime = now;
    return false;
  }
  data_ = Data{cfg, modifiedAt, modifiedAtRaw, now};
  return true;
}

// Returns a copy made under the shared lock, so a later Update cannot change what the caller
// holds.
DriverConfigSnapshot::Data DriverConfigSnapshot::Get() const {
  std::shared_lock g(mu_);
  return data_;
}

bool deviceConfigProvider(const DriverConfigSnapshot& snapshot, const devices::DeviceType& type) {
  // Answered before the snapshot is read, so these types work even while no configuration has
  // arrived.
  if (type == devices::kEInk || type == devices::kWacom || type == devices::kSignotec) return true;
  const clientconfig::InputMRZConfig mrz = snapshot.Get().config.inputMrz;
  if (type == devices::kQuendraSwipe) return mrz.quendra.enabled;
  if (type == devices::kDesko) return mrz.desko.enabled;
  return false;
}

bool deviceAutoTriggerProvider(const DriverConfigSnapshot& snapshot, const devices::DeviceType& type) {
  const clientconfig::InputMRZConfig mrz = snapshot.Get().config.inputMrz;
  if (type == devices::kQuendraSwipe) return mrz.quendra.autoTrigger;
  if (type == devices::kDesko) return mrz.desko.autoTrigger;
  return false;
}

AcuantManager::Config AcuantSettings(const clientconfig::JSONDriverConfig& cfg) {
  const clientconfig::AcuantConfig& a = cfg.fullpageScanner.acuant;
  AcuantManager::Config c;
  c.Enabled = a.enabled;
  c.Host = a.host.empty() ? "localhost" : a.host;
  // Zero counts as unset, so 0 gives 10300 while 8080 stays 8080.
  c.HTTPPort = a.httpPort == 0 ? 10300 : static_cast<int>(a.httpPort);
  c.WSPort = a.wsPort == 0 ? 10301 : static_cast<int>(a.wsPort);
  c.AutoTrigger = a.autoTrigger;
  return c;
}

void updateDriverConfig(Driver& d, const lib::Time& modifiedAt, const std::string& modifiedAtRaw,
                        const std::string& reason, const clientconfig::JSONDriverConfig& cfg) {
  if (!d.driverConfig.Update(modifiedAt, modifiedAtRaw, cfg, d.clock->Now())) {
    d.log->Debug("Driver config unchanged", "reason", reason, "modifiedAt", modifiedAtRaw);
    return;
  }
  d.log->Info("Driver config updated", "reason", reason, "deskoEnabled", cfg.inputMrz.desko.enabled, "quendraEnabled",
              cfg.inputMrz.quendra.enabled, "acuantEnabled", cfg.fullpageScanner.acuant.enabled, "acuantAutoTrigger",
              cfg.fullpageScanner.acuant.autoTrigger, "modifiedAt", modifiedAtRaw);
  // Either manager may still be null. The configuration is kept in the snapshot all the same,
  // ready for the providers.
  if (d.manager) {
    d.log->Debug("Applying configuration to device manager...");
    d.manager->ApplyConfiguration();
  }
  if (d.acuant) {
    d.log->Debug("Applying Acuant configuration...");
    d.acuant->ApplyConfig(AcuantSettings(cfg));
  }
}

}  // namespace kestova::driver
