// The import of manual stoplists from a loopback web server into real list
// files, and the timed check on a fake clock.
#include "server/checks/manual/importer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/task_group.h"
#include "lib/uuid.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::manual {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeAnswer;
using testutil::WaitUntil;

const lib::Time kNow = lib::Time::DateLocal(2025, 6, 2, 10, 0, 0);

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewManualStoplistManager(dir_.path(), {.Log = logger_, .Clock = &clock_});
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = *m;
    importer_ = MakeImporter();
  }

  std::unique_ptr<ManualStoplistImporter> MakeImporter() {
    return std::make_unique<ManualStoplistImporter>(
        manager_, ImporterOptions{.Proxy = httpclient::ProxyMode::kNone,
                                  .CheckInterval = [] { return std::chrono::hours(1); },
                                  .InitialDelay = [this] { return initial_delay_; },
                                  .Log = logger_,
                                  .Clock = &clock_});
  }

  ManualStoplist NewImported(std::string name, std::string url, bool autoUpdate = false) {
    ManualStoplist l{.Name = std::move(name), .Type = "manual-imported", .AutoUpdate = autoUpdate,
                     .ImportURL = std::move(url)};
    EXPECT_TRUE(manager_->CreateStoplist(l).ok());
    return l;
  }

  StoplistRecord Add(const std::string& list, const std::string& number) {
    StoplistRecord r{.DocumentNumber = number, .IssuingCountry = "CZE"};
    EXPECT_TRUE(manager_->AddRecord(list, r).ok());
    return r;
  }

  ManualStoplist Get(const std::string& uuid) {
    auto l = manager_->GetStoplist(uuid);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : ManualStoplist{};
  }

  std::vector<StoplistRecord> Records(const std::string& uuid) {
    auto r = manager_->ListRecords(uuid, 0, 1000);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<StoplistRecord>{};
  }

  bool Found(const std::string& uuid, const std::string& number) {
    StoplistMatches m = manager_->CheckDocumentInStoplists(number, "CZE", {uuid});
    return m.Error.ok() && m.Matches.size() == 1;
  }

  lib::Status Import(const std::string& uuid) { return importer_->ImportFromURL(lib::Background(), uuid); }

  // Sets the list file's modification time to `t`.
  void Touch(const std::string& uuid, lib::Time t) {
    struct timespec times[2] = {{static_cast<time_t>(t.Unix()), 0}, {static_cast<time_t>(t.Unix()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, manager_->DataPath(uuid)->c_str(), times, 0), 0);
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger cap_ = testutil::CapturedLogger::New();
  std::shared_ptr<logging::Logger> logger_{std::move(cap_.logger)};
  struct {
    testutil::CaptureWriter* out;
    std::string text() const { return out->text(); }
  } log_{cap_.out.get()};
  lib::FakeClock clock_{kNow};
  lib::Duration initial_delay_ = std::chrono::minutes(1);
  testutil::HTTPFake fake_;
  std::shared_ptr<ManualStoplistManager> manager_;
  std::unique_ptr<ManualStoplistImporter> importer_;
};

TEST_F(ImporterTest, ReplacesTheRecordsAndRecordsTheOutcome) {
  fake_.Answer("/list.json", {.Body = R"({"version":"3","records":[
      {"uuid":"mine-1","documentNumber":"NEW 1","issuingCountry":"CZE","addedBy":"someone","addedAt":"2020-01-01T00:00:00Z"},
      {"firstName":"Jen Jméno"},
      {"LASTNAME":"Novák","FirstName":"Jan","dateOfBirth":"1980-05-17","unknown":true}
    ]} and what follows is never read)"});
  ManualStoplist list = NewImported("Dovoz", fake_.URL("/list.json"));
  Add(list.UUID, "OLD1");
  clock_.Advance(std::chrono::minutes(5));

  ASSERT_TRUE(Import(list.UUID).ok()) << log_.text();
  ManualStoplist after = Get(list.UUID);
  EXPECT_EQ(after.ImportStatus, "success");
  EXPECT_EQ(after.ImportError, "Imported 2 records, 1 failed");
  EXPECT_EQ(after.RecordCount, 2);
  EXPECT_EQ(after.LastImport, clock_.Now());
  std::vector<StoplistRecord> records = Records(list.UUID);
  ASSERT_EQ(records.size(), 2u);
  for (const StoplistRecord& r : records) {
    EXPECT_EQ(r.AddedBy, "import");
    EXPECT_EQ(r.AddedAt, clock_.Now());
    EXPECT_TRUE(lib::isValidUUID(r.UUID)) << r.UUID;
  }
  EXPECT_FALSE(Found(list.UUID, "OLD1"));
  EXPECT_TRUE(Found(list.UUID, "new1"));
  StoplistMatches person = manager_->CheckPersonInStoplists("Jan", "Novák", "1980-01-01", "", {list.UUID});
  ASSERT_EQ(person.Matches.size(), 1u);
  EXPECT_EQ(person.Matches[0].MatchScore, 70);
  EXPECT_FALSE(std::filesystem::exists(*manager_->DataPath(list.UUID) + ".import"));
  EXPECT_FALSE(std::filesystem::exists(*manager_->DataPath(list.UUID) + ".import-lock"));
  EXPECT_THAT(log_.text(), HasSubstr("Downloaded 3 records for stoplist Dovoz"));
  EXPECT_THAT(log_.text(), HasSubstr("Failed to import record: either document number or person name is required"));
  EXPECT_THAT(log_.text(), HasSubstr("Import completed for stoplist Dovoz: 2 records imported, 1 failed"));

  // An empty document empties the list, as a success.
  fake_.Answer("/list.json", {.Body = "{}"});
  ASSERT_TRUE(Import(list.UUID).ok());
  after = Get(list.UUID);
  EXPECT_EQ(after.ImportStatus, "success");
  EXPECT_EQ(after.ImportError, "");
  EXPECT_EQ(after.RecordCount, 0);
  EXPECT_TRUE(Records(list.UUID).empty());
}

TEST_F(ImporterTest, FailuresKeepTheRecords) {
  const std::string big(kMaxImportBytes + 1, ' ');
  fake_.Answer("/204", {.Status = 204});
  fake_.Answer("/declared", {.Body = big});
  fake_.Answer("/chunked", {.Body = big, .Chunked = true});
  fake_.Answer("/text", {.Body = "<html>no</html>"});
  fake_.Answer("/array", {.Body = R"([{"records":[]}])"});
  fake_.Answer("/badtime", {.Body = R"({"records":[{"lastName":"A","addedAt":"yesterday"}]})"});
  fake_.Answer("/to-file", {.Status = 302, .Header = {{"Location", "file:///etc/passwd"}}});
  struct Case {
    std::string url;
    std::string status_error;  // the start of importError
    std::string returned;      // the start of the error returned
  };
  const std::vector<Case> cases = {
      {fake_.URL("/204"), "HTTP 204", "HTTP 204"},
      {fake_.URL("/declared"), "Response too large (max 10 MB)", "response too large: 10485761 bytes"},
      {fake_.URL("/chunked"), "Response too large (max 10 MB)", "response too large: "},
      {fake_.URL("/text"), "JSON parse error: ", "failed to parse JSON: "},
      {fake_.URL("/array"), "JSON parse error: ", "failed to parse JSON: "},
      {fake_.URL("/badtime"), "JSON parse error: ", "failed to parse JSON: "},
      {"file:///etc/passwd", "Download failed: ", "failed to download data: "},
      {fake_.URL("/to-file"), "Download failed: ", "failed to download data: "},
  };
  for (const Case& c : cases) {
    // Stored as an earlier version kept it: the list checks of today refuse
    // an address that is not http or https before any import.
    ManualStoplist list = NewImported("Chyba", "https://lists.example/list.json");
    list.ImportURL = c.url;
    ASSERT_TRUE(manager_->UpdateStoplist(list).ok());
    Add(list.UUID, "KEEP1");
    clock_.Advance(std::chrono::minutes(1));
    lib::Status st = Import(list.UUID);
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_THAT(st.message(), ::testing::StartsWith(c.returned)) << c.url;
    ManualStoplist after = Get(list.UUID);
    EXPECT_EQ(after.ImportStatus, "failed") << c.url;
    EXPECT_THAT(after.ImportError, ::testing::StartsWith(c.status_error)) << c.url;
    EXPECT_THAT(after.ImportError, Not(HasSubstr("root:"))) << c.url;
    EXPECT_EQ(after.LastImport, clock_.Now()) << c.url;
    EXPECT_EQ(after.RecordCount, 1) << c.url;
    EXPECT_TRUE(Found(list.UUID, "KEEP1")) << c.url;
  }
  // Nothing of the local file reached the log either.
  EXPECT_THAT(log_.text(), Not(HasSubstr("root:x:0")));

  // Exactly 10 MiB passes the size check.
  std::string exact = R"({"records":[{"lastName":"Velký"}]})";
  exact.resize(kMaxImportBytes, ' ');
  fake_.Answer("/exact", {.Body = exact, .Chunked = true});
  ManualStoplist list = NewImported("Přesně", fake_.URL("/exact"));
  ASSERT_TRUE(Import(list.UUID).ok()) << log_.text();
  EXPECT_EQ(Get(list.UUID).RecordCount, 1);
}

TEST_F(ImporterTest, RefusesListsThatAreNotImported) {
  ManualStoplist local{.Name = "Ruční", .Type = "manual-local"};
  ASSERT_TRUE(manager_->CreateStoplist(local).ok());
  Add(local.UUID, "L1");
  EXPECT_EQ(Import(local.UUID).message(), "stoplist is not of imported type");
  ManualStoplist after = Get(local.UUID);
  EXPECT_EQ(after.ImportStatus, "");
  EXPECT_TRUE(after.LastImport.IsZero());
  EXPECT_EQ(after.RecordCount, 1);

  ManualStoplist noURL = NewImported("Bez adresy", "http://127.0.0.1:1/x");
  noURL.ImportURL.clear();
  ASSERT_TRUE(manager_->UpdateStoplist(noURL).ok());
  EXPECT_EQ(Import(noURL.UUID).message(), "import URL not configured");
  EXPECT_THAT(Import("0b7d6a1c-0000-4000-8000-0000000000aa").message(),
              ::testing::StartsWith("failed to get stoplist: stoplist not found"));
}

TEST_F(ImporterTest, TheLoggedURLCarriesNoCredentials) {
  fake_.Answer("/secret.json", {.Body = "{}"});
  const std::string url = lib::Sprintf("http://importer:hunter2@127.0.0.1:%s/secret.json?token=abc123#frag",
                                       fake_.URL("").substr(std::string("http://127.0.0.1:").size()));
  ManualStoplist list = NewImported("Tajný", url);
  ASSERT_TRUE(Import(list.UUID).ok()) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("Importing stoplist Tajný from " + fake_.URL("/secret.json")));
  EXPECT_THAT(log_.text(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(log_.text(), Not(HasSubstr("abc123")));
  EXPECT_EQ(RedactURL("https://u:p@h.example:8443/a/b?k=v#f"), "https://h.example:8443/a/b");
  EXPECT_EQ(RedactURL("https://h.example?k=v"), "https://h.example");
  EXPECT_EQ(RedactURL("no scheme?q"), "no scheme");

  // A failure's text names the URL in the same form.
  ManualStoplist down = NewImported("Dole", "http://user:pw@127.0.0.1:1/x?key=k1");
  lib::Status st = Import(down.UUID);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), Not(HasSubstr("pw@")));
  EXPECT_THAT(Get(down.UUID).ImportError, Not(HasSubstr("key=k1")));
}

// While an import runs, the list answers checks with its old records and a
// second import of it is refused without touching its status.
TEST_F(ImporterTest, ARunningImportKeepsTheOldRecordsAndRefusesASecond) {
  fake_.Answer("/slow", {.Stall = true});
  ManualStoplist list = NewImported("Pomalý", fake_.URL("/slow"));
  Add(list.UUID, "OLD1");
  auto first = std::async(std::launch::async, [&] { return Import(list.UUID); });
  ASSERT_TRUE(WaitUntil([&] { return fake_.Requests().size() == 1; }));
  EXPECT_TRUE(Found(list.UUID, "OLD1"));
  EXPECT_EQ(Import(list.UUID).message(), "import already running");
  EXPECT_EQ(Get(list.UUID).ImportStatus, "");
  fake_.ReleaseStalls();
  EXPECT_THAT(first.get().message(), ::testing::StartsWith("failed to download data: "));
  EXPECT_TRUE(Found(list.UUID, "OLD1"));
  // Once it has ended the list may be imported again.
  fake_.Answer("/slow", {.Body = R"({"records":[{"documentNumber":"NEW1","issuingCountry":"CZE"}]})"});
  ASSERT_TRUE(Import(list.UUID).ok());
  EXPECT_TRUE(Found(list.UUID, "NEW1"));
}

// Checks that run all through imports of a large list always find a record
// that the old and the new records share.
TEST_F(ImporterTest, ChecksDuringImportsAlwaysFindTheSharedRecord) {
  std::string body = R"({"records":[{"documentNumber":"SHARED","issuingCountry":"CZE"})";
  for (int i = 0; i < 2000; ++i) body += lib::Sprintf(R"(,{"documentNumber":"N%d","issuingCountry":"CZE"})", i);
  body += "]}";
  fake_.Answer("/big", {.Body = body});
  ManualStoplist list = NewImported("Velký", fake_.URL("/big"));
  Add(list.UUID, "SHARED");

  std::atomic<bool> done{false};
  std::atomic<int> checks{0}, misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        StoplistMatches m = manager_->CheckDocumentInStoplists("SHARED", "CZE", {list.UUID});
        if (!m.Error.ok() || m.Matches.size() != 1) ++misses;
        ++checks;
      }
    });
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Import(list.UUID).ok()) << log_.text();
  ASSERT_TRUE(WaitUntil([&] { return checks.load() > 10; }));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0) << "of " << checks.load();
  EXPECT_EQ(Get(list.UUID).RecordCount, 2001);
}

TEST_F(ImporterTest, StaleImportFilesAreRemovedAtStart) {
  ManualStoplist list = NewImported("Zbytek", "http://127.0.0.1:1/x");
  const std::string stale = *manager_->DataPath(list.UUID) + ".import";
  testutil::WriteFile(stale, "half a file");
  testutil::WriteFile(stale + "-lock", "");
  testutil::WriteFile(dir_.Path("stop-list/manual/data/other.db.import-lock"), "");
  importer_ = MakeImporter();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(stale + "-lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("stop-list/manual/data/other.db.import-lock")));
  EXPECT_TRUE(std::filesystem::exists(*manager_->DataPath(list.UUID)));
}

// ---- The timed check --------------------------------------------------------

TEST_F(ImporterTest, DueListsAreImportedWithTheirReason) {
  fake_.Answer("/x", {.Body = "{}"});
  struct Case {
    std::string name;
    lib::Duration sinceImport;  // zero: never imported
    lib::Duration fileAge;
    std::int64_t interval;
    bool removeFile = false;
    bool enabled = true;
    bool autoUpdate = true;
    std::string reason;  // "" when not due
  };
  using std::chrono::hours, std::chrono::minutes;
  const std::vector<Case> cases = {
      {"A-stará", hours(26) + minutes(3), hours(1), 86400, false, true, true, "last import was 26h3m0s ago"},
      {"B-soubor", minutes(10), minutes(45), 2700, false, true, true, "database file is 45m0s old"},
      {"C-čerstvá", hours(23), hours(23), 86400, false, true, true, ""},
      {"D-bez-souboru", hours(1), hours(1), 86400, true, true, true, "database does not exist"},
      {"E-vypnutá", hours(30), hours(30), 86400, false, false, true, ""},
      {"F-ručně", hours(30), hours(30), 86400, false, true, false, ""},
  };
  for (const Case& c : cases) {
    ManualStoplist l = NewImported(c.name, fake_.URL("/x"), c.autoUpdate);
    l.LastImport = clock_.Now().Add(-c.sinceImport);
    l.ImportInterval = c.interval;
    l.Enabled = c.enabled;
    ASSERT_TRUE(manager_->UpdateStoplist(l).ok());
    if (c.removeFile) {
      ASSERT_TRUE(std::filesystem::remove(*manager_->DataPath(l.UUID)));
    } else {
      Touch(l.UUID, clock_.Now().Add(-c.fileAge));
    }
  }
  importer_->checkAndImport(lib::Background());
  const std::string text = log_.text();
  for (const Case& c : cases) {
    const std::string line = "Auto-importing stoplist: " + c.name + " (" + c.reason + ")";
    if (c.reason.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Auto-importing stoplist: " + c.name))) << c.name;
    } else {
      EXPECT_THAT(text, HasSubstr(line)) << c.name;
    }
  }
  EXPECT_EQ(fake_.Requests().size(), 3u);
  EXPECT_THAT(text, Not(HasSubstr("Failed to auto-import")));
}

TEST_F(ImporterTest, ScheduleRunsTheFirstCheckAfterTheDelayAndThenEveryInterval) {
  fake_.Answer("/x", {.Body = "{}"});
  ManualStoplist l = NewImported("Plán", fake_.URL("/x"), true);
  ASSERT_TRUE(std::filesystem::remove(*manager_->DataPath(l.UUID)));  // due at every check
  initial_delay_ = -std::chrono::minutes(5);
  importer_ = MakeImporter();

  auto [exit, stop] = lib::WithCancel(lib::Background());
  lib::TaskGroup tasks;
  importer_->ScheduleImports([&tasks, exit = exit](std::function<void(const lib::ContextPtr&)> task) {
    tasks.Go([task = std::move(task), exit] { task(exit); });
  });
  EXPECT_THAT(log_.text(), HasSubstr("Manual stoplist auto-import scheduler started (interval: 1h0m0s)"));
  const std::string done = "Import completed for stoplist Plán";
  // A negative delay: the first check at once, without the clock moving.
  ASSERT_TRUE(WaitUntil([&] { return Count(log_.text(), done) == 1; })) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("Auto-importing stoplist: Plán (database does not exist)"));
  ASSERT_TRUE(std::filesystem::remove(*manager_->DataPath(l.UUID)));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the ticker
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(WaitUntil([&] { return Count(log_.text(), done) == 2; })) << log_.text();
  EXPECT_EQ(fake_.Requests().size(), 2u);
  stop();
  tasks.Wait();  // both tasks end with the signal
}

}  // namespace
}  // namespace kestova::server::manual
