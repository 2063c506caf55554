// The Kestova-Server binary, run in temporary data folders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

extern char** environ;

namespace {

namespace testutil = kestova::testutil;

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kBinary = KESTOVA_SERVER_BINARY;
const std::string kVersion = std::string(KESTOVA_EXPECTED_VERSION).empty() ? "dev" : KESTOVA_EXPECTED_VERSION;

// A running Kestova-Server with its standard output and error in files.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides,
                const std::string& out_prefix)
      : out_(out_prefix + ".out"), err_(out_prefix + ".err") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      bool replaced = false;
      for (const std::string& o : env_overrides) replaced |= var.substr(0, var.find('=')) == o.substr(0, o.find('='));
      if (!replaced) env.push_back(var);
    }
    for (const std::string& o : env_overrides) env.push_back(o);
    std::vector<std::string> argv_s = {kBinary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_ = Clock::now();
    if (posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServerProcess() {
    if (pid_ > 0 && exit_code_ == -2) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  void Signal(int sig) { kill(pid_, sig); }
  // The exit code; -1 when it ended by a signal.
  int Wait() {
    if (exit_code_ != -2) return exit_code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    elapsed_ = Clock::now() - started_;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  std::string out() const { return testutil::ReadFile(out_); }
  std::string err() const { return testutil::ReadFile(err_); }
  Clock::duration elapsed() const { return elapsed_; }
  bool ok() const { return pid_ > 0; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int exit_code_ = -2;
  Clock::time_point started_;
  Clock::duration elapsed_{};
};

// Polls (in real time) until the file holds `text`; the bound only keeps a
// broken build from hanging.
bool WaitForText(const std::string& path, const std::string& text, int times = 1) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string content = testutil::ReadFile(path);
    int found = 0;
    for (auto pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The messages of a log file, in order.
std::vector<std::string> LogMessages(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = testutil::ReadFile(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto m = line.find("] "); m != std::string::npos) out.push_back(line.substr(m + 2));
  }
  return out;
}

::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const std::string& w : want) {
    while (i < lines.size() && lines[i] != w) ++i;
    if (i == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
    ++i;
  }
  return ::testing::AssertionSuccess();
}

// Runs a program to its end and gives its standard output.
std::string Capture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

class KestovaServerTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_.Path("data"); }
  std::string appLog() const { return dir_.Path("data/logs/application.log"); }
  std::vector<std::string> Env() const {
    return {"KSSERVICE_DATA_DIR=" + data(), "KESTOVA_INITIAL_ADMIN_PASSWORD=correct-horse-battery"};
  }
  // The n-th start in this data folder has started every component.
  bool Ready(int start = 1) const {
    return WaitForText(appLog(), "All server components started successfully", start);
  }

  testutil::TempDir dir_;
};

TEST_F(KestovaServerTest, FirstStartCreatesTheDatabaseAndSIGINTStopsInOrder) {
  ServerProcess server({}, Env(), dir_.Path("server"));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(Ready()) << server.out();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.out() << server.err();

  EXPECT_THAT(server.out(), HasSubstr("Starting Kestova-Server version " + kVersion));
  EXPECT_EQ(testutil::FileMode(dir_.Path("data/system.db")), 0600);
  const std::string stat = Capture({"mdb_stat", "-a", "-n", dir_.Path("data/system.db")});
  for (const char* bucket :
       {"devices", "certificates", "specimens", "templates", "sessions", "translations", "transactions"}) {
    EXPECT_THAT(stat, HasSubstr(std::string("Status of ") + bucket + "\n")) << stat;
  }
  EXPECT_TRUE(InOrder(LogMessages(appLog()),
                      {"Stopping service...", "Termination signal sent", "Task scheduler stopped",
                       "Stopping database watcher", "Stopping server components...", "Scheduler stopped",
                       "System database closed", "Database closed", "Server stopped successfully"}));
  for (const char* file : {"install/index.json", "backup", "error-reports", "installation.json", "config.json"}) {
    EXPECT_NE(testutil::FileMode(data() + "/" + file), -1) << file;
  }
}

TEST_F(KestovaServerTest, ASecondInstanceOnTheSameDataFolderExitsWithTheDatabaseError) {
  ServerProcess first({}, Env(), dir_.Path("first"));
  ASSERT_TRUE(Ready()) << first.out();

  ServerProcess second({}, Env(), dir_.Path("second"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.out(), HasSubstr("Failed to create Server instance: failed to open database: "));
  // It waited for the lock time-out (5 s by default) before it gave up.
  EXPECT_GE(second.elapsed(), std::chrono::seconds(4));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(KestovaServerTest, UnknownServiceActionsFailWithoutTouchingTheDataFolder) {
  for (const char* action : {"pause", "continue"}) {
    ServerProcess cmd({"-service", action}, Env(), dir_.Path(std::string("cmd-") + action));
    EXPECT_EQ(cmd.Wait(), 1);
    EXPECT_THAT(cmd.err(), HasSubstr(std::string("Executing service command: ") + action + "\n"));
    EXPECT_THAT(cmd.err(), HasSubstr(std::string("Error executing service command '") + action +
                                     "': Unknown action " + action + "\n"));
  }
  EXPECT_EQ(testutil::FileMode(data()), -1);
}

TEST_F(KestovaServerTest, ServiceInstallAndUninstallDriveSystemd) {
  ::mkdir(dir_.Path("bin").c_str(), 0755);
  ::mkdir(dir_.Path("units").c_str(), 0755);
  testutil::WriteFile(dir_.Path("bin/systemctl"), "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n");
  ::chmod(dir_.Path("bin/systemctl").c_str(), 0755);
  std::vector<std::string> env = Env();
  env.push_back("PATH=" + dir_.Path("bin") + ":" + std::getenv("PATH"));
  env.push_back("KESTOVA_SYSTEMD_UNIT_DIR=" + dir_.Path("units"));
  env.push_back("FAKE_SYSTEMCTL_LOG=" + dir_.Path("calls"));

  ServerProcess install({"-service", "install", "-debug"}, env, dir_.Path("install"));
  EXPECT_EQ(install.Wait(), 0) << install.err();
  EXPECT_THAT(install.err(), HasSubstr("Service command 'install' was successfully executed\n"));
  EXPECT_THAT(install.out(), HasSubstr("Debug log level was forced via -debug parameter"));
  char real[PATH_MAX];
  ASSERT_NE(realpath(kBinary.c_str(), real), nullptr);
  const std::string unit = testutil::ReadFile(dir_.Path("units/KestovaServer.service"));
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + std::string(real) + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("Description=Kestova Server - central device and service management\n"));

  ServerProcess uninstall({"-service=uninstall"}, env, dir_.Path("uninstall"));
  EXPECT_EQ(uninstall.Wait(), 0) << uninstall.err();
  EXPECT_EQ(testutil::FileMode(dir_.Path("units/KestovaServer.service")), -1);
  EXPECT_EQ(testutil::ReadFile(dir_.Path("calls")),
            "daemon-reload\nenable KestovaServer.service\n"
            "stop KestovaServer.service\ndisable KestovaServer.service\ndaemon-reload\n");
  EXPECT_EQ(testutil::FileMode(data()), -1);
}

TEST_F(KestovaServerTest, DebugFlagForcesDebugLevelAndKeepsTheDumpFiles) {
  ::mkdir(data().c_str(), 0700);
  testutil::WriteFile(dir_.Path("data/debug-mrz.json"), "{}");

  ServerProcess debug({"-debug"}, Env(), dir_.Path("debug"));
  ASSERT_TRUE(Ready()) << debug.out();
  debug.Signal(SIGTERM);
  EXPECT_EQ(debug.Wait(), 0);
  EXPECT_THAT(debug.out(),
              HasSubstr("Debug log level was forced via -debug parameter; log level values in configuration will be "
                        "ignored"));
  EXPECT_THAT(debug.out(), HasSubstr("Command line flags parsed, version: " + kVersion + ", conlog: false, debug: true"));
  EXPECT_TRUE(InOrder(LogMessages(appLog()),
                      {"Debug log level is active (forced by -debug parameter), logs may contain sensitive data!",
                       "Log level: INFO (overridden to debug via -debug)"}));
  EXPECT_NE(testutil::FileMode(dir_.Path("data/debug-mrz.json")), -1);

  // A start without the flag removes the dump.
  ServerProcess plain({}, Env(), dir_.Path("plain"));
  ASSERT_TRUE(Ready(2)) << plain.out();
  plain.Signal(SIGINT);
  EXPECT_EQ(plain.Wait(), 0);
  EXPECT_EQ(testutil::FileMode(dir_.Path("data/debug-mrz.json")), -1);
}

TEST_F(KestovaServerTest, ADataFolderThatCannotBeCreatedEndsTheStart) {
  // Nothing can be created under /proc.
  ServerProcess server({}, {"KSSERVICE_DATA_DIR=/proc/kestova-test/data"}, dir_.Path("server"));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.err(), HasSubstr("Failed to initialize data directory: initializing application data directory: "));
  EXPECT_THAT(server.out(), ::testing::Not(HasSubstr("Starting Kestova-Server version")));
}

TEST_F(KestovaServerTest, AFlagThatDoesNotExistEndsWithUsage) {
  ServerProcess bad({"-bogus"}, Env(), dir_.Path("bad"));
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_THAT(bad.err(), HasSubstr("flag provided but not defined: -bogus\n"));
  EXPECT_THAT(bad.err(), HasSubstr("  -firstrun\n"));
  EXPECT_EQ(testutil::FileMode(data()), -1);
}

TEST_F(KestovaServerTest, SealedDataWithoutItsKeyFileRefusesToStart) {
  ::mkdir(data().c_str(), 0700);
  testutil::WriteFile(dir_.Path("data/config.json"), "{}");
  ServerProcess server({}, Env(), dir_.Path("server"));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.err(), HasSubstr("Failed to load installation settings: "));
  EXPECT_EQ(testutil::FileMode(dir_.Path("data/installation.json")), -1);
}

// The value of a string member of installation.json, "" when absent.
std::string InstallationSetting(const std::string& file, const std::string& key) {
  const std::string text = testutil::ReadFile(file);
  const std::string quoted = "\"" + key + "\"";
  auto pos = text.find(quoted);
  if (pos == std::string::npos) return "";
  pos = text.find('"', text.find(':', pos + quoted.size()));
  return text.substr(pos + 1, text.find('"', pos + 1) - pos - 1);
}

TEST_F(KestovaServerTest, TheSupportSecretComesFromTheEnvironmentOrOnceFromTheInstallation) {
  const std::string installation = dir_.Path("data/installation.json");
  // A malformed value ends the start and is shown nowhere.
  std::vector<std::string> env = Env();
  env.push_back("KESTOVA_SUPPORT_SECRET=not-a-secret-value");
  ServerProcess bad({}, env, dir_.Path("bad"));
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_THAT(bad.err(), HasSubstr("Failed to set up the support secret: KESTOVA_SUPPORT_SECRET must be exactly 64 "
                                   "hexadecimal digits"));
  EXPECT_THAT(bad.out() + bad.err(), ::testing::Not(HasSubstr("not-a-secret-value")));
  EXPECT_EQ(InstallationSetting(installation, "supportSecret"), "");

  // Without it the installation makes one of its own, once, and says that
  // support login is unavailable; -firstrun keeps it.
  const std::string warning = "Support login is unavailable until a support secret is provisioned (KESTOVA_SUPPORT_SECRET)";
  ServerProcess first({}, Env(), dir_.Path("first"));
  ASSERT_TRUE(Ready()) << first.out();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_THAT(first.out(), HasSubstr(warning));
  const std::string stored = InstallationSetting(installation, "supportSecret");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_THAT(first.out() + testutil::ReadFile(appLog()), ::testing::Not(HasSubstr(stored)));

  ServerProcess again({"-firstrun"}, Env(), dir_.Path("again"));
  ASSERT_TRUE(Ready(2)) << again.out();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(InstallationSetting(installation, "supportSecret"), stored);

  // A provisioned secret is used as it is and never written back.
  env = Env();
  env.push_back("KESTOVA_SUPPORT_SECRET=" + std::string(64, 'a'));
  ServerProcess provisioned({}, env, dir_.Path("provisioned"));
  ASSERT_TRUE(Ready(3)) << provisioned.out();
  provisioned.Signal(SIGINT);
  EXPECT_EQ(provisioned.Wait(), 0);
  EXPECT_THAT(provisioned.out(), ::testing::Not(HasSubstr(warning)));
  EXPECT_EQ(InstallationSetting(installation, "supportSecret"), stored);
}

}  // namespace
