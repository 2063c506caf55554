/*
 * Checks the Latvian source at three levels: the split of a standard text, the import of CSV
 * content, and the whole source against a fake HTTP server. The import tests pass their content
 * through a shared fixture that calls the real import function and gives back the stored
 * addresses. The source test goes through download, import, search and update check in that order,
 * since each step builds on the cache or database left by the one before. It ends with an import
 * that fails and must leave the earlier data in place.
 */
#include "server/addressdb/sources/latvia/latvia.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/text.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/tabular/testing/loaded.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::latvia {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kHeader = "KODS,STATUSS,STD,NOSAUKUMS,ATRIB\n";

// Rows 101 and 102 are imported and the other three each break one rule of the converter. In row
// 102 the doubled quotes are CSV escapes, so the farm name reaches the split with real quotes
// around it.
std::string Rows() {
  return std::string(kHeader) +
         "101,EKS,\"Brīvības iela 1, Rīga, LV-1010\",1,LV-1010\n"
         "102,EKS,\"\"\"Kalnieši\"\", Liezēre, Ērgļu pag., Madonas nov., LV-4840\",12,LV-4840\n"
         "103,DEL,\"Brīvības iela 2, Rīga, LV-1010\",2,LV-1010\n"
         "104,EKS,Rīga,,\n"
         "105,EKS,\"Skolas iela 3, Nekurciems, LV-2164\",3,2164\n";
}

// Each case gives the text, the object's name and the four expected parts. The two unquoted
// "Kalnieši" cases differ only in the name: "12" becomes the house number, while a name equal to
// the street is dropped. The quoted case shows that quotes are removed from text and name alike,
// so 1"2 gives 12.
TEST(LatviaSplit, StandardTexts) {
  struct Case {
    std::string text, name;
    StandardAddress want;
  };
  const std::vector<Case> cases = {
      {"Brīvības iela 1, Rīga, LV-1010", "", {"Rīga", "Rīga", "Brīvības iela", "1"}},
      {"Liepu iela 4, Cīrava, Cīravas pag., Dienvidkurzemes nov., LV-3453", "",
       {"Dienvidkurzemes nov.", "Cīravas pag.", "Liepu iela", "4"}},
      {"Skolas iela 3, Ādaži, Ādažu novads, LV-2164", "", {"Ādažu novads", "Ādaži", "Skolas iela", "3"}},
      {"Dārza iela 7, Ropažu nov., LV-2135", "", {"Ropažu nov.", "Ropažu nov.", "Dārza iela", "7"}},
      {"Kalnieši, Ērgļu pag., Madonas nov., LV-4840", "12", {"Madonas nov.", "Ērgļu pag.", "Kalnieši", "12"}},
      {"Kalnieši, Ērgļu pag., Madonas nov., LV-4840", "Kalnieši", {"Madonas nov.", "Ērgļu pag.", "Kalnieši", ""}},
      {"\"Kalnieši\", Ērgļu pag., Madonas \"nov.\"", "1\"2",
       {"Madonas nov.", "Ērgļu pag.", "Kalnieši", "12"}},
      {"Rīga", "", {}},
      {"Brīvības iela 1, Nekurciems", "", {"", "", "Brīvības iela", "1"}},
      {" , Rīga", "", {"Rīga", "Rīga", "", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const StandardAddress got = parseStandardAddress(tc.text, tc.name);
    EXPECT_EQ(got.District, tc.want.District);
    EXPECT_EQ(got.Municipality, tc.want.Municipality);
    EXPECT_EQ(got.Street, tc.want.Street);
    EXPECT_EQ(got.HouseNumber, tc.want.HouseNumber);
  }
  // The byte 0xFF can never occur in UTF-8, so the street is valid only if the split has repaired
  // it.
  const StandardAddress invalid = parseStandardAddress("Iela \xff 1, Rīga", "");
  EXPECT_TRUE(lib::IsValidUTF8(invalid.Street));
  // Only the first character counts, so a letter after the digits is allowed.
  EXPECT_TRUE(isHouseNumber("12a"));
  EXPECT_FALSE(isHouseNumber("a12"));
  EXPECT_FALSE(isHouseNumber(""));
}

class LatviaImport : public ::testing::Test {
 protected:
  lib::Result<std::vector<Address>> Load(std::string_view content) { return files_.Import(content); }
  // Bound to the function under test, so each `Load` runs the real import.
  tabular_testing::Files files_{ParseAndImport};
};

TEST_F(LatviaImport, TheRowsOfTheList) {
  auto got = Load(Rows());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Left out: a status other than EKS, a one-piece text, one without a district.
  ASSERT_EQ(got->size(), 2u);
  // The indexes rely on the addresses coming back in the order of the file.
  const Address& a = (*got)[0];
  EXPECT_EQ(a.SourceID, "101");
  EXPECT_EQ(a.District, "Rīga");
  EXPECT_EQ(a.Municipality, "Rīga");
  EXPECT_EQ(a.Street, "Brīvības iela");
  EXPECT_EQ(a.HouseNumber, "1");
  // The prefix of "LV-1010" is gone from the stored code.
  EXPECT_EQ(a.PostalCode, "1010");
  EXPECT_EQ(a.Region, "");
  const Address& farm = (*got)[1];
  EXPECT_EQ(farm.Street, "Kalnieši");
  // The first piece of this text has no number, so the 12 comes from the NOSAUKUMS column.
  EXPECT_EQ(farm.HouseNumber, "12");
  EXPECT_EQ(farm.Municipality, "Ērgļu pag.");
  EXPECT_EQ(farm.District, "Madonas nov.");
}

TEST_F(LatviaImport, HeaderCells) {
  // The header has a byte order mark, blanks around a name and mixed letter case, and its columns
  // must still be found.
  auto bom = Load("\xEF\xBB\xBF kods ,Statuss,std,nosaukums,atrib\n7,EKS,\"Avotu iela 2, Jelgava\",2,LV-3001\n");
  ASSERT_TRUE(bom.ok()) << bom.error().message();
  ASSERT_EQ(bom->size(), 1u);
  EXPECT_EQ((*bom)[0].SourceID, "7");
  EXPECT_EQ((*bom)[0].PostalCode, "3001");

  // The reader keeps leading blanks; the values are trimmed after.
  auto blanks = Load(std::string(kHeader) + "  8,  EKS,\"  Avotu iela 3, Jelgava\",3,  3001\n");
  ASSERT_TRUE(blanks.ok()) << blanks.error().message();
  ASSERT_EQ(blanks->size(), 1u);
  EXPECT_EQ((*blanks)[0].SourceID, "8");
  EXPECT_EQ((*blanks)[0].PostalCode, "3001");

  // The first header lacks STD and the second NOSAUKUMS; either one missing is enough to fail.
  for (std::string header : {"KODS,STATUSS,NOSAUKUMS\n", "KODS,STD,ATRIB\n"}) {
    SCOPED_TRACE(header);
    auto missing = Load(header + "1,2,3\n");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "required columns not found in CSV");
  }
  // Content without any line fails while the header is read, before the check for required
  // columns.
  auto empty = Load("");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), StartsWith("failed to read CSV header: "));
}

using LatviaSource = source_testing::OpenedSourceTest<Source, New>;

TEST_F(LatviaSource, DownloadsImportsAndChecksForUpdates) {
  fake_.Answer(std::string(kFilePath), {.Body = Rows()});
  tabular_testing::Reports got;
  lib::Status st = src_->Download(lib::Background(), tabular_testing::Record(got));
  ASSERT_TRUE(st.ok()) << st.message();
  // The first report must be the source's own download message at 0 percent.
  EXPECT_EQ(got.front(), (std::pair<int, std::string>{0, "Stahování lotyšských adres..."}));
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  // Two of the five rows pass the converter.
  EXPECT_EQ(*src_->GetRecordCount(), 2);
  auto r = src_->Search(lib::Background(), "Brīvības iela 1 Rīga", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().Address.SourceID, "101");

  // A chunked answer states no length, so the update check reports the size as -1.
  fake_.Answer(std::string(kFilePath), {.Body = Rows(), .Chunked = true});
  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->Size, -1);

  // Replaces the downloaded file in the cache with one that lacks both required columns, so the
  // next import must fail.
  testutil::WriteFile(src_->base()->GetCacheDir() + "/aw_eka.csv", "KODS,STATUSS\n1,EKS\n");
  st = src_->Import(lib::Background(), nullptr);
  EXPECT_EQ(st.message(), "import failed: required columns not found in CSV");
  // The failed import leaves the two earlier addresses in place and no half-built database file
  // behind.
  EXPECT_EQ(*src_->GetRecordCount(), 2);
  EXPECT_FALSE(fs::exists(dir_.Path("addresses/latvia.db.new")));
}

}  // namespace
}  // namespace kestova::addressdb::latvia
