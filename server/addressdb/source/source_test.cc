/*
 * Runs a BaseSource through its life cycle on real database files in a temporary folder. The
 * fixture supplies the download and import functions as lambdas that read its fields, so a test
 * steers the next call by changing rows_, downloadError_ or importError_. Most tests follow the
 * order the source needs: InitDB, Download, Import, then checks through searches, status, stored
 * metadata and the files on disk. Time comes from a fake clock that moves only when a test
 * advances it.
 */
#include "server/addressdb/source/source.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/test_rows.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::addressdb::source {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Addr;
namespace fs = std::filesystem;

// Loads `rows` as a country import does.
lib::Result<std::int64_t> Load(Database& db, const std::vector<Address>& rows) {
  // The result counts the rows given, so an empty vector passes without an error and returns 0,
  // which Import then has to turn down itself.
  auto ins = NewBatchInserter(db, 100000);
  if (!ins.ok()) return ins.error();
  for (const Address& a : rows) {
    if (lib::Status st = ins->Insert(a); !st.ok()) return st.error();
  }
  if (lib::Status st = ins->Close(); !st.ok()) return st.error();
  return static_cast<std::int64_t>(rows.size());
}

// Rows differ only in the number, which runs from 1 to n: Streets("Vodičkova", 3) gives numbers 1,
// 2 and 3 in the same city and postcode.
std::vector<Address> Streets(const std::string& street, int n) {
  std::vector<Address> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(Addr(street, std::to_string(i), "", "Praha", "110 00"));
  return rows;
}

class BaseSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = NewBaseSource({.ID = "test", .Name = "Test", .Country = "CZE", .Description = "d"}, clock_);
    // The lambdas look at the fields when called, not when set, so a change made after SetUp takes
    // effect at the next Download or Import.
    src_->SetDownloadFunc([this](const lib::ContextPtr&, const std::string& dir,
                                 const ProgressFunc&) -> lib::Result<Downloaded> {
      if (!downloadError_.empty()) return lib::Error(downloadError_);
      // The content is never parsed: the import function notes the path but takes its addresses
      // from rows_.
      testutil::WriteFile(dir + "/data.csv", "x");
      return Downloaded{dir + "/data.csv", "2025-03-01"};
    });
    src_->SetImportFunc([this](const lib::ContextPtr&, Database& db, const std::string& path,
                               const ProgressFunc& progress) -> lib::Result<std::int64_t> {
      // Noted before the error check, so the path is known for a failing import too.
      importedPath_ = path;
      if (!importError_.empty()) return lib::Error(importError_);
      Report(progress, 50, "half");
      return Load(db, rows_);
    });
  }
  std::string Dir() { return dir_.Path("addresses"); }
  std::string Live() { return Dir() + "/test.db"; }
  // An ASSERT that fails here returns from this helper only; the calling test goes on with its
  // next line.
  void InitAndDownload() {
    ASSERT_TRUE(src_->InitDB(Dir()).ok());
    ASSERT_TRUE(src_->Download(lib::Background(), nullptr).ok());
  }
  // Counts the hits under default search options, which also cap the number returned. A failed
  // search fails the test and counts as 0.
  std::size_t Found(const std::string& query) {
    auto r = src_->Search(lib::Background(), query, {});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->size() : 0;
  }
  SourceStatus Status() { return *src_->GetStatus(); }

  testutil::TempDir dir_;
  // Declared before src_ and so destroyed after it, because the source keeps a reference to its
  // clock.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 7, 10, 0, 0)};
  std::shared_ptr<BaseSource> src_;
  std::vector<Address> rows_ = Streets("Vodičkova", 3);
  std::string downloadError_;
  std::string importError_;
  std::string importedPath_;
};

TEST_F(BaseSourceTest, NewSourceAndOpening) {
  auto plain = NewBaseSource({.ID = "x", .DefaultAutoUpdateInterval = 0});
  EXPECT_EQ(plain->GetAutoUpdateConfig().Interval, 720);
  EXPECT_FALSE(plain->GetAutoUpdateConfig().Enabled);
  EXPECT_EQ(plain->GetDB(), nullptr);
  // Without InitDB a search is an error, not an empty result.
  EXPECT_EQ(plain->Search(lib::Background(), "x", {}).error().message(), "database not initialized");

  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  EXPECT_TRUE(fs::exists(Live()));
  EXPECT_TRUE(fs::is_directory(Dir() + "/cache/test"));
  EXPECT_EQ(src_->GetCacheDir(), Dir() + "/cache/test");
  // Written straight to the metadata, past SetAutoUpdate, so the values can reach the second
  // source only through the file.
  ASSERT_TRUE(SetMetadata(*src_->GetDB(), kMetaAutoUpdateEnabled, "true").ok());
  ASSERT_TRUE(SetMetadata(*src_->GetDB(), kMetaAutoUpdateInterval, "48").ok());
  ASSERT_TRUE(src_->CloseDB().ok());
  EXPECT_EQ(src_->GetDB(), nullptr);

  // A stored switch and interval come back at the next start.
  auto again = NewBaseSource({.ID = "test"});
  // The same ID and folder lead to the same test.db, which the first source has closed by now.
  ASSERT_TRUE(again->InitDB(Dir()).ok());
  EXPECT_TRUE(again->GetAutoUpdateConfig().Enabled);
  EXPECT_EQ(again->GetAutoUpdateConfig().Interval, 48);
}

TEST_F(BaseSourceTest, SetAutoUpdateKeepsOrReplacesTheIntervalAndStoresBoth) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  // The reference outlives the temporary pointer because src_ holds the database too; it would not
  // survive a swap or a close.
  Database& db = *src_->GetDB();
  // Interval 0 keeps the one in force, here the default 720, and still writes it out. The later 48
  // replaces it even though that call switches updates off.
  ASSERT_TRUE(src_->SetAutoUpdate(true, 0).ok());
  EXPECT_EQ(src_->GetAutoUpdateConfig().Interval, 720);
  EXPECT_EQ(*GetMetadata(db, kMetaAutoUpdateEnabled), "true");
  EXPECT_EQ(*GetMetadata(db, kMetaAutoUpdateInterval), "720");
  ASSERT_TRUE(src_->SetAutoUpdate(false, 48).ok());
  EXPECT_FALSE(src_->GetAutoUpdateConfig().Enabled);
  EXPECT_EQ(src_->GetAutoUpdateConfig().Interval, 48);
  EXPECT_EQ(*GetMetadata(db, kMetaAutoUpdateEnabled), "false");
  EXPECT_EQ(*GetMetadata(db, kMetaAutoUpdateInterval), "48");
}

TEST_F(BaseSourceTest, ImportBeforeAnyDownload) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  lib::Status st = src_->Import(lib::Background(), nullptr);
  EXPECT_EQ(st.message(), "no downloaded file found, run download first");
  SourceStatus s = Status();
  // This refusal goes to the caller alone: the status shows no last error, unlike a failure of the
  // import function.
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.Importing);
  EXPECT_EQ(s.LastImportStatus, "never");
}

TEST_F(BaseSourceTest, DownloadRecordsItsFileOrItsFailure) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  std::vector<std::pair<int, std::string>> got;
  ASSERT_TRUE(src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); }).ok());
  // The fixture's function ignores its progress argument, so this one report comes from Download
  // itself.
  EXPECT_THAT(got, ElementsAre(std::pair(100, std::string("Stahování dokončeno"))));
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile), src_->GetCacheDir() + "/data.csv");
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-03-01");

  downloadError_ = "download failed: HTTP 404: 404 Not Found";
  // The function's error comes back without a prefix, and the same text is kept as the last error.
  EXPECT_EQ(src_->Download(lib::Background(), nullptr).message(), downloadError_);
  EXPECT_EQ(Status().LastError, downloadError_);
  EXPECT_FALSE(Status().Downloading);

  // This source has neither functions nor an open database. The errors name the missing function,
  // so that check comes before the one for the database; a missing update check is no error and
  // means no update.
  auto none = NewBaseSource({.ID = "none"});
  EXPECT_EQ(none->Download(lib::Background(), nullptr).message(), "download not implemented for none");
  EXPECT_EQ(none->Import(lib::Background(), nullptr).message(), "import not implemented for none");
  auto info = none->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->Available);
}

TEST_F(BaseSourceTest, ASuccessfulImportSwapsAndTheOldFileGoesFiveSecondsLater) {
  InitAndDownload();
  ASSERT_TRUE(src_->SetAutoUpdate(false, 48).ok());
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Import(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<int> percents;
  for (const auto& [p, m] : got) percents.push_back(p);
  // The 50 is the fixture's own report, passed through unchanged; the others are made by Import
  // around the call of the function.
  EXPECT_THAT(percents, ElementsAre(1, 5, 50, 92, 94, 96, 98, 99, 100));
  EXPECT_EQ(got.back().second, "Import dokončen: 3 adres");
  EXPECT_EQ(importedPath_, src_->GetCacheDir() + "/data.csv");

  // The fake clock stood still during the import, so this equals the recorded import time. It has
  // to be read before the Advance below, which would put it five seconds off.
  const lib::Time importedAt = clock_.Now();
  EXPECT_TRUE(fs::exists(Live() + ".old"));
  EXPECT_FALSE(fs::exists(Live() + ".new"));
  // The removal must already be asleep on the clock. If the clock moved first, the five seconds
  // would count from the later time and never run out.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kOldFileLinger);
  // The file is deleted on another thread, so its disappearance is polled for in real time.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !fs::exists(Live() + ".old"); }));

  SourceStatus s = Status();
  EXPECT_EQ(s.LastImportStatus, "success");
  EXPECT_EQ(s.RecordCount, 3);
  EXPECT_EQ(s.LastImport, importedAt);
  // Worked out from the interval of 48 hours although automatic updates are switched off here.
  EXPECT_EQ(s.NextUpdate, s.LastImport.Add(std::chrono::hours(48)));
  // The date text "2025-03-01" from the download is read as midnight UTC, whatever the local zone.
  EXPECT_EQ(s.SourceDate, lib::Time::DateUTC(2025, 3, 1));
  EXPECT_EQ(s.SourceVersion, "data.csv");
  EXPECT_GT(s.DatabaseSize, 0);
  EXPECT_EQ(Found("Vodičkova"), 3u);
  // The interval travels with the new file.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaAutoUpdateInterval), "48");
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaRecordCount), "3");
}

TEST_F(BaseSourceTest, AFailingOrEmptyImportKeepsTheLiveData) {
  InitAndDownload();
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  rows_ = Streets("Spálená", 2);
  struct Case {
    std::string name;
    std::string importError;
    bool empty;
    std::string want;
    std::string lastError;
  };
  // The caller gets the cause behind "import failed: ", while the status keeps the bare cause. The
  // case that clears rows_ stays last, since nothing fills them again.
  const std::vector<Case> cases = {
      {"function fails", "XML parse error: line 3: broken", false, "import failed: XML parse error: line 3: broken",
       "XML parse error: line 3: broken"},
      {"nothing loaded", "", true, "import failed: no address records imported", "no address records imported"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    importError_ = tc.importError;
    if (tc.empty) rows_.clear();
    // No new download is needed: the record of the downloaded file outlives the first import, so
    // this call gets as far as the import function.
    lib::Status st = src_->Import(lib::Background(), nullptr);
    EXPECT_EQ(st.message(), tc.want);
    EXPECT_FALSE(fs::exists(Live() + ".new"));
    EXPECT_FALSE(fs::exists(Live() + ".new-wal"));
    EXPECT_EQ(Found("Vodičkova"), 3u);
    EXPECT_EQ(Status().LastError, tc.lastError);
    EXPECT_EQ(Status().RecordCount, 3);
  }
}

TEST_F(BaseSourceTest, StatusWithoutRowsIsNever) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  // A stored import time alone does not count as an import: with no rows the status stays "never"
  // and both times stay zero.
  ASSERT_TRUE(SetMetadata(*src_->GetDB(), kMetaLastImport, "2025-03-01T10:00:00+01:00").ok());
  SourceStatus s = Status();
  EXPECT_EQ(s.LastImportStatus, "never");
  EXPECT_TRUE(s.LastImport.IsZero());
  EXPECT_TRUE(s.NextUpdate.IsZero());

  // The 500000000 nanoseconds are half a second, written as ".5" without trailing zeros. A zero
  // time is written out as year 1, whereas an empty lastError is left out.
  s.LastImport = lib::Time::FromUnix(1741338000, 500000000).UTC();
  auto json = lib::ToJSON(s);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr("\"lastImport\":\"2025-03-07T09:00:00.5Z\""));
  EXPECT_THAT(*json, HasSubstr("\"nextUpdate\":\"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(*json, ::testing::Not(HasSubstr("lastError")));
}

TEST_F(BaseSourceTest, ClearingRemovesDataAndDownloads) {
  InitAndDownload();
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  ASSERT_TRUE(src_->SetAutoUpdate(true, 24).ok());
  ASSERT_TRUE(src_->ClearData().ok());
  // Clearing empties the download folder but keeps the folder itself for the next download. The
  // automatic-update setting survives as well.
  EXPECT_FALSE(fs::exists(src_->GetCacheDir() + "/data.csv"));
  EXPECT_TRUE(fs::is_directory(src_->GetCacheDir()));
  EXPECT_EQ(Status().RecordCount, 0);
  EXPECT_EQ(Found("Vodičkova"), 0u);
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaAutoUpdateEnabled), "true");
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaAutoUpdateInterval), "24");
  // The record of the downloaded file is gone too, so an import needs a new download first.
  EXPECT_EQ(src_->Import(lib::Background(), nullptr).message(), "no downloaded file found, run download first");
}

TEST_F(BaseSourceTest, AFailedSwapOpensThePreviousFileAgain) {
  InitAndDownload();
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  // The new file is missing: the rename fails and the previous file returns.
  lib::Status st = src_->swapDatabase(Live(), Live() + ".missing");
  EXPECT_THAT(st.message(), HasSubstr("failed to swap database: "));
  ASSERT_NE(src_->GetDB(), nullptr);
  EXPECT_EQ(Found("Vodičkova"), 3u);

  // A new file that is no database: it goes back to its name, the previous returns.
  testutil::WriteFile(Live() + ".bad", std::string(4096, 'z'));
  st = src_->swapDatabase(Live(), Live() + ".bad");
  // Here the rename succeeds and only the opening fails, so both moves have to be undone: the bad
  // file to its own name, the previous one to the live name.
  EXPECT_THAT(st.message(), HasSubstr("failed to open new database: "));
  EXPECT_TRUE(fs::exists(Live() + ".bad"));
  ASSERT_NE(src_->GetDB(), nullptr);
  EXPECT_EQ(Found("Vodičkova"), 3u);
}

// Searches (plain and smart) keep answering, or fail with an error, while
// imports swap files in and clearings empty the database.
TEST_F(BaseSourceTest, SearchesRunThroughSwapsAndClearings) {
  InitAndDownload();
  rows_ = Streets("Vodičkova", 200);
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> searchers;
  for (int i = 0; i < 4; ++i) {
    searchers.emplace_back([&, i] {
      SearchOptions opts;
      // Threads 1 and 3 search smartly, 0 and 2 plainly.
      opts.SmartSearch = i % 2 == 1;
      while (!stop) {
        auto r = src_->Search(lib::Background(), "Vodičkova 12 Praha", opts);
        // An error is allowed while a file is being exchanged and simply isn't counted; an empty
        // result after a clearing does count.
        if (r.ok()) ++answered;
      }
    });
  }
  for (int round = 0; round < 7; ++round) {  // ends with an import
    // Rounds 2 and 5 clear, the other five import. The download after a clearing restores the file
    // that the next import reads.
    if (round % 3 == 2) {
      ASSERT_TRUE(src_->ClearData().ok());
      ASSERT_TRUE(src_->Download(lib::Background(), nullptr).ok());
    } else {
      lib::Status st = src_->Import(lib::Background(), nullptr);
      ASSERT_TRUE(st.ok()) << st.message();
    }
    // Waits for five more answers. At most four searches, one per thread, can be under way when
    // the count is read, so the fifth began after this round's change.
    const int before = answered;
    ASSERT_TRUE(testutil::WaitUntil([&] { return answered > before + 4; }));
  }
  stop = true;
  for (auto& t : searchers) t.join();
  // All 200 rows match, but the default options return no more than 20.
  EXPECT_EQ(Found("Vodičkova"), 20u);
}

}  // namespace
}  // namespace kestova::addressdb::source
