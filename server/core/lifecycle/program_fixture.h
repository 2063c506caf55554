// Fixtures of the program's tests: a program on a temporary data folder
// with a fake clock, its start-up console captured, and a build in which
// every component is a fake that records its calls. The scheduler is a
// fake unless a test above the operations subsystem puts the real one in
// `scheduler_`.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "server/core/lifecycle/fake_subsystems.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/platform/config/config.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::testing_util {

inline const lib::Time kProgramTestNow = lib::Time::DateLocal(2025, 3, 1, 12, 0, 0);

using testutil::WaitUntil;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto captured = testutil::CapturedLogger::New();
    startup_out_ = captured.out;
    SetAppLogger(std::shared_ptr<logging::Logger>(std::move(captured.logger)));
  }

  void WriteConfig(const std::string& json) { testutil::WriteFile(dir_.Path("config.json"), json); }

  // A program of these components (none but the scheduler when null).
  std::unique_ptr<program> NewProgram(std::shared_ptr<Subsystems> components, bool first_run = false) {
    if (!components) components = std::make_shared<Subsystems>();
    if (!components->scheduler) components->scheduler = scheduler_;
    ProgramOptions o;
    o.DataDir = dir_.path();
    o.Config = &cfg_;
    o.Components = std::move(components);
    o.Clock = &clock_;
    o.FirstRun = first_run;
    o.InitialPasswordHash = "$2a$10$0123456789012345678901uJxkXqv1Yk0X8pJf5q9bq4m5u3C3Hh2";
    o.Exit = [this](int code) { exit_code_ = code; };
    return std::make_unique<program>(std::move(o));
  }

  std::vector<std::string> appLog() const { return testutil::LogFileMessages(dir_.Path("logs/application.log")); }
  bool AppLogHas(const std::string& line) const {
    return static_cast<bool>(WaitUntil([&] { return Contains(appLog(), line); }));
  }
  std::vector<std::string> startupLog() const { return ConsoleMessages(startup_out_->text()); }

  std::shared_ptr<SchedulerComponent> scheduler_ = std::make_shared<FakeSchedulerComponent>();
  testutil::TempDir dir_;
  tConfig cfg_;
  lib::FakeClock clock_{kProgramTestNow};
  std::atomic<int> exit_code_{-1};
  std::shared_ptr<testutil::CaptureWriter> startup_out_;
};

// A build in which every component exists and records what is done to it.
class FullProgramTest : public ProgramTest {
 protected:
  void Add(std::string e) { run_.Add(std::move(e)); }

  std::shared_ptr<Subsystems> Components() { return FakeSubsystems(run_, scheduler_); }

  void WaitServing() { ASSERT_TRUE(events_.WaitFor("serve, router set")); }

  FakeRun run_;
  Events& events_ = run_.events;
};

}  // namespace kestova::server::testing_util
