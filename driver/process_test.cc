// The built Kestova-Desktop-Driver, run as root in a mount namespace of its
// own with a temporary folder bound over /opt: the machine's /opt is never
// touched, and the driver's folder /opt/Kestova-Desktop is <tmp>/Kestova-Desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/testing/driver_process.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

namespace {

namespace testutil = kestova::testutil;
namespace testing = kestova::driver::testing;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = testutil::BuildPath(KESTOVA_DRIVER_BINARY);
const std::string kCrashProbe = testutil::BuildPath(KESTOVA_DRIVER_CRASH_PROBE);

using testing::DriverProcess;
using testing::UnshareWords;

// Runs the real binary with the opt folder of opt_ in place of /opt. The driver and the test see
// the same files under two paths: /opt/Kestova-Desktop for the driver, Data() for the test. Output
// files sit beside opt, through Out(), so that OptIsEmpty counts only what the driver created.
class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no driver starts without its own
    // /opt.
    ASSERT_FALSE(UnshareWords().empty()) << "unshare cannot give this test a mount namespace with /opt bound";
    ::mkdir(opt_.Path("opt").c_str(), 0755);
  }
  std::string Opt() const { return opt_.Path("opt"); }
  std::string Data(const std::string& rel = "") const {
    return opt_.Path("opt/Kestova-Desktop") + (rel.empty() ? "" : "/" + rel);
  }
  std::string Out(const std::string& name) const { return opt_.Path(name); }
  bool OptIsEmpty() const { return std::filesystem::is_empty(Opt()); }
  ::testing::AssertionResult WaitForLog(const std::string& text) const {
    return testutil::WaitUntil([&] { return testutil::ReadFile(Data("logs/driver.log")).find(text) != std::string::npos; },
                               std::chrono::seconds(30))
           << " waiting for \"" << text << "\" in\n" << testutil::ReadFile(Data("logs/driver.log"));
  }

  testutil::TempDir opt_;
};

TEST_F(DriverProcessTest, CommandLineErrorsAndHelp) {
  {
    // Exit codes tell the cases apart: 2 for an unknown flag, 0 for -h, 1 for a service action
    // that failed.
    DriverProcess p(Opt(), {"-x"}, Out("x"));
    EXPECT_EQ(p.Wait(), 2);
    const std::string err = p.err();
    // rfind from position 0 finds a match only at the very start, so nothing may be printed ahead
    // of the error.
    EXPECT_EQ(err.rfind("flag provided but not defined: -x\nUsage of ", 0), 0u) << err;
    for (const char* flag : {"  -conlog\n", "  -debug\n", "  -service string\n"}) EXPECT_THAT(err, HasSubstr(flag));
    EXPECT_THAT(err, HasSubstr("System service control (install, uninstall, start, stop, restart)\n"));
  }
  {
    DriverProcess p(Opt(), {"-h"}, Out("h"));
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.err(), HasSubstr("Usage of "));
  }
  DriverProcess p(Opt(), {"-service", "frobnicate"}, Out("frob"));
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.err();
  EXPECT_THAT(err, HasSubstr(" Executing service command: frobnicate\n"));
  EXPECT_THAT(err, HasSubstr(" Error executing service command 'frobnicate': Unknown action frobnicate\n"));
  EXPECT_TRUE(OptIsEmpty()) << "a service action touches no data folder";
}

TEST_F(DriverProcessTest, InstallWritesAUnitWithoutRestart) {
  testutil::TempDir sys;
  ::mkdir(sys.Path("bin").c_str(), 0755);
  ::mkdir(sys.Path("units").c_str(), 0755);
  // A fake systemctl that succeeds and records its arguments, one call a line, so no unit reaches
  // the machine's systemd.
  testutil::WriteFile(sys.Path("bin/systemctl"), "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\nexit 0\n");
  ::chmod(sys.Path("bin/systemctl").c_str(), 0755);
  // The fake's folder leads PATH below, so it is found before the real systemctl. PATH may be
  // unset, and a null pointer must not go into the string.
  const char* path = std::getenv("PATH");
  DriverProcess p(Opt(), {"-service", "install"}, Out("install"),
                  {"PATH=" + sys.Path("bin") + ":" + (path ? path : ""), "KESTOVA_SYSTEMD_UNIT_DIR=" + sys.Path("units"),
                   "FAKE_SYSTEMCTL_LOG=" + sys.Path("calls")});
  ASSERT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(p.err(), HasSubstr(" Service command 'install' executed successfully\n"));
  const std::string unit = testutil::ReadFile(sys.Path("units/KestovaDriver.service"));
  EXPECT_THAT(unit, HasSubstr("Description=Kestova Desktop Driver - peripheral device control (Signotec, eInk)\n"));
  EXPECT_THAT(unit, HasSubstr("Type=simple\n"));
  // canonical resolves links and relative parts, as the unit must name the real absolute path.
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + std::filesystem::canonical(kBinary).string() + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("User=root\n"));
  EXPECT_THAT(unit, HasSubstr("WantedBy=multi-user.target\n"));
  EXPECT_THAT(unit, Not(HasSubstr("Restart")));
  // Exactly two calls, in this order; there is no start among them, so installing does not start
  // the service.
  EXPECT_EQ(testutil::ReadFile(sys.Path("calls")), "daemon-reload\nenable KestovaDriver.service\n");
  EXPECT_TRUE(OptIsEmpty());
}

TEST_F(DriverProcessTest, FirstRunAsRootThenStopOnSIGTERM) {
  DriverProcess p(Opt(), {"-debug"}, Out("run"));
  // The line comes late in program::run, after the watcher and the device manager have been
  // started, so the files are there to be checked and run goes straight on to wait for the signal.
  ASSERT_TRUE(WaitForLog("Server URL not configured, skipping gRPC initialization")) << p.err();
  EXPECT_EQ(testutil::ReadFile(Data("config.json")), "{\n  \"serverUrl\": \"\",\n  \"validateCert\": false\n}\n");
  EXPECT_EQ(testutil::FileMode(Data("config.json")), 0644);
  EXPECT_EQ(testutil::FileMode(Data()), 0755);
  // Exact modes show that the umask does not cut them: under a umask of 022, 0777 would become
  // 0755 and the log's 0666 would become 0644.
  for (const char* sub : {"logs", "crash", "perflog"}) EXPECT_EQ(testutil::FileMode(Data(sub)), 0777) << sub;
  EXPECT_EQ(testutil::FileMode(Data("logs/driver.log")), 0666);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  const std::string log = testutil::ReadFile(Data("logs/driver.log"));
  for (const char* line : {"Stopping service...", "Shutdown signal sent", "Service stopped successfully",
                           "Received shutdown signal, stopping services...", "Config file watcher started"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // The watcher must not take the driver's own first write of config.json for a change from
  // outside.
  EXPECT_THAT(log, Not(HasSubstr("modified externally")));
  // The start-up logger's lines are on the console.
  EXPECT_THAT(p.out(), HasSubstr("Kestova-Desktop-Driver version 2.0.0 (build: "));
}

TEST_F(DriverProcessTest, InvalidConfigurationEndsTheStart) {
  ::mkdir(Data().c_str(), 0755);
  // Cut off after the comma, so decoding fails. The last check wants the file byte for byte as it
  // was: a broken configuration is not replaced by the default one.
  testutil::WriteFile(Data("config.json"), "{\"serverUrl\": \"http://h:1\",");
  DriverProcess p(Opt(), {}, Out("invalid"));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.err(), HasSubstr(" Failed to load configuration: failed to decode config: "));
  EXPECT_EQ(testutil::ReadFile(Data("config.json")), "{\"serverUrl\": \"http://h:1\",");
}

TEST_F(DriverProcessTest, AFaultOnMainsPathWritesACrashFolder) {
  DriverProcess p(Opt(), {}, Out("crash"), {}, kCrashProbe);
  EXPECT_EQ(p.Wait(), 1);
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(Data("crash"))) folders.push_back(e.path().filename());
  // One fault, one folder; its generated name is then used to build the expected log line, which
  // has the path as the driver sees it, under /opt.
  ASSERT_EQ(folders.size(), 1u) << p.err();
  EXPECT_EQ(folders[0].rfind("crash_", 0), 0u);
  const std::string log = testutil::ReadFile(Data("logs/driver.log"));
  EXPECT_THAT(log, HasSubstr("Application crashed"));
  EXPECT_THAT(log, HasSubstr("[ERROR] Application crashed panic=device manager probe fault crashDir=/opt/"
                             "Kestova-Desktop/crash/" + folders[0]));
  EXPECT_THAT(log, Not(HasSubstr("[DEBUG]")));  // without -debug
}

}  // namespace
