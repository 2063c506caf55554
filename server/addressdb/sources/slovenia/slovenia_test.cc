/*
 * Runs the Slovenian import at two levels: small registers written to disk and parsed straight
 * into a database, and the whole source working against a fake HTTP server and a clock moved by
 * hand. A Register carries the text of the five files. A test alters the parts it cares about,
 * then one fixture writes them to a folder for ParseAndImport, or the other serves them under
 * /rpe/. Stored addresses are mostly compared as pipe-joined rows, so one expected string covers
 * the whole chain from house number through street and settlement to municipality, and the postal
 * code beside it.
 */
#include "server/addressdb/sources/slovenia/slovenia.h"

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/text.h"
#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/download.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::addressdb::slovenia {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Identifiers of the house-number file: 18 characters around an 8-character key.
std::string Eid(std::string_view key) { return "100000000" + std::string(key) + "X"; }

// The four table files of a small register.
struct Register {
  // Table keys here are short or exactly 8 characters, so a reference written in the same form
  // passes eidToMid unchanged, while one built with Eid is cut down to it.
  std::string ob = "OB_MID,OB_UIME,STATUS\n1,Ljubljana,V\n2,Maribor,V\n";
  std::string pt = "PT_MID,PT_ID,PT_UIME,STATUS\n11000000,1000,Ljubljana,V\n";
  // Osamljeno points at municipality 9, which the municipality table lacks, so a test can reach a
  // known settlement with an unknown municipality.
  std::string na = "NA_MID,NA_UIME,OB_MID,STATUS\n21000000,Ljubljana,1,V\n22000000,Tezno,2,V\n"
                   "23000000,Osamljeno,9,V\n";
  // Slovenska cesta leads to settlement 21000000 and on to municipality 1. Poljska pot has an
  // empty settlement key, the case where a street is known but nothing above it is.
  std::string ul = "UL_MID,UL_UIME,NA_MID,STATUS\n31000000,Slovenska cesta,21000000,V\n"
                   "32000000,Ptujska cesta,22000000,V\n33000000,Poljska pot,,V\n";
  // Header only: each test appends its own records, in this column order.
  std::string hs = "EID_HISNA_STEVILKA,HS_STEVILKA,HS_DODATEK,EID_NASELJE,EID_ULICA,EID_POSTNI_OKOLIS\n";
};

class SloveniaFileTest : public source_testing::ImportTest {
 protected:
  // Writes the register into a new folder on each call, so a file left by an earlier call cannot
  // stand in for one that is meant to be missing.
  lib::Result<std::int64_t> Import(const Register& r, const source::ProgressFunc& progress = nullptr) {
    const std::string dir = NextPath("reg");
    fs::create_directories(dir);
    for (auto [name, text] : {std::pair{"OB.csv", &r.ob}, std::pair{"PT.csv", &r.pt}, std::pair{"NA.csv", &r.na},
                              std::pair{"UL.csv", &r.ul}, std::pair{"HS.csv", &r.hs}}) {
      // An empty text writes no file at all. Tests clear a member to make that file missing; a
      // file that exists but holds no record needs at least a "\n".
      if (!text->empty()) testutil::WriteFile(dir + "/" + name, *text);
    }
    return ParseAndImport(lib::Background(), NewDatabase(), dir, progress);
  }
};

// Positions count from zero, so the key starts after nine characters. Identifiers of 18 and 20
// characters give the same key because whatever follows position 16 is dropped.
TEST(SloveniaKeys, LongIdentifiersAreShortenedToTheirKey) {
  EXPECT_EQ(eidToMid("123456789ABCDEFGHI"), "ABCDEFGH");   // 18: characters 9 to 16
  EXPECT_EQ(eidToMid("123456789ABCDEFGHIJK"), "ABCDEFGH");
  EXPECT_EQ(eidToMid("123456789ABCDEFGH"), "123456789ABCDEFGH");  // 17: whole
  EXPECT_EQ(eidToMid(""), "");
}

// The last cell is a byte-order mark cut off after two of its three bytes. The search for the
// absent PT_ID has to pass it, so stripping the mark must cope with a cell shorter than the mark.
TEST(SloveniaKeys, HeaderCellsAreFoundWithAMarkOrInAnotherCase) {
  const std::vector<std::string> header = {"\xEF\xBB\xBFOB_MID", " ob_uime ", "Status", "\xEF\xBB"};
  EXPECT_EQ(findColumn(header, "OB_MID"), 0);
  EXPECT_EQ(findColumn(header, "OB_UIME"), 1);
  EXPECT_EQ(findColumn(header, "STATUS"), 2);
  EXPECT_EQ(findColumn(header, "PT_ID"), -1);
}

TEST_F(SloveniaFileTest, HouseNumbersAreResolvedThroughTheTables) {
  Register r;
  // The three references shrink to 21000000, 31000000 and 11000000 and so meet the table keys, and
  // the postal key gives code 1000. The record's own identifier, 19 characters with the added "x",
  // is stored whole. Number 12 and suffix "a" join to "12a".
  r.hs += Eid("11000000") + "x,12,a," + Eid("21000000") + "," + Eid("31000000") + "," + Eid("11000000") + "\n";
  // The street's settlement (Tezno) wins over the record's own (Ljubljana).
  r.hs += "h2,012,," + Eid("21000000") + "," + Eid("32000000") + ",\n";
  // A street without a settlement, an unknown settlement: no municipality.
  r.hs += "h3,5,,99999999,33000000,\n";
  // A settlement whose municipality is unknown gives its own name as district.
  r.hs += "h4, 7 , B ,23000000,,\n";
  // Neither settlement nor street: skipped.
  r.hs += "h5,1,,99999999,99999999,\n";
  // Three fields where the header has six: the record is passed over and the import goes on. Of
  // the six records h5 and this one drop out, which leaves 4.
  r.hs += "h6,1,\n";  // malformed
  auto n = Import(r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 4);
  // "012" is stored as "12", and " 7 " with " B " as "7B": leading zeros and surrounding blanks
  // are gone before number and suffix are joined.
  EXPECT_THAT(testing::AddressRows(*db_),
              ElementsAre(Eid("11000000") + "x||Ljubljana|Ljubljana||Slovenska cesta|12a||1000",
                          "h2||Maribor|Tezno||Ptujska cesta|12||", "h3|||||Poljska pot|5||",
                          "h4||Osamljeno|Osamljeno|||7B||"));
}

TEST_F(SloveniaFileTest, OnlyTableRecordsOfStatusVAreUsed) {
  Register r;
  // The mark and the lower-case header must not hide the columns. Key 3 appears first as "N" and
  // then as a quoted " V", so the rejected record must not block the later one; key 1 appears
  // twice as valid, and the later name replaces the earlier.
  r.ob = "\xEF\xBB\xBFob_mid,ob_uime,status\n1,Ljubljana,V \n2,Maribor,v\n3,Celje,N\n3,Celje,\" V\"\n"
         "4,,V\n1,Ljubljana mesto,V\n";
  r.na = "NA_MID,NA_UIME,OB_MID,STATUS\n21000000,A,1,V\n22000000,B,2,V\n23000000,C,3,V\n24000000,D,4,V\n";
  // A table with a header and no records is valid, so the house numbers below rest on their
  // settlement alone.
  r.ul = "UL_MID,UL_UIME,NA_MID,STATUS\n";
  // One house number per settlement, each showing what became of one municipality key. All four
  // share the identifier "h" and are still stored as four rows. Where the municipality was not
  // taken, as for B and D, the settlement's name fills its place.
  for (const char* k : {"21000000", "22000000", "23000000", "24000000"}) r.hs += std::string("h,1,,") + k + ",,\n";
  auto n = Import(r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // "V " and " V" are used (trimmed), "v", "N" and an empty name are not; the later Ljubljana wins.
  EXPECT_THAT(testing::AddressRows(*db_), ElementsAre("h||Ljubljana mesto|A|||1||", "h||B|B|||1||",
                                                      "h||Celje|C|||1||", "h||D|D|||1||"));
}

TEST_F(SloveniaFileTest, ATableWithoutItsColumnsStaysEmpty) {
  Register r;
  r.na = "NA_MID,NAME,OB_MID,STATUS\n21000000,Ljubljana,1,V\n";   // no name column
  r.ul = "UL_MID,UL_UIME,NA_MID\n31000000,Slovenska cesta,21000000\n";  // no status
  r.pt = "PT_MID,PT_UIME,STATUS\n11000000,Ljubljana,V\n";  // no code: empty codes
  // Settlement and street both point at keys the full register would resolve. With the two tables
  // empty neither is found, so the record is skipped and the count is 0 without an error.
  r.hs += "h1,1,,21000000,31000000,11000000\n";
  auto n = Import(r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0);
}

// The four tables name themselves before the "open" error; the house-number file reports it
// without such a prefix.
TEST_F(SloveniaFileTest, AMissingFileFailsWithItsTable) {
  struct Case {
    std::string missing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OB.csv", "failed to load municipalities: open "},
      {"PT.csv", "failed to load postal areas: open "},
      {"NA.csv", "failed to load settlements: open "},
      {"UL.csv", "failed to load streets: open "},
      {"HS.csv", "open "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.missing);
    Register r;
    r.hs += "h1,1,,21000000,,\n";
    std::string* text = tc.missing == "OB.csv"   ? &r.ob
                        : tc.missing == "PT.csv" ? &r.pt
                        : tc.missing == "NA.csv" ? &r.na
                        : tc.missing == "UL.csv" ? &r.ul
                                                 : &r.hs;
    // Clearing the text keeps Import from writing this one file, while the other four stay in
    // place.
    text->clear();
    auto n = Import(r);
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().message(), StartsWith(tc.want));
  }
  // This file exists but holds only a line end, so there is no header to read, and the failure is
  // EOF instead of a failed open.
  Register empty;
  empty.ob = "\n";
  auto n = Import(empty);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "failed to load municipalities: EOF");
}

TEST_F(SloveniaFileTest, ProgressFollowsTheBytesAndTheTables) {
  Register r;
  // Taken before records are appended, so that the header's bytes can be left out of the consumed
  // share.
  const std::size_t header = r.hs.size();
  for (int i = 0; i < 100000; ++i) r.hs += "h" + std::to_string(i) + ",1,,21000000,,\n";
  const double consumed = static_cast<double>(r.hs.size() - header);
  // These records have an unknown settlement and no street, so they are skipped. They double the
  // bytes to read without adding addresses, and must not cause a second report for the same
  // 100000.
  for (int i = 0; i < 100000; ++i) r.hs += "s" + std::to_string(i) + ",1,,99999999,,\n";
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(r, [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100000);
  // Reading covers the range from 10 to 95. Both halves hold 2088890 bytes and the header 82, so
  // the share is just under one half: 0.49999 * 85 is cut to 42, and the report says 52.
  const int want = 10 + static_cast<int>(consumed / static_cast<double>(r.hs.size()) * 85);
  EXPECT_THAT(got, ElementsAre(std::pair(5, std::string("Načítání obcí...")),
                               std::pair(6, std::string("Načítání poštovních oblastí...")),
                               std::pair(7, std::string("Načítání sídel...")),
                               std::pair(8, std::string("Načítání ulic...")),
                               std::pair(10, std::string("Import adres...")), std::pair(want, std::string("100000"))));
}

TEST_F(SloveniaFileTest, ACancelledImportStoresNothing) {
  Register r;
  r.hs += "h1,1,,21000000,,\n";
  // The context is cancelled before the call, so it must be passed in directly; the fixture's
  // Import uses a background context.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  const std::string dir = dir_.Path("c");
  fs::create_directories(dir);
  for (auto [name, text] : {std::pair{"OB.csv", &r.ob}, std::pair{"PT.csv", &r.pt}, std::pair{"NA.csv", &r.na},
                            std::pair{"UL.csv", &r.ul}, std::pair{"HS.csv", &r.hs}}) {
    testutil::WriteFile(dir + "/" + name, *text);
  }
  auto db = testing::NewDatabase(dir_.Path("c.db"));
  auto n = ParseAndImport(ctx, *db, dir, nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), ctx->Err().message());
  EXPECT_TRUE(testing::AddressRows(*db).empty());
}

class SloveniaTest : public source_testing::SourceTest<Source> {
 protected:
  // The folder is given with a trailing slash and FileURL puts in its own, yet the paths served
  // and expected below have a single one.
  void SetUp() override { src_ = New(Options("/rpe/")); }
  void Serve(const Register& r) {
    for (auto [name, text] : {std::pair{"OB.csv", &r.ob}, std::pair{"PT.csv", &r.pt}, std::pair{"NA.csv", &r.na},
                              std::pair{"UL.csv", &r.ul}, std::pair{"HS.csv", &r.hs}}) {
      fake_.Answer(std::string("/rpe/") + name, {.Body = *text});
    }
  }
};

TEST(SloveniaConfig, TheSourcesRow) {
  const source::SourceConfig c = Config();
  EXPECT_EQ(c.ID, "slovenia");
  EXPECT_EQ(c.Name, "Register prostorskih enot");
  EXPECT_EQ(c.Country, "SVN");
  EXPECT_EQ(c.Description, "Slovenian Spatial Units Register (GURS)");
  EXPECT_EQ(c.DefaultAutoUpdateInterval, 720);
}

TEST_F(SloveniaTest, DownloadImportAndUpdateCheckAgainstTheMirror) {
  Register r;
  r.hs += "h1,3,,21000000,31000000,11000000\n";
  Serve(r);
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(got, ElementsAre(std::pair(0, std::string("Stahování hišne številke...")),
                               std::pair(20, std::string("Stahování ulice...")),
                               std::pair(40, std::string("Stahování naselja...")),
                               std::pair(60, std::string("Stahování občine...")),
                               std::pair(80, std::string("Stahování poštní okoliše...")),
                               std::pair(100, std::string("Stahování dokončeno"))));
  const std::string cache = src_->base()->GetCacheDir();
  for (const File& f : kFiles) EXPECT_TRUE(fs::exists(cache + "/" + std::string(f.Name))) << f.Name;
  // Only the house-number file is recorded, although it comes first of the five and the postal
  // areas last.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile), cache + "/HS.csv");
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-03-07");

  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(testing::AddressRows(*src_->GetDB()), ElementsAre("h1||Ljubljana|Ljubljana||Slovenska cesta|3||1000"));

  auto check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  EXPECT_TRUE(check->Available);
  EXPECT_EQ(check->DownloadURL, fake_.URL("/rpe/HS.csv"));
  // The update check speaks for the house-number file alone: the size is that of HS.csv, not the
  // sum of the five, and the date is the clock's present time.
  EXPECT_EQ(check->Size, static_cast<std::int64_t>(r.hs.size()));
  EXPECT_EQ(check->LatestDate, clock_.Now());

  // A missing file is an answer, not a failure: the check succeeds and reports nothing available.
  fake_.Answer("/rpe/HS.csv", {.Status = 404});
  check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  EXPECT_FALSE(check->Available);
  EXPECT_EQ(check->Size, 0);

  // A house-number file without its table files fails, and the live data stays.
  fs::remove(cache + "/UL.csv");
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("failed to load streets: open "));
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 1);
}

TEST_F(SloveniaTest, AFailingFileEndsTheDownload) {
  Register r;
  Serve(r);
  fake_.Answer("/rpe/UL.csv", {.Status = 404});
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());
  std::vector<int> got;
  lib::Result<source::Downloaded> res = lib::Error("not run");
  // The download waits on the test clock between attempts, so it runs on a thread of its own while
  // this one moves the clock.
  std::thread run([&] {
    res = src_->download(lib::Background(), src_->base()->GetCacheDir(),
                         [&](int p, const std::string&) { got.push_back(p); });
  });
  // Two waits between the three attempts of the second file. Each attempt
  // came, then its wait began: only then may the clock move (a sleeper
  // that an advance woke counts until it runs again).
  auto attempts = [&] {
    int n = 0;
    for (const auto& req : fake_.Requests()) n += req.Target == "/rpe/UL.csv";
    return n;
  };
  // Only two rounds, since the third attempt is the last and no wait follows it; a third round
  // would wait for a sleeper that never comes.
  for (int made = 1; made <= 2; ++made) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return attempts() == made; }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(source::kRetryWait);
  }
  // Both `res` and `got` are written by the other thread, so they may be read only after the join.
  run.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "download failed for ulice: HTTP 404: 404 Not Found");
  // 0 and 20 announce the first and second file. No 40 follows, because the failure ends the loop
  // before the third, while the file already fetched stays in the cache.
  EXPECT_THAT(got, ElementsAre(0, 20));
  EXPECT_TRUE(fs::exists(src_->base()->GetCacheDir() + "/HS.csv"));
  EXPECT_FALSE(fs::exists(src_->base()->GetCacheDir() + "/NA.csv"));
  int tries = 0;
  for (const auto& req : fake_.Requests()) {
    EXPECT_NE(req.Target, "/rpe/NA.csv");
    tries += req.Target == "/rpe/UL.csv";
  }
  EXPECT_EQ(tries, 3);
}

// With an empty cache the import asks for a download first. Once the files lie in the cache
// folder, put there without Download, the same call takes HS.csv, records it as the downloaded
// file and imports it.
TEST_F(SloveniaTest, AnImportAdoptsTheCachedHouseNumberFile) {
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());
  lib::Status st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no downloaded file found, run download first");

  Register r;
  r.hs += "h1,3,,21000000,,\n";
  const std::string cache = src_->base()->GetCacheDir();
  for (auto [name, text] : {std::pair{"OB.csv", &r.ob}, std::pair{"PT.csv", &r.pt}, std::pair{"NA.csv", &r.na},
                            std::pair{"UL.csv", &r.ul}, std::pair{"HS.csv", &r.hs}}) {
    testutil::WriteFile(cache + "/" + name, *text);
  }
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 1);
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile), cache + "/HS.csv");
}

}  // namespace
}  // namespace kestova::addressdb::slovenia
