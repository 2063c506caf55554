/*
 * Tests the source against a fake HTTP server and the importer against files written on the spot.
 * The source tests set the portal's answer first, then call the search, the download or the update
 * check and compare addresses, errors and the requests the server received. The file tests skip
 * the source and give ParseAndImport a path and a new database, so they cover record mapping,
 * rejected files and progress figures alone.
 */
#include "server/addressdb/sources/slovakia/slovakia.h"

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::slovakia {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// One distribution of the fake portal answer; the fields are in the order in which the cases below
// list them.
struct Dist {
  std::string title, url, format;
};

// Builds a search answer with one item. The texts go into the JSON unescaped, so a title or URL
// with a quote or backslash would break it.
std::string Answer(const std::vector<Dist>& dists) {
  std::string list;
  for (const Dist& d : dists) {
    if (!list.empty()) list += ",";
    list += lib::Sprintf(R"({"title":"%s","downloadUrl":"%s","format":"%s","size":12})", d.title, d.url, d.format);
  }
  return lib::Sprintf(R"({"total":1,"items":[{"id":"%s","distributions":[%s]}]})", kDatasetID, list);
}

// Ten columns, one more than kColumns, so records here also carry a field that the importer leaves
// unread.
constexpr std::string_view kHeader = "ID;KRAJ;OKRES;OBEC;CAST;ULICA;SC;OC;PSC;GPS\n";

class SlovakiaTest : public source_testing::SourceTest<Source> {
 protected:
  // Default options here; the test that needs another host makes its own source.
  void SetUp() override { src_ = New(Options()); }
  void Portal(const std::vector<Dist>& dists) {
    // Sets the answer for the search path, so a test can call this again to change what the next
    // search finds.
    fake_.Answer(std::string(kSearchPath), {.Header = {{"Content-Type", "application/json"}}, .Body = Answer(dists)});
  }
};

TEST(SlovakiaConfig, TheSourcesRow) {
  const source::SourceConfig c = Config();
  EXPECT_EQ(c.ID, "slovakia");
  EXPECT_EQ(c.Name, "Register adries SR");
  EXPECT_EQ(c.Country, "SVK");
  EXPECT_EQ(c.Description, "Register adries Slovenskej republiky (data.slovensko.sk)");
  EXPECT_EQ(c.DefaultAutoUpdateInterval, 720);
}

// Runs the selection through its cases, then checks the request that the search sends.
TEST_F(SlovakiaTest, TheCSVDistributionOfAllAddressesIsChosen) {
  // The two addresses get no answer of their own, since the search returns a URL without fetching
  // it.
  const std::string a = fake_.URL("/a.csv"), b = fake_.URL("/b.csv");
  struct Case {
    std::string name;
    std::vector<Dist> dists;
    std::string want;  // the URL, or the error
  };
  const std::vector<Case> cases = {
      {"the one titled všetky", {{"Zmeny", a, "CSV"}, {"Adresy - všetky", b, "CSV"}}, b},
      {"the first CSV without one titled všetky", {{"JSON", a, "JSON"}, {"Zmeny", a, "text/CSV"}, {"Iné", b, "CSV"}}, a},
      {"všetky of another format does not count", {{"všetky", a, "JSON"}, {"Zmeny", b, "CSV"}}, b},
      {"the format is matched in upper case only", {{"všetky", a, "csv"}}, "no CSV distribution found in dataset"},
      {"title matched exactly", {{"Všetky", a, "CSV"}, {"všetky", b, "CSV"}}, b},
      {"no distributions", {}, "no CSV distribution found in dataset"},
      {"another scheme", {{"všetky", "ftp://example.org/a.csv", "CSV"}}, "unsupported download URL scheme: ftp"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Portal(tc.dists);
    auto url = src_->discoverDownloadURL(lib::Background());
    // Folds success and failure into one string, so a case states either the URL or the exact
    // error.
    EXPECT_EQ(url.ok() ? *url : url.error().message(), tc.want);
  }

  // The request as the portal sees it.
  const auto reqs = fake_.Requests();
  // Stops the test when nothing was recorded, as front() on an empty list would be undefined.
  ASSERT_FALSE(reqs.empty());
  const auto& req = reqs.front();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/datasets/search");
  EXPECT_EQ(req.Body,
            R"({"language":"sk","page":1,"pageSize":1,"filters":{"id":["b27f57f1-7e76-45e0-8968-631f9176b2e9"]},"requiredFacets":[]})");
  // Compares names without regard to case, as HTTP header names are case-insensitive; "(none)"
  // makes an absent header visible in the failure text.
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : req.Header) {
      if (lib::EqualFoldAscii(k, name)) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  // The server's address with an empty path is just scheme and host, which is what Origin must cut
  // from the search URL.
  EXPECT_EQ(header("Origin"), fake_.URL(""));
}

// Covers answers from which no address can be taken, then checks the prefixes that the calling
// methods add.
TEST_F(SlovakiaTest, APortalAnswerThatGivesNoAddressFailsTheSearch) {
  struct Case {
    std::string name;
    testutil::FakeAnswer answer;
    std::string want;
  };
  // A missing list and an empty one end in the same error, while a wrong type counts as a parse
  // failure.
  const std::vector<Case> cases = {
      {"no items", {.Body = R"({"items":[]})"}, "dataset not found"},
      {"no items key", {.Body = R"({"total":0})"}, "dataset not found"},
      {"another status", {.Status = 503, .Body = "busy"}, "data portal returned status 503"},
      {"not JSON", {.Body = "<html>"}, "failed to parse API response: "},
      {"items not a list", {.Body = R"({"items":{}})"}, "failed to parse API response: "},
      {"a title not a text", {.Body = R"({"items":[{"distributions":[{"title":1}]}]})"}, "failed to parse API response: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Answer(std::string(kSearchPath), tc.answer);
    auto url = src_->discoverDownloadURL(lib::Background());
    ASSERT_FALSE(url.ok());
    // Compares the beginning only, because the detail after the prefix depends on the parser.
    EXPECT_THAT(url.error().message(), ::testing::StartsWith(tc.want));
  }
  // The download and the update check say where they failed.
  fake_.Answer(std::string(kSearchPath), {.Body = R"({"items":[]})"});
  // The database is opened first so that Download gets as far as the search and fails there.
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  lib::Status st = src_->Download(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "failed to discover download URL: dataset not found");
  auto check = src_->checkUpdates(lib::Background(), {});
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().message(), "failed to check for updates: dataset not found");

  testutil::HTTPFake closed;
  // A host that is expected to refuse the connection, so the error arises before there is a status
  // to look at.
  auto gone = New({.Host = "http://127.0.0.1:1", .Clock = &clock_})->discoverDownloadURL(lib::Background());
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("failed to query data portal: "));
}

TEST_F(SlovakiaTest, AnAddressOfAnotherSchemeIsNotFetched) {
  Portal({{"Adresy - všetky", "ftp://" + fake_.URL("/adresy.csv").substr(7), "CSV"}});
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  // Calls the lower-case download directly, so the message lacks nothing and gains nothing from
  // the wrapper around it.
  auto got = src_->download(lib::Background(), src_->base()->GetCacheDir(), nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to discover download URL: unsupported download URL scheme: ftp");
  // One request proves that the refused address was not tried.
  EXPECT_EQ(fake_.Requests().size(), 1u);  // the search only
}

// Walks through the whole life of the data in order: download, import, search, update check and a
// failed import. Each step relies on what the one before left in the cache or the database.
TEST_F(SlovakiaTest, DownloadImportAndUpdateCheckAgainstThePortal) {
  // The record has spaces around the region, leading zeros in the house number, a space in the
  // postal code and a tenth field, so one row shows the trimming and cleaning together.
  const std::string csv = std::string(kHeader) +
                          "1; Bratislavský kraj ;Bratislava I;Bratislava;Staré Mesto;Hlavná;007;12A;811 01;x\n";
  Portal({{"Adresy - všetky", fake_.URL("/files/adresy.csv"), "CSV"}});
  fake_.Answer("/files/adresy.csv", {.Body = csv});
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  // Two messages come from download itself, so a third shows that the transfer reports as well.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], std::pair(0, std::string("Zjišťování aktuální URL...")));
  EXPECT_EQ(got[1], std::pair(2, std::string("Stahování konsolidovaných dat...")));
  for (const auto& [p, m] : got) EXPECT_LE(p, 100);
  EXPECT_TRUE(fs::exists(src_->base()->GetCacheDir() + "/adresy.csv"));
  // The date comes from the fixture's clock and not from the day the test runs.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-03-07");

  // Imports the file that Download left in the cache directory.
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(testing::AddressRows(*src_->GetDB()),
              ElementsAre("1|Bratislavský kraj|Bratislava I|Bratislava|Staré Mesto|Hlavná|7|12A|81101"));
  // The query uses the cleaned number 7, although the file says 007.
  auto found = src_->Search(lib::Background(), "Hlavná 7", {});
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(found->empty());

  // Right after the import the check still offers the file, with its size.
  clock_.Advance(std::chrono::hours(1));
  // The clock was moved on first, so the latest date below can match only if it is read during the
  // check.
  auto check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  EXPECT_TRUE(check->Available);
  EXPECT_EQ(check->DownloadURL, fake_.URL("/files/adresy.csv"));
  // The size is that of the served body, which shows that the probe's result reached the update
  // info.
  EXPECT_EQ(check->Size, static_cast<std::int64_t>(csv.size()));
  EXPECT_EQ(check->LatestDate, clock_.Now());

  // A damaged file fails the import and the live data stays.
  testutil::WriteFile(src_->base()->GetCacheDir() + "/adresy.csv", "ID;KRAJ;OKRES;OBEC;CAST;ULICA;SC;OC\n");
  // The header now has eight columns, one too few, so the import stops before it reads a record.
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "import failed: invalid CSV format: expected at least 9 columns, got 8");
  // Still the one record of the earlier import.
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 1);
}

// Runs the importer without a source, so neither the portal nor the cache takes part.
class SlovakiaFileTest : public source_testing::ImportTest {
 protected:
  // Each call writes a new file and asks for a new database, so the imports of one test do not add
  // up.
  lib::Result<std::int64_t> Import(const std::string& text, const source::ProgressFunc& progress = nullptr) {
    const std::string path = NextPath("in", ".csv");
    testutil::WriteFile(path, text);
    return ParseAndImport(lib::Background(), NewDatabase(), path, progress);
  }
};

// Six records go in and three come out. Record 3 has a blank municipality and record 4 has eight
// fields. Record 5 has a municipality and enough fields for ToAddress, yet is expected to be left
// out: it has eleven fields where the header has ten.
TEST_F(SlovakiaFileTest, RecordsAreReadByPosition) {
  auto n = Import(std::string(kHeader) +
                  " 1 ;Kraj; Okres ; Obec ; Časť ; Ulica ; 007 ; 3 ; 811 01 ;extra\n"
                  "2;Kraj;Okres;Obec;;;;;;\n"
                  "3;Kraj;Okres;   ;Časť;Ulica;1;;81101;\n"    // no municipality
                  "4;Kraj;Okres;Obec;Časť;Ulica;1;2\n"        // 8 fields
                  "5;Kraj;Okres;Obec;Časť;Ulica;1;2;3;4;5\n"  // 11 fields
                  "\"6;x\";Kraj;Okres;\"Obec \"\"B\"\"\";Časť;Ulica;0;;;\n");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3);
  // Record 2 shows that a municipality alone is enough, and the last one that quoted separators
  // and doubled quotes are read as text.
  EXPECT_THAT(testing::AddressRows(*db_), ElementsAre("1|Kraj|Okres|Obec|Časť|Ulica|7|3|81101",
                                                      "2|Kraj|Okres|Obec|||||",
                                                      "6;x|Kraj|Okres|Obec \"B\"|Časť|Ulica|0||"));
}

TEST_F(SlovakiaFileTest, AFileThatCannotBeReadFails) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "failed to read CSV header: EOF"},
      {"header of 8", "A;B;C;D;E;F;G;H\n1;2;3;4;5;6;7;8\n", "invalid CSV format: expected at least 9 columns, got 8"},
      {"only rejected records", std::string(kHeader) + "1;2\n", "no records"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = Import(tc.text);
    // "no records" is a mark for this loop and not an error text: a valid header followed by
    // unusable records succeeds with a count of 0.
    if (tc.want == "no records") {
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 0);
      continue;
    }
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), tc.want);
  }
  auto missing = ParseAndImport(lib::Background(), *db_, dir_.Path("none.csv"), nullptr);
  ASSERT_FALSE(missing.ok());
  // Only the part up to the path is compared, since the path and the system's reason vary.
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to open CSV: open "));
}

// Pins the percentage to the bytes read and not to the number of records.
TEST_F(SlovakiaFileTest, ProgressFollowsTheBytesRead) {
  std::string text(kHeader);
  // Half of the file's records, then as many skipped ones.
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ";K;O;Obec;C;U;1;;;\n";
  // The bytes of these records, each field's with one more per field.
  const double consumed = static_cast<double>(text.size() - kHeader.size());
  // These lack the municipality and are skipped, so they add to the file's size but not to the
  // count.
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ";K;O;;C;U;1;;;\n";
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(text, [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100000);
  // The range is 5 to 95. The loaded records take 2388890 of 4377824 bytes, about 0.546; times 90
  // gives 49.1, cut to 49, and 5 more makes 54.
  const int want = 5 + static_cast<int>(consumed / static_cast<double>(text.size()) * 90);
  EXPECT_EQ(want, 54);
  // Exactly one report, at the 100000th loaded record; the skipped half brings no second one.
  EXPECT_THAT(got, ElementsAre(std::pair(want, std::string("100000"))));
}

TEST_F(SlovakiaFileTest, AFileOfSizeZeroReportsNoPercentage) {
  // A file whose size reads as 0 while it has records: a pipe.
  const std::string fifo = dir_.Path("pipe.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text(kHeader);
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ";K;O;Obec;C;U;1;;;\n";
  // Opening a pipe for writing waits for a reader, so the writer needs a thread of its own while
  // the import reads on this one.
  std::thread writer([&] { testutil::WriteFile(fifo, text); });
  auto db = CreateDatabase(dir_.Path("fifo.db"));
  ASSERT_TRUE(db.ok());
  int reports = 0;
  auto n = ParseAndImport(lib::Background(), **db, fifo, [&](int, const std::string&) { ++reports; });
  // Joined before the checks, because an early return with the thread still joinable would end the
  // program.
  writer.join();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100000);
  // The count reaches 100000, which gave a report in the test above, but with size 0 there is no
  // share to compute.
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace kestova::addressdb::slovakia
