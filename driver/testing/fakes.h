// Fakes of the driver's seams for its tests: a server link and a device
// manager that record their calls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "driver/devices/manager.h"
#include "driver/seams.h"

namespace kestova::driver::testing {

class RecordingLink final : public ServerLink {
 public:
  lib::Status Init(const LinkSettings& settings) override {
    std::lock_guard g(mu_);
    inits_.push_back(settings);
    return fail_ ? lib::Status(lib::Error("connection refused")) : lib::Status();
  }
  void Disconnect() override {
    std::lock_guard g(mu_);
    ++disconnects_;
  }
  void UpdateConnectedDevices(const std::vector<devices::PeripheralInfo>&) override {
    std::lock_guard g(mu_);
    ++updates_;
  }
  void SetFail(bool fail) {
    std::lock_guard g(mu_);
    fail_ = fail;
  }
  std::vector<LinkSettings> inits() const {
    std::lock_guard g(mu_);
    return inits_;
  }
  int disconnects() const {
    std::lock_guard g(mu_);
    return disconnects_;
  }
  int updates() const {
    std::lock_guard g(mu_);
    return updates_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LinkSettings> inits_;  // guarded by mu_
  int disconnects_ = 0;              // guarded by mu_
  int updates_ = 0;                  // guarded by mu_
  bool fail_ = false;                // guarded by mu_
};

// A manager with one peripheral whose Start can be made to fail.
class FakeManager final : public devices::Manager {
 public:
  explicit FakeManager(lib::Status start = {}) : start_(std::move(start)) {}
  void SetConfigProvider(devices::ConfigProvider) override {}
  lib::Status Start() override { return start_; }
  lib::Status Stop() override {
    std::lock_guard g(mu_);
    ++stops_;
    return {};
  }
  void ApplyConfiguration() override {}
  std::vector<devices::PeripheralInfo> GetConnectedPeripherals() const override {
    return {{"EINK", "COM3", "E-Ink Display", "READY", "", ""}};
  }
  std::map<std::string, std::shared_ptr<devices::Device>> GetDevices() const override { return {}; }
  void SetDeviceChangeHandler(devices::DeviceChangeCallback handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }
  bool hasHandler() const {
    std::lock_guard g(mu_);
    return static_cast<bool>(handler_);
  }
  int stops() const {
    std::lock_guard g(mu_);
    return stops_;
  }

 private:
  lib::Status start_;
  mutable std::mutex mu_;
  devices::DeviceChangeCallback handler_;  // guarded by mu_
  int stops_ = 0;                          // guarded by mu_
};

}  // namespace kestova::driver::testing
