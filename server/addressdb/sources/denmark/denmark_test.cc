/*
 * Tests the Danish import on small CSV texts, first the loader alone and then the whole source.
 * `DenmarkImport` passes a text to `ParseAndImport` through `Files` and looks at the records
 * written. `DenmarkSource` works with an opened source and a fake server, either downloading the
 * listing or naming a file in the metadata for the import to read. `Gzip` packs the same listing,
 * so plain and compressed input can be compared.
 */
#include "server/addressdb/sources/denmark/denmark.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "server/addressdb/sources/tabular/testing/loaded.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::denmark {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The column order that the rows in this file follow; a row without a supplementary town therefore
// ends in a comma.
constexpr std::string_view kHeader =
    "adgangsadresseid,status,vejnavn,husnr,postnr,postnrnavn,kommunenavn,regionsnavn,supplerendebynavn\n";

std::string Gzip(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so that a single call with `Z_FINISH` reaches the end of the stream;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Three addresses of Copenhagen and Aarhus, one of them in a supplementary town.
std::string Listing() {
  // The rows also carry the edge cases: a house number with leading zeros, an empty status, a
  // status between blanks, the house number 0 and a supplementary town.
  return std::string(kHeader) +
         "a1,1,Vesterbrogade,007B,1620,København V,København,Region Hovedstaden,\n"
         "a2,,Strøget,1,1160,København K,København,Region Hovedstaden,\n"
         "a3, 1 ,Bygaden,0,8200,Aarhus N,Aarhus,Region Midtjylland,Lisbjerg\n";
}

class DenmarkImport : public ::testing::Test {
 protected:
  lib::Result<std::vector<Address>> Load(std::string_view content, const source::ProgressFunc& progress = nullptr) {
    return files_.Import(content, progress);
  }
  tabular_testing::Files files_{ParseAndImport};
};

TEST_F(DenmarkImport, APlainAndAGzipFileGiveTheSameRecords) {
  auto plain = Load(Listing());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  auto packed = Load(Gzip(Listing()));
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  ASSERT_EQ(plain->size(), 3u);
  ASSERT_EQ(packed->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*plain)[i].SourceID, (*packed)[i].SourceID);
    EXPECT_EQ((*plain)[i].Street, (*packed)[i].Street);
    EXPECT_EQ((*plain)[i].Municipality, (*packed)[i].Municipality);
  }
  const Address& a = (*plain)[0];
  EXPECT_EQ(a.SourceID, "a1");
  EXPECT_EQ(a.Street, "Vesterbrogade");
  EXPECT_EQ(a.HouseNumber, "7B");
  EXPECT_EQ(a.PostalCode, NormalizePostalCode("1620"));
  EXPECT_EQ(a.Municipality, "København V");
  EXPECT_EQ(a.District, "København");
  EXPECT_EQ(a.Region, "Region Hovedstaden");
  EXPECT_EQ(a.MunicipalPart, "");
  // "007B" loses its zeros above, but a lone "0" is a house number and stays.
  EXPECT_EQ((*plain)[2].HouseNumber, "0");
}

TEST_F(DenmarkImport, RowsAreFilteredAndIdentifiersSeenOnce) {
  struct Case {
    std::string name;
    std::string rows;
    std::vector<std::string> streets;  // of the records written
  };
  // Status "10" shows that the whole value is compared, not its beginning. In the row of "Gade"
  // the town is given but the district is not, and the town does not make up for it. "Short" has
  // four fields of nine and is skipped without ending the import.
  const std::vector<Case> cases = {
      {"one identifier twice keeps the first", "x,1,First,1,1000,By,K,R,\nx,1,Second,1,1000,By,K,R,\n", {"First"}},
      {"empty identifiers never collide", ",1,First,1,1000,By,K,R,\n,1,Second,1,1000,By,K,R,\n", {"First", "Second"}},
      {"status trimmed", "a,\" 1 \",Kept,1,1000,By,K,R,\nb,2,Dropped,1,1000,By,K,R,\nc,\"10\",Dropped,1,1000,By,K,R,\n"
                         "d,\" \",Blank,1,1000,By,K,R,\n",
       {"Kept", "Blank"}},
      {"street and district needed", "a,1,,1,1000,By,K,R,\nb,1,Gade,1,1000,,K,R,Town\n", {}},
      {"a malformed record alone is skipped", "a,1,Short,1\nb,1,Whole,1,1000,By,K,R,\n", {"Whole"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Load(std::string(kHeader) + tc.rows);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> streets;
    for (const Address& a : *got) streets.push_back(a.Street);
    EXPECT_EQ(streets, tc.streets);
  }
}

TEST_F(DenmarkImport, TheSupplementaryTownNameIsTheMunicipality) {
  auto got = Load(Listing());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // This row has no supplementary town, so the postal district is used.
  EXPECT_EQ((*got)[1].Municipality, "København K");
  EXPECT_EQ((*got)[2].Municipality, "Lisbjerg");
}

TEST_F(DenmarkImport, HeaderCellsMatchInAnyCaseAndWithBlanks) {
  // The columns stand in another order than in `kHeader`, so they have to be found by name. A tab
  // counts as a blank here.
  auto got = Load(
      " SupplerendeBynavn ,\tVEJNAVN,PostNrNavn , HusNr,PostNr,AdgangsadresseID,kommunenavn,regionsnavn,status\n"
      "Lisbjerg,Bygaden,Aarhus N,12,8200,id9,Aarhus,Region Midtjylland,1\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Street, "Bygaden");
  EXPECT_EQ((*got)[0].Municipality, "Lisbjerg");
  EXPECT_EQ((*got)[0].SourceID, "id9");
  EXPECT_EQ((*got)[0].HouseNumber, "12");
}

TEST_F(DenmarkImport, ARejectedRecordIsReportedAtHalfway) {
  tabular_testing::Reports got;
  auto n = Load(std::string(kHeader) + "a,1,Short\n", tabular_testing::Record(got));
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The only record is malformed, yet the loader succeeds with 0 addresses. Treating an empty
  // import as a failure is left to the source, as a later test shows.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 50);
  EXPECT_THAT(got[0].second, StartsWith("CSV error at 0: "));
  EXPECT_EQ(got[1], (std::pair<int, std::string>{96, "Finalizace 0 adres..."}));
}

TEST_F(DenmarkImport, DamagedFilesFailWithTheirText) {
  std::string truncated = Gzip(Listing());
  // A gzip trailer takes 8 bytes, so cutting 12 also removes the last 4 of the compressed data.
  // The header stays whole, and the damage is met only while reading.
  truncated.resize(truncated.size() - 12);
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // prefix
  };
  // The length 11 is given because the text holds a zero byte, at which a plain literal would end.
  // Its third byte is 1 where gzip demands 8 for deflate, so the file already fails on opening.
  const std::vector<Case> cases = {
      {"empty file", "", "failed to read CSV header: "},
      {"bad gzip header", std::string("\x1f\x8b\x01\x00garbage", 11), "failed to create gzip reader: "},
      {"truncated gzip", truncated, "gzip: unexpected EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Load(tc.content);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith(tc.want));
  }
}

class DenmarkSource : public source_testing::OpenedSourceTest<Source, New> {
 protected:
  std::size_t Count() { return static_cast<std::size_t>(*src_->GetRecordCount()); }
};

TEST_F(DenmarkSource, AGzipAnswerIsStoredUndecodedAndImported) {
  const std::string body = Gzip(Listing());
  fake_.Answer("/adresser", {.Header = {{"Content-Encoding", "gzip"}, {"Content-Type", "text/csv"}}, .Body = body});
  tabular_testing::Reports got;
  lib::Status st = src_->Download(lib::Background(), tabular_testing::Record(got));
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), (std::pair<int, std::string>{0, "Stahování DAWA dat..."}));

  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "/adresser?format=csv");
  // Collects each header of that name, so a second one added by the client would show. With
  // exactly "gzip" the answer can be stored as it comes.
  std::vector<std::string> encodings;
  std::string accept;
  for (const auto& [k, v] : requests[0].Header) {
    if (lib::EqualFoldAscii(k, "Accept-Encoding")) encodings.push_back(v);
    if (lib::EqualFoldAscii(k, "Accept")) accept = v;
  }
  EXPECT_EQ(encodings, std::vector<std::string>{"gzip"});
  EXPECT_EQ(accept, "text/csv, */*");
  const std::string stored = src_->base()->GetCacheDir() + "/adresser.csv";
  // The file keeps the compressed bytes although its name ends in ".csv"; the import has to
  // recognise gzip by itself.
  EXPECT_EQ(testutil::ReadFile(stored), body);
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-03-07");

  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Count(), 3u);
  // The listing says "007B", but the address is stored, and found, as "7B".
  auto r = src_->Search(lib::Background(), "Vesterbrogade 7B", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().Address.SourceID, "a1");
}

TEST_F(DenmarkSource, AFileWithoutTheStreetColumnFailsAndKeepsTheLiveData) {
  const std::string cache = src_->base()->GetCacheDir();
  testutil::WriteFile(cache + "/good.csv", Listing());
  // Puts the file in place of a download: the import reads the path held in the metadata.
  ASSERT_TRUE(SetMetadata(*src_->GetDB(), kMetaDownloadedFile, cache + "/good.csv").ok());
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());
  ASSERT_EQ(Count(), 3u);

  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // A missing column is no error of its own: the street reads as empty, the row is dropped and
  // nothing is left to import. The damaged gzip has a valid ten-byte header here, with method 8,
  // so it opens and fails only when the first line is read.
  const std::vector<Case> cases = {
      {"no street column", "adgangsadresseid,status,husnr,postnr,postnrnavn\na,1,1,1000,By\n",
       "import failed: no address records imported"},
      {"damaged gzip", std::string("\x1f\x8b\x08\x00garbage", 11), "import failed: failed to read CSV header: gzip: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = cache + "/bad.csv";
    testutil::WriteFile(path, tc.content);
    ASSERT_TRUE(SetMetadata(*src_->GetDB(), kMetaDownloadedFile, path).ok());
    lib::Status st = src_->Import(lib::Background(), nullptr);
    EXPECT_THAT(st.message(), StartsWith(tc.want));
    // The three addresses of the good file have to survive each failure, with no half-built
    // database left beside them.
    EXPECT_EQ(Count(), 3u);
    EXPECT_FALSE(fs::exists(dir_.Path("addresses/denmark.db.new")));
  }
}

TEST_F(DenmarkSource, TheUpdateCheckAlwaysOffersTheListingWithoutARequest) {
  auto info = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->Available);
  // With no request made, the clock's present time serves as the latest date, and the size stays
  // 0.
  EXPECT_EQ(info->LatestDate, clock_.Now());
  EXPECT_EQ(info->DownloadURL, fake_.URL("/adresser?format=csv"));
  EXPECT_EQ(info->Size, 0);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST(DenmarkConfig, TheSourceRow) {
  // Without options the address has to be built on `kDefaultHost`.
  auto src = New();
  EXPECT_EQ(src->ID(), "denmark");
  EXPECT_EQ(src->Country(), "DNK");
  EXPECT_EQ(src->GetAutoUpdateConfig().Interval, 24);
  EXPECT_EQ(src->DownloadURL(), "https://api.dataforsyningen.dk/adresser?format=csv");
}

}  // namespace
}  // namespace kestova::addressdb::denmark
