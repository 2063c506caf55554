// A driver's process objects over a temporary folder, a fake clock, a kept
// log and recording fakes of the link and the device manager.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/acuant_manager.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/testing/fakes.h"
#include "lib/time.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::testing {

// Builds a Driver whose log, clock and root folder belong to the test, then hands it a recording
// link and a fake manager. d_ owns those two, while link_ and manager_ are borrowed views for
// setting them up and reading their records. The constructor does not call initDataDir, so tests
// that need it run InitFolder first.
class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() {
    d_.log = log_.logger.get();
    d_.clock = &clock_;
    d_.folder = {.root = tmp_.path(), .uid = 0, .home = ""};
    d_.machineGUID = [this] { return machine_guid_; };
    auto link = std::make_unique<RecordingLink>();
    // Taken before the move, which leaves `link` empty; valid only while d_.link keeps this
    // object.
    link_ = link.get();
    d_.link = std::move(link);
    auto manager = std::make_unique<FakeManager>();
    manager_ = manager.get();
    d_.manager = std::move(manager);
    d_.acuant = NewAcuantManager(d_);
    d_.crashUpload = NewCrashReportUploader(d_.log);
  }

  // A failed ASSERT_TRUE leaves only this method, so the calling test runs on unless it checks for
  // it.
  void InitFolder() { ASSERT_TRUE(initDataDir(d_).ok()) << log_.text(); }
  std::string File(const std::string& name) const { return d_.dataDir + "/" + name; }
  // How often the log holds `text`.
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

  testutil::TempDir tmp_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  std::string machine_guid_ = "3f2a6c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
  // Declared after log_ and clock_, so it is destroyed before the objects it points to.
  Driver d_;
  RecordingLink* link_ = nullptr;
  FakeManager* manager_ = nullptr;
};

}  // namespace kestova::driver::testing
