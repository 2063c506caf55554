/*
 * Tests the Swiss address source in three layers: the helpers for canton names and postcode
 * labels, the import of a ZIP into a new database, and the opened source with download, import and
 * update check against a fake HTTP server. The import tests write an input file, run
 * ParseAndImport and read the stored addresses back, so they check what the database holds. Rows()
 * feeds both the import and the source tests, which is why both expect 3 records from its 4 rows.
 */
#include "server/addressdb/sources/switzerland/switzerland.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/tabular/testing/loaded.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::switzerland {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kHeader = "adr_egaid;stn_label;adr_number;zip_label;com_name;com_canton\n";

// The rows cover leading zeros with a lower-case canton, a postcode without a place, an unknown
// canton code and an empty com_name.
std::string Rows() {
  return std::string(kHeader) +
         "100;Bahnhofstrasse;007a;8001 Zürich;Zürich;zh\n"
         "101;Bundesplatz;3;3000;Bern;BE\n"
         "102;Dorfstrasse;1;1234 Le Lieu;Lieu;XX\n"
         "103;Nirgendweg;1;9999 Nowhere;;ZH\n";
}

TEST(SwissNames, Cantons) {
  EXPECT_EQ(getCantonName("be"), "Bern");
  EXPECT_EQ(getCantonName("BE"), "Bern");
  EXPECT_EQ(getCantonName("NE"), "Neuchâtel");
  EXPECT_EQ(getCantonName("ai"), "Appenzell Innerrhoden");
  // An unknown code comes back as given, letter case included, so a lookup that ignores case must
  // not return its converted key.
  EXPECT_EQ(getCantonName("XX"), "XX");
  EXPECT_EQ(getCantonName("xx"), "xx");
  EXPECT_EQ(getCantonName(""), "");
}

// The label splits at its first space: "1700 Fribourg Freiburg" gives "1700" and leaves the second
// space inside the locality.
TEST(SwissNames, ZipLabel) {
  struct Case {
    std::string label, postcode, locality;
  };
  const std::vector<Case> cases = {
      {"8001 Zürich", "8001", "Zürich"},
      {"3000", "3000", ""},
      {"", "", ""},
      {"1700 Fribourg Freiburg", "1700", "Fribourg Freiburg"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    const ZipLabel z = splitZipLabel(tc.label);
    EXPECT_EQ(z.Postcode, tc.postcode);
    EXPECT_EQ(z.Locality, tc.locality);
  }
}

class SwissImport : public ::testing::Test {
 protected:
  lib::Result<std::vector<Address>> Load(const zipfile_testing::Entries& entries) { return files_.ImportZip(entries); }
  // Gives each Load a new input file and database, so imports within one test do not mix their
  // rows.
  tabular_testing::Files files_{ParseAndImport};
};

TEST_F(SwissImport, TheRowsOfTheCSVEntry) {
  // The entry must be found despite its folder and upper-case extension; other.csv holds just a
  // header, so choosing it would give 0 rows.
  auto got = Load({{"readme.txt", "about"}, {"data/addresses.CSV", Rows()}, {"other.csv", std::string(kHeader)}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);  // the row without com_name is left out
  const Address& a = (*got)[0];
  EXPECT_EQ(a.SourceID, "100");
  EXPECT_EQ(a.Street, "Bahnhofstrasse");
  EXPECT_EQ(a.HouseNumber, "7a");
  EXPECT_EQ(a.PostalCode, NormalizePostalCode("8001"));
  EXPECT_EQ(a.MunicipalPart, "Zürich");
  EXPECT_EQ(a.Municipality, "Zürich");
  EXPECT_EQ(a.Region, "Zürich");
  EXPECT_EQ((*got)[1].PostalCode, NormalizePostalCode("3000"));
  EXPECT_EQ((*got)[1].MunicipalPart, "");
  EXPECT_EQ((*got)[1].Region, "Bern");
  EXPECT_EQ((*got)[2].Region, "XX");
}

TEST_F(SwissImport, ColumnsByNameInAnyOrder) {
  // Header cells match after trimming and without regard to letter case, and the unknown column
  // "extra" is ignored.
  auto reordered = Load({{"a.csv", " COM_CANTON ;extra;com_name;zip_label;stn_label;adr_number;adr_egaid\n"
                                   "GE;x;Genève;1204 Genève;Rue du Rhône;12;7\n"}});
  ASSERT_TRUE(reordered.ok()) << reordered.error().message();
  ASSERT_EQ(reordered->size(), 1u);
  EXPECT_EQ((*reordered)[0].Region, "Genève");
  EXPECT_EQ((*reordered)[0].Street, "Rue du Rhône");
  EXPECT_EQ((*reordered)[0].SourceID, "7");

  // A missing com_name column is no error: the field reads as empty in the row, which is then
  // skipped, so the import succeeds with nothing.
  auto noMunicipality =
      Load({{"a.csv", "adr_egaid;stn_label;adr_number;zip_label;com_canton\n1;Weg;1;8001 Zürich;ZH\n"}});
  ASSERT_TRUE(noMunicipality.ok()) << noMunicipality.error().message();
  EXPECT_TRUE(noMunicipality->empty());

  // The first row has three of the six fields; it is dropped and the import goes on with the next.
  auto malformed = Load({{"a.csv", std::string(kHeader) + "1;Weg;1\n2;Gasse;2;8001 Zürich;Zürich;ZH\n"}});
  ASSERT_TRUE(malformed.ok()) << malformed.error().message();
  ASSERT_EQ(malformed->size(), 1u);
  EXPECT_EQ((*malformed)[0].Street, "Gasse");
}

TEST_F(SwissImport, DamagedArchivesFailWithTheirText) {
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no archive", "not a zip", "failed to open ZIP: "},
      {"no CSV entry", zipfile_testing::MakeZip({{"readme.txt", "x"}}), "no CSV file found in archive"},
      {"empty entry", zipfile_testing::MakeZip({{"a.csv", ""}}), "failed to read CSV header: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = files_.Import(tc.archive);
    ASSERT_FALSE(got.ok());
    // Compares the start alone, because the cause's own text follows the colon.
    EXPECT_THAT(got.error().message(), StartsWith(tc.want));
  }
}

using SwissSource = source_testing::OpenedSourceTest<Source, New>;

TEST_F(SwissSource, DownloadsImportsAndChecksForUpdates) {
  const std::string zip = zipfile_testing::MakeZip({{"addresses.csv", Rows()}});
  fake_.Answer(std::string(kFilePath), {.Body = zip});
  tabular_testing::Reports got;
  lib::Status st = src_->Download(lib::Background(), tabular_testing::Record(got));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got.front(), (std::pair<int, std::string>{0, "Stahování švýcarských adres..."}));
  EXPECT_EQ(testutil::ReadFile(src_->base()->GetCacheDir() + "/gebaeudeadressen.csv.zip"), zip);
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  EXPECT_EQ(*src_->GetRecordCount(), 3);
  EXPECT_EQ(src_->GetStatus()->SourceDate, lib::Time::DateUTC(2025, 3, 7));

  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(zip.size()));
  EXPECT_EQ(info->DownloadURL, fake_.URL(std::string(kFilePath)));
  // The check asks with HEAD, so it learns the size without transferring the archive.
  EXPECT_EQ(fake_.Requests().back().Method, "HEAD");

  // A damaged archive fails the import and the live data stays.
  testutil::WriteFile(src_->base()->GetCacheDir() + "/gebaeudeadressen.csv.zip", "PK\x03\x04 broken");
  st = src_->Import(lib::Background(), nullptr);
  EXPECT_THAT(st.message(), StartsWith("import failed: failed to open ZIP: "));
  EXPECT_EQ(*src_->GetRecordCount(), 3);
  // No half-built database may remain beside the live one after the failure.
  EXPECT_FALSE(fs::exists(dir_.Path("addresses/switzerland.db.new")));
}

// A 404 is a successful check that finds no update, not an error.
TEST_F(SwissSource, AnAnswerOtherThan200OffersNothing) {
  fake_.Answer(std::string(kFilePath), {.Status = 404});
  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->Available);
  EXPECT_EQ(info->Size, 0);
}

}  // namespace
}  // namespace kestova::addressdb::switzerland
