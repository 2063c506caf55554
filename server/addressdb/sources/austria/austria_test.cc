/*
 * Drives the Austrian source end to end against a fake HTTP server and small ZIP archives built by
 * the tests. AustriaTest goes through a Source whose fixture clock stands at 15 May 2025, so the
 * set of probed quarter days is fixed; a database has to be set up with InitDB before a download
 * or import, and the download leaves behind the file and date that a later import and update check
 * work from. AustriaArchiveTest skips the source and hands hand-written tables straight to
 * ParseAndImport to pin down how rows are joined, dropped and counted.
 */
#include "server/addressdb/sources/austria/austria.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::austria {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Ten columns, so a row passed to Register needs nine semicolons; the importer drops a row with
// another field count without an error.
constexpr std::string_view kAddressHeader =
    "ID;GKZ;OKZ;PLZ;SKZ;ZUSTELLORT;HAUSNRTEXT;HAUSNRZAHL1;HAUSNRZAHL2;GEMEINDENAME\n";

// The GST_ADRESSE.csv entry comes before the real address file and holds a well-formed row with ID
// 9 and house number 99. If the importer picked its file by a loose name match, that row would
// turn up in the expected rows or counts.
zipfile_testing::Entries Register(const std::string& addresses) {
  return {{"Adresse_Relationale_Tabellen/GEMEINDE.csv", "GKZ;GEMEINDENAME\n90101;Wien\n30101;Krems\n"},
          {"Adresse_Relationale_Tabellen/STRASSE.csv", "SKZ;STRASSENNAME\n1;Stephansplatz\n2;Landstraße\n"},
          {"Adresse_Relationale_Tabellen/ORTSCHAFT.csv", "OKZ;ORTSNAME\n17;Innere Stadt\n"},
          {"Adresse_Relationale_Tabellen/GST_ADRESSE.csv", std::string(kAddressHeader) + "9;90101;;;;;99;;;\n"},
          {"Adresse_Relationale_Tabellen/ADRESSE.csv", std::string(kAddressHeader) + addresses},
          {"Adresse_Relationale_Tabellen/GEBAEUDE.csv", "x;y\n"}};
}

class AustriaTest : public source_testing::SourceTest<Source> {
 protected:
  // At this moment 1 July and 1 October 2025 still lie ahead, which leaves two days of 2025 and
  // four of 2024, six probes in total.
  AustriaTest() : SourceTest(lib::Time::DateLocal(2025, 5, 15, 12, 0, 0)) {}
  void SetUp() override { src_ = New(Options()); }
  static std::string FilePath(std::string_view day) { return lib::Sprintf("%s%s.zip", kFilePath, day); }
};

TEST_F(AustriaTest, TheQuarterDaysUpToNowAreProbedNewestFirst) {
  // The fake has no answers yet, so the search runs through its whole list and the recorded
  // requests show both the order and the end of it.
  auto got = src_->discoverDownloadURL(lib::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "could not find recent BEV address file");
  std::vector<std::string> probed;
  for (const auto& r : fake_.Requests()) probed.push_back(r.Method + " " + r.Target);
  EXPECT_THAT(probed, ElementsAre("HEAD " + FilePath("20250401"), "HEAD " + FilePath("20250101"),
                                  "HEAD " + FilePath("20241001"), "HEAD " + FilePath("20240701"),
                                  "HEAD " + FilePath("20240401"), "HEAD " + FilePath("20240101")));

  // A length of 1 GiB is announced without a body, as discovery asks with HEAD and reads no
  // content. The two newer days still go unanswered, so the search has to get past them.
  fake_.Answer(FilePath("20241001"), {.ContentLength = 1u << 30});
  got = src_->discoverDownloadURL(lib::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->URL, fake_.URL(FilePath("20241001")));
  EXPECT_EQ(got->Date, lib::Time::DateUTC(2024, 10, 1));

  // On 1 October itself its file is probed first.
  EXPECT_EQ(CandidateDates(lib::Time::DateUTC(2025, 10, 1)).front(), lib::Time::DateUTC(2025, 10, 1));
  // A day equal to `now` is not later than it and stays in: four days of 2025 and four of 2024
  // make eight.
  EXPECT_EQ(CandidateDates(lib::Time::DateUTC(2025, 10, 1)).size(), 8u);

  // A context ended on the way fails the remaining probes at once.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  // The file of 20241001 would still answer here, so it is the cancelled context alone that makes
  // the search fail, and it does so with the not-found error instead of a cancellation error.
  auto ended = src_->discoverDownloadURL(ctx);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "could not find recent BEV address file");
}

TEST_F(AustriaTest, DownloadImportAndUpdateCheckAgainstTheOffice) {
  // The first row has a house number text (3), the second leaves it empty and gives 12 in
  // HAUSNRZAHL1, so both sources of the number are covered.
  const std::string zip = zipfile_testing::MakeZip(Register("1;90101;17;1010;1;;3;;;\n2;30101;;3500;2;;;12;;\n"));
  fake_.Answer(FilePath("20250401"), {.Body = zip});
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  // Further progress calls may follow, so just the first two are pinned; the assertion also guards
  // the indexing below.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], std::pair(0, std::string("Hledání nejnovějšího souboru...")));
  EXPECT_EQ(got[1], std::pair(5, std::string("Stahování dat z 01.04.2025...")));
  const std::string file =
      src_->base()->GetCacheDir() + "/Adresse_Relationale_Tabellen_Stichtagsdaten_20250401.zip";
  EXPECT_TRUE(fs::exists(file));
  // The date is recorded by the download itself, before an import has run.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-04-01");

  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  // The state comes from the first digit of the GKZ, 9 for Wien and 3 for Niederösterreich;
  // municipality, locality and street come from the name tables. The second row has no OKZ, so its
  // locality stays empty.
  EXPECT_THAT(testing::AddressRows(*src_->GetDB()),
              ElementsAre("1|Wien||Wien|Innere Stadt|Stephansplatz|3||1010",
                          "2|Niederösterreich||Krems||Landstraße|12||3500"));

  auto same = src_->checkUpdates(lib::Background(), lib::Time::DateUTC(2025, 4, 1));
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(same->Available);
  // The size is reported even when there is nothing newer to fetch.
  EXPECT_EQ(same->Size, static_cast<std::int64_t>(zip.size()));
  auto older = src_->CheckForUpdates(lib::Background());  // the recorded date is the file's
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older->Available);
  EXPECT_TRUE(src_->checkUpdates(lib::Background(), lib::Time::DateUTC(2025, 1, 1))->Available);

  // A second server without answers, paired with the fixture's clock, makes each candidate day
  // fail; the search error then arrives behind the update check's own prefix.
  testutil::HTTPFake empty;
  auto none = New({.Host = empty.URL(""), .Clock = &clock_})->checkUpdates(lib::Background(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to check for updates: could not find recent BEV address file");

  // A damaged archive fails the import and the live data stays.
  testutil::WriteFile(file, "PK\x03\x04 not really a zip");
  // The damaged bytes took the place of the one archive in the cache, so this import has nothing
  // else to open.
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("import failed: failed to open ZIP: "));
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 2);
}

TEST_F(AustriaTest, ImportTakesTheLexicallyLastCachedArchiveWhenNoneIsRecorded) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  // Has to run before archives are written below, while the cache is still empty.
  lib::Status st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no downloaded file found, run download first");

  const std::string cache = src_->base()->GetCacheDir();
  zipfile_testing::WriteZip(cache + "/Adresse_Relationale_Tabellen_Stichtagsdaten_20240101.zip",
                            Register("1;90101;;;1;;1;;;\n"));
  zipfile_testing::WriteZip(cache + "/Adresse_Relationale_Tabellen_Stichtagsdaten_20241001.zip",
                            Register("1;90101;;;1;;1;;;\n2;90101;;;1;;2;;;\n"));
  // By name this would sort after both archives, so it shows that an unfinished download is not
  // taken for an archive.
  testutil::WriteFile(cache + "/Adresse_Relationale_Tabellen_Stichtagsdaten_20250101.zip.tmp", "x");
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  // The older archive holds one address and the newer two, so the count alone tells which was
  // read.
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 2);
  // Date and path were not recorded by a download here; the import derives them from the file it
  // found.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2024-10-01");
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile),
            cache + "/Adresse_Relationale_Tabellen_Stichtagsdaten_20241001.zip");
}

TEST(AustriaConfig, TheSourcesRow) {
  const source::SourceConfig c = Config();
  EXPECT_EQ(c.ID, "austria");
  EXPECT_EQ(c.Name, "BEV Adressregister");
  EXPECT_EQ(c.Country, "AUT");
  EXPECT_EQ(c.Description, "Österreichisches Adressregister (Bundesamt für Eich- und Vermessungswesen)");
  EXPECT_EQ(c.DefaultAutoUpdateInterval, 2160);
}

TEST(AustriaNames, DatesStatesAndColumns) {
  const lib::Time now = lib::Time::DateLocal(2025, 5, 15, 12, 0, 0);
  EXPECT_EQ(extractDateFromFilename("/c/Adresse_Relationale_Tabellen_Stichtagsdaten_20241001.ZIP", now), "2024-10-01");
  // Eight digits are not enough: month 13 does not exist, so the date falls back to that of `now`.
  EXPECT_EQ(extractDateFromFilename("/c/Adresse_20241399.zip", now), "2025-05-15");
  EXPECT_EQ(extractDateFromFilename("/c/Adresse_20241001.zip.tmp", now), "2025-05-15");

  EXPECT_EQ(getStateFromGKZ("90101"), "Wien");
  EXPECT_EQ(getStateFromGKZ("10101"), "Burgenland");
  EXPECT_EQ(getStateFromGKZ("01010"), "");
  EXPECT_EQ(getStateFromGKZ("A0101"), "");
  // An empty code has no first character to look at and must give no state.
  EXPECT_EQ(getStateFromGKZ(""), "");

  // Cells are matched after trimming and without regard to case, and long names such as
  // GemeindeKennziffer map to the short key.
  auto cols = findColumnIndices({" GemeindeKennziffer ", "STRASSENNAME_KURZ", "strassenname", "id", "APTS_ID", "X"});
  EXPECT_EQ(cols.at("gkz"), 0);
  // Position 1 holds although a plain strassenname follows at 2; the short street name takes
  // precedence here, whatever the order rule for apts_id below.
  EXPECT_EQ(cols.at("strassenname"), 1);
  EXPECT_EQ(cols.at("apts_id"), 4);  // a later matching cell replaces an earlier one
  EXPECT_EQ(cols.at("plz"), -1);
  // Keys without a column are present with -1, so the size is the number of known keys and not of
  // matched cells.
  EXPECT_EQ(cols.size(), 11u);
}

class AustriaArchiveTest : public source_testing::ImportTest {
 protected:
  // Takes a new path and a new database per call, so several imports in one test do not see each
  // other's rows; the last database can be read through db_.
  lib::Result<std::int64_t> Import(const zipfile_testing::Entries& entries,
                                   const source::ProgressFunc& progress = nullptr) {
    const std::string path = NextPath("in", ".zip");
    zipfile_testing::WriteZip(path, entries);
    return ParseAndImport(lib::Background(), NewDatabase(), path, progress);
  }
};

TEST_F(AustriaArchiveTest, AddressesAreResolvedThroughTheNameTables) {
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(
      {{"GEMEINDE.CSV", "GKZ;NAME\n90101;Wien\n90101;Wien-Stadt\n;Leer\n80101;\n1;2;3\n"},
       {"strasse.csv", "SKZ;NAME\n1;Graben\n"},
       {"more/STRASSE.csv", "SKZ;NAME\n2;Kohlmarkt\n"},
       {"ADRESSE.CSV",
        "GEMEINDEKENNZIFFER;STRASSENKENNZIFFER;STRASSENNAME_KURZ;STRASSENNAME;HAUSNRTEXT;HAUSNRZAHL1;"
        "HAUSNRGEBAEUDEBEZIRK;HAUSNRZAHL2;GEMEINDENAME;ORTSCHAFTSNAME;POSTLEITZAHL;ID\n"
        " 90101 ;1;Gr.;Graben; 5a ;;;;;;1010;a1\n"     // the tables' names
        "70101;9;Hptstr.;Hauptstraße;;;12;;Innsbruck;Mitte;6020;a2\n"  // the file's names
        "00101;;;;;;;007;Null;;;a3\n"                  // a state not in the table
        "A0101;;;;;;;;Buchstabe;;;a4\n"
        ";1;;;1;;;;Ohne Code;;;a5\n"                   // no municipality code
        "60101;1;;;1;;;;;;;a6\n"                       // no municipality name
        "90101;2;;;;;;;;;;a7\n"                        // no house number
        "90101;2\n"}},                                 // another field count
      [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Of eight address rows three are dropped: a5 without a code, a6 without a municipality name,
  // and the last with two fields.
  EXPECT_EQ(*n, 5);
  // Both 90101 rows share one key and the later name wins; the rows with an empty code, an empty
  // name or three fields are left out, which gives 1. The two street files add up to 2, and a
  // register without a locality table still imports.
  EXPECT_THAT(got, ElementsAre(std::pair(5, std::string("Načteno 1 obcí, 2 ulic, 0 lokalit"))));
  // a1 takes Graben from the table over the file's "Gr.", while a2, whose codes are in no table,
  // falls back to the file's names. In a3 "007" becomes 7. An unknown state (a3, a4) or a missing
  // house number (a7) does not drop a row.
  EXPECT_THAT(testing::AddressRows(*db_),
              ElementsAre("a1|Wien||Wien-Stadt||Graben|5a||1010", "a2|Tirol||Innsbruck|Mitte|Hptstr.|12||6020",
                          "a3|||Null|||7||", "a4|||Buchstabe|||||", "a7|Wien||Wien-Stadt||Kohlmarkt|||"));
}

TEST_F(AustriaArchiveTest, AnArchiveThatCannotBeImportedFails) {
  struct Case {
    std::string name;
    zipfile_testing::Entries entries;
    std::string want;
  };
  // GKZ is the one column whose absence is tested as fatal; the other tests import without several
  // of the rest.
  const std::vector<Case> cases = {
      {"only the parcel addresses", {{"ADRESSE_GST.CSV", "GKZ\n1\n"}}, "no ADRESSE.csv file found in archive"},
      {"no GKZ column", {{"ADRESSE.CSV", "OKZ;PLZ\n1;2\n"}}, "required column GKZ not found in ADRESSE.csv"},
      {"empty address file", {{"ADRESSE.CSV", ""}}, "failed to read CSV header: EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = Import(tc.entries);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), tc.want);
  }
}

TEST_F(AustriaArchiveTest, TheFirstAddressFileIsRead) {
  // The second file has two rows, so reading it instead would give 2 and reading both would give
  // 3.
  auto n = Import({{"a/ADRESSE.CSV", "GKZ;GEMEINDENAME\n1;Eins\n"}, {"b/ADRESSE.CSV", "GKZ;GEMEINDENAME\n2;Zwei\n3;Drei\n"}});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace kestova::addressdb::austria
