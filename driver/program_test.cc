#include "driver/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/testing/driver_fixture.h"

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
  ASSERT_TRUE(prog.Stop().ok());  // a second request closes nothing again
  prog.Wait();
  EXPECT_EQ(Count("Stopping service..."), 2);
  EXPECT_EQ(Count("Shutdown signal sent"), 1);
  EXPECT_EQ(Count("Service stopped successfully"), 2);
  EXPECT_THAT(log_.text(), HasSubstr("Received shutdown signal, stopping services..."));
  EXPECT_EQ(manager_->stops(), 1);
  EXPECT_EQ(link_->disconnects(), 1);
}

TEST_F(ProgramTest, AFailedLinkLeavesTheDevicesRunning) {
  link_->SetFail(true);
  program prog(d_);
  ASSERT_TRUE(prog.Start().ok());
  ASSERT_TRUE(WaitForLog("Continuing without gRPC connection..."));
  EXPECT_THAT(log_.text(), HasSubstr("Failed to initialize gRPC"));
  EXPECT_FALSE(manager_->hasHandler());
  ASSERT_TRUE(prog.Stop().ok());
  prog.Wait();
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
  EXPECT_THAT(log_.text(), Not(HasSubstr("Received shutdown signal")));
  EXPECT_TRUE(link_->inits().empty());
}

}  // namespace
}  // namespace kestova::driver
