/*
 * Runs the data folder setup on real folders below a temporary directory and compares the returned
 * path, the file modes and the log text. The Init tests point an environment variable at such a
 * path through ScopedEnv, call Init with a capturing logger and then read the results back from
 * the file system. Where a folder must be repaired, the test changes its mode and calls again. Log
 * lines are matched by their exact words, so rewording a message breaks tests here. Environment
 * and umask belong to the whole process, so these tests cannot share one process in parallel.
 */
#include "datadir/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/paths.h"
#include "logging/logger.h"
#include "testutil/testutil.h"

namespace kestova::datadir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets or unsets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change below, because the pointer from getenv may no longer
    // be valid once the variable is set or unset.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty optional removes the variable, while an empty string leaves it set to empty text;
    // tests below use both cases.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Destructors run in reverse order of construction, so two of these in one scope also unwind
  // correctly when they name the same variable.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Stays empty when the variable was not set before, which makes the destructor unset it instead
  // of leaving empty text behind.
  std::optional<std::string> old_;
};

// googletest builds a new fixture object for each test, so every test starts with its own
// temporary folder and no test sees files of another.
class DataDirTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return tmp_.Path(rel); }

  testutil::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads tmp_.
  const std::string root_ = tmp_.path();
};

TEST_F(DataDirTest, CreatesMissingPrivateFolderThenReappliesRights) {
  const std::string dir = Path("service/data");  // the parent is missing too
  ScopedEnv env("KSSERVICE_DATA_DIR", dir);
  {
    auto log = testutil::CapturedLogger::New();
    // The last argument picks the profile: true gives the private folder with 0700, false the
    // public one with 0755 that the desktop tests expect.
    auto got = Init("Kestova-Server", "KSSERVICE_DATA_DIR", log.logger.get(), true, true);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, dir);
    EXPECT_EQ(testutil::FileMode(dir), 0700);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // A new folder belongs to the effective user of the process, so the check holds for root and
    // for an ordinary user alike.
    EXPECT_EQ(st.st_uid, ::geteuid());

    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Init: starting data directory initialization"));
    EXPECT_THAT(text, HasSubstr("appName=Kestova-Server"));
    EXPECT_THAT(text, HasSubstr("Using data directory from environment variable KSSERVICE_DATA_DIR: " + dir));
    EXPECT_THAT(text, HasSubstr("Init: directory does not exist"));
    EXPECT_THAT(text, HasSubstr("Init: creating data directory"));
    EXPECT_THAT(text, HasSubstr("[DEBUG] createDataDir: using elevated creation method"));
    EXPECT_THAT(text, HasSubstr("[DEBUG] createDataDir: elevated creation succeeded"));
    EXPECT_THAT(text, HasSubstr("Init: data directory created successfully"));
    EXPECT_THAT(text, HasSubstr("Data directory created: " + dir + " (private=true)"));
    EXPECT_THAT(text, HasSubstr("Init: completed successfully"));
    EXPECT_THAT(text, Not(HasSubstr("Using existing data directory")));
  }

  // Rights loosened in between are taken back on the next start.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // A second logger keeps the two runs apart; with a shared one, the check that no creation
  // message appears would find the line of the first run.
  auto log = testutil::CapturedLogger::New();
  auto again = Init("Kestova-Server", "KSSERVICE_DATA_DIR", log.logger.get(), true, true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, dir);
  // The mode was 0777 just before the call, so 0700 can only come from rights applied to a folder
  // that already existed.
  EXPECT_EQ(testutil::FileMode(dir), 0700);
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Init: directory exists"));
  EXPECT_THAT(text, HasSubstr("Using existing data directory: " + dir +
                              " (permissions verified, private=true)"));
  EXPECT_THAT(text, Not(HasSubstr("Data directory created")));
}

TEST_F(DataDirTest, PublicProfileOpensSharedSubFoldersButNotFiles) {
  const std::string dir = Path("desktop");
  ScopedEnv env("VOZOZUDED_DATA_DIR", dir);
  // Under umask 027 a plain mkdir with 0755 or with 0777 would end as 0750, so the modes expected
  // below prove that they were set explicitly after creation.
  mode_t old_umask = ::umask(027);  // the explicit modes must win over any umask
  {
    auto log = testutil::CapturedLogger::New();
    auto got = Init("Kestova-Desktop", "VOZOZUDED_DATA_DIR", log.logger.get(), true, false);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_THAT(log.text(), HasSubstr("Data directory created: " + dir + " (private=false)"));
  }
  EXPECT_EQ(testutil::FileMode(dir), 0755);
  for (const char* sub : {"logs", "crash", "perflog"})
    EXPECT_EQ(testutil::FileMode(dir + "/" + sub), 0777) << sub;

  // The workstation's files keep the modes their writers gave them; shared
  // folders that drifted (sticky bit, closed, removed) are repaired.
  testutil::WriteFile(dir + "/config.json", "{}");
  testutil::WriteFile(dir + "/id.txt", "WS-0001");
  // The two files get different modes, 0644 and 0600, so that one common mode applied to
  // everything in the folder would be noticed at the end.
  ASSERT_EQ(::chmod((dir + "/config.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir + "/id.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir + "/logs").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir + "/crash").c_str(), 01777), 0);
  ASSERT_EQ(::rmdir((dir + "/perflog").c_str()), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  auto log = testutil::CapturedLogger::New();
  // The umask is still 027 here, so the perflog folder made anew needs its explicit 0777 just as
  // on the first run.
  auto again = Init("Kestova-Desktop", "VOZOZUDED_DATA_DIR", log.logger.get(), true, false);
  ::umask(old_umask);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_THAT(log.text(), HasSubstr("Using existing data directory: " + dir +
                                    " (permissions verified, private=false)"));
  EXPECT_EQ(testutil::FileMode(dir), 0755);
  for (const char* sub : {"logs", "crash", "perflog"})
    EXPECT_EQ(testutil::FileMode(dir + "/" + sub), 0777) << sub;
  EXPECT_EQ(testutil::FileMode(dir + "/config.json"), 0644);
  EXPECT_EQ(testutil::FileMode(dir + "/id.txt"), 0600);
}

// The link named logs points to a folder with mode 0700. If the rights were applied through the
// link, that folder would turn 0777, so its unchanged mode is the proof.
TEST_F(DataDirTest, SharedSubFolderLinkIsNotFollowed) {
  const std::string dir = Path("desktop");
  const std::string elsewhere = Path("elsewhere");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/logs").c_str()), 0);
  ScopedEnv env("VOZOZUDED_DATA_DIR", dir);

  auto log = testutil::CapturedLogger::New();
  auto got = Init("Kestova-Desktop", "VOZOZUDED_DATA_DIR", log.logger.get(), true, false);
  // The refused link is only traced at debug level; the call as a whole still succeeds.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(testutil::FileMode(elsewhere), 0700);
  EXPECT_THAT(log.text(), HasSubstr("[DEBUG] setDataDirPermissions: chmod failed (non-critical), path=" +
                                    dir + "/logs"));
  // One sub-folder that cannot be set up does not keep the others from being made.
  EXPECT_EQ(testutil::FileMode(dir + "/crash"), 0777);
}

TEST_F(DataDirTest, DefaultFolderWhenVariableEmpty) {
  // The trailing slash is deliberate: the expected path below has a single slash between pd and
  // Pellion.
  ScopedEnv pd("ProgramData", Path("pd/"));
  // Set but empty, which must lead to the default folder in the same way as a variable that is not
  // set.
  ScopedEnv env("KSSERVICE_DATA_DIR", std::string());
  auto log = testutil::CapturedLogger::New();
  auto got = Init("Kestova-Server", "KSSERVICE_DATA_DIR", log.logger.get(), true, true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Path("pd/Pellion/Kestova-Server"));
  EXPECT_EQ(testutil::FileMode(*got), 0700);
  EXPECT_THAT(log.text(), HasSubstr("Init: environment variable not set"));
  EXPECT_THAT(log.text(), HasSubstr("Init: using default data directory"));
}

TEST_F(DataDirTest, EmptyAppNameFailsBeforeAnything) {
  const std::string dir = Path("never");
  // The variable names a usable folder, so the failure can only come from the empty name, and the
  // folder still missing afterwards shows that the name is checked before anything is created.
  ScopedEnv env("KSSERVICE_DATA_DIR", dir);
  auto log = testutil::CapturedLogger::New();
  auto got = Init("", "KSSERVICE_DATA_DIR", log.logger.get(), true, true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "AppName is required");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_THAT(log.text(), HasSubstr("Init: validation failed - AppName is empty"));
}

// Setup asks only whether something exists at the path, not whether it is a folder. A plain file
// is therefore accepted, returned as the data directory, and has its mode changed from 0644 to
// 0700.
TEST_F(DataDirTest, ExistingFileCountsAsExisting) {
  const std::string file = Path("a-file");
  testutil::WriteFile(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ScopedEnv env("KSSERVICE_DATA_DIR", file);
  auto log = testutil::CapturedLogger::New();
  auto got = Init("Kestova-Server", "KSSERVICE_DATA_DIR", log.logger.get(), true, true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, file);
  EXPECT_EQ(testutil::FileMode(file), 0700);
}

TEST_F(DataDirTest, CreationFailureIsAnError) {
  // The parent "link" is a dangling symbolic link, so no folder can be made
  // below it whoever runs the test.
  ASSERT_EQ(::symlink(Path("gone/target").c_str(), Path("link").c_str()), 0);
  const std::string dir = Path("link/data");
  ScopedEnv env("KSSERVICE_DATA_DIR", dir);
  auto log = testutil::CapturedLogger::New();
  auto got = Init("Kestova-Server", "KSSERVICE_DATA_DIR", log.logger.get(), true, true);
  ASSERT_FALSE(got.ok());
  // Only the start is compared, since the rest holds the temporary path and the system's error
  // text.
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("failed to create data directory: mkdir "));
  // The underlying error stays attached, so callers can look past the added prefix.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Init: failed to create data directory"));
  EXPECT_THAT(log.text(), HasSubstr("[DEBUG] createDataDir: elevated creation failed, error="));
  EXPECT_THAT(log.text(), Not(HasSubstr("Data directory created")));
}

// A desktop program run by an ordinary user: it cannot create the shared
// folder, and on the folder that root made it can only trace the rights it
// could not apply. Without a logger the lines go to standard error.
TEST_F(DataDirTest, OrdinaryUserOnRootOwnedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Any id would do that is neither root nor the owner of the folders made below.
  const uid_t nobody = 65534;
  // After giving up root, the child must still be able to pass through the temporary folder to
  // reach what lies below it.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string shared = Path("opt");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((shared + "/logs").c_str(), 0755), 0);
  const std::string missing = shared + "/Kestova-Desktop";
  const std::string err_file = Path("stderr.txt");
  const std::string result_file = Path("result.txt");
  // Made while still root, because the child has no right to create files in the temporary folder
  // and can only write into one that exists. The umask may have cut 0666, hence the chmod that
  // follows.
  ASSERT_EQ(::close(::open(result_file.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
  ASSERT_EQ(::chmod(result_file.c_str(), 0666), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // User id, standard error and environment change only in the child, so the parent keeps its
  // rights for the later tests. Leaving by _exit runs no destructors and no exit handlers, so the
  // child does not clean up the parent's fixture or report test results a second time.
  if (pid == 0) {
    // Opened before root is given up; afterwards the child could not create this file.
    int fd = ::open(err_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(10);
    // The group has to change first, since a process that is no longer root may not switch its
    // group. The exit codes 10 and 11 tell the parent which step failed.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(11);
    std::ostringstream out;
    ::setenv("VOZOZUDED_DATA_DIR", missing.c_str(), 1);
    auto created = Init("Kestova-Desktop", "VOZOZUDED_DATA_DIR", nullptr, true, false);
    out << (created.ok() ? std::string("ok") : created.error().message()) << "\n";
    ::setenv("VOZOZUDED_DATA_DIR", shared.c_str(), 1);
    // This folder exists but belongs to root, so the run takes the path for existing folders,
    // where every chmod is refused.
    auto existing = Init("Kestova-Desktop", "VOZOZUDED_DATA_DIR", nullptr, true, false);
    out << (existing.ok() ? std::string("ok") : existing.error().message()) << "\n";
    testutil::WriteFile(result_file, out.str());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(result_file);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "failed to create data directory: mkdir " + missing + ": permission denied");
  EXPECT_EQ(second, "ok");
  EXPECT_FALSE(fs::exists(missing));
  // Still the 0755 from mkdir, not the shared 0777, because only the owner or root may change a
  // mode.
  EXPECT_EQ(testutil::FileMode(shared + "/logs"), 0755);

  const std::string text = testutil::ReadFile(err_file);
  EXPECT_THAT(text, HasSubstr("[DEBUG] setDataDirPermissions: chmod failed (non-critical), path=" +
                              shared + ", mode=0755, error=operation not permitted"));
  EXPECT_THAT(text, HasSubstr("Using existing data directory: " + shared +
                              " (permissions verified, private=false)"));
  // Debug lines with attributes need a logger; only the traces and the
  // informational lines are written, each with the date and time first.
  EXPECT_THAT(text, Not(HasSubstr("Init: checking if directory exists")));
  std::istringstream lines(text);
  std::string line;
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
    ++count;
  }
  // Guards the loop above, which would pass without checking anything if the file were empty.
  EXPECT_GT(count, 5);
}

// Covers the variable unset, empty and set. The first two fall back to /var/lib, while "/srv//pd/"
// is cleaned to "/srv/pd" before the brand folder and the program name are added.
TEST(DataDirPaths, DefaultsAndBrandFolder) {
  struct Case {
    std::optional<std::string> program_data;
    std::string brand, server, brand_sub;
  };
  const Case cases[] = {
      {std::nullopt, "/var/lib/Pellion", "/var/lib/Pellion/Kestova-Server", "/var/lib/Pellion/geo/x.db"},
      {std::string(), "/var/lib/Pellion", "/var/lib/Pellion/Kestova-Server", "/var/lib/Pellion/geo/x.db"},
      {std::string("/srv//pd/"), "/srv/pd/Pellion", "/srv/pd/Pellion/Kestova-Server", "/srv/pd/Pellion/geo/x.db"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ProgramData", c.program_data);
    // Adds the value under test to any failure message, as the cases share the same check lines.
    SCOPED_TRACE(c.program_data.value_or("<unset>"));
    EXPECT_EQ(lib::GetDataDir(), c.brand);
    // The listed parts are appended to the brand folder one by one, so geo and x.db end as
    // Pellion/geo/x.db.
    EXPECT_EQ(lib::GetDataDir({"geo", "x.db"}), c.brand_sub);
    EXPECT_EQ(GetDataDir("Kestova-Server"), c.server);
    // The desktop program shares the driver's folder wherever ProgramData points.
    EXPECT_EQ(GetDataDir("Kestova-Desktop"), "/opt/Kestova-Desktop");
  }
}

// A program with its own folder rule: the given path, created with its
// parents and secured by the profile, on creation and again on every call.
TEST_F(DataDirTest, InitAtAppliesTheProfileToTheGivenPath) {
  // The public and user profiles share the mode 0755 and differ only in the shared sub-folders, so
  // the mode alone cannot tell them apart.
  struct Case {
    Profile profile;
    int mode;
    bool shared;  // logs/, crash/ and perflog/ made 0777
  } cases[] = {
      {Profile::kPrivate, 0700, false},
      {Profile::kPublic, 0755, true},
      {Profile::kUser, 0755, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own parent, p0, p1 and p2, none of which exists yet, so the call has to
    // create the parents as well.
    const std::string dir = Path("p" + std::to_string(n++) + "/Kestova-Desktop");
    // Round 0 creates the folder; round 1 meets it with mode 0711 and must bring back the mode of
    // the profile.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(InitAt(dir, c.profile, nullptr, /*useElevation=*/true).ok());
      EXPECT_EQ(testutil::FileMode(dir), c.mode) << dir;
      for (const std::string& sub : SharedSubDirs()) {
        // For profiles without shared folders the expected value is -1 instead of a mode, so a
        // sub-folder made by mistake fails the test.
        EXPECT_EQ(testutil::FileMode(dir + "/" + sub), c.shared ? 0777 : -1) << dir << "/" << sub;
      }
      ::chmod(dir.c_str(), 0711);  // the second round puts the rights back
    }
  }
}

}  // namespace
}  // namespace kestova::datadir
