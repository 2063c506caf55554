// A device manager's test surroundings: the package's logger kept in
// memory, a fake clock for its pauses and deadlines, fake device classes
// and a recording device-change handler.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/devices/device.h"
#include "driver/devices/manager.h"
#include "lib/context.h"
#include "lib/time.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::testing {

// A device object that counts its closes.
class FakeDevice final : public devices::Device, public devices::Disconnectable {
 public:
  explicit FakeDevice(devices::DeviceType type) : type_(std::move(type)) {}
  devices::DeviceType Type() const override { return type_; }
  lib::Status Close() override {
    ++closes;
    return {};
  }
  std::map<std::string, json::Value> GetInfo() const override {
    return {{"type", json::Value(type_)}, {"firmwareVersion", json::Value(std::string("1.4"))}};
  }
  void MarkDisconnected() override { marked = true; }

  std::atomic<int> closes{0};
  std::atomic<bool> marked{false};

 private:
  devices::DeviceType type_;
};

// Initialisations of fake classes: one that opens at once, one that takes
// `seconds` of the package clock, one that fails. Each counts its runs and
// keeps the devices it made.
struct FakeClass {
  enum class Mode { kOpens, kSlow, kFails };
  Mode mode = Mode::kOpens;
  int seconds = 0;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeDevice>> made;  // guarded by mu

  devices::Initializer Init(const devices::DeviceType& type) {
    return {.Open = [this, type](const devices::InitRequest&) -> lib::Result<std::shared_ptr<devices::Device>> {
              ++runs;
              if (mode == Mode::kSlow) {
                devices::Clock().SleepFor(std::chrono::seconds(seconds), *lib::Background());
              }
              if (mode == Mode::kFails) return lib::Error("no answer from device");
              auto dev = std::make_shared<FakeDevice>(type);
              std::lock_guard g(mu);
              made.push_back(dev);
              return std::shared_ptr<devices::Device>(dev);
            },
            .Registered = nullptr};
  }
  std::shared_ptr<FakeDevice> Made(std::size_t i) {
    std::lock_guard g(mu);
    return i < made.size() ? made[i] : nullptr;
  }
};

class DeviceManagerFixture : public ::testing::Test {
 protected:
  DeviceManagerFixture() {
    devices::SetLogger(log_.logger.get());
    devices::SetClock(&clock_);
  }
  ~DeviceManagerFixture() override {
    clock_.RunFree();  // a slow initialisation or a display's pauses end at once
    manager_.reset();
    devices::SetClock(nullptr);
    devices::SetLogger(nullptr);
  }

  // A provider over enabled_ for the MRZ readers; the others are enabled.
  devices::ConfigProvider Provider() {
    return [this](const devices::DeviceType& t) {
      if (t == devices::kDesko || t == devices::kQuendraSwipe) return mrz_enabled_.load();
      return true;
    };
  }
  void RecordReports() {
    manager_->SetDeviceChangeHandler([this](std::vector<devices::PeripheralInfo> list) {
      std::lock_guard g(reports_mu_);
      reports_.push_back(std::move(list));
    });
  }
  std::vector<std::vector<devices::PeripheralInfo>> Reports() {
    std::lock_guard g(reports_mu_);
    return reports_;
  }
  // The status of `key` in the manager's list, or "absent".
  std::string StatusOf(const std::string& key) const {
    for (const auto& p : manager_->GetConnectedPeripherals()) {
      if (p.DeviceID == key) return p.Status;
    }
    return "absent";
  }

  // The kept log without the console's colour sequences.
  std::string Text() const {
    const std::string raw = log_.text();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[i]))) ++i;
        continue;
      }
      out += raw[i];
    }
    return out;
  }

  int Count(const std::string& text) const {
    const std::string all = Text();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  ::testing::AssertionResult WaitForLog(const std::string& text, int times = 1) const {
    return testutil::WaitUntil([&] { return Count(text) >= times; }) << " waiting for " << times << " x " << text
                                                                       << " in\n" << Text();
  }
  // The log line holding `text`, or "".
  std::string LineWith(const std::string& text) const {
    const std::string all = Text();
    auto pos = all.find(text);
    if (pos == std::string::npos) return "";
    auto begin = all.rfind('\n', pos);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto end = all.find('\n', pos);
    return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  std::atomic<bool> mrz_enabled_{false};
  std::mutex reports_mu_;
  std::vector<std::vector<devices::PeripheralInfo>> reports_;  // guarded by reports_mu_
  devices::ManagerPtr manager_;
};

}  // namespace kestova::driver::testing
