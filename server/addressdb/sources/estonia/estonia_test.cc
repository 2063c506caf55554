/*
 * Checks the Estonian import on small extracts written by the tests, then the whole source with a
 * file placed in its cache folder. Rows supplies the same four records to the row test and to the
 * source test, where three of them are expected to survive. The import tests call ParseAndImport
 * through tabular_testing::Files; the source tests go through Download, Import and CheckForUpdates
 * with a clock of their own.
 */
#include "server/addressdb/sources/estonia/estonia.h"

#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/tabular/testing/loaded.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::estonia {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "adr_id;taisaadress;lahiaadress;hoone_nr;liikluspind;asum;omavalitsus;maakond;sihtnumber\n";

// Each row takes another path through the import: 1 has its own street and a padded house number,
// 2 has no street and falls back to the short address, 3 has only a one-word place and no local
// government, 4 has neither local government nor full address.
std::string Rows() {
  return std::string(kHeader) +
         "1;Harju maakond, Tallinn, Kesklinna linnaosa, Narva mnt 5;Narva mnt 5;05;Narva mnt;Kesklinna linnaosa;"
         "Tallinn;Harju maakond;10117\n"
         "2;Tartu maakond, Tartu linn, Tamme tn 5;Tamme tn 5;5;;;Tartu linn;Tartu maakond;50107\n"
         "3;Saare maakond, Kuressaare;Kuressaare;;;;;Saare maakond;93815\n"
         "4;;Tühi 1;1;;;;Harju maakond;\n";
}

TEST(EstoniaStreets, FromTheShortAddress) {
  EXPECT_EQ(streetFromShortAddress("Tamme tn 5"), "Tamme tn");
  EXPECT_EQ(streetFromShortAddress("Tamme"), "");
  EXPECT_EQ(streetFromShortAddress(""), "");
  EXPECT_EQ(streetFromShortAddress("Pikk 12a"), "Pikk");
}

class EstoniaImport : public ::testing::Test {
 protected:
  lib::Result<std::vector<Address>> Load(std::string_view content) { return files_.Import(content); }
  tabular_testing::Files files_{ParseAndImport};
};

TEST_F(EstoniaImport, TheRowsOfTheExtract) {
  auto got = Load(Rows());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);  // neither local government nor full address: left out
  const Address& a = (*got)[0];
  EXPECT_EQ(a.SourceID, "1");
  EXPECT_EQ(a.Street, "Narva mnt");
  // The extract says "05"; the leading zero is dropped on the way in.
  EXPECT_EQ(a.HouseNumber, "5");
  EXPECT_EQ(a.MunicipalPart, "Kesklinna linnaosa");
  EXPECT_EQ(a.Municipality, "Tallinn");
  EXPECT_EQ(a.Region, "Harju maakond");
  EXPECT_EQ(a.PostalCode, NormalizePostalCode("10117"));
  EXPECT_EQ((*got)[1].Street, "Tamme tn");
  EXPECT_EQ((*got)[2].Street, "");  // a short address without a blank
  // Row 3 is kept for its full address alone, so its municipality stays empty.
  EXPECT_EQ((*got)[2].Municipality, "");
}

TEST_F(EstoniaImport, BadInput) {
  auto empty = Load("");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), StartsWith("failed to read CSV header: "));

  auto missing = files_.ImportMissing();
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to open CSV: "));

  // The first row has three of the nine fields. Its "x" would stand as a full address and pass the
  // row filter, so its absence shows that a short row is dropped earlier, without ending the
  // import.
  auto malformed = Load(std::string(kHeader) + "9;x;y\n" + "10;A;B 1;1;;;Tartu linn;;\n");
  ASSERT_TRUE(malformed.ok()) << malformed.error().message();
  ASSERT_EQ(malformed->size(), 1u);
  EXPECT_EQ((*malformed)[0].SourceID, "10");
}

class EstoniaSource : public source_testing::SourceTest<Source> {
 protected:
  void SetUp() override {
    // With the clock passed in, the dates expected below do not depend on the day of the run.
    src_ = New({.Clock = &clock_});
    ASSERT_TRUE(src_->InitDB(Dir()).ok());
  }
  std::string Placed() { return src_->base()->GetCacheDir() + "/ads_extract.csv"; }
};

TEST_F(EstoniaSource, WithoutTheFileTheDownloadNamesThePageAndThePlace) {
  lib::Status st = src_->Download(lib::Background(), nullptr);
  EXPECT_EQ(st.message(),
            "estonská data vyžadují manuální stažení z https://xgis.maaamet.ee/adsavalik/extracts - "
            "uložte CSV soubor do: " + Placed());
  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->Available);
  // Without a file the date and size keep their defaults; only the page is still given.
  EXPECT_EQ(info->LatestDate, lib::Time());
  EXPECT_EQ(info->Size, 0);
  EXPECT_EQ(info->DownloadURL, kExtractsPage);
}

TEST_F(EstoniaSource, APlacedFileIsFoundImportedAndOfferedAgain) {
  testutil::WriteFile(Placed(), Rows());
  tabular_testing::Reports got;
  lib::Status st = src_->Download(lib::Background(), tabular_testing::Record(got));
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<int, std::string>{0, "Kontrola estonských adres..."}));
  EXPECT_EQ(got[1], (std::pair<int, std::string>{100, "Soubor nalezen v cache (manuální stažení)"}));
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  EXPECT_EQ(*src_->GetRecordCount(), 3);
  // The source date is the day on which the download step found the file, taken from the clock and
  // not from the extract.
  EXPECT_EQ(src_->GetStatus()->SourceDate, lib::Time::DateUTC(2025, 3, 7));

  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok());
  // The file was imported just above and is offered all the same, because its presence alone
  // decides.
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(Rows().size()));
  EXPECT_EQ(info->LatestDate, clock_.Now());

  // A damaged replacement fails and the live data stays.
  testutil::WriteFile(Placed(), "");
  // No second download is needed: the import reads the path recorded earlier, where the empty file
  // now lies.
  st = src_->Import(lib::Background(), nullptr);
  EXPECT_THAT(st.message(), StartsWith("import failed: failed to read CSV header: "));
  EXPECT_EQ(*src_->GetRecordCount(), 3);

  // Clearing the data removes the placed file.
  ASSERT_TRUE(src_->ClearData().ok());
  EXPECT_FALSE(fs::exists(Placed()));
}

}  // namespace
}  // namespace kestova::addressdb::estonia
