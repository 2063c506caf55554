// The desktop's process objects over a temporary data folder, a fake clock,
// a kept log, a set environment and a shell that records what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/grpc.h"
#include "lib/json.h"
#include "lib/time.h"
#include "testutil/port.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::desktop::testing {

// A loopback port that nothing listens on right now.
using testutil::FreePort;

// A shell that records views, page events, notifications and the end of
// the application. Whether a transaction window exists is the test's choice.
class RecordingShell final : public Shell {
 public:
  struct PageEvent {
    std::string name;
    std::string data;  // the values as one JSON list
  };
  lib::Status windowTransactionShow(bool, const std::string& view) override {
    std::lock_guard g(mu_);
    if (!showError_.empty()) return lib::Error(showError_);
    views_.push_back(view);
    windowExists_ = true;
    return {};
  }
  bool windowTransactionClosingGet() override {
    std::lock_guard g(mu_);
    return closing_;
  }
  bool windowTransactionExists() override {
    std::lock_guard g(mu_);
    return windowExists_;
  }
  void emitTransactionEvent(const std::string& name, const EventData& data) override {
    std::string text;
    json::Writer w(text);
    w.BeginArray();
    for (const json::Value& v : data) w.Write(v);
    w.EndArray();
    std::lock_guard g(mu_);
    events_.push_back({name, text});
  }
  void updateTrayTooltip() override {
    std::lock_guard g(mu_);
    ++tooltips_;
  }
  void showSystemNotification(const std::string& title, const std::string& text) override {
    std::lock_guard g(mu_);
    notifications_.push_back(title + " | " + text);
  }
  void quitApplication() override {
    std::lock_guard g(mu_);
    ++quits_;
  }
  std::pair<int, int> screenSize() override { return {1920, 1080}; }
  void windowTransactionClose() override {
    std::lock_guard g(mu_);
    if (windowExists_) ++transactionCloses_;
    windowExists_ = false;
  }
  void windowPrintClose() override {
    std::lock_guard g(mu_);
    ++printCloses_;
  }
  int transactionCloses() const {
    std::lock_guard g(mu_);
    return transactionCloses_;
  }
  int printCloses() const {
    std::lock_guard g(mu_);
    return printCloses_;
  }

  void SetWindow(bool exists, bool closing = false) {
    std::lock_guard g(mu_);
    windowExists_ = exists;
    closing_ = closing;
  }
  void FailShow(std::string error) {
    std::lock_guard g(mu_);
    showError_ = std::move(error);
  }
  std::vector<std::string> views() const {
    std::lock_guard g(mu_);
    return views_;
  }
  std::vector<PageEvent> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<std::string> notifications() const {
    std::lock_guard g(mu_);
    return notifications_;
  }
  int quits() const {
    std::lock_guard g(mu_);
    return quits_;
  }
  int tooltips() const {
    std::lock_guard g(mu_);
    return tooltips_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> views_;          // guarded by mu_
  std::vector<PageEvent> events_;           // guarded by mu_
  std::vector<std::string> notifications_;  // guarded by mu_
  int quits_ = 0, tooltips_ = 0;            // guarded by mu_
  int transactionCloses_ = 0;               // guarded by mu_
  int printCloses_ = 0;                     // guarded by mu_
  bool windowExists_ = false;               // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  std::string showError_;                   // guarded by mu_
};

class DesktopFixture : public ::testing::Test {
 protected:
  DesktopFixture() {
    app_.log = log_.logger.get();
    app_.clock = &clock_;
    app_.dataDir = tmp_.path();
    app_.shell = &shell_;
    app_.machineGUID = [] { return std::string("3f2a6c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b"); };
    app_.hostname = [] { return std::optional<std::string>("pc-test"); };
    app_.getenv = [this](const char* name) -> std::optional<std::string> {
      std::lock_guard g(envMu_);
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    app_.hooks.exportHandler = [this] {
      std::lock_guard g(envMu_);
      ++exports_;
      return lib::Status();
    };
  }
  ~DesktopFixture() override {
    app_.tasks.Wait();  // a reconnect task uses the link
    app_.link.reset();
  }

  static clientconfig::tConfig WithServer(std::string url, bool validateCert = false) {
    clientconfig::tConfig c;
    c.ServerURL = std::move(url);
    c.ValidateCert = validateCert;
    return c;
  }
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    std::lock_guard g(envMu_);
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }
  int exports() const {
    std::lock_guard g(envMu_);
    return exports_;
  }
  void SetIDs(const std::string& base, const std::string& effective) {
    std::lock_guard g(app_.idMu);
    app_.baseDeviceID = base;
    app_.effectiveDeviceID = effective;
  }
  Link& NewLink() {
    app_.link = std::make_unique<Link>(app_);
    return *app_.link;
  }
  int Count(const std::string& text) const {
    const std::string all = log_.text();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  ::testing::AssertionResult WaitForLog(const std::string& text, int times = 1) const {
    return testutil::WaitUntil([&] { return Count(text) >= times; }) << " waiting for " << times << " x " << text
                                                                       << " in\n" << log_.text();
  }
  // The configuration reload has ended (its end time is taken).
  ::testing::AssertionResult WaitReloadIdle() {
    return testutil::WaitUntil([&] {
      std::lock_guard g(app_.reloadMu);
      return !app_.reloadInProgress && app_.lastReload.has_value();
    }) << " waiting for the reload to end";
  }
  // Moves the fake clock on by `step` whenever a thread sleeps on it, until
  // `ready` holds.
  ::testing::AssertionResult AdvanceUntil(const std::function<bool()>& ready, lib::Duration step) {
    return testutil::WaitUntil([&] {
      if (ready()) return true;
      if (clock_.Sleepers() > 0) clock_.Advance(step);
      return false;
    }) << " in\n" << log_.text();
  }

  testutil::TempDir tmp_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  RecordingShell shell_;
  mutable std::mutex envMu_;
  std::map<std::string, std::string> env_;  // guarded by envMu_
  int exports_ = 0;                         // guarded by envMu_
  App app_;
};

}  // namespace kestova::desktop::testing
