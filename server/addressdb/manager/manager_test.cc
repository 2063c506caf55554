/*
 * Tests the manager first with fake sources whose results and failures are set per test, then with
 * the Czech source fed by a fake HTTP publisher. Each test gets its own temporary folder, a
 * captured log and a fixed clock. Calling Open again stands for a restart: a new manager reads the
 * status file the previous one left, and its sources must be registered anew. Many tests fill the
 * cache with RefreshStatusCache and then change the source, so that a cached status can be told
 * from one computed live.
 */
#include "server/addressdb/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "server/addressdb/manager/fake_source_test_util.h"
#include "server/addressdb/sources/ruian/ruian.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::FakeSource;
namespace fs = std::filesystem;

// m_ is declared last and so destroyed first, while the folder, logger and clock it refers to
// still exist. The clock stands at noon on 7 March 2025, which makes the written time stamps
// exact.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Replaces the manager but keeps the folder, so the new one loads whatever status file is there.
  // The new manager has no sources.
  void Open() {
    auto m = NewManager(dir_.path(), *log_.logger, clock_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    m_ = *m;
  }
  // Returns the fake so that a test can change its counts and errors after registration; the
  // manager holds the same object.
  std::shared_ptr<FakeSource> Add(const std::string& id) {
    auto src = std::make_shared<FakeSource>(id, clock_);
    lib::Status st = m_->RegisterSource(src);
    EXPECT_TRUE(st.ok()) << st.message();
    return src;
  }
  std::string Addresses() const { return dir_.Path("addresses"); }
  std::string CacheFile() const { return Addresses() + "/status_cache.json"; }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 7, 12, 0, 0)};
  std::shared_ptr<Manager> m_;
};

// A missing status file is the normal first start: no warning, a zero UpdatedAt, and no file
// written merely by opening.
TEST_F(ManagerTest, AnEmptyDataFolderGetsBothFoldersAndAnEmptyCacheWithoutWarning) {
  EXPECT_TRUE(fs::is_directory(Addresses()));
  EXPECT_TRUE(fs::is_directory(Addresses() + "/cache"));
  EXPECT_EQ(testutil::FileMode(Addresses()), 0755);
  EXPECT_EQ(testutil::FileMode(Addresses() + "/cache"), 0755);
  EXPECT_TRUE(m_->statusCache().snapshot().Statuses.empty());
  EXPECT_TRUE(m_->statusCache().snapshot().UpdatedAt.IsZero());
  EXPECT_FALSE(fs::exists(CacheFile()));
  EXPECT_THAT(log_.text(), Not(HasSubstr("WARN")));
  EXPECT_EQ(m_->cacheDir(), Addresses() + "/cache");
}

TEST_F(ManagerTest, AnUnusableStatusFileCostsOnlyTheWarning) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  // One case for each way Load can fail: cut-off JSON, a top level that is no object, a number
  // where a status belongs, and a read error. The last puts a folder at the file's path, which
  // fails for any user, unlike removed permissions, which root would pass.
  const std::vector<Case> cases = {
      {"invalid JSON", [](const std::string& p) { testutil::WriteFile(p, "{\"statuses\": "); }},
      {"not an object", [](const std::string& p) { testutil::WriteFile(p, "[1, 2]"); }},
      {"wrong member type", [](const std::string& p) { testutil::WriteFile(p, R"({"statuses": {"ruian": 7}})"); }},
      {"unreadable", [](const std::string& p) { fs::create_directories(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(CacheFile());
    c.make(CacheFile());
    // A fresh log for each case, so that the warning of the case before cannot satisfy the check.
    log_ = testutil::CapturedLogger::New();
    Open();
    EXPECT_TRUE(testutil::LoggedAt(log_.text(), "WARN", "Failed to load status cache, will rebuild")) << log_.text();
    EXPECT_THAT(log_.text(), HasSubstr("error="));
    EXPECT_TRUE(m_->statusCache().snapshot().Statuses.empty());
  }
}

// A plain file stands where a folder is needed. In the first half it is the data folder itself; in
// the second "addresses" already exists, so that step passes and only "cache" fails.
TEST_F(ManagerTest, AFolderThatCannotBeMadeEndsCreation) {
  testutil::WriteFile(dir_.Path("file"), "x");
  auto m = NewManager(dir_.Path("file"), *log_.logger, clock_);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), HasSubstr("failed to create address data directory: "));
  fs::create_directories(dir_.Path("d/addresses"));
  testutil::WriteFile(dir_.Path("d/addresses/cache"), "x");
  m = NewManager(dir_.Path("d"), *log_.logger, clock_);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), HasSubstr("failed to create cache directory: "));
}

// The source "bb" cannot give its status, so it is logged and missing from the file, while "aa" is
// still written.
TEST_F(ManagerTest, TheRefreshedFileIsIndentedWholeAndReadBack) {
  auto a = Add("aa");
  a->records = 42;
  Add("bb")->statusErr = lib::Error("disk gone");
  ASSERT_TRUE(m_->RefreshStatusCache().ok());
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "INFO", "Status cache refreshed"));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to get status for source"));
  EXPECT_THAT(log_.text(), HasSubstr("source=bb"));

  const std::string text = testutil::ReadFile(CacheFile());
  EXPECT_THAT(text, HasSubstr("{\n  \"updatedAt\": \"2025-03-07T12:00:00"));
  EXPECT_THAT(text, HasSubstr("\n  \"statuses\": {\n    \"aa\": {\n      \"id\": \"aa\""));
  EXPECT_THAT(text, Not(HasSubstr("\"bb\"")));
  EXPECT_EQ(testutil::FileMode(CacheFile()), 0644);
  // Lists the folder to show that writing the file leaves no temporary file beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Addresses())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, UnorderedElementsAre("cache", "status_cache.json"));

  // The next start serves the file's statuses until its own refresh.
  a->records = 1;
  Open();
  Add("aa")->records = 1;
  auto statuses = m_->GetAllStatuses();
  ASSERT_TRUE(statuses.ok());
  ASSERT_EQ(statuses->size(), 1u);
  // The count comes from the file; the source registered after the restart has 1.
  EXPECT_EQ((*statuses)[0].RecordCount, 42);
  // The clock has not moved since the refresh, so an equal time shows that the stamp survived
  // being written and read.
  EXPECT_EQ(m_->statusCache().snapshot().UpdatedAt, clock_.Now());
}

// The folder is put in place after SetUp, so loading never meets it and saving is the step that
// fails.
TEST_F(ManagerTest, AFailedSaveIsLoggedAndReturned) {
  Add("aa");
  fs::create_directories(CacheFile() + "/x");  // a folder cannot be replaced by the file
  lib::Status st = m_->RefreshStatusCache();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to save status cache")) << log_.text();
  EXPECT_FALSE(testutil::LoggedAt(log_.text(), "INFO", "Status cache refreshed"));
}

// The second source is another object with the same id, so comparing pointers proves that the
// first was not replaced. A source whose InitDB fails must not be found afterwards.
TEST_F(ManagerTest, ASecondRegistrationOfAnIdFailsAndTheFirstStays) {
  auto first = Add("ruian");
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "INFO", "Registered address source"));
  EXPECT_THAT(log_.text(), HasSubstr("id=ruian"));
  EXPECT_THAT(log_.text(), HasSubstr("country=CZE"));
  lib::Status st = m_->RegisterSource(std::make_shared<FakeSource>("ruian", clock_));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "source ruian already registered");
  EXPECT_EQ(m_->GetSource("ruian"), first);
  EXPECT_EQ(m_->GetAllSources().size(), 1u);

  auto broken = std::make_shared<FakeSource>("bad", clock_);
  broken->initErr = lib::Error("disk full");
  st = m_->RegisterSource(broken);
  EXPECT_EQ(st.message(), "failed to initialize database for bad: disk full");
  EXPECT_EQ(m_->GetSource("bad"), nullptr);
}

// Covers the cut at the limit, a failing source among others, and the difference between an
// unknown and a failing source when one is named.
TEST_F(ManagerTest, SearchJoinsTheSourcesUpToTheLimit) {
  auto a = Add("aa");
  auto b = Add("bb");
  auto c = Add("cc");
  a->searchResults = 20;
  b->searchResults = 20;
  c->searchResults = 5;

  SearchOptions all;
  all.Limit = 20;
  auto r = m_->Search(lib::Background(), "x", all);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 20u);
  // The three sources give 45 hits, and the cut to 20 falls at the end of the first list. The
  // comparison is with the first hit and not a fixed id, because the manager promises no order of
  // sources.
  for (const auto& res : *r) EXPECT_EQ(res.Source, (*r)[0].Source);

  // With "bb" failing, 20 + 5 = 25 hits remain, which is below the limit of 30, so nothing is cut.
  all.Limit = 30;
  b->searchErr = lib::Error("broken index");
  r = m_->Search(lib::Background(), "x", all);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 25u);
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Search failed for source"));
  EXPECT_THAT(log_.text(), HasSubstr("error=\"broken index\""));

  SearchOptions named;
  named.Source = "xx";
  r = m_->Search(lib::Background(), "x", named);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown source: xx");

  // Still set to fail: a known source that fails gives success with an empty list, whereas the
  // unknown "xx" gave an error.
  named.Source = "bb";
  r = m_->Search(lib::Background(), "x", named);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());

  named.Source = "cc";
  r = m_->Search(lib::Background(), "x", named);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 5u);
}

// The reports check the arithmetic of both halves. Download's 0, 40 and 100 become 0, 20 and 50;
// import's 92 and 100 become 46 + 50 = 96 and 100.
TEST_F(ManagerTest, UpdateMapsBothStepsOntoOneScaleAndCachesTheNewStatus) {
  auto src = Add("aa");
  src->download = [](const lib::ContextPtr&, const source::ProgressFunc& p) {
    source::Report(p, 0, "start");
    source::Report(p, 40, "file");
    source::Report(p, 100, "done");
    return lib::Status();
  };
  src->import = [](const lib::ContextPtr&, const source::ProgressFunc& p) {
    source::Report(p, 92, "rows");
    source::Report(p, 100, "done");
    return lib::Status();
  };
  src->importRecords = 1234;
  // Puts the status from before the update into the cache. The 1234 expected later must then come
  // from Update storing a new one, since GetAllStatuses prefers the cached entry.
  ASSERT_TRUE(m_->RefreshStatusCache().ok());

  std::vector<std::pair<int, std::string>> got;
  lib::Status st = m_->Update(lib::Background(), "aa", [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(got, ElementsAre(std::pair(0, std::string("Stahování: start")), std::pair(20, std::string("Stahování: file")),
                               std::pair(50, std::string("Stahování: done")), std::pair(96, std::string("Import: rows")),
                               std::pair(100, std::string("Import: done"))));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "INFO", "Starting download"));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "INFO", "Starting import"));
  auto statuses = m_->GetAllStatuses();
  ASSERT_TRUE(statuses.ok());
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0].RecordCount, 1234);
  EXPECT_THAT(testutil::ReadFile(CacheFile()), HasSubstr("\"recordCount\": 1234"));

  // Without a progress function nothing is reported and nothing breaks.
  EXPECT_TRUE(m_->Update(lib::Background(), "aa", nullptr).ok());
}

// The refresh caches a status from before the failure, so the error seen afterwards can only have
// been stored by the failed update. The record count of 7 must survive both cases.
TEST_F(ManagerTest, AFailedUpdateStillCachesTheStatusWithItsError) {
  auto src = Add("aa");
  src->records = 7;
  ASSERT_TRUE(m_->RefreshStatusCache().ok());
  struct Case {
    std::string name;
    bool failDownload;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"download", true, "download failed: server said 503"},
                                         {"import", false, "import failed: server said 503"}}) {
    SCOPED_TRACE(c.name);
    const auto fail = [](const lib::ContextPtr&, const source::ProgressFunc&) {
      return lib::Status(lib::Error("server said 503"));
    };
    const auto pass = [](const lib::ContextPtr&, const source::ProgressFunc&) { return lib::Status(); };
    // The two lambdas have different types, so the conditional needs both converted to StepFunc.
    src->download = c.failDownload ? FakeSource::StepFunc(fail) : FakeSource::StepFunc(pass);
    src->import = c.failDownload ? FakeSource::StepFunc(pass) : FakeSource::StepFunc(fail);
    lib::Status st = m_->Update(lib::Background(), "aa", nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.want);
    auto statuses = m_->GetAllStatuses();
    ASSERT_TRUE(statuses.ok());
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ((*statuses)[0].LastError, "server said 503");
    EXPECT_EQ((*statuses)[0].RecordCount, 7);
  }
  // The failed download of the first case must stop Update before the import, so only the second
  // case reaches it.
  EXPECT_EQ(src->imports.load(), 1);
}

// With statusErr set, computing the new status fails after the real work is done. The operation
// itself must still succeed, with the failure only logged.
TEST_F(ManagerTest, AStatusThatCannotBeStoredOnlyWarnsAfterAnUpdateOrAClearing) {
  auto src = Add("aa");
  src->statusErr = lib::Error("locked");
  EXPECT_TRUE(m_->Update(lib::Background(), "aa", nullptr).ok());
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "WARN", "Failed to update status cache")) << log_.text();
  // A new log keeps the warning of the update from passing for that of the clearing. The manager
  // is made again too, because it holds a reference to the logger it was given.
  log_ = testutil::CapturedLogger::New();
  m_ = nullptr;
  Open();
  src = Add("aa");
  src->statusErr = lib::Error("locked");
  src->records = 5;
  EXPECT_TRUE(m_->ClearData("aa").ok());
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "INFO", "Clearing data"));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "WARN", "Failed to update status cache"));
  EXPECT_EQ(src->records.load(), 0);
  // An error of the clearing itself, unlike one of the status, is returned, and without any
  // prefix.
  src->clearErr = lib::Error("busy file");
  EXPECT_EQ(m_->ClearData("aa").message(), "busy file");
}

// "aa" is registered so that the registry is not empty and the failure depends on the id alone.
TEST_F(ManagerTest, AnUnknownIdFailsEveryOperationThatNamesOne) {
  Add("aa");
  const std::map<std::string, std::function<lib::Status()>> ops = {
      {"Download", [&] { return m_->Download(lib::Background(), "xx", nullptr); }},
      {"Import", [&] { return m_->Import(lib::Background(), "xx", nullptr); }},
      {"Update", [&] { return m_->Update(lib::Background(), "xx", nullptr); }},
      {"ClearData", [&] { return m_->ClearData("xx"); }},
      {"UpdateSourceStatus", [&] { return m_->UpdateSourceStatus("xx"); }},
      {"TryAcquire", [&] { return m_->TryAcquire("xx").status(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    lib::Status st = op();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "unknown source: xx");
  }
  EXPECT_EQ(m_->GetSource("xx"), nullptr);
}

// An operation handed a lease that holds no flag (empty, or given back)
// fails and leaves the source alone.
TEST_F(ManagerTest, ALeaseThatHoldsNoFlagStartsNothing) {
  // The released lease still carries its id and source, so only its missing owner can make the
  // check fail. The empty one has neither.
  auto src = Add("aa");
  auto released = m_->TryAcquire("aa");
  ASSERT_TRUE(released.ok());
  released->Release();
  const Manager::Lease empty;
  // Leases cannot be copied, so the array holds pointers to them.
  const Manager::Lease* const leases[] = {&empty, &*released};
  for (const Manager::Lease* lease : leases) {
    const std::map<std::string, std::function<lib::Status()>> ops = {
        {"Download", [&] { return m_->Download(lib::Background(), *lease, nullptr); }},
        {"Import", [&] { return m_->Import(lib::Background(), *lease, nullptr); }},
        {"Update", [&] { return m_->Update(lib::Background(), *lease, nullptr); }},
        {"ClearData", [&] { return m_->ClearData(*lease); }},
    };
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(name);
      lib::Status st = op();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), "operation without its source's busy flag");
    }
  }
  // The counters show that no step reached the source. The flag must be free as well, since a
  // refused operation may not leave it set.
  EXPECT_EQ(src->downloads.load(), 0);
  EXPECT_EQ(src->imports.load(), 0);
  EXPECT_FALSE(m_->IsBusy("aa"));
}

// Import returns the source's error as it is. Update puts "import failed: " before the text but
// wraps the error, so lib::Is still finds the cause.
TEST_F(ManagerTest, AStepOfTheSourceComesBackUnchanged) {
  auto src = Add("aa");
  const lib::Error cause("no downloaded file found, run download first");
  src->import = [&](const lib::ContextPtr&, const source::ProgressFunc&) { return lib::Status(cause); };
  lib::Status st = m_->Import(lib::Background(), "aa", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(lib::Is(st, cause));
  EXPECT_EQ(st.message(), cause.message());
  lib::Status up = m_->Update(lib::Background(), "aa", nullptr);
  EXPECT_TRUE(lib::Is(up, cause));
}

// "bb" has no readable count and drops out entirely, leaving 100 + 7 = 107 records. "cc" keeps its
// count but adds no size, so the 4096 bytes are those of "aa".
TEST_F(ManagerTest, StatsLeaveOutWhatCannotBeRead) {
  auto a = Add("aa");
  auto b = Add("bb");
  auto c = Add("cc");
  a->records = 100;
  b->records = 50;
  b->countErr = lib::Error("no table");
  c->records = 7;
  c->sizeErr = lib::Error("stat failed");
  auto stats = m_->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->TotalRecords, 107);
  EXPECT_EQ(stats->TotalSize, 4096);
  EXPECT_EQ(stats->Sources, (std::map<std::string, std::int64_t>{{"aa", 100}, {"cc", 7}}));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to get record count"));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to get database size"));
  auto text = lib::ToJSON(*stats);
  ASSERT_TRUE(text.ok());
  // Pins the names and their order in the output; the sources are sorted by id because they come
  // from a std::map.
  EXPECT_EQ(*text, R"({"totalRecords":107,"totalSize":4096,"sources":{"aa":100,"cc":7}})");
}

// "aa" is cached with 3 records and raised to 4 afterwards, so an answer of 3 shows the cache at
// work. "bb" is registered after the refresh and computed live, and "cc" fails and is left out.
TEST_F(ManagerTest, StatusesComputeWhatTheCacheLacksWithoutStoringIt) {
  auto a = Add("aa");
  a->records = 3;
  ASSERT_TRUE(m_->RefreshStatusCache().ok());
  auto b = Add("bb");
  b->records = 9;
  Add("cc")->statusErr = lib::Error("gone");
  a->records = 4;
  auto statuses = m_->GetAllStatuses();
  ASSERT_TRUE(statuses.ok());
  std::map<std::string, std::int64_t> counts;
  for (const auto& s : *statuses) counts[s.ID] = s.RecordCount;
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"aa", 3}, {"bb", 9}}));
  source::SourceStatus cached;
  // Asking for the statuses must not fill the cache; only a refresh or an operation on the source
  // stores one.
  EXPECT_FALSE(m_->statusCache().GetStatus("bb", cached));
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to get status for source"));
}

// The failing source sits between two good ones, so the close counts show that its error does not
// stop the loop.
TEST_F(ManagerTest, CloseClosesEverySourceAndReturnsTheFailure) {
  auto a = Add("aa");
  auto b = Add("bb");
  auto c = Add("cc");
  b->closeErr = lib::Error("database is locked");
  lib::Status st = m_->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "database is locked");
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
  EXPECT_EQ(c->closes.load(), 1);
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to close database"));
  EXPECT_THAT(log_.text(), HasSubstr("source=bb"));
  // Closing keeps the sources registered, which lets the second Close reach them again and succeed
  // once the error is gone.
  EXPECT_EQ(m_->GetAllSources().size(), 3u);
  b->closeErr.reset();
  EXPECT_TRUE(m_->Close().ok());
}

// The Czech source against a fake publisher, through the manager.
class ManagerRuianTest : public ManagerTest {
 protected:
  void SetUp() override {
    // Keeps a proxy set in the environment from taking the requests meant for the local fake
    // server. Both spellings are set because HTTP clients differ in which they read.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    ManagerTest::SetUp();
    // The source shares the fixture's clock, so its current day is 7 March 2025; the tests publish
    // the file of the day before.
    src_ = ruian::New({.Host = fake_.URL(""), .Clock = &clock_});
    ASSERT_TRUE(m_->RegisterSource(src_).ok());
  }
  // Answers the path built from the source's own prefix and suffix, so `day` must be written as in
  // the file name, such as 20250306. A later answer for the same path can take its place.
  void Publish(std::string_view day, const std::string& zip) {
    fake_.Answer(lib::Sprintf("%s%s%s", ruian::kFilePath, day, ruian::kFileSuffix), {.Body = zip});
  }
  // Makes a document with `points` addresses in one street that differ only in two numbers. Doc(3)
  // has the house numbers 1 to 3 with the codes 1001 to 1003.
  static std::string Doc(int points) {
    std::string body;
    for (int i = 1; i <= points; ++i) {
      body += lib::Sprintf(
          "<a:Adresa><a:OkresNazev>Brno-město</a:OkresNazev><a:ObecNazev>Brno</a:ObecNazev>"
          "<a:UliceNazev>Husova</a:UliceNazev><a:CisloDomovni>%d</a:CisloDomovni><a:PostaKod>60200</a:PostaKod>"
          "<a:AdresniMistoKod>%d</a:AdresniMistoKod></a:Adresa>",
          i, 1000 + i);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><vf:VymennyFormat "
           "xmlns:vf=\"urn:cz:isvs:ruian:schemas:VymennyFormatTypy:v1\" "
           "xmlns:a=\"urn:cz:isvs:ruian:schemas:VymennyFormatAdresTypy:v1\"><vf:Data><vf:AdresniMista>" +
           body + "</vf:AdresniMista></vf:Data></vf:VymennyFormat>";
  }

  testutil::HTTPFake fake_;
  std::shared_ptr<ruian::Source> src_;
};

// Runs the real download, unpacking and import, then checks the cache, the search and the
// statistics against the three addresses published.
TEST_F(ManagerRuianTest, AWholeUpdateFillsTheDatabaseAndTheCache) {
  Publish("20250306", zipfile_testing::MakeZip({{"20250306_ST_UADS.xml", Doc(3)}}));
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = m_->Update(lib::Background(), "ruian", [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_FALSE(got.empty());
  // The exact steps are the source's own affair, so only the rules of the scale are checked: the
  // prefix names the half, the value lies within it, and no value is lower than the one before. 50
  // belongs to both halves, as the end of one and the start of the other.
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool download = got[i].second.rfind("Stahování: ", 0) == 0;
    EXPECT_TRUE(download || got[i].second.rfind("Import: ", 0) == 0) << got[i].second;
    EXPECT_GE(got[i].first, download ? 0 : 50);
    EXPECT_LE(got[i].first, download ? 50 : 100);
    if (i > 0) {
      EXPECT_GE(got[i].first, got[i - 1].first) << got[i].second;
    }
  }
  EXPECT_EQ(got.back().first, 100);

  auto statuses = m_->GetAllStatuses();
  ASSERT_TRUE(statuses.ok());
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0].RecordCount, 3);
  EXPECT_EQ((*statuses)[0].LastImportStatus, "success");
  SearchOptions opts;
  // Doc(3) contains a house number 2 in this street, so the search must find something.
  auto r = m_->Search(lib::Background(), "Husova 2", opts);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().Source, "ruian");
  auto stats = m_->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->TotalRecords, 3);
  EXPECT_GT(stats->TotalSize, 0);
}

// The first update leaves two addresses in the database. The same path then answers 404, so the
// second update fails in its download half.
TEST_F(ManagerRuianTest, AFailedDownloadShowsItsErrorInTheCachedStatus) {
  Publish("20250306", zipfile_testing::MakeZip({{"20250306_ST_UADS.xml", Doc(2)}}));
  ASSERT_TRUE(m_->Update(lib::Background(), "ruian", nullptr).ok());
  fake_.Answer(lib::Sprintf("%s%s%s", ruian::kFilePath, "20250306", ruian::kFileSuffix), {.Status = 404});
  lib::Status st = m_->Update(lib::Background(), "ruian", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("download failed: "));
  auto statuses = m_->GetAllStatuses();
  ASSERT_TRUE(statuses.ok());
  ASSERT_EQ(statuses->size(), 1u);
  // The count of 2 shows that a failed download leaves the imported data in place, while the error
  // appears beside it in memory and in the file.
  EXPECT_EQ((*statuses)[0].RecordCount, 2);
  EXPECT_FALSE((*statuses)[0].LastError.empty());
  EXPECT_THAT(testutil::ReadFile(CacheFile()), HasSubstr("\"lastError\""));
}

}  // namespace
}  // namespace kestova::addressdb::manager
