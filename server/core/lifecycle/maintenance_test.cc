/*
 * Checks the start-up housekeeping against real files in temporary directories: making the
 * installers and backups folders, and packing crash folders into ZIP reports. The folder tests
 * call an init function with a data path, then compare modes, contents and the paths the getters
 * return. The crash tests share a fixture that sets up the crash handler and captures the log;
 * they lay out folders, run processServerCrashReports and look at what is left on disk and what
 * was logged. Failures are provoked by a plain file where a folder belongs, or by a read-only
 * folder.
 */
#include "server/core/lifecycle/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crashhandler/crashhandler.h"
#include "lib/fs.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(InstallersDirTest, CreatesTheFolderAndAnEmptyIndexOnce) {
  testutil::TempDir dir;
  ASSERT_TRUE(initInstallersDir(dir.path()).ok());
  EXPECT_EQ(testutil::FileMode(dir.Path("install")), 0755);
  EXPECT_EQ(testutil::FileMode(dir.Path("install/index.json")), 0644);
  EXPECT_EQ(testutil::ReadFile(dir.Path("install/index.json")), "{\n  \"installers\": []\n}");
  // The getters take no argument: they answer from what the last init call set, so they are
  // checked after it.
  EXPECT_EQ(InstallersDir(), dir.Path("install"));
  EXPECT_EQ(InstallersIndexPath(), dir.Path("install/index.json"));

  // An existing index is never rewritten at start.
  const std::string kept = "{\n  \"installers\": [{\"name\": \"a.msi\"}]\n}";
  testutil::WriteFile(dir.Path("install/index.json"), kept);
  ASSERT_TRUE(initInstallersDir(dir.path()).ok());
  EXPECT_EQ(testutil::ReadFile(dir.Path("install/index.json")), kept);
}

TEST(InstallersDirTest, FailuresNameTheStep) {
  testutil::TempDir dir;
  // A plain file holds the name of the folder, so creating it fails for any user, root included.
  testutil::WriteFile(dir.Path("install"), "a file in the way");
  lib::Status st = initInstallersDir(dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to create installers directory: "));

}

TEST(BackupsDirTest, CreatesTheFolderWithItsParents) {
  testutil::TempDir dir;
  // Neither a nor a/b exists yet, so the call has to make three levels: a, a/b and a/b/backup.
  const std::string data = dir.Path("a/b");
  ASSERT_TRUE(initBackupsDir(data).ok());
  EXPECT_EQ(testutil::FileMode(data + "/backup"), 0755);
  EXPECT_EQ(BackupsDir(), data + "/backup");

  // Here the data path itself is a file, so no folder can be made below it.
  testutil::WriteFile(dir.Path("c"), "file");
  lib::Status st = initBackupsDir(dir.Path("c"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to create backups directory: "));
}

class CrashReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto captured = testutil::CapturedLogger::New();
    out_ = captured.out;
    logger_ = std::move(captured.logger);
    ASSERT_TRUE(crashhandler::Init(dir_.path(), "Kestova-Server", "test", logger_.get(),
                                   crashhandler::FolderAccess::kPrivate)
                    .ok());
  }
  // mkdir makes a single level, so the crash folder must be there already, which is why SetUp
  // initialises the crash handler first.
  void Folder(const std::string& name) {
    ::mkdir(dir_.Path("crash/" + name).c_str(), 0700);
    testutil::WriteFile(dir_.Path("crash/" + name + "/crash_info.txt"), "panic: " + name);
  }
  std::string log() const { return out_->text(); }

  // Members are destroyed in reverse order, so the logger goes before the directory it was set up
  // with.
  testutil::TempDir dir_;
  std::shared_ptr<testutil::CaptureWriter> out_;
  logging::LoggerPtr logger_;
};

TEST_F(CrashReportsTest, PacksEachCrashFolderOnceAndRemovesIt) {
  Folder("crash_2025-03-01_14-05-09_4312");
  Folder("crash_2025-03-01_14-05-09_5120");  // same second: its report name is taken
  Folder("crash_2025-03-05_10-00-00_77");    // packed before under both names
  Folder("crash_old");
  Folder("other_folder");
  testutil::WriteFile(dir_.Path("crash/crash_file"), "not a folder");
  ::mkdir(dir_.Path("error-reports").c_str(), 0755);
  // Both names that the folder ending in _77 could get are taken: the one without the last number
  // and the one with it. The folder then counts as packed and is removed without a new report.
  testutil::WriteFile(dir_.Path("error-reports/crash-report_Server_2025-03-05_10-00-00.zip"), "earlier");
  testutil::WriteFile(dir_.Path("error-reports/crash-report_Server_2025-03-05_10-00-00_77.zip"), "earlier");

  ASSERT_TRUE(processServerCrashReports(dir_.path(), logger_.get()).ok());

  // Each of the two crashes of one second has a package of its own.
  const struct {
    // A ZIP file stores entry names uncompressed, so a plain substring search shows which folder
    // went into which package.
    std::string report, holds, lacks;
  } packed[] = {
      {"crash-report_Server_2025-03-01_14-05-09.zip", "crash_2025-03-01_14-05-09_4312/crash_info.txt",
       "crash_2025-03-01_14-05-09_5120"},
      {"crash-report_Server_2025-03-01_14-05-09_5120.zip", "crash_2025-03-01_14-05-09_5120/crash_info.txt",
       "crash_2025-03-01_14-05-09_4312"},
  };
  for (const auto& p : packed) {
    const std::string zip = testutil::ReadFile(dir_.Path("error-reports/" + p.report));
    ASSERT_GT(zip.size(), 4u) << p.report;
    // These four bytes open the first local file header of a ZIP archive; the explicit length
    // makes the string exactly that long.
    EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_THAT(zip, HasSubstr(p.holds));
    EXPECT_THAT(zip, ::testing::Not(HasSubstr(p.lacks)));
    EXPECT_EQ(testutil::FileMode(dir_.Path("error-reports/" + p.report)), 0644);
  }
  // The unchanged text shows that an earlier report is not overwritten when its crash folder turns
  // up again.
  EXPECT_EQ(testutil::ReadFile(dir_.Path("error-reports/crash-report_Server_2025-03-05_10-00-00_77.zip")), "earlier");
  // A package written through a temporary file must not leave that file behind once it has its
  // final name.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path("error-reports"))) {
    EXPECT_FALSE(lib::IsAtomicFileTemp(e.path().filename().string())) << e.path();
  }

  // A mode of -1 means that the path does not exist, so these three folders are gone and the next
  // three entries are still there.
  EXPECT_EQ(testutil::FileMode(dir_.Path("crash/crash_2025-03-01_14-05-09_4312")), -1);
  EXPECT_EQ(testutil::FileMode(dir_.Path("crash/crash_2025-03-01_14-05-09_5120")), -1);
  EXPECT_EQ(testutil::FileMode(dir_.Path("crash/crash_2025-03-05_10-00-00_77")), -1);
  EXPECT_NE(testutil::FileMode(dir_.Path("crash/crash_old")), -1);
  EXPECT_NE(testutil::FileMode(dir_.Path("crash/other_folder")), -1);
  EXPECT_NE(testutil::FileMode(dir_.Path("crash/crash_file")), -1);

  EXPECT_THAT(log(), HasSubstr("Processed server crash report: crash_2025-03-01_14-05-09_4312 -> "
                               "crash-report_Server_2025-03-01_14-05-09.zip"));
  EXPECT_THAT(log(), HasSubstr("Processed server crash report: crash_2025-03-01_14-05-09_5120 -> "
                               "crash-report_Server_2025-03-01_14-05-09_5120.zip"));
  EXPECT_THAT(log(), HasSubstr("Crash report already processed: crash_2025-03-05_10-00-00_77"));
  EXPECT_THAT(log(), HasSubstr("Invalid crash report directory name: crash_old"));
  // Five folders were laid out, but the count covers just the two packed in this run, not the one
  // found already processed.
  EXPECT_THAT(log(), HasSubstr("Processed 2 server crash report(s)"));
}

TEST_F(CrashReportsTest, AFolderThatCannotBePackedStaysForTheNextStart) {
  // Root is not bound by permission bits, so the read-only folder below would not make the packing
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Folder("crash_2025-03-02_08-00-00_1");
  ::mkdir(dir_.Path("error-reports").c_str(), 0755);
  ::chmod(dir_.Path("error-reports").c_str(), 0555);
  // The status is checked after the mode is restored, because a failed ASSERT returns at once and
  // would leave a read-only folder for the clean-up.
  lib::Status st = processServerCrashReports(dir_.path(), logger_.get());
  ::chmod(dir_.Path("error-reports").c_str(), 0755);
  // A crash folder that fails to pack is logged and kept, while the call as a whole still
  // succeeds.
  ASSERT_TRUE(st.ok());
  EXPECT_NE(testutil::FileMode(dir_.Path("crash/crash_2025-03-02_08-00-00_1")), -1);
  EXPECT_THAT(log(), HasSubstr("Failed to create ZIP file crash-report_Server_2025-03-02_08-00-00.zip: "));
}

TEST_F(CrashReportsTest, OnlyFolderProblemsAreErrors) {
  // No crash folder at all: nothing to do.
  testutil::TempDir empty;
  EXPECT_TRUE(processServerCrashReports(empty.path(), logger_.get()).ok());
  // The reports folder is made even when there are no crashes to pack.
  EXPECT_EQ(testutil::FileMode(empty.Path("error-reports")), 0755);

  testutil::TempDir blocked;
  testutil::WriteFile(blocked.Path("error-reports"), "a file in the way");
  lib::Status st = processServerCrashReports(blocked.path(), logger_.get());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to create error-reports directory: "));

  testutil::TempDir unreadable;
  // The path exists but cannot be listed, which unlike a missing crash folder counts as an error.
  testutil::WriteFile(unreadable.Path("crash"), "a file, not a folder");
  st = processServerCrashReports(unreadable.path(), logger_.get());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to read crash directory: "));
}

}  // namespace
}  // namespace kestova::server
