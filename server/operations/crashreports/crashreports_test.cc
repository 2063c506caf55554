// The crash reports over a real reports folder: uploads sent with Debian's
// curl through the real router and serve loop, plainly and chunked as the
// workstation programs send them; the clean-up over files with set
// modification times on an injected clock; the management routes.
#include "server/operations/crashreports/crashreports.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/time.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"

namespace kestova::server::crashreports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Has to spell the same moment as the start of clock_, 08:30:00 on 2 June 2025 in local time,
// because the expected report names are put together from it. Change one and the other must
// follow.
constexpr char kStamp[] = "2025-06-02_08-30-00";  // the fixture's clock

// Sets the access and the modification time to the whole second of `t`, with zero nanoseconds, so
// that a test can place a file exactly on a cutoff or one second beside it. The ASSERT ends only
// this helper; the calling test goes on, marked as failed.
void SetModTime(const std::string& path, const lib::Time& t) {
  const timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file of `size` bytes that starts with "PK" (sparse beyond that).
void MakeFile(const std::string& path, std::int64_t size) {
  // The cut to at most two characters matters for size 0, where the file must start out empty;
  // every larger size used here begins with the full "PK".
  testutil::WriteFile(path, std::string("PK").substr(0, static_cast<std::size_t>(std::min<std::int64_t>(size, 2))));
  // Growing a file by truncate adds a hole that reads as zero bytes, so the uploads of 50 MiB and
  // more need next to no disk space on the sending side.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// The outcome of one curl run. `status` stays 0 when curl printed no status line at all, so a
// failed run cannot pass for an HTTP reply.
struct CurlReply {
  int status = 0;
  std::string body;
};

// Runs the real routes on a local port over a temporary data folder. Age, rate windows and time
// stamps follow clock_, which moves only when a test advances it. Notifications and clean-up
// passes are collected in lists instead of being carried out, so a test can look at the folder
// between the reply and the pass.
class CrashReportsTest : public ::testing::Test {
 protected:
  // Makes the data folder but not the reports folder. Tests of a missing folder rely on that, the
  // upload tests show that an upload creates it, and tests that place files themselves make it
  // first.
  void SetUp() override {
    data_ = dir_.Path("data");
    reports_ = data_ + "/error-reports";
    ::mkdir(data_.c_str(), 0700);
    Serve();
  }

  // The order counts: with the server gone no request can queue another pass, and the queued
  // passes then run while the configuration, the logger and the temporary folder still exist.
  void TearDown() override {
    served_.reset();
    RunPending();
  }

  // (Re)builds the crash reports and their routes; `config_json` sets the
  // configuration read for the retention.
  void Serve(const std::string& config_json = "{}") {
    // The old server has to go before cfg_ is replaced below, since its handlers read the
    // retention through a plain pointer to the old configuration.
    served_.reset();
    testutil::WriteFile(data_ + "/config.json", config_json);
    cfg_ = std::make_unique<tConfig>();
    cfg_->env = kestova::testing::TestConfigEnvironment(data_, &clock_, logs_.logger.get());
    ASSERT_TRUE(cfg_->Load().ok());
    Options o;
    o.reportsDir = reports_;
    // A plain pointer, not a copy: loading the same tConfig again changes the retention of this
    // instance, which the retention test uses. cfg_ must outlive reports_api_'s use of it.
    o.config = cfg_.get();
    o.clock = &clock_;
    o.logger = logs_.logger.get();
    // Handlers call this while the test thread reads the list, hence the lock. Only the type is
    // recorded, so a test compares the whole list and also notices a notification too many.
    o.notify = [this](const std::string& type) {
      std::lock_guard lock(mu_);
      notified_.push_back(type);
    };
    // Queues the pass without running it. The upload has been answered by the time a test calls
    // RunPending, which makes the state before and after the pass visible without any waiting.
    o.runInBackground = [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(task));
    };
    reports_api_ = std::make_shared<CrashReports>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, reports_api_->Handlers());
    RouterOptions ro;
    ro.archivePath = dir_.Path("missing.tgz");
    ro.checkSession = [](Request&, Response&) {};  // every caller is logged in
    ro.limiter = &logins_;
    // Uploads and logins get limiters of their own, so a test can fill the window of the one and
    // check that the other is untouched.
    ro.crashReportLimiter = &uploads_;
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, kestova::testing::FreePort());
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  // The clean-up passes that accepted uploads started.
  void RunPending() {
    // The list is swapped out under the lock and run after its release. A task that posts a
    // notification or queues another task would take mu_ again, and a std::mutex locked twice by
    // one thread deadlocks.
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(pending_);
    }
    for (auto& t : tasks) t();
  }
  std::size_t pendingCount() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  std::vector<std::string> notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

  // `query` carries its own "?" or is empty; it is appended as it stands, so callers
  // percent-encode special characters themselves.
  std::string URL(const std::string& query) const {
    return lib::Sprintf("http://127.0.0.1:%d/api/crash-report%s", served_->port(), query);
  }

  // curl's upload of `file` as the part "report", with extra arguments
  // (form fields, headers). The upload limiter forgets the address after
  // each, unless `counted`.
  CurlReply Upload(const std::string& query, const std::string& file, std::vector<std::string> extra = {},
                   bool counted = false) {
    // The -w format appends a line break and the status code to the body, which is how both come
    // back in one output. "--noproxy *" keeps a proxy set in the environment out of the way, and
    // curl's own limit of 120 seconds ends before the 180 seconds given to RunCommand.
    std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "--max-time", "120", "-w", "\n%{http_code}"};
    // The comma joins both calls into the one statement under the `if`; two statements would need
    // braces. The part always carries the file name crash-report.zip, so the device id and time in
    // a stored name cannot stem from it.
    if (!file.empty()) argv.push_back("-F"), argv.push_back("report=@" + file + ";filename=crash-report.zip");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(URL(query));
    auto r = kestova::testing::RunCommand(argv, "", std::chrono::seconds(180));
    // The fake clock stands still, so without this the window would never run out: the device id
    // test alone sends thirteen uploads from this address, and the window admits ten.
    if (!counted) uploads_.Reset("127.0.0.1");
    CurlReply out;
    // Searches from the end because a body may hold line breaks of its own; the last one is the
    // one -w wrote. An output of "{}", a line break and "200" gives the body "{}" and the status
    // 200.
    const std::size_t nl = r.output.rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = r.output.substr(0, nl);
    out.status = std::atoi(r.output.c_str() + nl + 1);
    return out;
  }

  // The names in the reports folder, temporary files included.
  std::vector<std::string> Stored() const {
    // The error code keeps a missing folder from throwing: the iterator is then at its end and the
    // list stays empty. Names are sorted since a directory has no fixed order, and subfolders are
    // listed too.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(reports_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string reportPath(const std::string& name) const { return reports_ + "/" + name; }

  kestova::testing::RoutedReply Send(const std::string& method, const std::string& target) {
    return served_->Send(method, target);
  }

  testutil::TempDir dir_;
  std::string data_, reports_;
  testutil::CapturedLogger logs_ = testutil::CapturedLogger::New();
  // Local time, because the stamp in the names is compared in local time; a UTC date here would
  // fail the tests on machines in other time zones.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 2, 8, 30, 0)};
  ipRateLimiter logins_{kLoginRateWindow, &clock_};
  ipRateLimiter uploads_{kCrashReportRateWindow, &clock_};
  std::unique_ptr<tConfig> cfg_;
  std::shared_ptr<CrashReports> reports_api_;
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
  // This mutex and the two lists are declared after served_ and so are destroyed before it. The
  // reset in TearDown is therefore needed: without it the server would still be running while the
  // lists its callbacks write to are gone.
  std::mutex mu_;
  std::vector<std::string> notified_;            // guarded by mu_
  std::vector<std::function<void()>> pending_;  // guarded by mu_
};

// The exact reply to an accepted upload, compared byte by byte, so the order of the fields counts
// too. Received("NEW", 6) names crash-report_NEW_2025-06-02_08-30-00.zip with size 6.
std::string Received(const std::string& device, std::int64_t size) {
  return lib::Sprintf(R"({"status":"success","message":"crash report received successfully",)"
                      R"("filename":"crash-report_%s_%s.zip","size":%d})",
                      device, kStamp, size);
}

// Intake ---------------------------------------------------------------------------

TEST_F(CrashReportsTest, TheDeviceIdComesFromTheQueryElseTheFormAndIsChecked) {
  const std::string file = dir_.Path("report.zip");
  // 19 bytes of plain text, the size expected in the replies below. That it is accepted shows that
  // the content is not checked to be an archive.
  testutil::WriteFile(file, "PK not really a zip");
  const std::string a128(128, 'a'), a129(129, 'a');
  // The delimiter j is needed because the text itself holds a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::string invalid = R"j({"error":"deviceId contains invalid characters (only A-Z, a-z, 0-9, -, _ are allowed)"})j";
  struct Case {
    std::string query;
    std::vector<std::string> form;
    int status;
    std::string body;    // the reply
    std::string stored;  // the device id of the stored name, "" when none
  };
  // Two orders are pinned down. 128 letters and an encoded slash make 129 characters, yet the
  // answer names the invalid character, so that check comes before the length. And an id in the
  // query wins over the form, while an empty one falls back to it.
  const Case cases[] = {
      {"?deviceId=ABC_def-123", {}, 200, Received("ABC_def-123", 19), "ABC_def-123"},
      {"?deviceId=" + a128, {}, 200, Received(a128, 19), a128},
      {"?deviceId=" + a129, {}, 400, R"j({"error":"deviceId is too long (max 128 characters)"})j", ""},
      {"?deviceId=" + a128 + "%2F", {}, 400, invalid, ""},
      {"?deviceId=WS%2F1", {}, 400, invalid, ""},
      {"?deviceId=WS%3A1", {}, 400, invalid, ""},
      {"?deviceId=WS.1", {}, 400, invalid, ""},
      {"?deviceId=WS%201", {}, 400, invalid, ""},
      {"?deviceId=QUERY-1", {"-F", "deviceId=FORM-1"}, 200, Received("QUERY-1", 19), "QUERY-1"},
      {"?deviceId=", {"-F", "deviceId=FORM-2"}, 200, Received("FORM-2", 19), "FORM-2"},
      {"", {"-F", "deviceId=FORM-3"}, 200, Received("FORM-3", 19), "FORM-3"},
      {"", {"-F", "deviceId=bad/id"}, 400, invalid, ""},
      {"?deviceId=", {}, 400, R"({"error":"deviceId is required"})", ""},
  };
  for (const Case& c : cases) {
    CurlReply r = Upload(c.query, file, c.form);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    if (!c.stored.empty()) {
      const std::string stored = reportPath("crash-report_" + c.stored + "_" + kStamp + ".zip");
      EXPECT_EQ(testutil::ReadFile(stored), "PK not really a zip") << c.query;
      EXPECT_EQ(testutil::FileMode(stored), 0644) << c.query;
    }
  }
  // One file for each accepted case. The ids must differ: with the clock standing still, two
  // uploads of one id would get the same name and leave one file.
  EXPECT_EQ(Stored().size(), 5u);
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: deviceId too long: 129 characters"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: Invalid deviceId format: WS/1"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: deviceId not provided"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: Successfully received crash report from device FORM-2, "
                                      "size: 19 bytes, saved as: crash-report_FORM-2_" + std::string(kStamp) + ".zip"));
  EXPECT_THAT(notified(), IsEmpty());
}

TEST_F(CrashReportsTest, BrokenFormsAndMissingPartsAreRefused) {
  // An id only in a form that cannot be read reads as missing.
  auto broken = served_->Send("POST", "/api/crash-report", "--x\r\nbroken", "multipart/form-data; boundary=x");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, R"({"error":"deviceId is required"})");
  // The same broken body as above, but with an id in the query: the request now gets past the id
  // check and fails at the report itself, hence the other message.
  auto unreadable = served_->Send("POST", "/api/crash-report?deviceId=W1", "--x\r\nbroken",
                                  "multipart/form-data; boundary=x");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body, R"({"error":"failed to read uploaded file"})");
  // A well-formed form without a part named "report" gets the same answer as one that cannot be
  // read.
  CurlReply no_part = Upload("?deviceId=W1", "", {"-F", "other=1"});
  EXPECT_EQ(no_part.status, 400);
  EXPECT_EQ(no_part.body, R"({"error":"failed to read uploaded file"})");
  auto json = served_->Send("POST", "/api/crash-report?deviceId=W1", "{}", "application/json");
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, R"({"status":"error","error":"Content-Type must be multipart/form-data"})");
  EXPECT_THAT(Stored(), IsEmpty());
}

// Each limit is tried with a declared length and chunked, where the length is unknown until the
// body has been read. The request limit leaves 1048576 bytes above the report limit for the form
// around the file, so a report one byte too large still fits into the body and is refused for its
// own size with 400, not 413.
TEST_F(CrashReportsTest, TheSizeBoundsHoldAtTheirBytesPlainAndChunked) {
  const std::string chunked = "Transfer-Encoding: chunked";
  const std::string empty = dir_.Path("empty.zip"), limit = dir_.Path("limit.zip"), over = dir_.Path("over.zip"),
                    body_over = dir_.Path("body-over.zip");
  MakeFile(empty, 0);
  MakeFile(limit, kReportLimit);
  MakeFile(over, kReportLimit + 1);
  // The file alone exceeds the request limit by one byte, and the form fields around it add more.
  // Sent plainly, the declared length already gives it away; chunked, it shows only during
  // reading, and the two replies differ accordingly.
  MakeFile(body_over, kRequestLimit + 1);
  struct Case {
    std::string device, file;
    bool chunked;
    int status;
    std::string body;
  };
  const std::string too_large = R"j({"error":"file too large (max 50MB)"})j";
  const Case cases[] = {
      {"PLAIN-LIMIT", limit, false, 200, Received("PLAIN-LIMIT", kReportLimit)},
      {"CHUNKED-LIMIT", limit, true, 200, Received("CHUNKED-LIMIT", kReportLimit)},
      {"PLAIN-OVER", over, false, 400, too_large},
      {"CHUNKED-OVER", over, true, 400, too_large},
      {"EMPTY", empty, false, 400, R"({"error":"file is empty"})"},
      {"CHUNKED-BODY-OVER", body_over, true, 413, too_large},
      {"DECLARED-BODY-OVER", body_over, false, 413, R"j({"status":"error","error":"request is too large (max 51 MB)"})j"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra;
    if (c.chunked) extra = {"-H", chunked};
    CurlReply r = Upload("?deviceId=" + c.device, c.file, extra);
    EXPECT_EQ(r.status, c.status) << c.device;
    EXPECT_EQ(r.body, c.body) << c.device;
  }
  // Only the two at the limit are stored, whole; the refusals left nothing,
  // not even a temporary file.
  const std::string first = "crash-report_CHUNKED-LIMIT_" + std::string(kStamp) + ".zip";
  const std::string second = "crash-report_PLAIN-LIMIT_" + std::string(kStamp) + ".zip";
  EXPECT_THAT(Stored(), ElementsAre(first, second));
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(std::filesystem::file_size(reportPath(name)), static_cast<std::uintmax_t>(kReportLimit)) << name;
    EXPECT_EQ(testutil::ReadFile(reportPath(name)).substr(0, 2), "PK") << name;
  }
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: File too large from device PLAIN-OVER: 52428801 bytes (max 52428800)"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: Uploaded file too large from device CHUNKED-BODY-OVER: "));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReport: Empty file from device EMPTY"));
}

// Two uploads of one name: the one that completes last stays, whole.
TEST_F(CrashReportsTest, UploadsOfOneNameNeverMixTheirBytes) {
  // Different lengths and letters make a mixture visible: 3145728 times "a" against 2097152 times
  // "b". A long tail of "a" behind the "b" would match neither.
  const std::string a = dir_.Path("a.zip"), b = dir_.Path("b.zip");
  testutil::WriteFile(a, std::string(3 << 20, 'a'));
  testutil::WriteFile(b, std::string(2 << 20, 'b'));
  std::thread first([&] { EXPECT_EQ(Upload("?deviceId=SAME", a, {"-H", "Transfer-Encoding: chunked"}).status, 200); });
  EXPECT_EQ(Upload("?deviceId=SAME", b, {"-H", "Transfer-Encoding: chunked"}).status, 200);
  first.join();
  const std::string stored = testutil::ReadFile(reportPath("crash-report_SAME_" + std::string(kStamp) + ".zip"));
  // Either upload may finish last, so both contents are accepted. Comparing inside EXPECT_TRUE
  // keeps a failure from printing megabytes; it reports the size.
  EXPECT_TRUE(stored == std::string(3 << 20, 'a') || stored == std::string(2 << 20, 'b')) << stored.size();
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(CrashReportsTest, TheEleventhUploadOfAnAddressWaitsForItsWindow) {
  const std::string file = dir_.Path("report.zip");
  testutil::WriteFile(file, "PK");
  for (int i = 0; i < 10; ++i) {
    CurlReply r = Upload("?deviceId=W" + std::to_string(i), file, {}, /*counted=*/true);
    EXPECT_EQ(r.status, 200) << i << " " << r.body;
  }
  // All ten uploads happened at one instant. 100 seconds later 800 are left, so the window is 900
  // seconds long and counts from the first upload, not from the latest.
  clock_.Advance(std::chrono::seconds(100));
  CurlReply refused = Upload("?deviceId=W10", file, {}, /*counted=*/true);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"too many crash reports, try again in 800 seconds","retryAfter":800})");
  EXPECT_EQ(Stored().size(), 10u);
  // Refused before the body was looked at: a bad id gets the same answer.
  EXPECT_EQ(Upload("?deviceId=bad/id", file, {}, true).status, 429);
  // The login limiter has counted nothing.
  EXPECT_TRUE(logins_.Check("127.0.0.1", 1).allowed);
  // A new window.
  clock_.Advance(kCrashReportRateWindow);
  EXPECT_EQ(Upload("?deviceId=W10", file, {}, true).status, 200);
}

// Clean-up -------------------------------------------------------------------------

TEST_F(CrashReportsTest, AnAcceptedUploadStartsAPassThatKeepsTheFifty) {
  ::mkdir(reports_.c_str(), 0755);
  const lib::Time now = clock_.Now();
  // The number is the age in hours: OLD-1 is the newest and OLD-50 the oldest, so OLD-50 has to go
  // once a further report arrives. The date in the names is the same for all and decides nothing.
  for (int i = 1; i <= 50; ++i) {
    const std::string name = lib::Sprintf("crash-report_OLD-%d_2025-05-01_00-00-00.zip", i);
    testutil::WriteFile(reportPath(name), "x");
    SetModTime(reportPath(name), now.Add(-std::chrono::hours(i)));
  }
  // Neither counted nor deleted.
  for (const char* other : {"upper.ZIP", "half.zip.tmp", "noext"}) {
    testutil::WriteFile(reportPath(other), "x");
    // A date in 2001 is far beyond the retention, so these files survive only because their names
    // do not end in a lower-case ".zip".
    SetModTime(reportPath(other), lib::Time::DateUTC(2001, 1, 1));
  }
  ::mkdir(reportPath("folder.zip").c_str(), 0755);
  const std::string file = dir_.Path("report.zip");
  testutil::WriteFile(file, "PK new");
  CurlReply r = Upload("?deviceId=NEW", file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Received("NEW", 6));
  // The reply came before the pass: 51 reports.
  EXPECT_EQ(Stored().size(), 55u);
  ASSERT_EQ(pendingCount(), 1u);
  RunPending();
  const std::vector<std::string> left = Stored();
  EXPECT_EQ(left.size(), 54u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "crash-report_OLD-50_2025-05-01_00-00-00.zip"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "crash-report_NEW_" + std::string(kStamp) + ".zip"), 1);
  EXPECT_THAT(logs_.text(), HasSubstr("cleanupOldCrashReports: Deleted excess report "
                                      "crash-report_OLD-50_2025-05-01_00-00-00.zip (count limit exceeded)"));
  EXPECT_THAT(logs_.text(), HasSubstr("cleanupOldCrashReports: Cleanup complete, deleted 1 reports, 50 remaining"));
}

TEST_F(CrashReportsTest, APassDeletesReportsOlderThanTheRetention) {
  Serve(R"({"retention": {"crashReportDays": 30}})");
  ::mkdir(reports_.c_str(), 0755);
  const lib::Time now = clock_.Now();
  // 30 days are 720 hours. The comparison is strict, as the files at.zip and past.zip show further
  // down: a report of exactly that age stays, and one second more deletes it.
  const lib::Time cutoff = now.Add(-std::chrono::hours(30 * 24));
  const struct {
    std::string name;
    lib::Time modified;
    bool stays;
  } files[] = {
      {"forty.zip", now.Add(-std::chrono::hours(40 * 24)), false},
      {"twenty.zip", now.Add(-std::chrono::hours(20 * 24)), true},
      {"ten.zip", now.Add(-std::chrono::hours(10 * 24)), true},
  };
  for (const auto& f : files) {
    testutil::WriteFile(reportPath(f.name), "x");
    SetModTime(reportPath(f.name), f.modified);
  }
  ASSERT_TRUE(reports_api_->CleanupOldCrashReports().ok());
  // FileMode gives -1 for a path that does not exist, which serves here as the test for a deleted
  // file.
  for (const auto& f : files) EXPECT_EQ(testutil::FileMode(reportPath(f.name)) != -1, f.stays) << f.name;
  EXPECT_THAT(logs_.text(), HasSubstr("cleanupOldCrashReports: Deleted old report forty.zip (age: 960h0m0s)"));
  EXPECT_THAT(logs_.text(), HasSubstr("cleanupOldCrashReports: Cleanup complete, deleted 1 reports, 2 remaining"));

  // Exactly at the cutoff stays; a second older goes.
  testutil::WriteFile(reportPath("at.zip"), "x");
  testutil::WriteFile(reportPath("past.zip"), "x");
  SetModTime(reportPath("at.zip"), cutoff);
  SetModTime(reportPath("past.zip"), cutoff.Add(-std::chrono::seconds(1)));
  ASSERT_TRUE(reports_api_->CleanupOldCrashReports().ok());
  EXPECT_NE(testutil::FileMode(reportPath("at.zip")), -1);
  EXPECT_EQ(testutil::FileMode(reportPath("past.zip")), -1);

  // The retention is read at every pass.
  testutil::WriteFile(data_ + "/config.json", R"({"retention": {"crashReportDays": 15}})");
  // Loads into the same tConfig the reports already point to, without building them anew. With 15
  // days the cutoff passes twenty.zip, while ten.zip remains.
  ASSERT_TRUE(cfg_->Load().ok());
  ASSERT_TRUE(reports_api_->CleanupOldCrashReports().ok());
  EXPECT_EQ(testutil::FileMode(reportPath("twenty.zip")), -1);
  EXPECT_NE(testutil::FileMode(reportPath("ten.zip")), -1);
}

TEST_F(CrashReportsTest, OnlyAnUnreadableFolderFailsAPass) {
  // Missing: nothing to do, and the pass does not create it.
  EXPECT_TRUE(reports_api_->CleanupOldCrashReports().ok());
  EXPECT_EQ(testutil::FileMode(reports_), -1);
  ::mkdir(reports_.c_str(), 0755);
  EXPECT_TRUE(reports_api_->CleanupOldCrashReports().ok());
  EXPECT_THAT(logs_.text(), HasSubstr("cleanupOldCrashReports: No crash reports found"));
  std::filesystem::remove(reports_);
  // A regular file in the folder's place makes reading fail for a reason other than absence.
  // Taking away permissions would not do when the tests run as root.
  testutil::WriteFile(reports_, "a file, not a folder");
  lib::Status st = reports_api_->CleanupOldCrashReports();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to read reports directory: "));
}

// Management -----------------------------------------------------------------------

json::Value Parsed(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : json::Value();
}

TEST_F(CrashReportsTest, TheListReadsNamesNewestFirst) {
  EXPECT_EQ(Send("GET", "/api/v1/crash-reports").body, R"({"status":"success","reports":[],"count":0})");
  ::mkdir(reports_.c_str(), 0755);
  testutil::WriteFile(reportPath("notes.txt"), "notes");
  ::mkdir(reportPath("sub.zip").c_str(), 0755);
  EXPECT_EQ(Send("GET", "/api/v1/crash-reports").body, R"({"status":"success","reports":[],"count":0})");

  // A stands before B although B is newer, so the order of creation cannot pass for the sorted
  // one. Names and modification times disagree on purpose: the Server report is named for 1 March
  // but modified on 3 January, and it is sorted by the latter.
  const struct {
    std::string name;
    lib::Time modified;
  } files[] = {
      {"crash-report_A_2025-03-01_10-00-00.zip", lib::Time::DateLocal(2025, 3, 1, 10, 0, 0)},
      {"crash-report_B_2025-03-02_09-00-00.zip", lib::Time::DateLocal(2025, 3, 2, 10, 0, 0)},
      {"other.zip", lib::Time::DateLocal(2025, 2, 1)},
      {"crash-report_WS-DRIVER-7_2025-01-05_00-00-00.zip", lib::Time::DateLocal(2025, 1, 5)},
      {"crash-report_server_2025-01-04_00-00-00.zip", lib::Time::DateLocal(2025, 1, 4)},
      {"crash-report_Server_2025-03-01_14-05-09_5120.zip", lib::Time::DateLocal(2025, 1, 3)},
      {"crash-report_WS_01_2025-03-01_14-05-09.zip", lib::Time::DateLocal(2025, 1, 2)},
  };
  for (const auto& f : files) {
    testutil::WriteFile(reportPath(f.name), "12345");
    SetModTime(reportPath(f.name), f.modified);
  }
  auto r = Send("GET", "/api/v1/crash-reports");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"({"filename":"crash-report_B_2025-03-02_09-00-00.zip","deviceId":"B",)"
                                R"("timestamp":"2025-03-02_09-00-00","size":5,"modTime":")" +
                                lib::FormatRFC3339(lib::Time::DateLocal(2025, 3, 2, 10, 0, 0)) +
                                R"(","appType":"DESKTOP"})"));
  EXPECT_THAT(r.body, ::testing::EndsWith(R"(],"count":7})"));
  json::Value v = Parsed(r.body);
  std::vector<std::string> rows;
  for (const json::Value& e : v.Find("reports")->as_array()) {
    rows.push_back(e.Find("deviceId")->as_string() + "|" + e.Find("timestamp")->as_string() + "|" +
                   e.Find("appType")->as_string());
  }
  // Each row is device, time stamp and type. "unknown||DESKTOP" is other.zip, whose name has no
  // underscore and therefore no time. "server" in lower case counts as DESKTOP, since only the
  // exact "Server" is the server.
  EXPECT_THAT(rows, ElementsAre("B|2025-03-02_09-00-00|DESKTOP", "A|2025-03-01_10-00-00|DESKTOP",
                                "unknown||DESKTOP", "WS-DRIVER-7|2025-01-05_00-00-00|DESKTOP_DRIVER",
                                "server|2025-01-04_00-00-00|DESKTOP", "Server|2025-03-01_14-05-09_5120|SERVER",
                                "WS_01|2025-03-01_14-05-09|DESKTOP"));

  // Delete-all takes the reports and leaves the rest.
  auto all = Send("POST", "/api/v1/crash-reports/delete-all");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"status":"success","message":"All crash reports deleted successfully","deleted":7})");
  EXPECT_THAT(Stored(), ElementsAre("notes.txt", "sub.zip"));
  // One notification for the whole deletion, not one for each of the seven reports.
  EXPECT_THAT(notified(), ElementsAre("badge_refresh"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReportsManagement: All crash reports deleted"));
  EXPECT_THAT(logs_.text(), HasSubstr("deleted=7"));
}

TEST_F(CrashReportsTest, NamesOfTheFileRoutesAreChecked) {
  ::mkdir(reports_.c_str(), 0755);
  // These two files exist, so the 400 for their names comes from the name check and not from a
  // failed lookup.
  testutil::WriteFile(reportPath("report.ZIP"), "x");
  testutil::WriteFile(reportPath("report"), "x");
  const std::string invalid = R"({"status":"error","error":"Invalid filename format"})";
  const std::string missing = R"({"status":"error","error":"Crash report not found"})";
  struct Case {
    std::string name;  // as sent in the path
    int status;
    std::string body;
  };
  // %5C and %2F are an encoded backslash and slash, so both arrive within a single path segment
  // and are refused after decoding. "zip" is one character short, while ".zip" passes the check
  // and fails only because there is no such file.
  const Case cases[] = {
      {"..%5Cx.zip", 400, invalid}, {"a%2Fb.zip", 400, invalid}, {"report.ZIP", 400, invalid},
      {"report", 400, invalid},     {"zip", 400, invalid},       {"missing.zip", 404, missing},
      {".zip", 404, missing},  // four characters: a name like any other
  };
  for (const Case& c : cases) {
    for (const auto& [method, prefix] : {std::pair{"GET", "/api/v1/crash-reports/download/"},
                                         std::pair{"DELETE", "/api/v1/crash-reports/"}}) {
      auto r = Send(method, prefix + c.name);
      EXPECT_EQ(r.status, c.status) << method << " " << c.name;
      EXPECT_EQ(r.body, c.body) << method << " " << c.name;
    }
  }
  EXPECT_THAT(notified(), IsEmpty());
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(CrashReportsTest, ADownloadIsAnAttachmentWithRangesAndADeleteNotifies) {
  ::mkdir(reports_.c_str(), 0755);
  const std::string name = "crash-report_WS-1_2025-03-01_14-05-09.zip";
  testutil::WriteFile(reportPath(name), "zip bytes 0123456789");
  // Given in UTC because the Last-Modified header is in GMT; the expected header then holds in any
  // time zone of the test machine.
  SetModTime(reportPath(name), lib::Time::DateUTC(2025, 3, 1, 13, 5, 9));
  auto whole = Send("GET", "/api/v1/crash-reports/download/" + name);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "zip bytes 0123456789");
  EXPECT_EQ(whole.header("content-type"), "application/zip");
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(whole.header("last-modified"), "Sat, 01 Mar 2025 13:05:09 GMT");
  // Sent as raw text to set the Range header and to see the status line. The content has 20 bytes:
  // "zip " takes 0 to 3, so 4 to 9 is "bytes" with the space behind it.
  const std::string part = kestova::testing::ExchangeRaw(
      served_->port(),
      "GET /api/v1/crash-reports/download/" + name +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=4-9\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(20));
  EXPECT_THAT(part, ::testing::StartsWith("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_THAT(part, HasSubstr("Content-Range: bytes 4-9/20\r\n"));
  EXPECT_THAT(part, HasSubstr("Content-Type: application/zip\r\n"));
  EXPECT_THAT(part, ::testing::EndsWith("\r\n\r\nbytes "));
  EXPECT_THAT(logs_.text(), HasSubstr("API-CrashReportsManagement: Crash report downloaded"));
  EXPECT_THAT(logs_.text(), HasSubstr("filename=" + name));
  EXPECT_THAT(notified(), IsEmpty());

  auto deleted = Send("DELETE", "/api/v1/crash-reports/" + name);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"status":"success","message":"Crash report deleted successfully"})");
  EXPECT_EQ(testutil::FileMode(reportPath(name)), -1);
  EXPECT_THAT(notified(), ElementsAre("badge_refresh"));
  // Deleting the same name twice is an error, not a silent success.
  EXPECT_EQ(Send("DELETE", "/api/v1/crash-reports/" + name).status, 404);
}

TEST_F(CrashReportsTest, DeleteAllOfAnEmptyOrMissingFolder) {
  auto missing = Send("POST", "/api/v1/crash-reports/delete-all");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"status":"success","message":"No crash reports to delete","deleted":0})");
  // A missing folder and an empty one are told apart: only the empty one counts as a completed
  // deletion and notifies, so the single entry checked further down comes from the second call.
  EXPECT_THAT(notified(), IsEmpty());
  ::mkdir(reports_.c_str(), 0755);
  auto empty = Send("POST", "/api/v1/crash-reports/delete-all");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"status":"success","message":"All crash reports deleted successfully","deleted":0})");
  EXPECT_THAT(notified(), ElementsAre("badge_refresh"));
  // An unreadable folder.
  std::filesystem::remove(reports_);
  testutil::WriteFile(reports_, "a file");
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/crash-reports"},
                                     std::pair{"POST", "/api/v1/crash-reports/delete-all"}}) {
    auto r = Send(method, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, R"({"status":"error","error":"Failed to read crash reports directory"})") << path;
  }
}

TEST(CrashReportNamesTest, TheDeviceIdAndTheTimeOfAName) {
  struct Case {
    std::string name, device, stamp;
  };
  // The search for a time begins behind the device id. In the name with two times the first is
  // thus taken as the device id and the second as the time stamp. Where no time follows,
  // "crash-report_a_b_c.zip" splits at the first two underscores into "a" and "b_c".
  const Case cases[] = {
      {"crash-report_WS-0042_2025-03-01_14-05-09.zip", "WS-0042", "2025-03-01_14-05-09"},
      {"crash-report_Server_2025-03-01_14-05-09.zip", "Server", "2025-03-01_14-05-09"},
      {"crash-report_WS_01_2025-03-01_14-05-09.zip", "WS_01", "2025-03-01_14-05-09"},
      {"crash-report_Server_2025-03-01_14-05-09_5120.zip", "Server", "2025-03-01_14-05-09_5120"},
      {"crash-report_2025-03-01_14-05-09_2025-03-02_10-00-00.zip", "2025-03-01_14-05-09", "2025-03-02_10-00-00"},
      {"crash-report_a_b_c.zip", "a", "b_c"},  // no time: the plain split
      {"x_y_z", "y", "z"},
      {"other.zip", "unknown", ""},
      {"one_underscore.zip", "unknown", ""},
      {".zip", "unknown", ""},
  };
  for (const Case& c : cases) {
    auto [device, stamp] = parseCrashReportFilename(c.name);
    EXPECT_EQ(device, c.device) << c.name;
    EXPECT_EQ(stamp, c.stamp) << c.name;
  }
  EXPECT_EQ(AppTypeOf("Server"), "SERVER");
  EXPECT_EQ(AppTypeOf("server"), "DESKTOP");
  EXPECT_EQ(AppTypeOf("WS-DRIVER-7"), "DESKTOP_DRIVER");
  EXPECT_EQ(AppTypeOf("desktop-driver-unknown"), "DESKTOP_DRIVER");
  EXPECT_EQ(AppTypeOf("unknown"), "DESKTOP");
}

}  // namespace
}  // namespace kestova::server::crashreports
