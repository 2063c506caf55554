/*
 * Checks the canton lookup, the import of CSV content and the whole source against a fake HTTP
 * server. The import tests share a fixture that runs the real import function on a string and
 * returns the stored addresses. The source test downloads, imports and checks for updates in that
 * order, then shows that an import without usable rows leaves the earlier data in place.
 */
#include "server/addressdb/sources/luxembourg/luxembourg.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/tabular/testing/loaded.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::luxembourg {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kHeader = "id_geoportail;rue;numero;code_postal;localite;commune\n";

// Row 1 has a house number with a leading zero, row 2 the number 0, row 3 only a locality, and row
// 4 neither street nor locality.
std::string Rows() {
  return std::string(kHeader) +
         "1;Boulevard Royal;012;2449;Luxembourg;Luxembourg\n"
         "2;Rue de l'Alzette;0;4001;Esch-sur-Alzette;Esch-sur-Alzette\n"
         "3;;5;9999;Clervaux;\n"
         "4;;1;1234;;Commune\n";
}

// Covers both ends of the digit range and the codes that give nothing: too short, empty, or
// beginning with a letter or 0. "85" shows that two characters are enough.
TEST(LuxembourgNames, CantonsByPostcode) {
  struct Case {
    std::string code, canton;
  };
  const std::vector<Case> cases = {
      {"1234", "Luxembourg"}, {"2550", "Luxembourg"}, {"3401", "Grevenmacher"}, {"4001", "Esch-sur-Alzette"},
      {"5", ""},              {"9999", "Clervaux"},   {"L-1234", ""},           {"0123", ""},
      {"", ""},               {"8", ""},              {"85", "Capellen"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    EXPECT_EQ(getCantonFromPostalCode(tc.code), tc.canton);
  }
}

class LuxembourgImport : public ::testing::Test {
 protected:
  lib::Result<std::vector<Address>> Load(std::string_view content) { return files_.Import(content); }
  // Bound to the function under test, so each `Load` runs the real import.
  tabular_testing::Files files_{ParseAndImport};
};

TEST_F(LuxembourgImport, TheRowsOfTheFile) {
  auto got = Load(Rows());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);  // neither street nor locality: left out, though it has a commune
  const Address& a = (*got)[0];
  EXPECT_EQ(a.SourceID, "1");
  EXPECT_EQ(a.Street, "Boulevard Royal");
  // The leading zero of "012" is dropped, while the lone "0" of the second row is kept.
  EXPECT_EQ(a.HouseNumber, "12");
  EXPECT_EQ(a.PostalCode, "2449");
  EXPECT_EQ(a.Region, "Luxembourg");
  EXPECT_EQ(a.MunicipalPart, "Luxembourg");
  EXPECT_EQ((*got)[1].HouseNumber, "0");
  EXPECT_EQ((*got)[1].Region, "Esch-sur-Alzette");
  EXPECT_EQ((*got)[2].Street, "");  // a locality is enough
  EXPECT_EQ((*got)[2].MunicipalPart, "Clervaux");
  // Comes from the 9 of "9999"; that the locality has the same name plays no part.
  EXPECT_EQ((*got)[2].Region, "Clervaux");
}

// Column names are matched without regard to letter case or blanks around them.
TEST_F(LuxembourgImport, HeaderNamesInUpperCaseWithBlanks) {
  auto got = Load(" ID_GEOPORTAIL ;RUE;Numero; CODE_POSTAL;LOCALITE;COMMUNE\n7;Grand-Rue;3;L-9001;Wiltz;Wiltz\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].SourceID, "7");
  // The country prefix stays in the stored code, so its first character is no digit and the region
  // is empty.
  EXPECT_EQ((*got)[0].PostalCode, "L-9001");
  EXPECT_EQ((*got)[0].Region, "");

  // Content without any line fails while the header is read.
  auto empty = Load("");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), StartsWith("failed to read CSV header: "));
}

using LuxembourgSource = source_testing::OpenedSourceTest<Source, New>;

TEST_F(LuxembourgSource, DownloadsImportsAndChecksForUpdates) {
  fake_.Answer(std::string(kFilePath), {.Body = Rows()});
  tabular_testing::Reports got;
  lib::Status st = src_->Download(lib::Background(), tabular_testing::Record(got));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got.front(), (std::pair<int, std::string>{0, "Stahování lucemburských adres..."}));
  // The cached file must equal the served body byte for byte.
  EXPECT_EQ(testutil::ReadFile(src_->base()->GetCacheDir() + "/addresses.csv"), Rows());
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  EXPECT_EQ(*src_->GetRecordCount(), 3);

  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->Available);
  // This answer is not chunked, so its length is known and becomes the size.
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(Rows().size()));
  EXPECT_EQ(info->DownloadURL, fake_.URL(std::string(kFilePath)));

  // A file with no row to keep fails and the live data stays.
  testutil::WriteFile(src_->base()->GetCacheDir() + "/addresses.csv", std::string(kHeader) + "9;;1;1234;;X\n");
  st = src_->Import(lib::Background(), nullptr);
  EXPECT_EQ(st.message(), "import failed: no address records imported");
  EXPECT_EQ(*src_->GetRecordCount(), 3);
  // The failed import must not leave its unfinished database file behind.
  EXPECT_FALSE(fs::exists(dir_.Path("addresses/luxembourg.db.new")));
}

}  // namespace
}  // namespace kestova::addressdb::luxembourg
