// Fakes of the driver's seams for its tests: a server link and a device
// manager that record their calls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "driver/devices/device.h"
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
  // The id the link is to report as resolved at its set-up.
  void SetResolvedID(std::string id) {
    std::lock_guard g(mu_);
    resolved_ = std::move(id);
  }
  std::string DeviceID() const override {
    std::lock_guard g(mu_);
    return resolved_;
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
  std::string resolved_;             // guarded by mu_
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
  void ApplyConfiguration() override {
    std::lock_guard g(mu_);
    ++applied_;
  }
  std::vector<devices::PeripheralInfo> GetConnectedPeripherals() const override {
    std::lock_guard g(mu_);
    return peripherals_;
  }
  std::map<std::string, std::shared_ptr<devices::Device>> GetDevices() const override {
    std::lock_guard g(mu_);
    return devices_;
  }
  void SetDevices(std::map<std::string, std::shared_ptr<devices::Device>> devices) {
    std::lock_guard g(mu_);
    devices_ = std::move(devices);
  }
  void SetPeripherals(std::vector<devices::PeripheralInfo> list) {
    std::lock_guard g(mu_);
    peripherals_ = std::move(list);
  }
  void SetDeviceChangeHandler(devices::DeviceChangeCallback handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }
  int applied() const {
    std::lock_guard g(mu_);
    return applied_;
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
  int applied_ = 0;                        // guarded by mu_
  std::map<std::string, std::shared_ptr<devices::Device>> devices_;  // guarded by mu_
  std::vector<devices::PeripheralInfo> peripherals_ = {{"EINK", "COM3", "E-Ink Display", "READY", "", ""}};  // guarded by mu_
};

// What the display fakes were told, in order, one line per call:
// "<name> show <code> <texts joined by |> rotation=<r>", "<name> clear",
// "<name> backlight on 100", "<name> backlight off 0".
class DisplayRecord {
 public:
  void Add(std::string line) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  void Reset() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A customer display of one kind that records its calls.
class RecordingDisplay final : public devices::Device, public devices::RotatingDisplay {
 public:
  RecordingDisplay(devices::DeviceType type, std::string name, DisplayRecord* record)
      : type_(std::move(type)), name_(std::move(name)), record_(record) {}
  devices::DeviceType Type() const override { return type_; }
  lib::Status Close() override {
    record_->Add(name_ + " close");
    return {};
  }
  std::map<std::string, json::Value> GetInfo() const override { return {{"type", type_}}; }
  lib::Status ShowQRCode(const std::string& code, const std::vector<std::string>& texts, int, int) override {
    int rotation;
    {
      std::lock_guard g(RotationMu);
      rotation = Rotation;
    }
    std::string joined;
    for (const auto& t : texts) joined += (joined.empty() ? "" : "|") + t;
    record_->Add(name_ + " show " + code + " " + joined + " rotation=" + std::to_string(rotation));
    return {};
  }
  lib::Status ClearDisplay() override {
    record_->Add(name_ + " clear");
    return {};
  }
  lib::Status SetBacklight(bool on, int brightness) override {
    record_->Add(name_ + " backlight " + (on ? "on " : "off ") + std::to_string(brightness));
    return {};
  }

 private:
  devices::DeviceType type_;
  std::string name_;
  DisplayRecord* record_;
};

// A scanner manager that records what it was given.
class RecordingAcuant final : public AcuantManager {
 public:
  void ApplyConfig(const Config& config) override {
    std::lock_guard g(mu_);
    configs_.push_back(config);
  }
  void Stop() override {}
  void StartFullpageScan(const ScanRequest& request) override {
    std::lock_guard g(mu_);
    scans_.push_back(request);
  }
  bool CancelFullpageScanner(const std::string& transactionID) override {
    std::lock_guard g(mu_);
    cancels_.push_back(transactionID);
    return true;
  }
  std::vector<Config> configs() const {
    std::lock_guard g(mu_);
    return configs_;
  }
  std::vector<ScanRequest> scans() const {
    std::lock_guard g(mu_);
    return scans_;
  }
  std::vector<std::string> cancels() const {
    std::lock_guard g(mu_);
    return cancels_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Config> configs_;        // guarded by mu_
  std::vector<ScanRequest> scans_;     // guarded by mu_
  std::vector<std::string> cancels_;   // guarded by mu_
};

}  // namespace kestova::driver::testing
