/*
 * Drives an uploader of stored crash reports against a loopback HTTP server and a crash folder
 * under a temporary directory. The fixture points the crash handler at a fresh data folder before
 * each test, so the reports a test writes there are what the uploader finds. Results are read from
 * three places: the returned status with the captured log, the requests the server recorded, and
 * the report directories still on disk. The rule behind many of the tests is that a report may
 * leave the disk only after a complete package was answered with status 200. Two tests stand
 * apart: one checks the escaping of the device ID alone, the other the crash handler's listing and
 * deletion without an upload.
 */
#include "crashupload/crashupload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crashhandler/crashhandler.h"
#include "crashupload/testing/fake_intake.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "lib/format.h"
#include "testutil/wait.h"
#include "x509/test_certs.h"

namespace kestova::crashupload {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace testcerts = server::testcerts;

// True for files and directories alike; a failed stat of whatever cause counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The entry names of a ZIP as Python's zipfile reads them.
std::vector<std::string> ZipNames(const testutil::TempDir& dir, const std::string& zip) {
  // Python serves as a reader independent of the code that wrote the archive. testzip() reads each
  // entry and checks its CRC, so a damaged archive trips the assert, and the non-zero exit shows
  // up in the expectation below together with stderr.
  testutil::Process p({"/usr/bin/python3", "-c",
                       "import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "assert z.testzip() is None\n"
                       "for i in z.infolist(): print(i.filename, i.compress_type)\n",
                       zip},
                      {}, dir.Path("python"));
  EXPECT_EQ(p.Wait(), 0) << p.err();
  std::vector<std::string> names;
  std::string out = p.out();
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // Without a final newline `end` is npos; substr then cuts at the end of the text, and the next
    // line ends the loop.
    names.push_back(out.substr(pos, end - pos));
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  return names;
}

class CrashUploadTest : public ::testing::Test {
 protected:
  // NO_PROXY keeps clients that honour it from sending loopback requests through a proxy set in
  // the environment. The store folder has to be made here because the intake opens its files with
  // ofstream, which creates no directories; without it a good upload would be answered 500.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::mkdir(dir_.Path("store").c_str(), 0755);
    data_ = dir_.Path("data");
    // The crashhandler functions take no folder argument, so this call is what ties them to this
    // test's data folder. A failure here is fatal, and gtest then skips the test body.
    ASSERT_TRUE(crashhandler::Init(data_, "Kestova-Desktop", "1.0.0", log_.logger.get(),
                                   crashhandler::FolderAccess::kShared)
                    .ok());
  }

  // The mkdir results are ignored on purpose: the crash folder may exist from an earlier call.
  // Each file holds its report's name and its own, as in "crash_b stack_trace.txt".
  void Report(const std::string& name, std::vector<std::string> files = {"crash_info.txt", "stack_trace.txt"}) {
    ::mkdir((data_ + "/crash").c_str(), 0777);
    ::mkdir((data_ + "/crash/" + name).c_str(), 0777);
    for (const std::string& f : files) testutil::WriteFile(data_ + "/crash/" + name + "/" + f, name + " " + f);
  }
  bool HasReport(const std::string& name) const { return Exists(data_ + "/crash/" + name); }

  // The lambda holds copies of the URL, flag and ID, so the settings stay valid after this
  // function returns. The logger is only borrowed from the fixture.
  Options Opts(const std::string& url, std::string id = "ws1234", bool validate = true) {
    return {.Log = log_.logger.get(), .GetSettings = [=] { return Settings{url, validate, id}; }};
  }
  // Builds a new Uploader for each call, so nothing but the disk and the server carries over from
  // one upload to the next. It calls uploadCrashReports directly, which bypasses the
  // first-connection and once-per-run checks.
  lib::Status Upload(const std::string& url, std::string id = "ws1234", bool validate = true) {
    Uploader up(Opts(url, std::move(id), validate));
    return up.uploadCrashReports();
  }

  // The order of these members matters: intake_ takes its store path from dir_, and as the last
  // one declared it is destroyed first, which joins the server's threads while the folder and the
  // log still exist.
  testutil::TempDir dir_;
  std::string data_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  testing::FakeIntake intake_{{.StoreDir = dir_.Path("store")}};
};

TEST_F(CrashUploadTest, AcceptedReportsArriveInOneStreamedZipAndAreDeleted) {
  Report("crash_2025-03-01_14-05-09_100");
  Report("crash_2025-03-02_08-00-00_200", {"crash_info.txt"});
  testutil::WriteFile(data_ + "/crash/notes.txt", "a plain file is no report");
  ASSERT_TRUE(Upload(intake_.URL()).ok()) << log_.text();

  const auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/api/crash-report?deviceId=ws1234");
  EXPECT_EQ(reqs[0].Status, 200) << reqs[0].Answer;
  // A body of known length would carry Content-Length; chunked transfer shows that it was sent
  // without its total size being stated first.
  EXPECT_TRUE(reqs[0].Chunked);
  EXPECT_THAT(reqs[0].PartNames, ElementsAre("report"));
  EXPECT_EQ(reqs[0].FileName, "crash-report.zip");
  EXPECT_EQ(reqs[0].FileType, "application/octet-stream");
  std::string contentType;
  for (const auto& [k, v] : reqs[0].Header)
    if (k == "Content-Type") contentType = v;
  EXPECT_THAT(contentType, StartsWith("multipart/form-data; boundary="));
  // The prefix alone would also match an empty boundary, so this asks for one of more than 20
  // characters.
  EXPECT_GT(contentType.size(), std::string("multipart/form-data; boundary=").size() + 20);
  // 8 is Deflate.
  EXPECT_THAT(ZipNames(dir_, reqs[0].StoredFile),
              ElementsAre("crash_2025-03-01_14-05-09_100/crash_info.txt 8",
                          "crash_2025-03-01_14-05-09_100/stack_trace.txt 8",
                          "crash_2025-03-02_08-00-00_200/crash_info.txt 8"));

  EXPECT_FALSE(HasReport("crash_2025-03-01_14-05-09_100"));
  EXPECT_FALSE(HasReport("crash_2025-03-02_08-00-00_200"));
  // Only directories count as reports, so the plain file is neither packed nor deleted.
  EXPECT_TRUE(Exists(data_ + "/crash/notes.txt"));
  const std::string log = log_.text();
  for (const char* line : {"uploadCrashReports: Found 2 crash report(s) to upload",
                           "uploadCrashReports: Uploading crash reports to server...",
                           "uploadCrashReports: Crash report package created successfully",
                           "uploadCrashReports: Crash reports uploaded successfully",
                           "uploadCrashReports: Local crash reports deleted", "uploadCrashReports: Upload completed in "}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// Even 201, a success in HTTP terms, counts as a refusal: only 200 may lead to deletion. Because
// the report survives the first case, the same one serves the second, which gives two requests in
// the end.
TEST_F(CrashUploadTest, AnyOtherStatusKeepsTheReports) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {
      {201, "uploadCrashReports: Server returned error: 201 Created - {\"ok\":true}"},
      {400, "uploadCrashReports: Server returned error: 400 Bad Request - {\"ok\":true}"},
  };
  Report("crash_2025-03-01_14-05-09_100");
  for (const Case& c : cases) {
    intake_.ForceStatus(c.status, "{\"ok\":true}");
    lib::Status st = Upload(intake_.URL());
    ASSERT_FALSE(st.ok()) << c.status;
    EXPECT_THAT(st.message(), StartsWith(lib::Sprintf("server returned error: %d ", c.status)));
    EXPECT_THAT(log_.text(), HasSubstr(c.line));
    EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-09_100")) << c.status;
  }
  EXPECT_EQ(intake_.Requests().size(), 2u);
}

// Three ways to have no report, each a success without a request: an empty crash folder, one with
// plain files only, and no folder at all.
TEST_F(CrashUploadTest, NothingToSendSendsNothing) {
  ASSERT_TRUE(Upload(intake_.URL()).ok()) << "empty crash folder";
  testutil::WriteFile(data_ + "/crash/only-a-file.txt", "x");
  ASSERT_TRUE(Upload(intake_.URL()).ok()) << "plain files only";
  ASSERT_EQ(::system(("rm -rf '" + data_ + "/crash'").c_str()), 0);
  ASSERT_TRUE(Upload(intake_.URL()).ok()) << "no crash folder";
  EXPECT_THAT(intake_.Requests(), IsEmpty());
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: No crash reports to upload"));

  Report("crash_2025-03-01_14-05-09_100");
  // A report is on disk by now, so the failure comes from the empty URL and not from an empty
  // folder.
  lib::Status st = Upload("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "server URL not configured");
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: Server URL not configured"));
  EXPECT_THAT(intake_.Requests(), IsEmpty());
  EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-09_100"));
}

// The first two uploads fail and leave the report in place for the third. A trailing slash is not
// trimmed, so the path becomes "//api/crash-report", which the intake does not serve. The space
// travels as %20, is decoded to a space again and refused with 400. The slash in "ws1234/PC-07" is
// replaced before sending, so that ID passes.
TEST_F(CrashUploadTest, TheURLIsTakenAsConfiguredAndTheDeviceIDIsEscaped) {
  Report("crash_2025-03-01_14-05-09_100");
  EXPECT_FALSE(Upload(intake_.URL() + "/").ok());
  EXPECT_FALSE(Upload(intake_.URL(), "ws 12").ok());
  ASSERT_TRUE(Upload(intake_.URL(), "ws1234/PC-07").ok());
  const auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "//api/crash-report?deviceId=ws1234");
  EXPECT_EQ(reqs[1].Target, "/api/crash-report?deviceId=ws%2012");
  EXPECT_EQ(reqs[1].Status, 400);
  EXPECT_THAT(log_.text(),
              HasSubstr("uploadCrashReports: Server returned error: 400 Bad Request - {\"error\":\"deviceId contains "
                        "invalid characters (only A-Z, a-z, 0-9, -, _ are allowed)\"}"));
  EXPECT_EQ(reqs[2].DeviceID, "ws1234_PC-07");
  EXPECT_FALSE(HasReport("crash_2025-03-01_14-05-09_100"));
}

// A slash turns into an underscore, while other characters outside the plain set are
// percent-escaped byte by byte: "Ž" is the two UTF-8 bytes C5 BD and gives "%C5%BD". Unescaped,
// "&" and "=" would split the query into other parameters.
TEST(DeviceIDQueryValueTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ws1234", "ws1234"},
      {"ws1234/PC-07", "ws1234_PC-07"},
      {"ws 12", "ws%2012"},
      {"a&b=c", "a%26b%3Dc"},
      {"Žilina", "%C5%BDilina"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceIDQueryValue(c.in), c.out) << c.in;
}

TEST_F(CrashUploadTest, AReportWrittenDuringTheUploadStays) {
  Report("crash_2025-03-01_14-05-09_100");
  // The hook runs after the whole body was read and before the answer is sent. The new report is
  // therefore missing from the ZIP but present when deletion starts, so the uploader must delete
  // the reports it packed and not empty the folder.
  intake_.OnRequest([this] { Report("crash_2025-03-01_14-05-10_300"); });
  ASSERT_TRUE(Upload(intake_.URL()).ok()) << log_.text();
  EXPECT_FALSE(HasReport("crash_2025-03-01_14-05-09_100"));
  EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-10_300"));
}

TEST_F(CrashUploadTest, AFailedPackageDecidesEvenWhenTheServerAnswers200) {
  // A report with nothing packable: the package fails and the body ends early.
  ::mkdir((data_ + "/crash").c_str(), 0777);
  ::mkdir((data_ + "/crash/crash_2025-03-01_14-05-09_100").c_str(), 0777);
  // A FIFO gives the directory an entry that is not a regular file, so the report exists but
  // offers nothing to pack.
  ASSERT_EQ(::mkfifo((data_ + "/crash/crash_2025-03-01_14-05-09_100/pipe").c_str(), 0644), 0);
  intake_.ForceStatus(200, "{}");
  lib::Status st = Upload(intake_.URL());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to create report package: "));
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: Package creation failed"));
  EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-09_100"));
  ASSERT_EQ(intake_.Requests().size(), 1u);
  // The intake lists a part only after finding the delimiter that follows it, so a body cut off
  // inside the file part yields no names. The request itself is recorded because its transfer
  // still ended properly.
  EXPECT_THAT(intake_.Requests()[0].PartNames, IsEmpty()) << "the closing boundary never came";
}

TEST_F(CrashUploadTest, ARefusalAnsweredBeforeTheBodyIsReadEndsTheUpload) {
  // More incompressible bytes than the pipe and the connection hold: the
  // package is still being written when the refusal comes, and the client
  // sends no more of it.
  Report("crash_2025-03-01_14-05-09_100", {"crash_info.txt"});
  std::string core(16 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on every run. Random bits leave Deflate nothing to shrink,
  // so close to the full 16 MiB has to pass through the connection.
  std::mt19937_64 bits(7);
  // Fills eight bytes per step; 16 MiB is a multiple of eight, so no zero bytes are left at the
  // end.
  for (std::size_t i = 0; i + 8 <= core.size(); i += 8) {
    const std::uint64_t v = bits();
    std::memcpy(&core[i], &v, 8);
  }
  testutil::WriteFile(data_ + "/crash/crash_2025-03-01_14-05-09_100/core.bin", core);
  const std::string answer = "{\"status\":\"error\",\"error\":\"function not available yet\"}";
  intake_.AnswerBeforeBody(501, answer);
  lib::Status st = Upload(intake_.URL());
  EXPECT_EQ(st.message(), "server returned error: 501 Not Implemented - " + answer);
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: Server returned error: 501 Not Implemented - " + answer));
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: Failed to create report package"));  // it was cut short
  // Here the server's answer decides the result, in contrast to the test above: the package failed
  // only because the refusal stopped it, so the line for a genuine packing error must be absent.
  EXPECT_THAT(log_.text(), Not(HasSubstr("uploadCrashReports: Package creation failed")));
  EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-09_100"));
  ASSERT_EQ(intake_.Requests().size(), 1u);
  EXPECT_EQ(intake_.Requests()[0].Status, 501);
}

// Four calls lead to two requests: the first is skipped for want of a connection, the second gets
// a 500, the third succeeds and the fourth is skipped as already sent. Wait follows each call so
// that an upload in the background has ended before the log and the requests are read.
TEST_F(CrashUploadTest, OncePerRunAfterTheFirstConnection) {
  Report("crash_2025-03-01_14-05-09_100");
  Uploader up(Opts(intake_.URL()));
  up.checkAndUploadCrashReports();
  up.Wait();
  EXPECT_THAT(log_.text(), HasSubstr("checkAndUploadCrashReports: First heartbeat not yet successful, skipping"));
  EXPECT_THAT(intake_.Requests(), IsEmpty());

  // Forcing lasts until it is changed; the later ForceStatus(0, "") switches it off, and the
  // intake judges requests by its own rules again.
  intake_.ForceStatus(500, "{\"error\":\"failed to save report\"}");
  up.MarkFirstConnectDone();
  up.checkAndUploadCrashReports();
  up.Wait();
  EXPECT_THAT(log_.text(), HasSubstr("checkAndUploadCrashReports: Failed to upload crash reports"));
  ASSERT_EQ(intake_.Requests().size(), 1u);

  // The failed upload cleared the flag; the next one succeeds and then stays the only one.
  intake_.ForceStatus(0, "");
  up.checkAndUploadCrashReports();
  up.Wait();
  up.checkAndUploadCrashReports();
  up.Wait();
  EXPECT_THAT(log_.text(), HasSubstr("checkAndUploadCrashReports: Crash reports already sent, skipping"));
  EXPECT_EQ(intake_.Requests().size(), 2u);
  EXPECT_FALSE(HasReport("crash_2025-03-01_14-05-09_100"));
}

TEST_F(CrashUploadTest, TheProgramsOwnFlagAndLockAreUsed) {
  Report("crash_2025-03-01_14-05-09_100");
  // The uploader gets only pointers to the lock and the flag, so both are declared before it and
  // outlive it.
  std::mutex crashUploadLock;
  bool firstConnectDone = false;
  Options o = Opts(intake_.URL());
  o.CrashUploadLock = &crashUploadLock;
  o.FirstConnectDone = &firstConnectDone;
  Uploader up(o);
  up.checkAndUploadCrashReports();
  EXPECT_THAT(intake_.Requests(), IsEmpty());
  {
    // The flag is shared with the uploader, so it is written only with the lock held.
    std::lock_guard g(crashUploadLock);
    firstConnectDone = true;
  }
  up.checkAndUploadCrashReports();
  up.Wait();
  EXPECT_EQ(intake_.Requests().size(), 1u);
}

// The two calls use separate Uploader objects, so the crash folder is all they share. The second
// finds it without reports and succeeds without a request.
TEST_F(CrashUploadTest, ASecondProgramOnTheSharedFolderFindsNothingAfterTheFirstUploaded) {
  Report("crash_2025-03-01_14-05-09_100");
  ASSERT_TRUE(Upload(intake_.URL(), "ws1234").ok());        // the driver
  ASSERT_TRUE(Upload(intake_.URL(), "ws1234/PC-07").ok());  // the desktop program
  EXPECT_EQ(intake_.Requests().size(), 1u);
}

TEST_F(CrashUploadTest, AnUnreachableServerKeepsTheReports) {
  Report("crash_2025-03-01_14-05-09_100");
  std::string url;
  {
    // This server lives only long enough to yield a port: once it is destroyed its listener is
    // closed, and connecting to the URL fails.
    testing::FakeIntake gone;
    url = gone.URL();
  }
  lib::Status st = Upload(url);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to upload crash reports: "));
  EXPECT_THAT(log_.text(), HasSubstr("uploadCrashReports: Failed to upload crash reports"));
  EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-09_100"));
}

TEST_F(CrashUploadTest, CertificateCheckFollowsValidateCert) {
  auto key = testcerts::NewKey(testcerts::KeyType::kEC);
  testcerts::CertOptions co;
  co.common_name = "localhost";
  co.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
  co.ext_key_usage = "serverAuth";
  testing::FakeIntake tls({.StoreDir = dir_.Path("store"),
                           .CertPEM = testcerts::CertificatePEM(testcerts::SelfSigned(key, co)),
                           .KeyPEM = testcerts::PKCS8PEM(key)});
  ASSERT_THAT(tls.URL(), StartsWith("https://"));
  Report("crash_2025-03-01_14-05-09_100");

  lib::Status checked = Upload(tls.URL(), "ws1234", /*validate=*/true);
  ASSERT_FALSE(checked.ok());
  EXPECT_THAT(checked.message(), StartsWith("failed to upload crash reports: "));
  EXPECT_TRUE(HasReport("crash_2025-03-01_14-05-09_100"));

  ASSERT_TRUE(Upload(tls.URL(), "ws1234", /*validate=*/false).ok()) << log_.text();
  // The refused attempt left no record, since the server records a request only after reading it
  // over an established TLS connection.
  ASSERT_EQ(tls.Requests().size(), 1u);
  EXPECT_EQ(tls.Requests()[0].Status, 200);
  EXPECT_FALSE(HasReport("crash_2025-03-01_14-05-09_100"));
}

// The crash handler's listing and deletion of stored reports.
TEST_F(CrashUploadTest, ListingAndDeletionOfStoredReports) {
  // Created in reverse order, so the listing below shows that it is sorted by ID and not by
  // creation.
  Report("crash_b");
  Report("crash_a");
  testutil::WriteFile(data_ + "/crash/plain.txt", "x");
  auto list = crashhandler::GetCrashReports();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "crash_a");
  EXPECT_EQ((*list)[0].Path, data_ + "/crash/crash_a");
  EXPECT_FALSE((*list)[0].Timestamp.IsZero());
  EXPECT_EQ((*list)[1].ID, "crash_b");

  // An ID without a directory is no error and is not counted: two IDs go in and the log says
  // "deleted 1".
  ASSERT_TRUE(crashhandler::DeleteCrashReports({"crash_b", "crash_gone"}).ok());
  EXPECT_TRUE(HasReport("crash_a"));
  EXPECT_FALSE(HasReport("crash_b"));
  ASSERT_TRUE(crashhandler::DeleteAllCrashReports().ok());
  EXPECT_FALSE(HasReport("crash_a"));
  EXPECT_TRUE(Exists(data_ + "/crash/plain.txt"));
  const std::string log = log_.text();
  for (const char* line : {"[DEBUG] GetCrashReports: found 2 crash reports",
                           "[DEBUG] DeleteAllCrashReports: removing report directory, name=crash_a",
                           "[DEBUG] DeleteAllCrashReports: deleted 1 crash reports",
                           "[DEBUG] DeleteCrashReports: deleted 1 crash reports"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // A missing crash folder is an ordinary state for both functions: the listing is empty and the
  // deletion succeeds.
  ASSERT_EQ(::system(("rm -rf '" + data_ + "/crash'").c_str()), 0);
  auto none = crashhandler::GetCrashReports();
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_TRUE(crashhandler::DeleteAllCrashReports().ok());
  EXPECT_THAT(log_.text(), HasSubstr("[DEBUG] GetCrashReports: crash directory does not exist, returning empty list"));
  EXPECT_THAT(log_.text(), HasSubstr("[DEBUG] DeleteAllCrashReports: crash directory does not exist, nothing to delete"));
}

}  // namespace
}  // namespace kestova::crashupload
