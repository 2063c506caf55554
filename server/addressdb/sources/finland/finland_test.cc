/*
 * Covers the Finnish source from its lookup tables to a full run against a fake HTTP server. The
 * sqlite3 shell builds small GeoPackage-like files from SQL text, so each case states its own
 * tables and rows. The lookup tests open such a file directly, the file tests pass it to
 * ParseAndImport, and the last test serves one over HTTP and takes it through check, download,
 * import and a second check.
 */
#include "server/addressdb/sources/finland/finland.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/finland/municipalities.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::finland {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A GeoPackage-like file made by the sqlite3 shell from `sql`.
std::string MakeGpkg(const testutil::TempDir& dir, const std::string& name, const std::string& sql) {
  const std::string path = dir.Path(name);
  // The extra gpkg_ table makes a real database even when `sql` is empty, and every table lookup
  // has to pass over it.
  testing::Shell(dir, path, "CREATE TABLE gpkg_contents(table_name TEXT); " + sql);
  return path;
}

// Opened read-only for the table lookups.
struct Opened {
  sqlite3* db = nullptr;
  // EXPECT and not ASSERT, because a constructor cannot use the return statement inside ASSERT.
  explicit Opened(const std::string& path) { EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK); }
  ~Opened() { sqlite3_close_v2(db); }
};

TEST(FinlandTables, TheMunicipalityTableHoldsTheClassification) {
  const auto rows = internal::MunicipalityRows();
  EXPECT_EQ(rows.size(), 473u);
  std::set<std::string_view> codes;
  for (const auto& r : rows) codes.insert(r.code);
  // A set drops duplicates, so equal sizes mean that no code appears twice.
  EXPECT_EQ(codes.size(), rows.size());
  EXPECT_EQ(rows.front().code, "004");
  EXPECT_EQ(rows.front().name, "Alahärmä");
  EXPECT_EQ(rows.back().code, "992");
  EXPECT_EQ(rows.back().name, "Äänekoski");
  for (auto [code, name] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"005", "Alajärvi"}, {"049", "Espoo"}, {"091", "Helsinki"}, {"092", "Vantaa"}, {"179", "Jyväskylä"},
           {"564", "Oulu"}, {"837", "Tampere"}, {"853", "Turku"}, {"905", "Vaasa"}, {"088", "Heinola"},
           {"478", "Maarianhamina"}}) {
    EXPECT_EQ(MunicipalityName(code), name) << code;
  }
  // Codes are matched as text with their leading zeros: "091" is Helsinki, "91" is nothing.
  EXPECT_EQ(MunicipalityName("91"), "");
  EXPECT_EQ(MunicipalityName("000"), "");
  EXPECT_EQ(RegionName("19"), "Lappi");
  EXPECT_EQ(RegionName("01"), "Uusimaa");
  EXPECT_EQ(RegionName("21"), "Ahvenanmaa");
  EXPECT_EQ(RegionName("03"), "");
}

TEST(FinlandTables, TheAddressTableIsFoundByNameThenPrefix) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::string sql;
    std::string want;  // the table, or the error
  };
  // The first case creates osoitteet last and still expects it, since an exact name beats the
  // prefix. In the second, aaa would be the first table seen, but the prefix beats it. The third
  // puts rtree_ and gpkg_ tables before the one that counts.
  const std::vector<Case> cases = {
      {"a preferred name first", "CREATE TABLE finland_addresses_2024(a); CREATE TABLE osoitteet(a);", "osoitteet"},
      {"the prefix", "CREATE TABLE aaa(a); CREATE TABLE finland_addresses_2024(a);", "finland_addresses_2024"},
      {"the only user table", "CREATE TABLE rtree_x(a); CREATE TABLE gpkg_ogr_contents(a); CREATE TABLE adresy(a);",
       "adresy"},
      {"a quote in the name", "CREATE TABLE \"we\"\"ird\"(a);", "we\"ird"},
      {"none", "", "no address table found"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter gives each case a file of its own, so tables of an earlier case cannot be found.
    Opened g(MakeGpkg(dir, "t" + std::to_string(++n) + ".gpkg", tc.sql));
    auto got = findAddressTable(g.db);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), tc.want);
  }
}

TEST(FinlandTables, ColumnsAreMappedByTheirCandidates) {
  // Offers several traps at once: no rakennus_id or id, so fid is taken; two street names, of
  // which the earlier candidate wins; and a postal column that differs only in its capital letter.
  ColumnMap m = mapColumns({"fid", "geom", "katunimi", "kadunnimi", "osoitenumero", "Postinumero", "city", "kunta"});
  EXPECT_EQ(m[kIdentifier], "fid");
  EXPECT_EQ(m[kStreet], "katunimi");  // without katunimi_suomi
  EXPECT_EQ(m[kHouseNumber], "osoitenumero");
  EXPECT_EQ(m[kPostalCode], "");  // names are matched exactly
  EXPECT_EQ(m[kCity], "city");
  EXPECT_EQ(m[kMunicipality], "kunta");
  EXPECT_EQ(m[kRegion], "");
  // The table lists katunimi first, so this shows that the order of the candidates decides.
  EXPECT_EQ(mapColumns({"katunimi", "katunimi_suomi"})[kStreet], "katunimi_suomi");
  // The two roles without a column appear as NULL in their places, and the quote inside the table
  // name is doubled.
  EXPECT_EQ(buildSelectQuery("a\"b", m),
            "SELECT \"fid\", \"katunimi\", \"osoitenumero\", NULL, \"city\", \"kunta\", NULL FROM \"a\"\"b\"");
}

class FinlandFileTest : public source_testing::ImportTest {
 protected:
  // Each call gets a new file, so its CREATE TABLE statements do not meet tables from an earlier
  // call in the same test.
  lib::Result<std::int64_t> Import(const std::string& sql, const source::ProgressFunc& progress = nullptr) {
    const std::string path = MakeGpkg(dir_, "f" + std::to_string(++n_) + ".gpkg", sql);
    return ParseAndImport(lib::Background(), NewDatabase(), path, progress);
  }
};

// Row 1 has no city and takes it from the municipality code; row 2 has a city that differs from
// its code's name; row 3 has an unknown code and a region already written out; row 4 has a house
// number but no street or municipality and is dropped; row 5 has blanks around its street and
// number.
TEST_F(FinlandFileTest, RowsAreTranslatedAndFiltered) {
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(
      "CREATE TABLE finland_addresses_2024(fid INTEGER PRIMARY KEY, katunimi TEXT, osoitenumero TEXT, "
      "postinumero TEXT, postitoimipaikka TEXT, kunta TEXT, maakunta TEXT);"
      "INSERT INTO finland_addresses_2024 VALUES"
      "(1, 'Mannerheimintie', '012', '00100', NULL, '091', '01'),"
      "(2, 'Tapiolantie', '3 a', '02100', 'Espoo', '091', '19'),"
      "(3, NULL, NULL, NULL, NULL, '999', 'Uusimaa'),"
      "(4, NULL, '1', '00100', '', '', '19'),"
      "(5, ' Katu ', ' 5 ', NULL, 'Oulu', '564', NULL);",
      [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 4);
  // The expected lines read id, region, district, municipality, an empty field, street, house
  // number, another empty field, postal code. Row 5 shows that the number loses its blanks while
  // the stored street keeps them.
  EXPECT_THAT(testing::AddressRows(*db_),
              ElementsAre("1|Uusimaa|Helsinki|Helsinki||Mannerheimintie|12||00100",
                          "2|Lappi|Helsinki|Espoo||Tapiolantie|3 a||02100", "3|Uusimaa|999|999|||||",
                          "5||Oulu|Oulu|| Katu |5||"));
  // The total of 5 includes the row that is dropped later. No percentage follows, as the import
  // stays far below 100,000 rows.
  EXPECT_THAT(got, ElementsAre(std::pair(5, std::string("Nalezena tabulka: finland_addresses_2024")),
                               std::pair(8, std::string("Celkem 5 záznamů k importu"))));
}

TEST_F(FinlandFileTest, AFileThatCannotBeReadFails) {
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no table", "", "failed to find address table: no address table found"},
      {"a view is no table", "CREATE VIEW addresses AS SELECT 1 AS a;",
       "failed to find address table: no address table found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = Import(tc.sql);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), tc.want);
  }
  // SQLite opens such a file without complaint; the failure comes from the first query on its
  // schema, which Open runs for this purpose.
  const std::string junk = dir_.Path("junk.gpkg");
  testutil::WriteFile(junk, std::string(4096, 'x'));
  auto n = ParseAndImport(lib::Background(), *db_, junk, nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "failed to open GeoPackage: file is not a database");
  n = ParseAndImport(lib::Background(), *db_, dir_.Path("none.gpkg"), nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr("failed to open GeoPackage: "));
  // A read-only open must not leave an empty database behind at the missing path.
  EXPECT_FALSE(fs::exists(dir_.Path("none.gpkg")));
}

// Half of the 200,000 rows have no street and no municipality column exists, so only 100,000 are
// imported. The single report comes when the count reaches 100,000: 100,000 / 200,000 * 85 is
// 42.5, cut to 42, plus 10. The skipped rows that follow do not repeat it.
TEST_F(FinlandFileTest, ProgressFollowsTheRowCount) {
  std::string sql =
      "CREATE TABLE addresses(id, street); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 200000) INSERT INTO addresses SELECT i, CASE WHEN i <= 100000 THEN 'Katu' ELSE NULL END FROM n;";
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(sql, [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100000);
  EXPECT_THAT(got, ElementsAre(std::pair(5, std::string("Nalezena tabulka: addresses")),
                               std::pair(8, std::string("Celkem 200000 záznamů k importu")),
                               std::pair(10 + 42, std::string("100000 / 200000"))));
}

class FinlandTest : public source_testing::SourceTest<Source> {
 protected:
  // The system clock: the waits between download attempts pass.
  void SetUp() override { src_ = New({.Host = fake_.URL("")}); }
};

TEST(FinlandConfig, TheSourcesRow) {
  const source::SourceConfig c = Config();
  EXPECT_EQ(c.ID, "finland");
  EXPECT_EQ(c.Name, "DVV Rakennusten osoitetiedot");
  EXPECT_EQ(c.Country, "FIN");
  EXPECT_EQ(c.Description, "Finnish Building Addresses (Digital and Population Data Services Agency)");
  EXPECT_EQ(c.DefaultAutoUpdateInterval, 8760);
}

TEST_F(FinlandTest, DownloadImportAndUpdateCheckAgainstTheMirror) {
  const std::string gpkg = MakeGpkg(dir_, "src.gpkg",
                                    "CREATE TABLE finland_addresses(rakennus_id, katunimi_suomi, osoitenumero, "
                                    "postinumero, postitoimipaikka, kunta, maakunta);"
                                    "INSERT INTO finland_addresses VALUES('103', 'Hämeenkatu', '1', '33100', "
                                    "'Tampere', '837', '06');");
  const std::string bytes = testutil::ReadFile(gpkg);
  fake_.Answer(std::string(kFilePath), {.Body = bytes});
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());

  // Before any import the edition is offered.
  auto check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  // No source date is stored yet, so the edition counts as later than what is held.
  EXPECT_TRUE(check->Available);
  EXPECT_EQ(check->Size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(check->DownloadURL, fake_.URL(std::string(kFilePath)));

  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), std::pair(0, std::string("Stahování finských adres...")));
  const std::string cache = src_->base()->GetCacheDir();
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile), cache + "/finland_addresses.gpkg");
  // The stored date is the edition's, not the day of the test; the second check below depends on
  // it.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2024-11-14");

  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  // Codes 837 and 06 arrive as Tampere and Pirkanmaa, this time through the columns rakennus_id
  // and katunimi_suomi.
  EXPECT_THAT(testing::AddressRows(*src_->GetDB()), ElementsAre("103|Pirkanmaa|Tampere|Tampere||Hämeenkatu|1||33100"));
  // The GeoPackage was only read: nothing was written beside it.
  std::vector<std::string> files;
  // A journal or write-ahead file left by SQLite would show up in this listing.
  for (const auto& e : fs::directory_iterator(cache)) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ElementsAre("finland_addresses.gpkg"));
  EXPECT_EQ(testutil::ReadFile(cache + "/finland_addresses.gpkg"), bytes);

  // With the source date of the edition no update is offered, though the file is there.
  check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  // The held date equals the edition's, and only a later edition is offered.
  EXPECT_FALSE(check->Available);
  EXPECT_EQ(check->CurrentDate, lib::Time::DateUTC(2024, 11, 14));
  EXPECT_EQ(check->LatestDate, lib::Time::DateUTC(2024, 11, 14));

  // A damaged file fails the import and the live data stays.
  testutil::WriteFile(cache + "/finland_addresses.gpkg", std::string(4096, 'x'));
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("failed to open GeoPackage: file is not a database"));
  // The one row of the earlier import is still there after the failed one.
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 1);

  fake_.Answer(std::string(kFilePath), {.Status = 404});
  // The empty current date would let any edition through, so the 404 alone makes the file
  // unavailable. It is an answer and therefore no error.
  auto gone = src_->checkUpdates(lib::Background(), {});
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->Available);
  EXPECT_EQ(gone->Size, 0);
  // Here no server answers at all, which is reported as an error and not as an unavailable file.
  auto down = New({.Host = "http://127.0.0.1:1"})->checkUpdates(lib::Background(), {});
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().message(), ::testing::StartsWith("failed to check for updates: "));
}

}  // namespace
}  // namespace kestova::addressdb::finland
