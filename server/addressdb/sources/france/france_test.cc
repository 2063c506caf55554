/*
 * Tests the mapping of single rows, the import of whole files and the source from download to
 * import. Gzip and Row build the input in memory, so sound, cut and corrupted files all come from
 * the same helpers. FranceImportTest writes the bytes to a file and runs ParseAndImport on a new
 * database, while FranceSource goes through a local HTTP fake. The failure cases check the records
 * left behind as well as the messages.
 */
#include "server/addressdb/sources/france/france.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::france {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Compresses the text into one complete gzip member, so joining two results gives a file of two
// members.
std::string Gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can take, which lets the single Z_FINISH call
  // below end the stream.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  // zlib's next_in may be a pointer to non-const, but deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr std::string_view kHeader =
    "id;id_fantoir;numero;rep;nom_voie;code_postal;code_insee;nom_commune;code_insee_ancienne_commune;x;y\n";

// Gives eleven fields, as many as kHeader names; a row with another number of fields would be
// tested as malformed.
std::string Row(std::string_view id, std::string_view numero, std::string_view rep, std::string_view insee,
                std::string_view commune = "Paris", std::string_view postal = "75001") {
  return lib::Sprintf("%s;75101_x;%s;%s;Rue de Rivoli;%s;%s;%s;;1;2\n", id, numero, rep, postal, insee, commune);
}

const lib::Time kAt = lib::Time::DateUTC(2025, 3, 7);

TEST(FranceMapping, RegionsHouseNumbersAndPostalCodes) {
  // Upper case and stray spaces in the names check that they are trimmed and lowered before the
  // comparison.
  const Columns cols = findColumnIndices({"ID", "Numero ", "REP", "nom_voie", " code_postal", "code_insee", "nom_commune"});
  EXPECT_EQ(cols.ID, 0);
  EXPECT_EQ(cols.Numero, 1);
  EXPECT_EQ(cols.Rep, 2);
  EXPECT_EQ(cols.CodePostal, 4);
  EXPECT_EQ(findColumnIndices({"id", "x", "id"}).ID, 2);
  EXPECT_EQ(findColumnIndices({"x"}).NomCommune, -1);

  struct Case {
    std::string insee, numero, rep, postal;
    std::string region, house, postalWant;
  };
  // The regions left empty come from a lower-case "2a", which the case-sensitive lookup misses,
  // from the unlisted "98" and "20", and from "7", too short to hold a department. "0012" loses
  // its zeros, "75 001" its space, and "bis" without a number stands alone.
  const std::vector<Case> cases = {
      {"2A004", "12", "bis", "20000", "Corse", "12 bis", "20000"},
      {"2a004", "1", "", "20000", "", "1", "20000"},
      {"97411", "0012", "", "97400", "Outre-mer", "12", "97400"},
      {"98735", "", "bis", "98714", "", "bis", "98714"},
      {"7", "", "", "", "", "", ""},
      {"75101", "3", "", "75 001", "Île-de-France", "3", "75001"},
      {"20123", "3", "", "", "", "3", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.insee + "|" + tc.numero + "|" + tc.rep);
    // The fields follow the order of the header given to findColumnIndices above, with the commune
    // last.
    auto a = rowToAddress({"id1", tc.numero, tc.rep, " Rue de Rivoli ", tc.postal, tc.insee, "Paris"}, cols, kAt);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Region, tc.region);
    EXPECT_EQ(a->HouseNumber, tc.house);
    EXPECT_EQ(a->PostalCode, tc.postalWant);
  }
  auto full = rowToAddress({"id1", "3", "", " Rue de Rivoli ", "75001", "75101", "Paris"}, cols, kAt);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Street, "Rue de Rivoli");
  EXPECT_EQ(full->SourceID, "id1");
  EXPECT_EQ(full->ImportedAt, kAt);
  EXPECT_EQ(full->SearchFull, BuildSearchFull("Rue de Rivoli", "3", "", "Paris", "75001"));
  // A municipality of spaces only is empty once trimmed, so there is no address.
  EXPECT_FALSE(rowToAddress({"id1", "3", "", "Rue", "75001", "75101", "  "}, cols, kAt).has_value());
  EXPECT_EQ(getField({"a", " b "}, 1), "b");
  EXPECT_EQ(getField({"a"}, 1), "");
  EXPECT_EQ(getField({"a"}, -1), "");
  EXPECT_EQ(getDepartmentRegion("20"), "");
  EXPECT_EQ(getDepartmentRegion("2B"), "Corse");
}

// Adds the import step to the shared fixture, which supplies the paths, the database and the rows
// read back.
class FranceImportTest : public source_testing::ImportTest {
 protected:
  lib::Result<std::int64_t> Import(const std::string& bytes, const source::ProgressFunc& progress = nullptr,
                                   const lib::ContextPtr& ctx = lib::Background()) {
    const std::string path = NextPath("in", ".csv.gz");
    testutil::WriteFile(path, bytes);
    // Every call starts on a new database, so a test can import several times without the counts
    // adding up.
    NewDatabase();
    // As the source's import runs it.
    if (auto lease = db_->Borrow(lib::Background()); lease.ok()) {
      // The borrowed lease ends with this if, before the import itself uses the database.
      EXPECT_TRUE(DisableSyncForImport(**lease).ok());
    }
    return ParseAndImport(ctx, *db_, path, progress);
  }
};

TEST_F(FranceImportTest, RowsAreReadAndMalformedOnesSkipped) {
  const std::string csv = std::string(kHeader) + Row("a1", "12", "bis", "75101") +
                          "a2;x;1;;Rue;75001;75101;Paris;;1\n" +  // one field too few
                          Row("a3", "1", "", "75101", "") +        // no municipality
                          "  a4;x;  7;ter;Rue \"du\" Bac;75007;75107;Paris;;1;2\n";
  auto n = Import(Gzip(csv));
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Of the four rows, a2 is dropped by the CSV reader and a3 by rowToAddress; neither stops the
  // import.
  EXPECT_EQ(*n, 2);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SourceID, "a1");
  EXPECT_EQ(rows[0].HouseNumber, "12 bis");
  EXPECT_EQ(rows[0].Region, "Île-de-France");
  EXPECT_EQ(rows[1].SourceID, "a4");
  EXPECT_EQ(rows[1].HouseNumber, "7 ter");
  // Quotes in the middle of an unquoted field are kept as text.
  EXPECT_EQ(rows[1].Street, "Rue \"du\" Bac");

  // Two members one after the other read as one file.
  auto two = Import(Gzip(std::string(kHeader) + Row("b1", "1", "", "75101")) + Gzip(Row("b2", "2", "", "75101")));
  ASSERT_TRUE(two.ok()) << two.error().message();
  // The second member has no header line of its own. A reader that stopped at the end of the first
  // member would give 1.
  EXPECT_EQ(*two, 2);
}

TEST_F(FranceImportTest, BadFilesFail) {
  // Uncompressed text fails on the first bytes, which are not the gzip mark.
  auto plain = Import(std::string(kHeader) + Row("a1", "1", "", "75101"));
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error().message(), StartsWith("failed to create gzip reader: "));
  auto empty = Import("");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), StartsWith("failed to create gzip reader: "));
  // A valid gzip stream of no text passes Open and fails only when the header record is wanted.
  auto noHeader = Import(Gzip(""));
  ASSERT_FALSE(noHeader.ok());
  EXPECT_THAT(noHeader.error().message(), StartsWith("failed to read CSV header: "));

  // Damaged part-way: the rows before are not kept, the read error is the result.
  std::string csv(kHeader);
  // Enough rows that the middle of the compressed stream lies well past the header.
  for (int i = 0; i < 20000; ++i) csv += Row("r" + std::to_string(i), std::to_string(i), "", "75101");
  std::string gz = Gzip(csv);
  std::string cut = gz.substr(0, gz.size() / 2);
  auto truncated = Import(cut);
  ASSERT_FALSE(truncated.ok());
  // Compared in full, because the stream's error has to come through without a prefix.
  EXPECT_EQ(truncated.error().message(), "unexpected EOF");
  std::string corrupt = gz;
  // XOR with a non-zero value changes each of the 64 bytes for certain.
  for (std::size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  auto damaged = Import(corrupt);
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error().message(), StartsWith("gzip: "));
  EXPECT_EQ(*GetRecordCount(*db_), 0);
}

TEST_F(FranceImportTest, ProgressEveryHundredThousandRecordsAboveTheLastValue) {
  // Three columns are enough: the ones not named here give empty fields, and only the municipality
  // is required.
  std::string csv = "id;numero;nom_commune\n";
  for (int i = 0; i < 300000; ++i) csv += lib::Sprintf("%d;%d;Lyon\n", i, i % 500);
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(Gzip(csv), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 300000);
  // 100,000 and 200,000 records both still compute to 5, which is not above the starting value;
  // 300,000 gives 6, the single call expected.
  EXPECT_THAT(got, ElementsAre(std::pair(6, std::string("300000"))));
}

TEST(FranceSource, DownloadsChecksAndImports) {
  // Keeps a proxy set in the environment from taking the requests meant for the local fake. Both
  // spellings are set because HTTP clients differ in which one they read.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  testutil::HTTPFake fake;
  testutil::TempDir dir;
  // The source gets a pointer to the clock, so the clock is declared first and outlives it.
  lib::FakeClock clock{lib::Time::DateLocal(2025, 3, 7, 12, 0, 0)};
  auto src = New({.Host = fake.URL(""), .Clock = &clock});
  EXPECT_EQ(src->ID(), "france");
  EXPECT_EQ(src->GetAutoUpdateConfig().Interval, 24);
  ASSERT_TRUE(src->InitDB(dir.Path("addresses")).ok());

  // The fake has no answer for the path yet. The check still succeeds and reports that nothing is
  // available.
  auto missing = src->CheckForUpdates(lib::Background());
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->Available);
  EXPECT_EQ(missing->Size, 0);

  fake.Answer(std::string(kFilePath), {.Body = Gzip(std::string(kHeader) + Row("a1", "1", "", "75101"))});
  auto info = src->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->DownloadURL, fake.URL(std::string(kFilePath)));
  std::vector<std::pair<int, std::string>> got;
  ASSERT_TRUE(src->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); }).ok());
  // The first progress call of a download is the message given in New, at 0 percent.
  EXPECT_EQ(got.at(0), std::pair(0, std::string("Stahování BAN dat...")));
  EXPECT_TRUE(fs::exists(src->base()->GetCacheDir() + "/adresses-france.csv.gz"));
  lib::Status st = src->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(src->GetStatus()->RecordCount, 1);

  // A stream damaged part-way fails the import; the live data stays.
  std::string gz = Gzip(std::string(kHeader) + Row("a1", "1", "", "75101") + Row("a2", "2", "", "75101"));
  // A gzip trailer is 8 bytes long, so cutting 6 leaves both rows readable but the stream
  // unfinished. The import must fail even though no row is damaged.
  fake.Answer(std::string(kFilePath), {.Body = gz.substr(0, gz.size() - 6)});
  ASSERT_TRUE(src->Download(lib::Background(), nullptr).ok());
  st = src->Import(lib::Background(), nullptr);
  EXPECT_THAT(st.message(), StartsWith("import failed: "));
  // Still the one record of the first import: neither the two rows of the cut file nor an empty
  // database took its place.
  EXPECT_EQ(src->GetStatus()->RecordCount, 1);
}

}  // namespace
}  // namespace kestova::addressdb::france
