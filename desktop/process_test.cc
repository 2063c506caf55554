// The built Kestova-Desktop as a process: the single-instance lock, the
// fatal start-up lines, the stop signals, and two users' sessions on one
// shared data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "datadir/datadir.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

namespace kestova::desktop {
namespace {

using ::testing::HasSubstr;

// Gives each test a folder tree of its own: one data folder shared by all the processes it starts,
// and run1 and run2 as the runtime folders of two separate sessions. Processes given the same
// runtime folder compete for one lock.
class DesktopProcessTest : public ::testing::Test {
 protected:
  DesktopProcessTest() {
    ::mkdir(dir_.Path("data").c_str(), 0755);
    ::mkdir(dir_.Path("run1").c_str(), 0700);
    ::mkdir(dir_.Path("run2").c_str(), 0700);
  }
  // `run` selects the session, while the data folder stays the same, so the processes of a test
  // write to one application log. The headless switch lets the program run without a display.
  std::vector<std::string> Env(const std::string& run) const {
    return {"VOZOZUDED_DATA_DIR=" + dir_.Path("data"), "XDG_RUNTIME_DIR=" + dir_.Path(run), "CLIENTNAME=",
            "KESTOVA_DESKTOP_HEADLESS=1"};
  }
  std::string AppLog() const { return testutil::ReadFile(dir_.Path("data/logs/application.log")); }
  // Counts over the whole shared log, so the number includes runs that have already ended; a test
  // that starts a second program must wait for 2.
  int StartedRuns() const {
    const std::string log = AppLog();
    int n = 0;
    for (auto p = log.find("Config file watcher started"); p != std::string::npos;
         p = log.find("Config file watcher started", p + 1)) {
      ++n;
    }
    return n;
  }
  // The run of `p` is up once its configuration watcher has started (the
  // `times`th start in the shared log). A program that ends first has
  // failed; on a loaded machine a start takes seconds, so only a hung one
  // meets the limit.
  ::testing::AssertionResult WaitStarted(testutil::Process& p, int times = 1) const {
    (void)testutil::WaitUntil([&] { return StartedRuns() >= times || !p.Running(); }, std::chrono::minutes(2));
    // The log is read again after the wait, so a program that wrote its start line and ended right
    // after still counts as started.
    if (StartedRuns() >= times) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (p.Running() ? "not started after 2 minutes" : "ended before its start")
                                         << "\n" << AppLog() << p.out() << p.err();
  }
  testutil::TempDir dir_;
};

// A fatal line: the local time as YYYY/MM/DD HH:MM:SS, a blank, the text.
::testing::AssertionResult FatalLine(const std::string& err, const std::string& text) {
  // Escapes the regex characters in `text`, so "(min 4 chars)" matches literally: "(" becomes
  // "\(". The leading group ties the time to the start of a line, as other output may come before
  // it. Nothing ties the end, so `text` may be just the beginning of the message.
  const std::regex re("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
  if (std::regex_search(err, re)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no fatal line \"" << text << "\" in:\n" << err;
}

TEST_F(DesktopProcessTest, OneInstancePerSession) {
  testutil::Process first({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)}, Env("run1"), dir_.Path("first"));
  ASSERT_TRUE(WaitStarted(first));
  // Started while the first still runs and with the same runtime folder, so it has to fail on the
  // lock.
  testutil::Process second({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)}, Env("run1"), dir_.Path("second"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(FatalLine(second.err(), "lock: another instance is already running (" + dir_.Path("run1/tovrelAppLock") +
                                          " is locked)"));
  EXPECT_THAT(second.out(), HasSubstr("Failed to acquire single instance lock"));

  // A different runtime folder means a different lock, so this one starts beside the first
  // although both use the same data folder.
  testutil::Process other({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)}, Env("run2"), dir_.Path("other"));
  // The first program's start is already in the shared log, hence 2.
  ASSERT_TRUE(WaitStarted(other, 2));
  // SIGINT here and SIGTERM below must both lead to an orderly end with code 0.
  other.Signal(SIGINT);
  EXPECT_EQ(other.Wait(), 0) << other.err();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.err();
  EXPECT_THAT(AppLog(), HasSubstr("ServerURL not configured, gRPC will not be active"));
}

TEST_F(DesktopProcessTest, AFailedStartEndsWithAFatalLine) {
  struct Case {
    const char* idTxt;   // nullptr: none
    const char* config;  // nullptr: none
    // "abc" has three characters, one too few. "ws-1" has exactly the four required, so that row
    // gets past the id check and fails on the JSON object that is never closed; its text is only
    // the fixed start of the message.
    std::string fatal;
  } cases[] = {
      {"abc", nullptr, "id.txt is too short (min 4 chars):abc"},
      {"ws-1", R"({"serverUrl": "http://srv:1",)", "configError:failed to decode config: "},
  };
  // The data folder outlives a row, so both files are removed first; otherwise one left by an
  // earlier row could decide the outcome.
  for (const Case& c : cases) {
    ::unlink(dir_.Path("data/id.txt").c_str());
    ::unlink(dir_.Path("data/config.json").c_str());
    if (c.idTxt) testutil::WriteFile(dir_.Path("data/id.txt"), c.idTxt);
    if (c.config) testutil::WriteFile(dir_.Path("data/config.json"), c.config);
    testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)}, Env("run1"), dir_.Path("fatal"));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(FatalLine(p.err(), c.fatal));
  }
}

// Without a display and without the headless switch the program does not
// run on without windows: it logs the run's error and ends with code 1.
TEST_F(DesktopProcessTest, WithoutADisplayTheRunEndsWithCodeOne) {
  std::vector<std::string> env = Env("run1");
  // Takes out the switch that Env adds, then sets the X11 and Wayland display names to empty, so
  // the toolkit has no display to open.
  env.erase(std::remove(env.begin(), env.end(), "KESTOVA_DESKTOP_HEADLESS=1"), env.end());
  for (const char* var : {"DISPLAY=", "WAYLAND_DISPLAY=", "KESTOVA_DESKTOP_HEADLESS="}) env.emplace_back(var);
  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)}, env, dir_.Path("nodisplay"));
  EXPECT_EQ(p.Wait(), 1) << p.err();
  EXPECT_THAT(AppLog(), HasSubstr("[ERROR] ----Error running app: cannot open display \"\""));
  // The run ends before the watcher starts, so this test waits for the exit and not with
  // WaitStarted.
  EXPECT_THAT(AppLog(), ::testing::Not(HasSubstr("Config file watcher started")));
}

TEST_F(DesktopProcessTest, FlagsAreConlogAndPerflogOnly) {
  testutil::Process bad({testutil::BuildPath(KESTOVA_DESKTOP_BINARY), "-debug"}, Env("run1"), dir_.Path("bad"));
  // An unknown flag ends with code 2 and the usage text on stderr, recognised here by the
  // description of a flag; asking for help ends with 0.
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_THAT(bad.err(), HasSubstr("Enable performance logging for bottleneck analysis"));
  testutil::Process help({testutil::BuildPath(KESTOVA_DESKTOP_BINARY), "-h"}, Env("run1"), dir_.Path("help"));
  EXPECT_EQ(help.Wait(), 0);

  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY), "-conlog", "-perflog"}, Env("run1"), dir_.Path("flags"));
  // Waits for the first start line in the log, which relies on the two runs above ending without
  // writing one.
  ASSERT_TRUE(WaitStarted(p));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("Performance logging initialized"));
  EXPECT_THAT(p.out(), HasSubstr("Config file watcher started"));  // the full logger writes to the console too
}

// Returns an empty list if the folder does not exist or cannot be opened. The order is the one
// readdir gives, unsorted, so a caller should check the count before relying on an index.
std::vector<std::string> PerfLogFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // rfind with position 0 tests only the beginning of the name, which also leaves out "." and
      // "..".
      if (std::string(e->d_name).rfind("perflog_", 0) == 0) out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(DesktopProcessTest, ThePerformanceLogIsWrittenOnlyWithItsFlag) {
  {
    testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)}, Env("run1"), dir_.Path("plain"));
    ASSERT_TRUE(WaitStarted(p));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.err();
    EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("Initializing performance logging...")));
  }
  // The shared folder perflog/ is the data folder's own; no log file is made.
  EXPECT_TRUE(PerfLogFiles(dir_.Path("data/perflog")).empty());

  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY), "-perflog"}, Env("run1"), dir_.Path("perflog"));
  // The run without the flag already left one start line in the same log.
  ASSERT_TRUE(WaitStarted(p, 2));
  std::vector<std::string> files = PerfLogFiles(dir_.Path("data/perflog"));
  // Fatal, because files[0] is used from here on.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::MatchesRegex(".*/perflog_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.jsonl"));
  // Read while the program is still running: the header line must be in the file before Close.
  EXPECT_THAT(testutil::ReadFile(files[0]), ::testing::StartsWith("{\"app_start_time\":"));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  // Close wrote the "initialized" metric, whatever the timer did.
  const std::string text = testutil::ReadFile(files[0]);
  EXPECT_THAT(text, HasSubstr("\"os\":\"linux\""));
  EXPECT_THAT(text, HasSubstr("\"category\":\"perflog\",\"operation\":\"initialized\""));
  // 100 and 5 are the values DefaultPerfLogStarter passes to perflog::Init.
  EXPECT_THAT(text, HasSubstr("\"buffer_size\":100,\"flush_interval_seconds\":5,\"log_file\":\"" + files[0] + "\""));
  EXPECT_THAT(p.out(), HasSubstr("Performance logging initialized"));
}

TEST_F(DesktopProcessTest, APerformanceLogThatCannotBeMadeOnlyWarns) {
  // A regular file under the folder's name makes creating the folder fail even for root, whom
  // missing permissions would not stop.
  testutil::WriteFile(dir_.Path("data/perflog"), "a file where the folder would be");
  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY), "-perflog"}, Env("run1"), dir_.Path("blocked"));
  ASSERT_TRUE(WaitStarted(p));
  p.Signal(SIGTERM);
  // The program starts and ends normally without its performance log; the failure shows only in
  // the output.
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("Failed to initialize performance logging"));
  EXPECT_THAT(p.out(), HasSubstr("failed to create perflog directory: "));
}

TEST_F(DesktopProcessTest, AFaultOnTheMainTaskLeavesACrashReport) {
  // Runs a separate probe program, not the desktop binary, with the same environment, so its log
  // and crash folder land in the test's data folder.
  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_CRASH_PROBE)}, Env("run1"), dir_.Path("crash"));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(AppLog(), HasSubstr("Application crashed"));
  EXPECT_THAT(AppLog(), HasSubstr("probe fault on the main task"));
  int folders = 0;
  if (DIR* d = ::opendir(dir_.Path("data/crash").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind("crash_", 0) == 0) ++folders;
    }
    ::closedir(d);
  }
  // Exactly one: a single fault must not leave two reports.
  EXPECT_EQ(folders, 1);
}

// Two users' sessions, one after the other, on one public-profile folder.
TEST_F(DesktopProcessTest, TwoUsersShareTheDataFolder) {
  // Switching to other users and giving them folders takes root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as other users";
  // Other users must be able to pass through the test's folder to reach the data and runtime
  // folders in it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(datadir::InitAt(dir_.Path("data"), datadir::Profile::kPublic, nullptr, true).ok());
  testutil::WriteFile(dir_.Path("data/id.txt"), "ws-shared");
  ::chmod(dir_.Path("data/id.txt").c_str(), 0644);
  int started = 0;
  for (const char* user : {"daemon", "nobody"}) {
    // From the second user on, the log exists and belongs to an earlier one. It must have mode
    // 0666, or the next user could not append to it.
    if (started > 0) {
      struct stat st {};
      ASSERT_EQ(::stat(dir_.Path("data/logs/application.log").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    // Each user's session has a runtime folder of its own, as a login gives
    // it: without one the lock would be /tmp/tovrelAppLock-<uid>, which any
    // other run of this test on the machine holds as well.
    const passwd* pw = ::getpwnam(user);
    ASSERT_NE(pw, nullptr) << user;
    const std::string run = dir_.Path(std::string("run-") + user);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    // The folder was made by root with mode 0700, so the user could not enter it before the change
    // of owner.
    ASSERT_EQ(::chown(run.c_str(), pw->pw_uid, pw->pw_gid), 0);
    // Clearing the supplementary groups keeps root's own from granting access, so the file modes
    // alone decide. The comparison is with a std::string so that it goes by content, not by
    // pointer.
    testutil::Process p({"setpriv", "--reuid", user, "--regid", user == std::string("daemon") ? "daemon" : "nogroup",
                         "--clear-groups", testutil::BuildPath(KESTOVA_DESKTOP_BINARY)},
                        {"VOZOZUDED_DATA_DIR=" + dir_.Path("data"), "XDG_RUNTIME_DIR=" + run, "CLIENTNAME=",
                         "KESTOVA_DESKTOP_HEADLESS=1"},
                        dir_.Path(user));
    // The log is shared, so the second user's program is up only at the second start line.
    ASSERT_TRUE(WaitStarted(p, ++started)) << user;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << user << ": " << p.err();
  }
  EXPECT_THAT(AppLog(), HasSubstr("Application ended"));
}

}  // namespace
}  // namespace kestova::desktop
