/*
 * Tests the Belgian import from its mapping functions up to the whole source with download and
 * database. Small helpers build the XML as text: `Addr` and its siblings give single records,
 * `Doc` puts a root around them, and `MakeZip` packs them into inner and outer archives. `Refs`
 * fills the reference tables through the real parsers, and `ReadAddresses` gathers what
 * `parseAddressXML` hands to its callback. `BelgiumImportTest` writes an outer archive to disk,
 * opens a new database and runs `ParseAndImport` on them, so progress, temporary files and errors
 * can be checked together.
 */
#include "server/addressdb/sources/belgium/belgium.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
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
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::belgium {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

source::XMLByteSource Bytes(const std::string& text) { return source::XMLStringSource(text); }

std::string Id(const std::string& id) { return "<tns:objectIdentifier>" + id + "</tns:objectIdentifier>"; }

// One record with a `name` element per spelling, in the given order. An empty `id` still writes
// the identifier element, and no spellings leave the record without a name; the tests use both for
// records that must not enter a table.
std::string Named(const std::string& element, const std::string& id, const std::vector<std::string>& spellings) {
  std::string out = "<tns:" + element + "><tns:code><tns:namespace>https://data.vlaanderen.be</tns:namespace>" + Id(id) +
                    "<tns:versionIdentifier>1</tns:versionIdentifier></tns:code>";
  for (const std::string& s : spellings) out += "<tns:name><tns:spelling>" + s + "</tns:spelling></tns:name>";
  return out + "</tns:" + element + ">";
}

// The spelling "X" differs from the identifier on purpose: the table must map the code to itself,
// so a parser that took the name instead would show.
std::string Postal(const std::string& id) {
  return "<tns:postalInfo><tns:code>" + Id(id) + "</tns:code><tns:name><tns:spelling>X</tns:spelling></tns:name></tns:postalInfo>";
}

// The defaults form a complete address whose references are found in `Refs()`. A test names only
// the fields it changes; clearing one other than `id` leaves its element out of the XML.
struct Parts {
  std::string id = "A1", street = "S1", municipality = "21004", postal = "1000", house = "12", box;
};
std::string Addr(const Parts& p) {
  std::string out = "<tns:address><tns:code>" + Id(p.id) + "</tns:code>";
  if (!p.street.empty()) out += "<tns:hasStreetName>" + Id(p.street) + "</tns:hasStreetName>";
  if (!p.municipality.empty()) out += "<tns:hasMunicipality>" + Id(p.municipality) + "</tns:hasMunicipality>";
  if (!p.postal.empty()) out += "<tns:hasPostalInfo>" + Id(p.postal) + "</tns:hasPostalInfo>";
  if (!p.house.empty()) out += "<tns:houseNumber>" + p.house + "</tns:houseNumber>";
  if (!p.box.empty()) out += "<tns:boxNumber>" + p.box + "</tns:boxNumber>";
  return out + "</tns:address>";
}

// The `tns` prefix of the record helpers is declared here. The root name is free, and some tests
// pass just "m" or "p": the parsers have to go by the record elements inside it.
std::string Doc(const std::string& root, const std::string& body) {
  return "<?xml version=\"1.0\"?><tns:" + root + " xmlns:tns=\"http://fsb.belgium.be/data/content/dictionary\">" + body +
         "</tns:" + root + ">";
}

const lib::Time kAt = lib::Time::DateUTC(2025, 3, 7);

// One entry per table, matching the defaults of `Parts`. The municipality has two spellings, of
// which "Bruxelles", the first, is the name expected later.
ReferenceTables Refs() {
  ReferenceTables refs;
  parseMunicipalityXML(Bytes(Doc("municipalities", Named("municipality", "21004", {"Bruxelles", "Brussel"}))), refs);
  parseStreetNameXML(Bytes(Doc("streetNames", Named("streetName", "S1", {"Rue Neuve"}))), refs);
  parsePostalInfoXML(Bytes(Doc("postalInfos", Postal("1000"))), refs);
  return refs;
}

// The addresses of one file as they would be written.
std::vector<Address> ReadAddresses(const std::string& xml, const ReferenceTables& refs, lib::Status* end = nullptr) {
  std::vector<Address> got;
  auto n = parseAddressXML(lib::Background(), Bytes(xml), refs, kAt, [&](const Address& a) -> lib::Status {
    got.push_back(a);
    return {};
  });
  // A caller that passes `end` judges the status itself. Without it a failed read shows only
  // through the addresses that are absent.
  if (end != nullptr) *end = n.status();
  if (n.ok()) {
    // The returned count has to equal the number of calls to the callback, so skipped addresses
    // must not be counted.
    EXPECT_EQ(*n, static_cast<std::int64_t>(got.size()));
  }
  return got;
}

TEST(BelgiumMapping, RegionFromTheMunicipalityIdentifier) {
  // 21004 and 25005 share their first digit but lie in different regions, so one digit cannot
  // decide. "7" gives no region although 73001 does: two characters are needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"21004", "Brussels"}, {"44021", "Flanders"}, {"11002", "Flanders"}, {"73001", "Flanders"},
      {"25005", "Wallonia"}, {"92094", "Wallonia"}, {"7", ""},           {"", ""},
  };
  for (const auto& [id, region] : cases) EXPECT_EQ(getRegionFromMunicipalityID(id), region) << id;
}

TEST(BelgiumMapping, HouseAndBoxNumbers) {
  const ReferenceTables refs = Refs();
  struct Case {
    std::string house, box, want;
  };
  // The box follows the house number after a slash, even when there is no house number ("/3").
  // Leading zeros go, so "007" becomes "7", but a lone "0" stays.
  const std::vector<Case> cases = {
      {"12", "3", "12/3"}, {"007", "", "7"}, {"0", "", "0"}, {"", "3", "/3"}, {"", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.house + "|" + tc.box);
    Address a = buildAddress({.HouseNumber = tc.house, .BoxNumber = tc.box, .MunicipalityID = "21004"}, refs, kAt);
    EXPECT_EQ(a.HouseNumber, tc.want);
  }
  // Every reference is found here, so the identifiers turn into names. The district stays empty,
  // and the search text must be built from the resolved names, not from the identifiers.
  Address full = buildAddress(
      {.ID = "A1", .HouseNumber = "12", .StreetNameID = "S1", .MunicipalityID = "21004", .PostalInfoID = "1000"}, refs,
      kAt);
  EXPECT_EQ(full.Region, "Brussels");
  EXPECT_EQ(full.Municipality, "Bruxelles");
  EXPECT_EQ(full.Street, "Rue Neuve");
  EXPECT_EQ(full.PostalCode, "1000");
  EXPECT_EQ(full.SourceID, "A1");
  EXPECT_EQ(full.ImportedAt, kAt);
  EXPECT_EQ(full.District, "");
  EXPECT_EQ(full.SearchFull, BuildSearchFull("Rue Neuve", "12", "", "Bruxelles", "1000"));
}

TEST(BelgiumParsers, ReferenceTablesKeepTheFirstTextsAndTheLastRecord) {
  ReferenceTables refs;
  // Five records leave two entries. 44021 comes twice and the later "Gand" replaces "Gent", while
  // 11002 keeps the first of its two spellings. The record without an identifier and the one
  // without a name are dropped.
  parseMunicipalityXML(Bytes(Doc("m", Named("municipality", "11002", {"Antwerpen", "Anvers"}) +
                                          Named("municipality", "44021", {"Gent"}) +
                                          Named("municipality", "44021", {"Gand"}) +
                                          Named("municipality", "", {"NoId"}) + Named("municipality", "9", {}))),
                       refs);
  EXPECT_EQ(refs.Municipalities.size(), 2u);
  EXPECT_EQ(refs.Municipalities["11002"], "Antwerpen");
  EXPECT_EQ(refs.Municipalities["44021"], "Gand");
  // The blanks around 2000 are trimmed from both key and value, and the record with an empty
  // identifier adds nothing.
  parsePostalInfoXML(Bytes(Doc("p", Postal(" 2000 ") + Postal(""))), refs);
  EXPECT_EQ(refs.PostalCodes.size(), 1u);
  EXPECT_EQ(refs.PostalCodes["2000"], "2000");
  // A file cut short keeps what came before the damage.
  std::string cut = Doc("s", Named("streetName", "S1", {"Meir"}) + Named("streetName", "S2", {"Groenplaats"}));
  // The cut falls inside the spelling of S2, after S1 has been closed. S2 never becomes a complete
  // record and must not enter the table with half a name.
  cut.resize(cut.find("Groenplaats"));
  parseStreetNameXML(Bytes(cut), refs);
  EXPECT_EQ(refs.StreetNames.size(), 1u);
  EXPECT_EQ(refs.StreetNames["S1"], "Meir");
}

TEST(BelgiumParsers, AddressesAndTheirReferences) {
  const ReferenceTables refs = Refs();
  const std::string body =
      Addr({}) +
      // Without a municipality reference: neither written nor counted.
      Addr({.id = "A2", .municipality = ""}) +
      // An identifier outside the own code and the references is ignored;
      // an unknown postal info gives an empty postal code.
      "<tns:address><tns:code>" + Id("A3") + "</tns:code><tns:status>" + Id("WRONG") + "</tns:status>" +
      "<tns:hasMunicipality>" + Id("25005") + "</tns:hasMunicipality><tns:hasPostalInfo>" + Id("9999") +
      "</tns:hasPostalInfo><tns:houseNumber>5</tns:houseNumber></tns:address>" +
      // The own identifier is the first inside "code".
      "<tns:address><tns:status>" + Id("X") + "</tns:status><tns:code>" + Id("A4") + Id("A5") +
      "</tns:code><tns:hasMunicipality>" + Id("7") + "</tns:hasMunicipality></tns:address>";
  auto got = ReadAddresses(Doc("addresses", body), refs);
  // Four address elements go in and three come out; A2 is the one left out.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].SourceID, "A1");
  EXPECT_EQ(got[0].Municipality, "Bruxelles");
  EXPECT_EQ(got[0].PostalCode, "1000");
  EXPECT_EQ(got[1].SourceID, "A3");
  // The region comes from the identifier alone, the name from the table. 25005 is not in `refs`,
  // so the region is known while the municipality stays empty.
  EXPECT_EQ(got[1].Region, "Wallonia");
  EXPECT_EQ(got[1].Municipality, "");
  EXPECT_EQ(got[1].Street, "");
  EXPECT_EQ(got[1].PostalCode, "");
  EXPECT_EQ(got[2].SourceID, "A4");
  // The identifier "7" is too short for a region, but it is not empty, so the address is still
  // written.
  EXPECT_EQ(got[2].Region, "");

  // A truncated file ends at the damage without an error.
  std::string cut = Doc("addresses", Addr({}) + Addr({.id = "A9"}));
  // Cuts inside the identifier of the second address; the first one is already closed and has to
  // be delivered.
  cut.resize(cut.find("A9"));
  lib::Status end;
  EXPECT_EQ(ReadAddresses(cut, refs, &end).size(), 1u);
  EXPECT_TRUE(end.ok()) << end.message();
}

// `TMPDIR` points to a directory of the test's own, so `TempFiles` lists exactly what an import
// leaves behind. A test that sets `trigger_` has it installed in the database before the import
// starts.
class BelgiumImportTest : public source_testing::ImportTest {
 protected:
  void SetUp() override { setenv("TMPDIR", tmp_.Path("").c_str(), 1); }
  // The variable belongs to the whole process and would otherwise still name this test's directory
  // in the tests that follow.
  void TearDown() override { unsetenv("TMPDIR"); }
  lib::Result<std::int64_t> Import(const std::string& zip, const lib::ContextPtr& ctx = lib::Background(),
                                   const source::ProgressFunc& progress = nullptr) {
    const std::string path = NextPath("in", ".zip");
    testutil::WriteFile(path, zip);
    // A new database for each call, so one test can import several times without mixing rows. The
    // trigger therefore has to be installed again each time.
    NewDatabase();
    if (!trigger_.empty()) {
      EXPECT_TRUE(db_->Exec(trigger_).ok());
    }
    return ParseAndImport(ctx, *db_, path, progress);
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.Path(""))) out.push_back(e.path().filename().string());
    return out;
  }
  // Each entry checks one rule of the selection. The XML file at the top and "other.zip" hold
  // addresses that must not be imported. "municipality_address.zip" fits two kinds and has to
  // count as municipalities. "BrusselsStreetname.zip" and "s.XML" show that case does not matter,
  // and "s.txt" is to be passed over.
  static std::string Full(const std::string& addresses) {
    return zipfile_testing::MakeZip({
        {"address.xml", Doc("addresses", Addr({.id = "TOP"}))},
        {"municipality_address.zip",
         zipfile_testing::MakeZip({{"m.xml", Doc("m", Named("municipality", "21004", {"Bruxelles"}))}})},
        {"BrusselsStreetname.zip",
         zipfile_testing::MakeZip({{"s.XML", Doc("s", Named("streetName", "S1", {"Rue Neuve"}))}, {"s.txt", "x"}})},
        {"postalinfo.zip", zipfile_testing::MakeZip({{"p.xml", Doc("p", Postal("1000"))}})},
        {"Brussels_address.zip", zipfile_testing::MakeZip({{"a.xml", addresses}})},
        {"other.zip", zipfile_testing::MakeZip({{"a.xml", Doc("addresses", Addr({.id = "OTHER"}))}})},
    });
  }
  // An inner archive of more than 60 MiB: its padding does not deflate.
  static std::string Large(const std::string& addresses) {
    // 61 MiB lies above `kMaxInMemoryZip` (50 MiB). Random bytes do not compress, so the inner
    // archive stays above the limit after packing; zeros would shrink to almost nothing.
    std::string pad(61 << 20, '\0');
    // A fixed seed gives the same archive on each run.
    std::mt19937_64 rnd(7);
    for (std::size_t i = 0; i + 8 <= pad.size(); i += 8) {
      const std::uint64_t v = rnd();
      std::memcpy(pad.data() + i, &v, 8);
    }
    return zipfile_testing::MakeZip({{"pad.bin", pad}, {"a.xml", addresses}});
  }

  testutil::TempDir tmp_;
  std::string trigger_;
};

TEST_F(BelgiumImportTest, EntriesAreClassifiedByTheFirstMatchingRule) {
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(Full(Doc("addresses", Addr({}) + Addr({.id = "A2", .house = "007"}))), lib::Background(),
                  [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Only "Brussels_address.zip" counts as an address archive, hence "1/1". A wrongly chosen
  // "other.zip" or "municipality_address.zip" would change that text as well as the number of
  // addresses.
  const std::vector<std::pair<int, std::string>> want = {
      {5, "Načítání referenčních dat..."},
      {10, "Načteno 1 obcí, 1 ulic, 1 PSČ"},
      {10, "1/1: Brussels_address.zip"},
      {96, "Finalizace 2 adres..."},
  };
  EXPECT_EQ(got, want);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SourceID, "A1");
  EXPECT_EQ(rows[0].Municipality, "Bruxelles");
  EXPECT_EQ(rows[0].Street, "Rue Neuve");
  EXPECT_EQ(rows[0].PostalCode, "1000");
  EXPECT_EQ(rows[0].Region, "Brussels");
  EXPECT_EQ(rows[1].HouseNumber, "7");
}

TEST_F(BelgiumImportTest, ALargeInnerArchiveGoesThroughATemporaryFileThatIsRemoved) {
  std::string many;
  // Enough addresses for a cancellation to be noticed. One has ten elements and five texts, about
  // 25 tokens, so 3000 give some 75,000, well above the 10,000 between two checks of the context.
  for (int i = 0; i < 3000; ++i) many += Addr({.id = std::to_string(i)});
  const std::string outer = zipfile_testing::MakeZip({{"big_address.zip", Large(Doc("addresses", many))}});
  {
    auto zip = zipfile::Archive::OpenMemory(outer);
    ASSERT_TRUE(zip.ok());
    const zipfile::Entry& e = (*zip)->Entries()[0];
    // Makes sure the fixture really takes the path through a temporary file.
    ASSERT_GT(e.Size, kMaxInMemoryZip);
    auto nested = openNestedZip(**zip, e);
    ASSERT_TRUE(nested.ok()) << nested.error().message();
    ASSERT_NE(nested->Temp, nullptr);
    const std::string path = nested->Temp->path();
    EXPECT_THAT(fs::path(path).filename().string(), ::testing::MatchesRegex("belgium-.*\\.zip"));
    EXPECT_THAT(path, StartsWith(tmp_.Path("")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Mode 0600: only the owner may read or write the temporary file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(nested->Archive->Entries().size(), 2u);
  }
  // Stands after the block because the file is removed when `nested` is destroyed at its end.
  EXPECT_TRUE(TempFiles().empty());

  auto n = Import(outer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3000);
  EXPECT_TRUE(TempFiles().empty());

  // Cancelled while the large archive is read.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // Cancels from inside the progress callback, at the report that names the address archive.
  // `cancel` is copied into `c` because a structured binding could not be captured directly before
  // C++20.
  auto cancelled = Import(outer, ctx, [&, c = cancel](int, const std::string& m) {
    if (m.starts_with("1/1")) c();
  });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(lib::Is(cancelled.error(), lib::ErrCanceled())) << cancelled.error().message();
  // The temporary file has to go on the error path too.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(BelgiumImportTest, FailuresOfTheArchiveAndOfTheLoader) {
  auto damaged = Import("PK\x03\x04 not a zip");
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error().message(), StartsWith("failed to open ZIP: "));

  // A damaged inner archive is passed over.
  auto skipped = Import(zipfile_testing::MakeZip({{"a_address.zip", "PK broken"},
                                                  {"b_address.zip", zipfile_testing::MakeZip(
                                                                        {{"a.xml", Doc("addresses", Addr({}))}})}}));
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(*skipped, 1);

  // Lets SQLite refuse a single row, so that the loader fails in the middle of an import.
  trigger_ =
      "create trigger refuse before insert on addresses when new.source_id = 'BAD' "
      "begin select raise(abort, 'bad row'); end";
  auto refused = Import(Full(Doc("addresses", Addr({}) + Addr({.id = "BAD"}))));
  ASSERT_FALSE(refused.ok());
  // A1 goes in before BAD is refused, and the message names record 1, not 2. The trigger's own
  // text follows unchanged.
  EXPECT_EQ(refused.error().message(), "insert failed at record 1: bad row");
}

TEST_F(BelgiumImportTest, TheSourceDownloadsChecksAndImports) {
  testutil::HTTPFake fake;
  lib::FakeClock clock{lib::Time::DateLocal(2025, 3, 7, 12, 0, 0)};
  auto src = New({.Host = fake.URL(""), .Clock = &clock});
  EXPECT_EQ(src->ID(), "belgium");
  EXPECT_EQ(src->GetAutoUpdateConfig().Interval, 168);
  ASSERT_TRUE(src->InitDB(dir_.Path("addresses")).ok());

  // The fake has no answer for the path yet, so the check has to end in an error and not in "no
  // update".
  auto missing = src->CheckForUpdates(lib::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "download URL not available");

  fake.Answer(std::string(kFilePath), {.Body = Full(Doc("addresses", Addr({})))});
  auto info = src->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->DownloadURL, fake.URL(std::string(kFilePath)));
  EXPECT_GT(info->Size, 0);
  // The check learns the size from the headers alone, without fetching the archive.
  EXPECT_EQ(fake.Requests().back().Method, "HEAD");

  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], std::pair(0, std::string("Stahování BeSt-Address dat...")));
  EXPECT_TRUE(fs::exists(src->base()->GetCacheDir() + "/best-full-latest.zip"));
  st = src->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(src->GetStatus()->RecordCount, 1);
  EXPECT_EQ(src->GetStatus()->SourceDate, lib::Time::DateUTC(2025, 3, 7));

  // An archive without addresses fails and the live data stays.
  fake.Answer(std::string(kFilePath), {.Body = zipfile_testing::MakeZip({{"readme.txt", "x"}})});
  ASSERT_TRUE(src->Download(lib::Background(), nullptr).ok());
  st = src->Import(lib::Background(), nullptr);
  EXPECT_EQ(st.message(), "import failed: no address records imported");
  fake.Answer(std::string(kFilePath), {.Body = "not a zip"});
  // The download succeeds on bytes that are no archive, because the content is first looked at by
  // the import.
  ASSERT_TRUE(src->Download(lib::Background(), nullptr).ok());
  st = src->Import(lib::Background(), nullptr);
  EXPECT_THAT(st.message(), StartsWith("import failed: failed to open ZIP: "));
  // Still the one address of the first import: neither failure replaced it, and the `.new`
  // database next to it is gone.
  EXPECT_EQ(src->GetStatus()->RecordCount, 1);
  EXPECT_FALSE(fs::exists(dir_.Path("addresses/belgium.db.new")));
}

}  // namespace
}  // namespace kestova::addressdb::belgium
