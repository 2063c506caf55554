/*
 * Runs downloads, rebuilds and look-ups against real files in a temporary folder, with a fake HTTP
 * server standing for the ministry. Most tests make a ZIP, index it through a parser and then ask
 * a checker, so codes and messages are compared as a caller would see them. The order of closing,
 * rebuilding and reopening matters here as in the server: a checker left open keeps a rebuild out
 * of its file. The download tests extend the same fixture with the server and a fixed clock.
 */
#include "server/checks/czlists/czlists.h"

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/paths.h"
#include "zipfile/testing/zip_maker.h"
#include "server/core/platform/sysdb/testing/list_holder.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::server::czlists {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testutil::FakeAnswer;

using zipfile_testing::Entries;
using zipfile_testing::MakeZip;

class CzListsTest : public ::testing::Test {
 protected:
  // The counter gives each ZIP a new name, so one test can keep several of them side by side.
  std::string Zip(const Entries& entries) {
    const std::string path = dir_.Path("in-" + std::to_string(++zips_) + ".zip");
    testutil::WriteFile(path, MakeZip(entries));
    return path;
  }
  std::string OneTable(const std::string& csv) { return Zip({{"OP.csv", csv}}); }

  // The one-second wait bounds the tests in which the file stays held; a rebuild there fails
  // instead of blocking the run.
  StoplistParser Parser(std::uint64_t maxCSV = std::uint64_t{1} << 30) {
    return StoplistParser(data_, {.DbWait = 1s, .MaxCSVBytes = maxCSV, .Log = log_.logger.get()});
  }

  // Builds both lists from these tables and makes a checker over them.
  std::shared_ptr<StoplistChecker> Build(const std::string& passports, const std::string& idCards) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one. Callers check the pointer for null instead.
    EXPECT_TRUE(Parser().ParseAndIndexPassports(Zip({{"PASY.csv", passports}})).ok());
    EXPECT_TRUE(Parser().ParseAndIndexIDCards(OneTable(idCards)).ok());
    auto c = NewStoplistChecker(data_);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  // Folds error, miss and code into one string, so a single comparison covers the three outcomes.
  std::string IDCode(StoplistChecker& c, const std::string& number) {
    auto r = c.CheckIDCard(number);
    if (!r.ok()) return "error: " + r.error().message();
    return r->Found ? r->Code : "not found";
  }

  // Has to stay ahead of data_, whose initialiser calls it; members are set up in the order of
  // their declaration.
  testutil::TempDir dir_;
  std::string data_ = dir_.Path("data");
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  int zips_ = 0;
};

// The table mixes ordinary rows with odd ones. A repeated heading and a row without a number are
// left out, a heading behind a byte-order mark is stored, and "  IJ000004 " loses its leading
// spaces but keeps the trailing one.
TEST_F(CzListsTest, LooksNumbersUpExactlyWithTheCodeOfTheStoredValue) {
  auto c = Build("Číslo dokladu;Platnost\nP1234567;x\n",
                 "Číslo dokladu;Platnost;Poznámka\n"
                 "AB123456;N;a\n"
                 "CD000001;O;b\n"
                 "EF000002;;c\n"
                 "GH000003;X;d\n"
                 "Číslo dokladu;x;e\n"
                 "\xef\xbb\xbf" "Číslo dokladu;O;f\n"
                 "  IJ000004 ;N;g\n"
                 ";N;h\n");
  ASSERT_TRUE(c);
  struct Case {
    std::string number, want;
  };
  // Look-ups match the exact bytes: lower case, an inner space or a missing trailing space all
  // miss. P1234567 is in the passport list alone, so the ID card look-up must not find it.
  for (const Case& tc : {Case{"AB123456", "CZ_OP_NEW"}, Case{"ab123456", "not found"},
                         Case{"AB 123456", "not found"}, Case{"CD000001", "CZ_OP_OLD"}, Case{"EF000002", "CZ_OP"},
                         Case{"GH000003", "CZ_OP"}, Case{"Číslo dokladu", "not found"},
                         Case{"\xef\xbb\xbf" "Číslo dokladu", "CZ_OP_OLD"}, Case{"IJ000004 ", "CZ_OP_NEW"},
                         Case{"IJ000004", "not found"}, Case{"P1234567", "not found"}}) {
    EXPECT_EQ(IDCode(*c, tc.number), tc.want) << tc.number;
  }
  auto p = c->CheckPassport("P1234567");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Found);
  EXPECT_EQ(p->Code, "CZ_PASY");
  // The reverse check: a number from the ID card list is a clean miss among the passports, with an
  // empty code and no error.
  p = c->CheckPassport("AB123456");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Found);
  EXPECT_EQ(p->Code, "");
}

TEST_F(CzListsTest, ALaterRowOfTheSameNumberWinsAndBothAreCounted) {
  const std::string zip = OneTable("AB123456;O\nAB123456;N\n");
  ASSERT_TRUE(Parser().ParseAndIndexIDCards(zip).ok());
  EXPECT_THAT(log_.text(), HasSubstr("Parsing ID cards from: " + zip));
  // Both rows are counted although they leave a single key, so the log gives rows put and not
  // numbers stored.
  EXPECT_THAT(log_.text(), HasSubstr("Indexed 2 ID card records into " + DatabasePath(data_, List::kIDCards)));
  auto c = NewStoplistChecker(data_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(IDCode(**c, "AB123456"), "CZ_OP_NEW");
}

TEST_F(CzListsTest, AFailedRebuildLeavesThePreviousIndex) {
  auto c = Build("P1;x\n", "AB123456;N\n");
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string zip;
    std::uint64_t maxCSV;
    std::string want;
  };
  const Case cases[] = {
      {"third row with a field more", OneTable("A1;N\nA2;N\nA3;N;x\n"), 1 << 30,
       "failed to parse CSV: failed to parse CSV: record on line 3: wrong number of fields"},
      {"only list.Csv", Zip({{"list.Csv", "A1;N\n"}}), 1 << 30, "failed to extract CSV: no CSV file found in ZIP"},
      {"table too large", OneTable(std::string(3000, 'A') + ";N\n"), 1024,
       "failed to extract CSV: CSV too large (max 1 KB)"},
      {"key too large", OneTable("A1;N\n" + std::string(600, 'K') + ";N\n"), 1 << 30,
       "failed to index records: key too large: 600 bytes, at most 511"},
      {"not a ZIP", [&] {
         // Runs while the array is being built, so the bad file is on disk before the loop reaches
         // its case.
         testutil::WriteFile(dir_.Path("bad.zip"), "not a zip at all");
         return dir_.Path("bad.zip");
       }(),
       1 << 30, "failed to extract CSV: failed to open ZIP: "},
      {"missing ZIP", dir_.Path("none.zip"), 1 << 30, "failed to extract CSV: failed to read ZIP: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this the checker would still hold the file, and the rebuild would end in a timeout
    // instead of the error under test.
    ASSERT_TRUE(c->Close(List::kIDCards).ok());
    lib::Status st = Parser(tc.maxCSV).ParseAndIndexIDCards(tc.zip);
    ASSERT_FALSE(st.ok());
    // Compares the start alone, since two of the expected texts stop where the cause of the ZIP
    // error follows.
    EXPECT_THAT(st.message(), StartsWith(tc.want));
    ASSERT_TRUE(c->Reopen(List::kIDCards).ok());
    EXPECT_EQ(IDCode(*c, "AB123456"), "CZ_OP_NEW");
    // A1 is the first row of several failing tables; finding it would mean that part of a failed
    // rebuild was committed.
    EXPECT_EQ(IDCode(*c, "A1"), "not found");
  }
}

// second.CSV wins because it comes before first.csv in the archive, whatever the names suggest.
// readme.txt, the mixed-case list.Csv and the folder entry are passed over, while .CSV in capitals
// is accepted.
TEST_F(CzListsTest, TakesTheFirstTableInDirectoryOrder) {
  ASSERT_TRUE(Parser()
                  .ParseAndIndexIDCards(Zip({{"readme.txt", "A0;N\n"},
                                             {"list.Csv", "A1;N\n"},
                                             {"dir/", ""},
                                             {"second.CSV", "A2;O\n"},
                                             {"first.csv", "A3;N\n"}}))
                  .ok());
  auto c = NewStoplistChecker(data_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(IDCode(**c, "A2"), "CZ_OP_OLD");
  EXPECT_EQ(IDCode(**c, "A3"), "not found");
}

TEST_F(CzListsTest, ListsOpenAndCloseOnTheirOwn) {
  // Neither file exists yet, so both opens fail, and the message starts with the passports because
  // they are tried first.
  auto none = NewStoplistChecker(data_);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), StartsWith("failed to open databases: failed to open passports.db: "));
  // The read-only open must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(DatabasePath(data_, List::kPassports)));

  ASSERT_TRUE(Parser().ParseAndIndexPassports(Zip({{"PASY.csv", "P1;x\n"}})).ok());
  auto c = NewStoplistChecker(data_);
  // One file is enough for a checker; the missing ID card list shows up at its first look-up.
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(IDCode(**c, "A1"), "error: ID cards database not initialized");
  EXPECT_TRUE((*c)->CheckPassport("P1")->Found);

  // A missing id-cards.db at Reopen stops the ID cards alone.
  lib::Status st = (*c)->Reopen();
  // The message starts with the ID card failure, so the passports added nothing ahead of it,
  // although they were closed and opened again in the same call.
  EXPECT_THAT(st.message(), StartsWith("failed to open id-cards.db: "));
  EXPECT_TRUE((*c)->CheckPassport("P1")->Found);

  ASSERT_TRUE(Parser().ParseAndIndexIDCards(OneTable("A1;O\n")).ok());
  ASSERT_TRUE((*c)->Reopen(List::kIDCards).ok());
  EXPECT_EQ(IDCode(**c, "A1"), "CZ_OP_OLD");
  ASSERT_TRUE((*c)->Close(List::kPassports).ok());
  EXPECT_EQ((*c)->CheckPassport("P1").error().message(), "passports database not initialized");
  EXPECT_EQ(IDCode(**c, "A1"), "CZ_OP_OLD");
  // The passports are already closed at this point, so this also covers closing a list twice.
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(IDCode(**c, "A1"), "error: ID cards database not initialized");
}

TEST_F(CzListsTest, AnEmptyFileWithoutTheBucketSaysSo) {
  ASSERT_TRUE(Parser().ParseAndIndexPassports(Zip({{"PASY.csv", "P1;x\n"}})).ok());
  {
    // Opening for writing creates the file but no bucket. The handle is dropped at the end of the
    // block, before the checker opens the file.
    auto h = OpenListStore(DatabasePath(data_, List::kIDCards), ListAccess::kReadWrite, 0s);
    ASSERT_TRUE(h.ok());
  }
  auto c = NewStoplistChecker(data_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(IDCode(**c, "A1"), "error: id-cards bucket not found");
}

TEST_F(CzListsTest, ARebuildWaitsForTheFileAndGivesUp) {
  auto c = Build("P1;x\n", "A1;N\n");
  ASSERT_TRUE(c);
  // The checker holds the file.
  lib::Status st = Parser().ParseAndIndexIDCards(OneTable("A2;N\n"));
  // The checker's read-only handle in this same process is enough to keep the rebuild out for its
  // one-second wait.
  EXPECT_THAT(st.message(), StartsWith("failed to open BoltDB: "));
  EXPECT_THAT(st.message(), HasSubstr("timeout"));
  ASSERT_TRUE(c->Close().ok());

  // Another process holds the file.
  sysdb_testing::ChildHolder child(DatabasePath(data_, List::kIDCards), ListAccess::kReadOnly);
  ASSERT_TRUE(child.Held());
  st = Parser().ParseAndIndexIDCards(OneTable("A2;N\n"));
  EXPECT_EQ(st.message(), "failed to open BoltDB: " + DatabasePath(data_, List::kIDCards) +
                              " is in use by another process: timeout");
  // The same rebuild succeeds once the child lets go, which shows that the hold was the whole
  // cause of the failure.
  child.Release();
  EXPECT_TRUE(Parser().ParseAndIndexIDCards(OneTable("A2;N\n")).ok());
}

TEST_F(CzListsTest, AReopenDuringARebuildWaitsForItsEnd) {
  auto c = Build("P1;x\n", "A1;N\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Close(List::kIDCards).ok());
  // The rebuild's read-write handle, held here so the test decides when it ends.
  auto rebuild = OpenListStore(DatabasePath(data_, List::kIDCards), ListAccess::kReadWrite, 0s);
  ASSERT_TRUE(rebuild.ok());
  ASSERT_TRUE((*rebuild)
                  ->Update([](WriteTxn& txn) -> lib::Status {
                    auto b = getBucket(txn, "id-cards");
                    if (!b.ok()) return b.error();
                    return b->Put("A9", "O");
                  })
                  .ok());
  // Set just before Reopen is entered, so the 100 ms below start when the other thread is already
  // running.
  std::promise<void> started;
  auto reopen = std::async(std::launch::async, [&] {
    started.set_value();
    return c->Reopen(List::kIDCards);
  });
  started.get_future().wait();
  // The timeout is the wanted result: Reopen is still waiting for the read-write handle held by
  // this thread.
  EXPECT_EQ(reopen.wait_for(100ms), std::future_status::timeout);
  // The handle is released after this line, so if both lists shared one lock this look-up would
  // never return.
  EXPECT_TRUE(c->CheckPassport("P1")->Found);  // the other list goes on
  // Frees the file for the waiting Reopen. A9 was written through this handle, so finding it
  // proves that the new index is the one being read.
  rebuild->reset();
  ASSERT_TRUE(reopen.get().ok());
  EXPECT_EQ(IDCode(*c, "A9"), "CZ_OP_OLD");
}

// ---- Downloads ------------------------------------------------------------------

class CzDownloadTest : public CzListsTest {
 protected:
  lib::Result<std::string> Download(std::string_view type, std::uint64_t maxBytes = 1 << 20) {
    // The address goes through ListURL, so the path and query that the fake server sees are the
    // real ones.
    return downloadCZInvalidDocs(lib::Background(), data_, type, ListURL(fake_.URL(""), type),
                                 {.Timeout = 5s, .MaxBytes = maxBytes, .Clock = &clock_, .Log = log_.logger.get()});
  }
  std::vector<std::string> Downloads() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(lib::JoinPath({BaseDir(data_), "downloads"}), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::HTTPFake fake_;
  // Half an hour before local midnight: in a time zone well west of Greenwich the UTC date is
  // already 6 March, so a name made from UTC would fail there.
  lib::FakeClock clock_{lib::Time::DateLocal(2024, 3, 5, 23, 30)};
};

TEST_F(CzDownloadTest, NamesTheFileFromTheHeaderOrTheDate) {
  struct Case {
    const char* name;
    std::string type, disposition, want;
  };
  // An absent, empty or reserved name falls back to the dated one, a folder part is cut off, and
  // parameters after the name are ignored.
  const Case cases[] = {
      {"no header, ID cards", "cz-op", "", "OP_2024-03-05.zip"},
      {"no header, passports", "cz-passport", "", "PASY_2024-03-05.zip"},
      {"quoted name", "cz-op", "attachment; filename=\"OP.zip\"", "OP.zip"},
      {"folder parts", "cz-op", "attachment; filename=..\\x.zip", "x.zip"},
      {"further parameters", "cz-op", "attachment; filename=a.zip; size=10", "a.zip"},
      {"reserved name", "cz-op", "attachment; filename=\"CON.zip\"", "OP_2024-03-05.zip"},
      {"empty name", "cz-passport", "attachment; filename=\"\"", "PASY_2024-03-05.zip"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own body, so the content check can't pass on a file left by an earlier
    // case; two of them end in OP_2024-03-05.zip.
    FakeAnswer a{.Body = "zip bytes of " + std::string(tc.name)};
    if (!tc.disposition.empty()) a.Header = {{"Content-Disposition", tc.disposition}};
    fake_.Answer("/neplatne-doklady/ViewFile.aspx", a);
    auto path = Download(tc.type);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, lib::JoinPath({BaseDir(data_), "downloads", tc.want}));
    EXPECT_EQ(testutil::ReadFile(*path), a.Body);
    EXPECT_EQ(testutil::FileMode(*path), 0644);
    EXPECT_THAT(log_.text(), HasSubstr(lib::Sprintf("Downloaded CZ invalid docs (%s): %s (%d bytes)", tc.type,
                                                    tc.want, a.Body.size())));
  }
  auto reqs = fake_.Requests();
  ASSERT_FALSE(reqs.empty());
  // Requests follow the order of the cases: the first is for ID cards, the second for passports.
  EXPECT_EQ(reqs[0].Target, "/neplatne-doklady/ViewFile.aspx?typ_dokladu=0");
  EXPECT_EQ(reqs[1].Target, "/neplatne-doklady/ViewFile.aspx?typ_dokladu=2");
  EXPECT_EQ(ListURL("ministry.example", "cz-op"), "https://ministry.example/neplatne-doklady/ViewFile.aspx?typ_dokladu=0");
}

TEST_F(CzDownloadTest, AFailedDownloadLeavesNoFileAndReplacesNothing) {
  fake_.Answer("/neplatne-doklady/ViewFile.aspx", {.Body = "old"});
  // Puts a file under the dated name that the failing downloads would also take, so any
  // replacement would show.
  ASSERT_TRUE(Download("cz-op").ok());
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string want;
  };
  // The two large bodies pass the 1000-byte cap in different ways. One declares its 2000 bytes up
  // front; the chunked one has no declared size, so its expected text stops before the number.
  const Case cases[] = {
      {"not found", {.Status = 404, .Body = "missing"}, "HTTP 404"},
      {"declared body above the cap", {.Body = std::string(2000, 'x')}, "failed to read response: response too large: 2000 bytes"},
      {"chunked body above the cap", {.Body = std::string(9000, 'x'), .Chunked = true},
       "failed to read response: response too large: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Answer("/neplatne-doklady/ViewFile.aspx", tc.answer);
    auto path = Download("cz-op", 1000);
    ASSERT_FALSE(path.ok());
    EXPECT_THAT(path.error().message(), StartsWith(tc.want));
    // The old ZIP is the sole entry, so no temporary file is left either.
    EXPECT_EQ(Downloads(), std::vector<std::string>{"OP_2024-03-05.zip"});
    EXPECT_EQ(testutil::ReadFile(lib::JoinPath({BaseDir(data_), "downloads", "OP_2024-03-05.zip"})), "old");
  }
}

TEST_F(CzDownloadTest, DownloadStopsWithTheRequest) {
  fake_.Answer("/neplatne-doklady/ViewFile.aspx", {.Stall = true});
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // Waits until the request has reached the server, so the cancellation meets a download that is
  // under way and not one still to start.
  std::thread canceller([&, cancel = cancel] {
    while (fake_.Requests().empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  // The 30-second timeout is far longer than the test needs, so the cancelled context is what ends
  // the call, as the message below confirms.
  auto path = downloadCZInvalidDocs(ctx, data_, "cz-op", ListURL(fake_.URL(""), "cz-op"), {.Timeout = 30s});
  canceller.join();
  fake_.ReleaseStalls();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(), "failed to download: context canceled");
  EXPECT_TRUE(Downloads().empty());
}

// Joins the two halves: the path returned by the download goes straight to the parser, and the
// checker finds the number that the server sent.
TEST_F(CzDownloadTest, ADownloadedListRebuildsTheIndex) {
  fake_.Answer("/neplatne-doklady/ViewFile.aspx",
               {.Header = {{"Content-Disposition", "attachment; filename=\"OP.zip\""}},
                .Body = MakeZip({{"OP.csv", "Číslo dokladu;Platnost\nAB123456;N\n"}})});
  auto path = Download("cz-op");
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(Parser().ParseAndIndexIDCards(*path).ok());
  auto c = NewStoplistChecker(data_);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(IDCode(**c, "AB123456"), "CZ_OP_NEW");
}

}  // namespace
}  // namespace kestova::server::czlists
