/*
 * Runs the driver's program object against the fixture's fake link and device manager, and checks
 * what a start and a stop do to each. Three tests start a program, wait for a log line, since the
 * work may still be going on when Start returns, then call Stop and Wait before they read the
 * final counters. The crash report test has no program: it calls linkEstablished directly, with an
 * HTTP fake as the server.
 */
#include "driver/program.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashhandler/crashhandler.h"
#include "driver/link.h"
#include "driver/testing/driver_fixture.h"
#include "testutil/httpfake.h"

namespace kestova::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProgramTest : public testing::DriverFixture {
 protected:
  void SetUp() override {
    InitFolder();
    testutil::WriteFile(File("config.json"), config_);
    ASSERT_TRUE(Load(d_).ok());
  }
  std::string config_ = R"({"serverUrl": "http://h:1"})";
};

TEST_F(ProgramTest, RunSetsTheLinkUpAndStopEndsIt) {
  program prog(d_);
  ASSERT_TRUE(prog.Start().ok());
  ASSERT_TRUE(WaitForLog("gRPC initialized successfully"));
  // The hook, then the peripheral list once.
  ASSERT_TRUE(testutil::WaitUntil([&] { return link_->updates() == 1; }));
  EXPECT_TRUE(manager_->hasHandler());
  ASSERT_EQ(link_->inits().size(), 1u);
  EXPECT_EQ(link_->inits()[0].ServerURL, "http://h:1");

  ASSERT_TRUE(prog.Stop().ok());
  // Both calls log "Stopping service..." and succeed, but the signal is sent once, hence the
  // counts 2, 1 and 2 below.
  ASSERT_TRUE(prog.Stop().ok());  // a second request closes nothing again
  prog.Wait();
  EXPECT_EQ(Count("Stopping service..."), 2);
  EXPECT_EQ(Count("Shutdown signal sent"), 1);
  EXPECT_EQ(Count("Service stopped successfully"), 2);
  EXPECT_THAT(log_.text(), HasSubstr("Received shutdown signal, stopping services..."));
  EXPECT_EQ(manager_->stops(), 1);
  EXPECT_EQ(link_->disconnects(), 1);
}

// Neither id.txt nor a machine id: the crash folders go to the intake under
// the id the link resolved (the host name), never under an empty one.
TEST_F(ProgramTest, CrashReportsGoUnderTheLinksDeviceID) {
  testutil::HTTPFake intake;
  intake.Answer("/api/crash-report", {.Body = R"({"status":"success"})"});
  // The intake's address is known only now, so the file from SetUp is replaced and loaded a second
  // time.
  testutil::WriteFile(File("config.json"), R"({"serverUrl": ")" + intake.URL("") + R"("})");
  ASSERT_TRUE(Load(d_).ok());
  // With this empty, the settings carry no device id, and the id in the request can come only from
  // the link.
  machine_guid_.clear();
  const std::string folder = File("crash/crash_2025-03-01_14-05-09_100");
  std::filesystem::create_directories(folder);
  testutil::WriteFile(folder + "/crash_info.txt", "Panic Value:\nprobe\n");
  link_->SetResolvedID("WORKSTATION-7");
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // As the driver's start does; no logger, which would outlive this test.
  ASSERT_TRUE(crashhandler::Init(d_.dataDir, "Kestova-Desktop-Driver", "1.0.0", nullptr,
                                 crashhandler::FolderAccess::kShared)
                  .ok());

  linkEstablished(d_);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !intake.Requests().empty(); })) << log_.text();
  EXPECT_EQ(intake.Requests()[0].Target, "/api/crash-report?deviceId=WORKSTATION-7");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists(folder); })) << log_.text();
}

TEST_F(ProgramTest, AFailedLinkLeavesTheDevicesRunning) {
  // Set before Start, because the link's set-up begins with it.
  link_->SetFail(true);
  program prog(d_);
  ASSERT_TRUE(prog.Start().ok());
  ASSERT_TRUE(WaitForLog("Continuing without gRPC connection..."));
  EXPECT_THAT(log_.text(), HasSubstr("Failed to initialize gRPC"));
  EXPECT_FALSE(manager_->hasHandler());
  ASSERT_TRUE(prog.Stop().ok());
  prog.Wait();
  // A link that never came up is not disconnected, while the manager is still stopped once.
  EXPECT_EQ(link_->disconnects(), 0);
  EXPECT_EQ(manager_->stops(), 1);
}

TEST_F(ProgramTest, AManagerThatCannotStartLeavesTheServiceIdle) {
  d_.manager = std::make_unique<testing::FakeManager>(lib::Error("no USB bus"));
  program prog(d_);
  ASSERT_TRUE(prog.Start().ok());
  ASSERT_TRUE(WaitForLog("Failed to start device manager"));
  ASSERT_TRUE(prog.Stop().ok());
  prog.Wait();
  EXPECT_EQ(Count("Shutdown signal sent"), 1);
  // The link is not tried after the manager's failure, so Stop still sends its signal but the line
  // of the running service never appears.
  EXPECT_THAT(log_.text(), Not(HasSubstr("Received shutdown signal")));
  EXPECT_TRUE(link_->inits().empty());
}

}  // namespace
}  // namespace kestova::driver
