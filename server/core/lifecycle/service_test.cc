/*
 * Exercises the service actions with a shell script in place of systemctl, so no real service is
 * touched. The script is found through PATH, appends its arguments to a file and can be told to
 * fail for one verb; unit files go to a temporary folder. Tests then compare the recorded calls,
 * the unit file and the error texts. The last tests need no script: they check the quoting in the
 * unit text and the definition of the running program.
 */
#include "server/core/lifecycle/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;

// A systemctl on PATH that records its arguments and fails for one verb.
class ServiceControlTest : public ::testing::Test {
 protected:
  // PATH and the two script variables belong to the whole process, so TearDown has to put them
  // back for later tests.
  void SetUp() override {
    ::mkdir(dir_.Path("bin").c_str(), 0755);
    ::mkdir(dir_.Path("units").c_str(), 0755);
    // Each call adds one line with all its arguments. Exit status 3 is returned only when the
    // first argument equals FAKE_SYSTEMCTL_FAIL; while that is unset, no verb matches.
    testutil::WriteFile(dir_.Path("bin/systemctl"),
                        "#!/bin/sh\n"
                        "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
                        "[ \"$1\" = \"$FAKE_SYSTEMCTL_FAIL\" ] && exit 3\n"
                        "exit 0\n");
    ::chmod(dir_.Path("bin/systemctl").c_str(), 0755);
    // getenv gives null for an unset variable, which a std::string must not be built from.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.Path("bin") + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", dir_.Path("calls").c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_FAIL");
    // Keeps the unit file out of the system's own directory.
    env_.UnitDir = dir_.Path("units");
    def_.Executable = "/opt/kestova/Kestova-Server";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_LOG");
    ::unsetenv("FAKE_SYSTEMCTL_FAIL");
  }

  // The file grows over the whole test, so expected texts include the calls of earlier actions.
  std::string calls() const { return testutil::ReadFile(dir_.Path("calls")); }
  std::string unit() const { return dir_.Path("units/KestovaServer.service"); }

  testutil::TempDir dir_;
  std::string old_path_;
  ServiceEnvironment env_;
  ServiceDefinition def_;
};

// systemd has to reload before it can enable a unit that was just written, so the order of the two
// calls matters.
TEST_F(ServiceControlTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ASSERT_TRUE(ServiceControl(def_, "install", env_).ok());
  EXPECT_EQ(testutil::FileMode(unit()), 0644);
  const std::string text = testutil::ReadFile(unit());
  EXPECT_THAT(text, HasSubstr("Description=Kestova Server - central device and service management\n"));
  EXPECT_THAT(text, HasSubstr("ExecStart=\"/opt/kestova/Kestova-Server\"\n"));
  EXPECT_THAT(text, HasSubstr("Restart=on-failure\n"));
  EXPECT_THAT(text, HasSubstr("RestartSec=5\n"));
  EXPECT_THAT(text, HasSubstr("LimitNOFILE=65536\n"));
  EXPECT_THAT(text, HasSubstr("WantedBy=multi-user.target\n"));
  EXPECT_EQ(calls(), "daemon-reload\nenable KestovaServer.service\n");

  // A second install leaves the installed service alone.
  lib::Status again = ServiceControl(def_, "install", env_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.message(), HasSubstr("Failed to install KestovaServer: service KestovaServer already exists"));
  // Unchanged calls show that the second install gave up before it reached systemctl.
  EXPECT_EQ(calls(), "daemon-reload\nenable KestovaServer.service\n");
}

// The service is stopped and disabled, and a final reload makes systemd forget the removed unit.
TEST_F(ServiceControlTest, UninstallStopsDisablesAndRemoves) {
  ASSERT_TRUE(ServiceControl(def_, "install", env_).ok());
  ASSERT_TRUE(ServiceControl(def_, "uninstall", env_).ok());
  EXPECT_EQ(testutil::FileMode(unit()), -1);
  EXPECT_EQ(calls(),
            "daemon-reload\nenable KestovaServer.service\n"
            "stop KestovaServer.service\ndisable KestovaServer.service\ndaemon-reload\n");

  // With the unit file gone, a second uninstall is an error and not a silent success.
  lib::Status again = ServiceControl(def_, "uninstall", env_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.message(), HasSubstr("Failed to uninstall KestovaServer: service KestovaServer is not installed"));
}

// No unit is installed here: these actions go straight to systemctl, one call each.
TEST_F(ServiceControlTest, StartStopRestartDriveSystemctl) {
  for (const char* action : {"start", "stop", "restart"}) ASSERT_TRUE(ServiceControl(def_, action, env_).ok());
  EXPECT_EQ(calls(), "start KestovaServer.service\nstop KestovaServer.service\nrestart KestovaServer.service\n");
}

// Covers a failure halfway through install, a failure of a single call, and a systemctl that can't
// be run at all.
TEST_F(ServiceControlTest, FailuresNameTheActionTheServiceAndTheCause) {
  ::setenv("FAKE_SYSTEMCTL_FAIL", "enable", 1);
  lib::Status st = ServiceControl(def_, "install", env_);
  ASSERT_FALSE(st.ok());
  // The 3 is the exit status of the script, carried through into the message.
  EXPECT_EQ(st.message(), "Failed to install KestovaServer: systemctl enable KestovaServer.service: exit status 3");
  // Nothing half-installed stays behind.
  EXPECT_EQ(testutil::FileMode(unit()), -1);

  ::setenv("FAKE_SYSTEMCTL_FAIL", "stop", 1);
  st = ServiceControl(def_, "stop", env_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Failed to stop KestovaServer: systemctl stop KestovaServer.service: exit status 3");

  // A copy, so that env_ keeps its working systemctl.
  ServiceEnvironment missing = env_;
  missing.Systemctl = "no-such-systemctl-here";
  st = ServiceControl(def_, "start", missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "Failed to start KestovaServer: run no-such-systemctl-here start KestovaServer.service: "
            "no such file or directory");
}

// Action names are case-sensitive, so "Install" is as unknown as "pause". Nothing is called or
// written for them.
TEST_F(ServiceControlTest, OtherWordsAreUnknownActions) {
  for (const char* action : {"pause", "continue", "Install", "status"}) {
    lib::Status st = ServiceControl(def_, action, env_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), std::string("Unknown action ") + action);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(testutil::FileMode(unit()), -1);
}

// A percent sign and a dollar sign are doubled, a quote and a backslash get a backslash in front,
// and the space needs only the surrounding quotes. So 100% becomes 100%% and $HOME becomes $$HOME.
TEST(SystemdUnitTextTest, QuotesWhatSystemdWouldExpand) {
  ServiceDefinition def;
  def.Executable = "/opt/my dir/100%/$HOME/a\"b\\c";
  auto text = SystemdUnitText(def);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("ExecStart=\"/opt/my dir/100%%/$$HOME/a\\\"b\\\\c\"\n"));

  // A line break would end ExecStart and begin another directive, so such a path is refused
  // instead of escaped.
  def.Executable = "/opt/a\nExecStartPre=/bin/evil";
  auto refused = SystemdUnitText(def);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "executable path contains control characters");
}

TEST(ServiceDefinitionTest, NamesTheRunningExecutable) {
  auto def = NewServiceDefinition();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Name, "KestovaServer");
  EXPECT_EQ(def->DisplayName, "Pellion Kestova Server");
  // The running executable is the test program itself, so its name is expected here.
  EXPECT_THAT(def->Executable, HasSubstr("server_lifecycle_test"));
  EXPECT_TRUE(def->Arguments.empty());
}

}  // namespace
}  // namespace kestova::server
