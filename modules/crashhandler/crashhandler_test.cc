#include "crashhandler/crashhandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "crashhandler/zip_test_util.h"
#include "lib/format.h"
#include "lib/time.h"
#include "testutil/sanitizers.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

extern char** environ;

namespace kestova::crashhandler {
namespace {

using testutil::FileMode;
using testutil::ReadFile;
using testutil::WriteFile;

namespace fs = std::filesystem;

// The program that crashes on request.
const std::string& ProbePath() {
  static const std::string path = testutil::BuildPath(CRASH_PROBE_PATH);
  return path;
}
using testing::ExpectPackageForm;
using testing::ParseZip;
using testing::UnzipTest;
using testing::ZipEntry;

const char* const kFiles[] = {"crash_info.txt", "environment.txt", "runtime_info.txt",
                              "stack_trace.txt", "system_info.txt"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of one "=== ... ===" section, up to the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
  const auto all = linesOf(text);
  std::vector<std::string> out;
  auto it = std::find(all.begin(), all.end(), heading);
  if (it == all.end()) return {"<missing section " + heading + ">"};
  for (++it; it != all.end() && !it->empty(); ++it) out.push_back(*it);
  return out;
}

std::string frame(const char* left, const char* right) {
  std::string s = left;
  for (int i = 0; i < 62; ++i) s += "\xE2\x95\x90";
  return s + right;
}

std::string bannerLine(const std::string& label, const std::string& value, std::size_t width) {
  std::size_t runes = 0;
  for (unsigned char c : value) runes += (c & 0xC0) != 0x80;
  std::string s = "\xE2\x95\x91 " + label + value;
  if (runes < width) s += std::string(width - runes, ' ');
  return s + " \xE2\x95\x91";
}

std::string expectedBanner(const std::string& app, const std::string& version, const std::string& time,
                           const std::string& id, const std::string& folder) {
  const char* const mid_l = "\xE2\x95\xA0";
  const char* const mid_r = "\xE2\x95\xA3";
  return "\n" + frame("\xE2\x95\x94", "\xE2\x95\x97") + "\n" +
         bannerLine("", "APPLICATION CRASH DETECTED", 60) + "\n" + frame(mid_l, mid_r) + "\n" +
         bannerLine("App:      ", app, 50) + "\n" + bannerLine("Version:  ", version, 50) + "\n" +
         bannerLine("Time:     ", time, 50) + "\n" + bannerLine("Crash ID: ", id, 50) + "\n" +
         frame(mid_l, mid_r) + "\n" + bannerLine("", "Crash report saved to:", 60) + "\n" +
         bannerLine("", folder, 60) + "\n" + frame("\xE2\x95\x9A", "\xE2\x95\x9D") + "\n\n";
}

// ---------------------------------------------------------------------------
// Crashing programs

struct ProbeRun {
  pid_t pid = -1;
  int status = -1;
  std::string out, err;
};

ProbeRun runProbe(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& io_dir) {
  ProbeRun run;
  std::vector<std::string> argv_s = {ProbePath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = io_dir + "/probe.out", err = io_dir + "/probe.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&run.pid, ProbePath().c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start " << ProbePath();
  if (rc != 0) return run;
  while (waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// The environment given to every probe, with what environment.txt must show.
const std::vector<std::pair<std::string, std::string>> kProbeEnvironment = {
    {"PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
    {"TZ=CET-1CEST,M3.5.0,M10.5.0/3", "TZ=CET-1CEST,M3.5.0,M10.5.0/3"},
    {"API_TOKEN=tok-123", "API_TOKEN=***"},
    {"db_password=hunter2", "db_password=***"},
    {"AWS_SECRET_ACCESS_KEY=abc987", "AWS_SECRET_ACCESS_KEY=***"},
    {"GIT_CREDENTIALS=gitcred", "GIT_CREDENTIALS=***"},
    {"PASSWD_FILE=/etc/pw-file", "PASSWD_FILE=***"},
    {"KEYRING=kr-name", "KEYRING=***"},
    {"HTTPS_PROXY=http://user:pa55@proxy.example:3128", "HTTPS_PROXY=http://***@proxy.example:3128"},
    {"http_proxy=user:pa55@proxy.example:3128", "http_proxy=***@proxy.example:3128"},
    {"DATABASE_URL=postgres://app:s3cret@db.example/kestova?sslmode=require",
     "DATABASE_URL=postgres://***@db.example/kestova?sslmode=require"},
    {"MIRRORS=https://a.example/x https://u:mirrorpw@b.example/y",
     "MIRRORS=https://a.example/x https://***@b.example/y"},
    {"PLAIN_URL=http://proxy.example:3128/a@b", "PLAIN_URL=http://proxy.example:3128/a@b"},
    {"EMPTY=", "EMPTY="},
    {"LANG=cs_CZ.UTF-8", "LANG=cs_CZ.UTF-8"},
};
const char* const kSecrets[] = {"tok-123", "hunter2", "abc987", "gitcred", "pw-file", "kr-name",
                                "pa55",    "s3cret",  "mirrorpw"};

struct ProbeCase {
  const char* mode;
  const char* access;
  std::string value;         // the panic value; a trailing '*' matches any rest
  const char* stack_needle;  // a frame the stack trace must hold
  bool signal_path;
};

// Keeps the listed test names short and the same on every run (the default
// would print the case's bytes, pointers included).
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.mode << ' ' << c.access; }

class CrashProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// The tool chain the probe was built with (the same as this test's).
#if defined(__clang__)
constexpr const char* kToolchainName = "Clang";
constexpr const char* kCompilerName = "clang";
#else
constexpr const char* kToolchainName = "GCC";
constexpr const char* kCompilerName = "gcc";
#endif

TEST_P(CrashProbeTest, WritesCrashFolderAndExitsWithOne) {
  const ProbeCase& c = GetParam();
  testutil::TempDir io, data;
  std::vector<std::string> env;
  for (const auto& [given, shown] : kProbeEnvironment) env.push_back(given);

  const lib::Time before = lib::SystemClock().Now();
  const ProbeRun run = runProbe({c.mode, data.path(), c.access}, env, io.path());
  const lib::Time after = lib::SystemClock().Now();
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;

  const std::string crash_dir = data.path() + "/crash";
  const auto folders = listDir(crash_dir);
  ASSERT_EQ(folders.size(), 1u) << run.err;
  const std::string id = folders[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m,
                               std::regex(R"(crash_(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)_(\d+))")))
      << id;
  EXPECT_EQ(std::stoi(m[7]), run.pid);
  const lib::Time at = lib::Time::DateLocal(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                                            std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]));
  EXPECT_GE(at.Unix(), before.Unix() - 1) << id;
  EXPECT_LE(at.Unix(), after.Unix() + 1) << id;
  const std::string time_text =
      lib::Sprintf("%s-%s-%s %s:%s:%s", m[1].str(), m[2].str(), m[3].str(), m[4].str(), m[5].str(),
                   m[6].str());

  const std::string folder = crash_dir + "/" + id;
  ASSERT_EQ(listDir(folder), std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
  const bool shared = std::string(c.access) == "shared";
  EXPECT_EQ(FileMode(crash_dir), shared ? 0777 : 0700);
  EXPECT_EQ(FileMode(folder), shared ? 0777 : 0700);
  for (const char* f : kFiles) EXPECT_EQ(FileMode(folder + "/" + f), shared ? 0644 : 0600) << f;

  // crash_info.txt
  const auto info = linesOf(ReadFile(folder + "/crash_info.txt"));
  ASSERT_EQ(info.size(), 7u) << ReadFile(folder + "/crash_info.txt");
  EXPECT_EQ(info[0], "Application: crash-probe");
  EXPECT_EQ(info[1], "Version: 1.2.3");
  EXPECT_TRUE(std::regex_match(info[2], std::regex("Crash Time: " + time_text + R"(\.\d{3})"))) << info[2];
  EXPECT_EQ(info[3], "Process ID: " + std::to_string(run.pid));
  EXPECT_EQ(info[4], "");
  EXPECT_EQ(info[5], "Panic Value:");
  if (!c.value.empty() && c.value.back() == '*') {
    EXPECT_EQ(info[6].substr(0, c.value.size() - 1), c.value.substr(0, c.value.size() - 1));
  } else {
    EXPECT_EQ(info[6], c.value);
  }

  // stack_trace.txt holds the failing code.
  const std::string stack = ReadFile(folder + "/stack_trace.txt");
  EXPECT_NE(stack.find(c.stack_needle), std::string::npos) << stack;

  // system_info.txt
  const auto sys = linesOf(ReadFile(folder + "/system_info.txt"));
  ASSERT_EQ(sys.size(), 6u);
  EXPECT_EQ(sys[0], "Operating System: linux");
  EXPECT_EQ(sys[1], "Architecture: amd64");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(sys[2], std::string("Hostname: ") + host);
  EXPECT_TRUE(std::regex_match(sys[3], std::regex(R"(CPUs: [1-9]\d*)"))) << sys[3];
  EXPECT_TRUE(std::regex_match(sys[4], std::regex(std::string(kToolchainName) + R"( version: \d+\.\d+.*)")))
      << sys[4];
  EXPECT_EQ(sys[5], std::string("Compiler: ") + kCompilerName);

  // runtime_info.txt
  const auto rt = linesOf(ReadFile(folder + "/runtime_info.txt"));
  ASSERT_EQ(rt.size(), 18u);
  EXPECT_EQ(rt[0], "=== Memory Statistics ===");
  const char* const keys[] = {"Alloc", "TotalAlloc", "Sys", "NumGC", "HeapAlloc", "HeapSys",
                              "HeapIdle", "HeapInuse", "HeapReleased", "HeapObjects"};
  for (int i = 0; i < 10; ++i) {
    const bool bytes = std::string(keys[i]) != "NumGC" && std::string(keys[i]) != "HeapObjects";
    EXPECT_TRUE(std::regex_match(rt[1 + i], std::regex(std::string(keys[i]) + R"(: \d+)" +
                                                       (bytes ? " bytes" : ""))))
        << rt[1 + i];
  }
  // The allocator is only asked outside a signal handler. Under
  // AddressSanitizer its allocator serves malloc and the C library's figures
  // stay zero, so only the signal path's zero can be told apart.
  if (testutil::kAddressSanitizer && !c.signal_path) {
    std::cout << "[   NOTE   ] allocator figures not compared: AddressSanitizer's allocator bypasses mallinfo2\n";
  } else {
    EXPECT_EQ(rt[1] == "Alloc: 0 bytes", c.signal_path) << rt[1];
  }
  EXPECT_EQ(rt[11], "");
  EXPECT_EQ(rt[12], "=== Threads ===");
  EXPECT_TRUE(std::regex_match(rt[13], std::regex(R"(Threads: [1-9]\d*)"))) << rt[13];
  EXPECT_EQ(rt[14], "");
  EXPECT_EQ(rt[15], "=== GC Stats ===");
  EXPECT_EQ(rt[16], "GCCPUFraction: 0.000000");
  EXPECT_EQ(rt[17], "LastGC: 1970-01-01 01:00:00");

  // environment.txt
  const std::string envtxt = ReadFile(folder + "/environment.txt");
  const auto build = linesOf(envtxt);
  ASSERT_GE(build.size(), 4u);
  EXPECT_EQ(build[0], "=== Build Info ===");
  EXPECT_EQ(build[1].rfind(std::string(kToolchainName) + " version: ", 0), 0u) << build[1];
  EXPECT_EQ(build[2], "Path: " + fs::canonical(ProbePath()).string());
  EXPECT_NE(envtxt.find("\n\nDependencies:\n  glibc "), std::string::npos) << envtxt;
  EXPECT_NE(envtxt.find("\n\nBuild Settings:\n"), std::string::npos) << envtxt;
  std::vector<std::string> shown;
  for (const auto& [given, s] : kProbeEnvironment) shown.push_back(s);
  EXPECT_EQ(section(envtxt, "=== Environment Variables ==="), shown);
  EXPECT_EQ(section(envtxt, "=== Command Line Arguments ==="),
            (std::vector<std::string>{"  [0]: " + ProbePath(), std::string("  [1]: ") + c.mode,
                                      "  [2]: " + data.path(), std::string("  [3]: ") + c.access}));
  for (const char* f : kFiles) {
    const std::string text = ReadFile(folder + "/" + f);
    for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << f << ": " << secret;
  }
  EXPECT_EQ(envtxt.back(), '\n');

  // The banner on the standard error output.
  EXPECT_NE(run.err.find(expectedBanner("crash-probe", "1.2.3", time_text, id, folder)), std::string::npos)
      << run.err;
  if (std::string(c.mode) == "main-catch") {
    EXPECT_EQ(run.out, "crashDir=" + folder + "\npanic=probe failure: caught\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashProbeTest,
    ::testing::Values(
        ProbeCase{"escape", "shared", "probe failure: escaped", "throwProbeFailure", false},
        ProbeCase{"thread", "private", "probe failure: thread", "throwProbeFailure", false},
        ProbeCase{"main-catch", "private", "probe failure: caught", "kestova::crashhandler::HandlePanic",
                  false},
        ProbeCase{"segv", "shared", "signal SIGSEGV (11): segmentation violation at address 0x0",
                  "segvProbe", true},
        ProbeCase{"overflow", "private", "signal SIGSEGV (11): segmentation violation at address 0x*",
                  "overflowProbe", true},
        ProbeCase{"abort", "shared", "signal SIGABRT (6): aborted", "abort", true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) {
      std::string name = info.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(CrashProbeUninitialised, HandlePanicAndPackageRefuseWithoutInit) {
  testutil::TempDir io, data;
  const ProbeRun run = runProbe({"uninit", data.path(), "shared"}, {"PATH=/usr/bin:/bin"}, io.path());
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.out,
            "result=[]\npackage=[crash handler not initialized]\nbytes=0\ninitialized=false\n");
  const std::size_t panic = run.err.find("PANIC (crash handler not initialized): early failure\n");
  ASSERT_NE(panic, std::string::npos) << run.err;
  // The stack trace follows the value.
  EXPECT_NE(run.err.find("HandlePanic", panic), std::string::npos) << run.err;
  EXPECT_TRUE(listDir(data.path()).empty());
}

TEST(CrashProbeLogged, TracesAndTheCrashLineGoToTheLogger) {
  testutil::TempDir io, data;
  const ProbeRun run = runProbe({"logged", data.path(), "private"}, {"PATH=/usr/bin:/bin"}, io.path());
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  const auto folders = listDir(data.path() + "/crash");
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = data.path() + "/crash/" + folders[0];
  const std::size_t crashed = run.out.find("Application crashed");
  ASSERT_NE(crashed, std::string::npos) << run.out;
  const std::string crash_line = run.out.substr(crashed, run.out.find('\n', crashed) - crashed);
  EXPECT_NE(crash_line.find("probe failure: escaped"), std::string::npos) << crash_line;
  EXPECT_NE(crash_line.find(folder), std::string::npos) << crash_line;
  EXPECT_NE(run.out.find("[DEBUG] HandlePanic: crash report completed, returning path=" + folder),
            std::string::npos)
      << run.out;
  // Only the banner goes to the standard error output.
  EXPECT_EQ(run.err.find("[DEBUG]"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Crash report saved to:"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// HandlePanic in this process

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(data_.path().empty());
    crash_dir_ = data_.path() + "/crash";
  }

  void InitHere(const std::string& name, const std::string& version,
                FolderAccess access = FolderAccess::kPrivate) {
    ASSERT_TRUE(Init(data_.path(), name, version, nullptr, access, &clock_).ok());
  }

  std::string Panic(std::exception_ptr p, std::string* err_out = nullptr) {
    testutil::StderrCapture cap(io_.path() + "/stderr");
    std::string dir = HandlePanic(std::move(p));
    const std::string err = cap.Take();
    if (err_out != nullptr) *err_out = err;
    return dir;
  }

  testutil::TempDir data_, io_;
  std::string crash_dir_;
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 7, 14, 5, 9, 123456789)};
};

TEST_F(CrashHandlerTest, CrashFolderFromTheInjectedClock) {
  InitHere("Kestova-Server", "");
  std::string err;
  const std::string dir = Panic(std::make_exception_ptr(std::runtime_error("boom")), &err);
  const std::string id = "crash_2025-03-07_14-05-09_" + std::to_string(getpid());
  EXPECT_EQ(dir, crash_dir_ + "/" + id);
  EXPECT_EQ(ReadFile(dir + "/crash_info.txt"),
            "Application: Kestova-Server\nVersion: unknown\nCrash Time: 2025-03-07 14:05:09.123\n"
            "Process ID: " +
                std::to_string(getpid()) + "\n\nPanic Value:\nboom\n");
  EXPECT_NE(err.find(expectedBanner("Kestova-Server", "unknown", "2025-03-07 14:05:09", id, dir)),
            std::string::npos)
      << err;
  EXPECT_EQ(FileMode(dir), 0700);
  for (const char* f : kFiles) EXPECT_EQ(FileMode(dir + "/" + f), 0600) << f;

  // A second fault within the same second replaces the files.
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(Panic(std::make_exception_ptr(std::logic_error("second"))), dir);
  EXPECT_NE(ReadFile(dir + "/crash_info.txt").find("Crash Time: 2025-03-07 14:05:09.623\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(dir + "/crash_info.txt").find("Panic Value:\nsecond\n"), std::string::npos);
  EXPECT_EQ(listDir(crash_dir_).size(), 1u);
}

TEST_F(CrashHandlerTest, FaultValuesAndTypes) {
  InitHere("svc", "2.0");
  const struct {
    std::exception_ptr fault;
    std::string value, type;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk on fire")), "disk on fire", "std::runtime_error"},
      {std::make_exception_ptr(std::out_of_range("index 7")), "index 7", "std::out_of_range"},
      {std::make_exception_ptr(42), "exception of type int", "int"},
      {std::make_exception_ptr("raw text"), "raw text", "char const*"},
      {nullptr, "<nil>", "<nil>"},
  };
  for (const auto& c : cases) {
    std::string err;
    const std::string dir = Panic(c.fault, &err);
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(err.find("[DEBUG] HandlePanic: panic recovered, panicValue=" + c.value + ", panicType=" + c.type +
                       "\n"),
              std::string::npos)
        << err;
    const auto info = linesOf(ReadFile(dir + "/crash_info.txt"));
    ASSERT_EQ(info.size(), 7u);
    EXPECT_EQ(info[6], c.value);
    EXPECT_EQ(DescribeFault(c.fault), c.value);
    clock_.Advance(std::chrono::seconds(1));
  }
}

TEST_F(CrashHandlerTest, LongApplicationNameWidensItsBannerLine) {
  const std::string name(57, 'n');
  InitHere(name, "1.0");
  std::string err;
  Panic(std::make_exception_ptr(std::runtime_error("x")), &err);
  const std::string line = "\xE2\x95\x91 App:      " + name + " \xE2\x95\x91\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find(frame("\xE2\x95\x94", "\xE2\x95\x97") + "\n"), std::string::npos);
}

TEST_F(CrashHandlerTest, SharedFolderModes) {
  InitHere("desk", "1.0", FolderAccess::kShared);
  const std::string dir = Panic(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(FileMode(crash_dir_), 0777);
  EXPECT_EQ(FileMode(dir), 0777);
  for (const char* f : kFiles) EXPECT_EQ(FileMode(dir + "/" + f), 0644) << f;
}

TEST_F(CrashHandlerTest, InitErrors) {
  EXPECT_EQ(Init("", "app", "1", nullptr, FolderAccess::kPrivate).message(), "DataDir is required");
  EXPECT_EQ(Init(data_.path(), "", "1", nullptr, FolderAccess::kPrivate).message(), "AppName is required");
  const std::string file = data_.path() + "/plain-file";
  WriteFile(file, "x");
  EXPECT_EQ(Init(file, "app", "1", nullptr, FolderAccess::kPrivate).message(),
            "failed to create crash directory: mkdir " + file + "/crash: not a directory");
  // Parents of the crash folder are created; the path is cleaned.
  const std::string deep = data_.path() + "/a/b/";
  ASSERT_TRUE(Init(deep, "app", "1", nullptr, FolderAccess::kPrivate).ok());
  EXPECT_EQ(FileMode(data_.path() + "/a/b/crash"), 0700);
  EXPECT_TRUE(IsInitialized());
  EXPECT_EQ(Panic(std::make_exception_ptr(1)).rfind(data_.path() + "/a/b/crash/crash_", 0), 0u);
}

TEST_F(CrashHandlerTest, CrashFolderThatCannotBeCreated) {
  InitHere("app", "1");
  // A file where the crash folder belongs.
  fs::remove_all(crash_dir_);
  WriteFile(crash_dir_, "not a folder");
  std::string err;
  EXPECT_EQ(Panic(std::make_exception_ptr(std::runtime_error("x")), &err), "");
  EXPECT_NE(err.find("Failed to create crash directory: mkdir " + crash_dir_ + "/crash_2025-03-07_14-05-09_" +
                     std::to_string(getpid()) + ": not a directory\n"),
            std::string::npos)
      << err;
}

// ---------------------------------------------------------------------------
// Report packages

class ReportPackageTest : public CrashHandlerTest {
 protected:
  void SetUp() override {
    CrashHandlerTest::SetUp();
    InitHere("Kestova-Desktop", "3.1", FolderAccess::kShared);
  }

  // A crash folder written by HandlePanic; the clock moves on a second.
  std::string RealCrash(const char* what) {
    const std::string dir = Panic(std::make_exception_ptr(std::runtime_error(what)));
    clock_.Advance(std::chrono::seconds(1));
    return fs::path(dir).filename().string();
  }

  lib::Status Package(const std::vector<std::string>& ids) {
    out_.clear();
    testutil::StderrCapture cap(io_.path() + "/package-stderr");
    lib::Status st = CreateReportPackage(
        [this](std::string_view b) -> lib::Status {
          out_.append(b);
          return {};
        },
        ids);
    trace_ = cap.Take();
    return st;
  }

  static std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> n;
    for (const auto& e : entries) n.push_back(e.name);
    return n;
  }

  std::string out_, trace_;
};

TEST_F(ReportPackageTest, TwoCrashFoldersInNameOrder) {
  const std::string first = RealCrash("first");
  const std::string second = RealCrash("second");
  WriteFile(crash_dir_ + "/stray.txt", "plain files of the crash folder are not packed");

  ASSERT_TRUE(Package({}).ok()) << trace_;
  const auto entries = ParseZip(out_);
  ExpectPackageForm(entries);
  std::vector<std::string> expected;
  for (const auto& id : {first, second}) {
    for (const char* f : kFiles) expected.push_back(id + "/" + f);
  }
  EXPECT_EQ(Names(entries), expected);
  for (const auto& e : entries) EXPECT_EQ(e.content, ReadFile(crash_dir_ + "/" + e.name)) << e.name;
  EXPECT_NE(trace_.find("[DEBUG] CreateReportPackage: package created successfully, files=10"),
            std::string::npos)
      << trace_;
  EXPECT_EQ(UnzipTest(io_.path(), out_), 0);

  // The same bytes through an outside reader.
  WriteFile(io_.path() + "/p.zip", out_);
  const std::string listing_cmd = "/usr/bin/unzip -Z1 '" + io_.path() + "/p.zip' > '" + io_.path() + "/list.txt'";
  ASSERT_EQ(std::system(listing_cmd.c_str()), 0);
  EXPECT_EQ(linesOf(ReadFile(io_.path() + "/list.txt")), expected);

  // Given IDs keep their order; missing ones are skipped.
  ASSERT_TRUE(Package({second, "crash_missing", first}).ok());
  const auto again = Names(ParseZip(out_));
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(again.front(), second + "/crash_info.txt");
  EXPECT_EQ(again.back(), first + "/system_info.txt");
  EXPECT_NE(trace_.find("report does not exist, skipping reportID=crash_missing"), std::string::npos);
}

TEST_F(ReportPackageTest, WalkOrderEmptyFilesAndLinks) {
  const std::string dir = crash_dir_ + "/crash_manual";
  fs::create_directories(dir + "/m");
  WriteFile(dir + "/b.txt", "bee");
  WriteFile(dir + "/a.txt", "");  // an empty file is an empty entry, not a failure
  WriteFile(dir + "/m/z.txt", "zed");
  WriteFile(dir + "/n.txt", "en");
  WriteFile(data_.path() + "/outside.txt", "must not leave the machine");
  fs::create_symlink(data_.path() + "/outside.txt", dir + "/link.txt");
  fs::create_symlink(data_.path(), dir + "/linkdir");
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(dir, crash_dir_ + "/crash_symlinked");

  ASSERT_TRUE(Package({}).ok()) << trace_;
  const auto entries = ParseZip(out_);
  ExpectPackageForm(entries);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"crash_manual/a.txt", "crash_manual/b.txt",
                                                      "crash_manual/m/z.txt", "crash_manual/n.txt"}));
  EXPECT_EQ(entries[0].content, "");
  EXPECT_EQ(entries[2].content, "zed");
  EXPECT_EQ(out_.find("must not leave"), std::string::npos);
  EXPECT_NE(trace_.find("package created successfully, files=4"), std::string::npos) << trace_;
  EXPECT_EQ(UnzipTest(io_.path(), out_), 0);

  // Named directly, the linked folder is not followed either.
  EXPECT_EQ(Package({"crash_symlinked"}).message(), "no files were added to the crash report package");
}

TEST_F(ReportPackageTest, NothingToPack) {
  EXPECT_EQ(Package({}).message(), "no crash reports to package");
  EXPECT_EQ(Package({"crash_a", "crash_b"}).message(), "no files were added to the crash report package");
  // The stream still holds a well-formed, empty archive.
  EXPECT_TRUE(ParseZip(out_).empty());
  fs::create_directories(crash_dir_ + "/crash_empty_folder");
  EXPECT_EQ(Package({}).message(), "no files were added to the crash report package");
  fs::remove_all(crash_dir_);
  EXPECT_EQ(Package({}).message(), "no crash reports found");
  EXPECT_EQ(Package({"crash_a"}).message(), "no files were added to the crash report package");
}

TEST_F(ReportPackageTest, ReportIDsAreNamesNotPaths) {
  RealCrash("x");
  for (const char* id : {"../crash", "..", ".", "", "a/b"}) {
    const lib::Status st = Package({id});
    EXPECT_EQ(st.message(), lib::Sprintf("invalid crash report ID %q", id));
    EXPECT_TRUE(out_.empty()) << id;
  }
}

TEST_F(ReportPackageTest, UnreadableFileFailsThePackage) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string id = RealCrash("x");
  const std::string path = crash_dir_ + "/" + id + "/runtime_info.txt";
  chmod(path.c_str(), 0);
  EXPECT_EQ(Package({}).message(), "failed to add crash report " + id + ": failed to open file " + path +
                                       ": open " + path + ": permission denied");
}

TEST_F(ReportPackageTest, SinkFailuresAreReported) {
  const lib::Error refused("connection reset");
  int calls = 0;
  const Writer refusing = [&](std::string_view) -> lib::Status {
    ++calls;
    return refused;
  };

  // A small package reaches the sink only when it is completed; losing that
  // write loses the whole package and must not pass for success.
  RealCrash("one");
  const lib::Status small = CreateReportPackage(refusing, {});
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(lib::Is(small, refused));
  EXPECT_EQ(small.message(), "failed to complete crash report package: connection reset");
  EXPECT_EQ(calls, 1);

  // A large file meets the failure while it is copied.
  const std::string big_dir = crash_dir_ + "/crash_big";
  fs::create_directories(big_dir);
  std::string noise(512 * 1024, '\0');
  unsigned x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  WriteFile(big_dir + "/core.bin", noise);
  const lib::Status large = CreateReportPackage(refusing, {"crash_big"});
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(lib::Is(large, refused));
  EXPECT_EQ(large.message(), "failed to add crash report crash_big: failed to write file " + big_dir +
                                 "/core.bin to zip: connection reset");
}

}  // namespace
}  // namespace kestova::crashhandler
