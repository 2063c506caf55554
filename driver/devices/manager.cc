#include "driver/devices/manager.h"

#include <atomic>
#include <mutex>

#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

std::atomic<logging::Logger*> g_logger{nullptr};
std::mutex g_mu;
AutoTriggerProvider g_auto_trigger;  // guarded by g_mu

// No device classes are built into this driver yet.
class NoDeviceManager final : public Manager {
 public:
  NoDeviceManager() {
    if (logging::Logger* log = Log()) log->Debug("Initialized");
  }
  void SetConfigProvider(ConfigProvider provider) override {
    std::lock_guard g(mu_);
    provider_ = std::move(provider);
    if (logging::Logger* log = Log()) log->Debug("ConfigProvider set");
  }
  lib::Status Start() override {
    if (logging::Logger* log = Log()) log->Debug("Starting USB device monitoring...");
    return {};
  }
  lib::Status Stop() override {
    if (logging::Logger* log = Log()) {
      log->Debug("Stopping device monitoring...");
      log->Debug("Stopped");
    }
    return {};
  }
  void ApplyConfiguration() override {}
  std::vector<PeripheralInfo> GetConnectedPeripherals() const override { return {}; }
  std::map<std::string, std::shared_ptr<Device>> GetDevices() const override { return {}; }
  void SetDeviceChangeHandler(DeviceChangeCallback handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }

 private:
  std::mutex mu_;
  ConfigProvider provider_;      // guarded by mu_
  DeviceChangeCallback handler_;  // guarded by mu_
};

}  // namespace

void SetLogger(logging::Logger* logger) { g_logger.store(logger); }
logging::Logger* Log() { return g_logger.load(); }

void SetAutoTriggerProvider(AutoTriggerProvider provider) {
  std::lock_guard g(g_mu);
  g_auto_trigger = std::move(provider);
  if (logging::Logger* log = Log()) log->Debug("AutoTriggerProvider set");
}

ManagerPtr NewManager() { return std::make_unique<NoDeviceManager>(); }

}  // namespace kestova::driver::devices
