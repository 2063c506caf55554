// The desktop program's crash-report hook against the loopback intake: the
// effective device id of a terminal-server session, the configuration read
// at the moment of the upload and the link's once-per-run flag.
#include "desktop/crash_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "crashhandler/crashhandler.h"
#include "crashupload/testing/fake_intake.h"
#include "desktop/testing/fixture.h"

namespace kestova::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test one crash folder with a single file in it, so a successful upload means one
// request and a vanished folder.
class DesktopCrashUploadTest : public testing::DesktopFixture {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // Runs before the mkdir below, which makes one level only and needs the "crash" folder to
    // exist.
    ASSERT_TRUE(crashhandler::Init(app_.dataDir, kAppName, kAppVersion, app_.log, crashhandler::FolderAccess::kShared)
                    .ok());
    ::mkdir((app_.dataDir + "/crash/crash_2025-03-01_14-05-09_100").c_str(), 0777);
    testutil::WriteFile(app_.dataDir + "/crash/crash_2025-03-01_14-05-09_100/crash_info.txt", "info");
  }
  bool HasReport() const {
    struct stat st;
    return ::stat((app_.dataDir + "/crash/crash_2025-03-01_14-05-09_100").c_str(), &st) == 0;
  }
  void FirstConnect() {
    // The uploader is given this lock and the flag together, so the flag is set under the lock
    // here too.
    std::lock_guard g(app_.crashUploadLock);
    app_.firstConnectDone = true;
  }
  crashupload::testing::FakeIntake intake_;
};

TEST_F(DesktopCrashUploadTest, ATerminalServerSessionUploadsUnderItsEffectiveID) {
  app_.config.Replace(WithServer("http://192.0.2.1:1"));  // replaced before the upload reads it
  SetIDs("ws1234", "ws1234/PC-07");
  CrashReportUpload upload(app_);
  ASSERT_TRUE(app_.hooks.checkAndUploadCrashReports);
  // The flag is not set yet, so this call has to skip; the count of one request further down
  // confirms that it sent nothing.
  app_.hooks.checkAndUploadCrashReports();
  upload.Wait();
  EXPECT_THAT(log_.text(), HasSubstr("checkAndUploadCrashReports: First heartbeat not yet successful, skipping"));

  // The uploader already exists, but it reads its settings through a callback, so the new address
  // still takes effect.
  app_.config.Replace(WithServer(intake_.URL()));
  FirstConnect();
  app_.hooks.checkAndUploadCrashReports();
  upload.Wait();
  const auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 1u) << log_.text();
  // The "/" of the effective id arrives as "_" in the request: "ws1234/PC-07" becomes
  // "ws1234_PC-07".
  EXPECT_EQ(reqs[0].Target, "/api/crash-report?deviceId=ws1234_PC-07");
  EXPECT_EQ(reqs[0].Status, 200);
  EXPECT_FALSE(HasReport());
}

TEST_F(DesktopCrashUploadTest, TheHookIsGoneWithTheUpload) {
  app_.config.Replace(WithServer(intake_.URL()));
  SetIDs("ws1234", "ws1234");
  {
    // The inner scope makes the destructor do the waiting, so the request count below needs no
    // Wait().
    CrashReportUpload upload(app_);
    FirstConnect();
    app_.hooks.checkAndUploadCrashReports();
  }  // waits for the upload
  EXPECT_FALSE(app_.hooks.checkAndUploadCrashReports);
  EXPECT_EQ(intake_.Requests().size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: Local crash reports deleted"));
}

}  // namespace
}  // namespace kestova::desktop
