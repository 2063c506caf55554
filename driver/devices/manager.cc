#include "driver/devices/manager.h"

#include <atomic>
#include <mutex>

#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

std::atomic<logging::Logger*> g_logger{nullptr};
std::mutex g_mu;
AutoTriggerProvider g_auto_trigger;  // guarded by g_mu
std::atomic<DriverClient*> g_client{nullptr};
std::atomic<const lib::Clock*> g_clock{nullptr};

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

bool AutoTriggerEnabled(const DeviceType& type) {
  AutoTriggerProvider provider;
  {
    std::lock_guard g(g_mu);
    provider = g_auto_trigger;
  }
  return provider && provider(type);
}

void SetClock(const lib::Clock* clock) { g_clock.store(clock); }

const lib::Clock& Clock() {
  const lib::Clock* c = g_clock.load();
  return c != nullptr ? *c : lib::SystemClock();
}

void SetDriverClient(DriverClient* client) { g_client.store(client); }

void ForgetDriverClient(DriverClient* client) { g_client.compare_exchange_strong(client, nullptr); }

lib::Status SendMRZData(const std::string& readerID, const std::vector<std::string>& lines) {
  if (DriverClient* c = g_client.load()) return c->SendMRZData(readerID, lines);
  if (logging::Logger* log = Log()) log->Warn("SendMRZData: gRPC client is not connected");
  return lib::Error("gRPC client is not connected");
}

void SendStatusMessage(const std::string& text) {
  if (DriverClient* c = g_client.load()) return c->SendStatusMessage(text);
  if (logging::Logger* log = Log()) log->Debug("SendStatusMessage: gRPC client is not connected, skipping");
}

ManagerPtr NewManager() { return std::make_unique<NoDeviceManager>(); }

}  // namespace kestova::driver::devices
