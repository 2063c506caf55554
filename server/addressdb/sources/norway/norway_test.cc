/*
 * Tests the county lookup, the import of CSV archives and the published source that downloads,
 * imports and probes for updates. Most import cases share the rows from Rows(), which are packed
 * into a ZIP and read back as addresses.
 */
#include "server/addressdb/sources/norway/norway.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/tabular/testing/loaded.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::norway {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "kommunenummer;kommunenavn;adressenavn;nummer;bokstav;postnummer;poststed;grunnkretsnavn\n";

// Each row covers one case: number with letter and a postal place equal to the municipality, a
// leading zero with a `grunnkretsnavn`, a differing postal place as fallback, and a missing
// municipality name.
std::string Rows() {
  return std::string(kHeader) +
         "0301;Oslo;Karl Johans gate;12;B;0154;Oslo;\n"
         "0301;Oslo;Storgata;012;;0155;Oslo;Sentrum\n"
         "3201;Bærum;Kirkeveien;5;;1344;Haslum;\n"
         "9999;;Ingensteds vei;1;;9999;Ingen;\n";
}

TEST(NorwayNames, CountiesByMunicipalityNumber) {
  EXPECT_EQ(getFylkeFromKommunenummer("0301"), "Oslo");
  EXPECT_EQ(getFylkeFromKommunenummer("5001"), "Trøndelag");
  EXPECT_EQ(getFylkeFromKommunenummer("1508"), "Møre og Romsdal");
  EXPECT_EQ(getFylkeFromKommunenummer("9999"), "");
  EXPECT_EQ(getFylkeFromKommunenummer("3"), "");
  EXPECT_EQ(getFylkeFromKommunenummer(""), "");
}

// Load imports an archive through ParseAndImport and hands back the stored addresses.
class NorwayImport : public ::testing::Test {
 protected:
  lib::Result<std::vector<Address>> Load(const zipfile_testing::Entries& entries) { return files_.ImportZip(entries); }
  tabular_testing::Files files_{ParseAndImport};
};

TEST_F(NorwayImport, TheRowsOfTheFirstCSVEntry) {
  // The text entry is passed over, and a folder and a capital extension do not matter. "b.csv"
  // holds only the header, so choosing it would give no rows.
  auto got = Load({{"LESMEG.txt", "x"}, {"Basisdata/ADRESSER.CSV", Rows()}, {"b.csv", std::string(kHeader)}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);  // the row without municipality name is left out
  const Address& a = (*got)[0];
  EXPECT_EQ(a.Region, "Oslo");
  EXPECT_EQ(a.Municipality, "Oslo");
  EXPECT_EQ(a.Street, "Karl Johans gate");
  EXPECT_EQ(a.HouseNumber, "12B");
  // Compared through the same normalizer, so the test does not depend on the stored form.
  EXPECT_EQ(a.PostalCode, NormalizePostalCode("0154"));
  EXPECT_EQ(a.MunicipalPart, "");  // the postal place is the municipality
  EXPECT_EQ(a.SourceID, "0301");
  EXPECT_EQ((*got)[1].HouseNumber, "12");
  EXPECT_EQ((*got)[1].MunicipalPart, "Sentrum");
  EXPECT_EQ((*got)[2].MunicipalPart, "Haslum");
  EXPECT_EQ((*got)[2].Region, "Akershus");
}

TEST_F(NorwayImport, AByteOrderMarkIsPartOfTheFirstName) {
  // The mark sticks to "kommunenummer", so that column is not found and reads as empty. Number and
  // county are lost, but the three rows are still imported.
  auto got = Load({{"a.csv", "\xEF\xBB\xBF" + Rows()}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].SourceID, "");
  EXPECT_EQ((*got)[0].Region, "");

  // Header names match regardless of case and surrounding blanks, and the columns absent here do
  // not stop the import.
  auto upper = Load({{"a.csv", " KOMMUNENAVN ;Adressenavn\nOslo;Gate\n"}});
  ASSERT_TRUE(upper.ok()) << upper.error().message();
  ASSERT_EQ(upper->size(), 1u);
  EXPECT_EQ((*upper)[0].Street, "Gate");
}

TEST_F(NorwayImport, DamagedArchivesFailWithTheirText) {
  std::string big = std::string(kHeader);
  // Enough rows that the compressed data reaches well past the bytes changed below.
  for (int i = 0; i < 2000; ++i) big += "0301;Oslo;Gate " + std::to_string(i) + ";1;;0150;Oslo;\n";
  // Bytes of the compressed data changed: the entry cannot be read to its end.
  std::string damaged = zipfile_testing::MakeZip({{"a.csv", big}});
  // A local header takes 30 bytes plus the five of "a.csv", so offsets 80 to 119 lie behind it;
  // the archive still opens and the failure comes while reading.
  for (std::size_t i = 80; i < 120; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  // An empty `want` matches any message, so the damaged case checks only that the import fails.
  const std::vector<Case> cases = {
      {"no archive", "garbage", "failed to open ZIP: "},
      {"no CSV entry", zipfile_testing::MakeZip({{"a.txt", "x"}}), "no CSV file found in archive"},
      {"damaged data", damaged, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = files_.Import(tc.archive);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith(tc.want));
  }
}

using NorwaySource = source_testing::OpenedSourceTest<Source, New>;

TEST_F(NorwaySource, DownloadsImportsAndChecksForUpdates) {
  const std::string zip = zipfile_testing::MakeZip({{"adresser.csv", Rows()}});
  fake_.Answer(std::string(kFilePath), {.Body = zip});
  tabular_testing::Reports got;
  lib::Status st = src_->Download(lib::Background(), tabular_testing::Record(got));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got.front(), (std::pair<int, std::string>{0, "Stahování norských adres..."}));
  EXPECT_TRUE(fs::exists(src_->base()->GetCacheDir() + "/matrikkelen_adresse.zip"));
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  // Three of the four rows, as the one without a municipality is not stored.
  EXPECT_EQ(*src_->GetRecordCount(), 3);

  struct Case {
    std::string name;
    testutil::FakeAnswer answer;
    bool available;
    std::int64_t size;
  };
  // Without a declared length the size is -1, which differs from the 0 of a missing file. A 404 is
  // a valid result, not an error.
  const std::vector<Case> cases = {
      {"declared", {.Body = zip}, true, static_cast<std::int64_t>(zip.size())},
      {"not declared", {.Body = zip, .Chunked = true}, true, -1},
      {"missing", {.Status = 404}, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the answer for the same path, so each check sees its own case.
    fake_.Answer(std::string(kFilePath), tc.answer);
    auto info = src_->CheckForUpdates(lib::Background());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->Available, tc.available);
    EXPECT_EQ(info->Size, tc.size);
    EXPECT_EQ(info->DownloadURL, fake_.URL(std::string(kFilePath)));
  }
}

}  // namespace
}  // namespace kestova::addressdb::norway
