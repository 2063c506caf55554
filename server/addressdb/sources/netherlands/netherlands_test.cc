/*
 * Tests the Dutch import on three levels: the mapping functions, the readers of single XML
 * documents, and whole ZIP archives passed to ParseAndImport or fetched through the published
 * source. Small builders write place, public space and designation elements, and Doc wraps them in
 * one root element. Identifiers tie the pieces together: a designation's `space` names a Space id,
 * whose `place` names a Place id. A test breaks one of these links when it needs an empty town or
 * a designation that is not written.
 */
#include "server/addressdb/sources/netherlands/netherlands.h"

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
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::netherlands {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

source::XMLByteSource Bytes(const std::string& text) { return source::XMLStringSource(text); }

// The builders below write prefixed tags without declaring the prefixes, so their output is
// namespace-correct only inside this root.
std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\"?><sl:bagStand xmlns:sl=\"http://www.kadaster.nl/schemas/standlevering\" "
         "xmlns:Objecten=\"www.kadaster.nl/schemas/lvbag/imbag/objecten/v20200601\" "
         "xmlns:Objecten-ref=\"www.kadaster.nl/schemas/lvbag/imbag/objecten-ref/v20200601\">" +
         body + "</sl:bagStand>";
}

std::string Place(const std::string& id, const std::string& name) {
  return "<Objecten:Woonplaats><Objecten:identificatie domein=\"NL.IMBAG.Woonplaats\">" + id +
         "</Objecten:identificatie><Objecten:naam>" + name + "</Objecten:naam></Objecten:Woonplaats>";
}

// Two `identificatie` elements appear here under the same name: the space's own directly below the
// feature, the town's nested inside `ligtIn`. Space("S1", "Damrak", "W1") writes S1 first and W1
// second, so the reader has to tell them apart by where they stand.
std::string Space(const std::string& id, const std::string& name, const std::string& place) {
  return "<Objecten:OpenbareRuimte><Objecten:identificatie>" + id + "</Objecten:identificatie><Objecten:naam>" + name +
         "</Objecten:naam><Objecten:ligtIn><Objecten-ref:WoonplaatsRef><Objecten:identificatie>" + place +
         "</Objecten:identificatie></Objecten-ref:WoonplaatsRef></Objecten:ligtIn></Objecten:OpenbareRuimte>";
}

// The defaults form a complete designation, number 12 at 1011 AB in space S1, so a test names only
// the fields that differ. With the defaults, S1 must be in the table of public spaces for the
// address to get its street.
struct Num {
  std::string id = "N1", huisnummer = "12", huisletter, toevoeging, postcode = "1011 AB", space = "S1";
};
std::string Designation(const Num& n) {
  std::string out = "<Objecten:Nummeraanduiding><Objecten:identificatie>" + n.id + "</Objecten:identificatie>";
  out += "<Objecten:huisnummer>" + n.huisnummer + "</Objecten:huisnummer>";
  // The letter and the addition are left out as whole elements when empty, whereas number and
  // postcode are written even when blank.
  if (!n.huisletter.empty()) out += "<Objecten:huisletter>" + n.huisletter + "</Objecten:huisletter>";
  if (!n.toevoeging.empty()) {
    out += "<Objecten:huisnummertoevoeging>" + n.toevoeging + "</Objecten:huisnummertoevoeging>";
  }
  out += "<Objecten:postcode>" + n.postcode + "</Objecten:postcode>";
  out += "<Objecten:ligtAan><Objecten-ref:OpenbareRuimteRef><Objecten:identificatie>" + n.space +
         "</Objecten:identificatie></Objecten-ref:OpenbareRuimteRef></Objecten:ligtAan>";
  return out + "</Objecten:Nummeraanduiding>";
}

// A fixed time lets ImportedAt be compared exactly.
const lib::Time kAt = lib::Time::DateUTC(2025, 3, 7);

TEST(NetherlandsMapping, ProvinceFromPostcode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1011AB", "Noord-Holland"}, {"1499", "Utrecht"},   {"1500", "Noord-Holland"}, {"2500", "Zuid-Holland"},
      {"3011", "Utrecht"},         {"3511", "Gelderland"}, {"4811", "Noord-Brabant"}, {"5611", "Noord-Brabant"},
      {"5711", "Limburg"},         {"6211", "Limburg"},   {"6611", "Gelderland"},    {"7511", "Gelderland"},
      {"8011", "Overijssel"},      {"8911", "Drenthe"},   {"8511", "Drenthe"},       {"9711", "Groningen"},
      {"0123", ""},                {"1", ""},             {"", ""},                  {"AB12", ""},
  };
  // Four inputs must give no province: a leading zero ("0123"), a single character, an empty
  // string, and letters in place of digits ("AB12").
  for (const auto& [pc, province] : cases) EXPECT_EQ(getProvinceFromPostcode(pc), province) << pc;
}

// The first row joins all parts: "12" + "A" + "-" + "2" gives "12A-2", and "1011 AB" loses its
// blank. The second drops the leading zero of "012". The third shows that empty parts give an
// empty house number, with no stray hyphen.
TEST(NetherlandsMapping, ConvertToAddress) {
  struct Case {
    std::string huisnummer, letter, toevoeging, postcode, house, postal, region;
  };
  const std::vector<Case> cases = {
      {"12", "A", "2", "1011 AB", "12A-2", "1011AB", "Noord-Holland"},
      {"012", "", "", "3011", "12", "3011", "Utrecht"},
      {"", "", "", "", "", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.huisnummer + tc.letter + tc.toevoeging);
    // OpenbareRuimteID stays unset because street and town are passed in already resolved.
    Address a = convertToAddress(
        {.ID = "N1", .Huisnummer = tc.huisnummer, .Huisletter = tc.letter, .Toevoeging = tc.toevoeging,
         .Postcode = tc.postcode},
        "Damrak", "Amsterdam", kAt);
    EXPECT_EQ(a.HouseNumber, tc.house);
    EXPECT_EQ(a.PostalCode, tc.postal);
    EXPECT_EQ(a.Region, tc.region);
    EXPECT_EQ(a.Street, "Damrak");
    EXPECT_EQ(a.Municipality, "Amsterdam");
    EXPECT_EQ(a.SourceID, "N1");
    EXPECT_EQ(a.ImportedAt, kAt);
    // The search text must be built from the cleaned values, "12" and not "012" in the second row.
    EXPECT_EQ(a.SearchFull, BuildSearchFull("Damrak", tc.house, "", "Amsterdam", tc.postal));
  }
}

// The tables filled in the first half are the ones the designation reader uses in the second, so
// the ids W1, S1 and S2 have to agree across all the documents.
TEST(NetherlandsReaders, TablesAndDesignations) {
  PlaceTable places;
  // W2 has no name and is left out. W1 comes twice and the later name replaces the earlier, which
  // leaves one entry, "Mokum".
  loadWoonplaatsen(Bytes(Doc(Place("W1", "Amsterdam") + Place("W2", "") + Place("W1", "Mokum"))), places);
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places["W1"], "Mokum");
  PublicSpaceTable spaces;
  // S2 points to town W9, which is not in `places`. The space is stored all the same, as the
  // reference is resolved only when a designation uses it.
  loadOpenbareRuimtes(Bytes(Doc(Space("S1", "Damrak", "W1") + Space("S2", "Dorpsstraat", "W9"))), spaces);
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(spaces["S1"].Naam, "Damrak");
  EXPECT_EQ(spaces["S1"].WoonplaatsID, "W1");

  std::vector<Address> got;
  auto n = processNummeraanduidingen(
      lib::Background(),
      Bytes(Doc(Designation({}) + Designation({.id = "N2", .space = "S2"}) +
                Designation({.id = "N3", .space = "UNKNOWN"}))),
      [&](const Address& a) -> lib::Status {
        got.push_back(a);
        return {};
      },
      kAt, places, spaces);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // N3 names a space that is not in the table, so it has neither street nor town; it is not passed
  // on and does not count. Two of three remain.
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(got.size(), 2u);
  // Own identifier first, then the public space's inside "ligtAan".
  EXPECT_EQ(got[0].SourceID, "N1");
  EXPECT_EQ(got[0].Street, "Damrak");
  // The chain is N1 → S1 → W1, ending at the last name loaded for W1.
  EXPECT_EQ(got[0].Municipality, "Mokum");
  // The place of the public space is unknown: an empty municipality.
  EXPECT_EQ(got[1].Street, "Dorpsstraat");
  EXPECT_EQ(got[1].Municipality, "");

  // Cancellation is seen before the first token.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  // The document is valid and the insert function succeeds, so the error can come only from the
  // context.
  auto stopped = processNummeraanduidingen(
      ctx, Bytes(Doc(Designation({}))), [](const Address&) -> lib::Status { return {}; }, kAt, places, spaces);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(lib::Is(stopped.error(), lib::ErrCanceled()));
}

// Writes the given bytes as a ZIP and imports them into a database made for that call, so one test
// can run several imports.
class NetherlandsImportTest : public source_testing::ImportTest {
 protected:
  lib::Result<std::int64_t> Import(const std::string& zip, const source::ProgressFunc& progress = nullptr) {
    const std::string path = NextPath("in", ".zip");
    testutil::WriteFile(path, zip);
    NewDatabase();
    // The trigger must be set after NewDatabase, in the very database to be filled, and before the
    // parser inserts its first row.
    if (!trigger_.empty()) {
      // EXPECT is needed here: a fatal ASSERT returns without a value, which does not compile in a
      // function that returns a Result.
      EXPECT_TRUE(db_->Exec(trigger_).ok());
    }
    return ParseAndImport(lib::Background(), *db_, path, progress);
  }
  // SQL run before each import that follows its assignment; empty means none.
  std::string trigger_;
};

TEST_F(NetherlandsImportTest, EntriesByNameAndADamagedEntryEndsAtTheDamage) {
  std::string damaged = Doc(Designation({.id = "D1"}) + Designation({.id = "D2"}));
  // The text is cut right before "D2" and continued with a mismatched end tag. D1 is complete by
  // then and must be kept, while the second designation is lost.
  damaged.resize(damaged.find("D2"));
  damaged += "</Objecten:identificatie></sl:wrong><<<";
  std::vector<std::pair<int, std::string>> got;
  // Entry names decide what is read. EARLY, W0 and TXT must leave no trace, the capital ".XML" is
  // accepted, and the name holding both words is read for places only. S9 is therefore unknown and
  // N3, which refers to it, is not written.
  auto n = Import(zipfile_testing::MakeZip({
                      {"9999NUM08012025-000001.xml", Doc(Designation({.id = "EARLY"}))},
                      {"9999WPL08012025-000001.xml", Doc(Place("W0", "Ignored"))},
                      {"Woonplaats_Openbareruimte.xml",
                       Doc(Place("W1", "Amsterdam") + Space("S9", "NotAStreet", "W1"))},
                      {"OpenbareRuimte_1.XML", Doc(Space("S1", "Damrak", "W1"))},
                      {"nummeraanduiding_1.xml", damaged},
                      {"Nummeraanduiding_2.xml", Doc(Designation({.id = "N2", .huisletter = "b"}) +
                                                     Designation({.id = "N3", .space = "S9"}))},
                      {"nummeraanduiding.txt", Doc(Designation({.id = "TXT"}))},
                  }),
                  [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  // D1 from the damaged entry and N2 from the one after it: damage ends its own entry, not the
  // import.
  EXPECT_EQ(*n, 2);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SourceID, "D1");
  EXPECT_EQ(rows[0].Municipality, "Amsterdam");
  EXPECT_EQ(rows[1].SourceID, "N2");
  // The letter follows the number directly and keeps its case.
  EXPECT_EQ(rows[1].HouseNumber, "12b");
  // The whole list of reports is compared. Had W0 or S9 been loaded, one of the counts in the
  // second message would be 2.
  const std::vector<std::pair<int, std::string>> want = {
      {5, "Načítání měst a ulic..."},
      {10, "Načteno 1 měst, 1 ulic"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(NetherlandsImportTest, FailuresEndTheImport) {
  // The bytes start with the signature of a ZIP entry, but no archive structure follows, so
  // opening fails.
  auto damaged = Import("PK\x03\x04 not a zip");
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error().message(), StartsWith("failed to open ZIP: "));

  // Makes the database refuse one chosen row, which produces an insert error at a known place.
  trigger_ =
      "create trigger refuse before insert on addresses when new.source_id = 'BAD' "
      "begin select raise(abort, 'bad row'); end";
  // No entry supplies places, so the town stays empty; the street alone is enough for a
  // designation to be inserted.
  auto refused = Import(zipfile_testing::MakeZip(
      {{"openbareruimte.xml", Doc(Space("S1", "Damrak", "W1"))},
       {"nummeraanduiding_1.xml", Doc(Designation({}) + Designation({.id = "BAD"}))},
       {"nummeraanduiding_2.xml", Doc(Designation({.id = "N2"}))}}));
  ASSERT_FALSE(refused.ok());
  // The number counts the rows written before the failure: N1 went in, BAD did not, hence 1.
  EXPECT_EQ(refused.error().message(), "insert failed at record 1: bad row");
}

TEST(NetherlandsSource, DownloadsChecksAndImports) {
  // Keeps requests to the local fake server from going through a proxy set in the environment.
  // This has to come before the first request.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  testutil::HTTPFake fake;
  testutil::TempDir dir;
  lib::FakeClock clock{lib::Time::DateLocal(2025, 3, 7, 12, 0, 0)};
  auto src = New({.Host = fake.URL(""), .Clock = &clock});
  EXPECT_EQ(src->ID(), "netherlands");
  EXPECT_EQ(src->GetAutoUpdateConfig().Interval, 720);
  ASSERT_TRUE(src->InitDB(dir.Path("addresses")).ok());
  // The fake has no answer for the path yet. A missing file is reported as not available, not as
  // an error.
  auto missing = src->CheckForUpdates(lib::Background());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Available);

  fake.Answer(std::string(kFilePath),
              {.Body = zipfile_testing::MakeZip({{"openbareruimte.xml", Doc(Space("S1", "Damrak", "W1"))},
                                                 {"nummeraanduiding.xml", Doc(Designation({}))}})});
  auto info = src->CheckForUpdates(lib::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Available);
  EXPECT_EQ(info->DownloadURL, fake.URL(std::string(kFilePath)));
  std::vector<std::pair<int, std::string>> got;
  ASSERT_TRUE(src->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); }).ok());
  EXPECT_EQ(got.at(0), std::pair(0, std::string("Stahování BAG dat...")));
  EXPECT_TRUE(fs::exists(src->base()->GetCacheDir() + "/lvbag-extract-nl.zip"));
  lib::Status st = src->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(src->GetStatus()->RecordCount, 1);

  // This archive has no public spaces, so S1 cannot be resolved and nothing is written. An import
  // without addresses must fail and leave the earlier record count of 1 in place.
  fake.Answer(std::string(kFilePath), {.Body = zipfile_testing::MakeZip({{"nummeraanduiding.xml", Doc(Designation({}))}})});
  ASSERT_TRUE(src->Download(lib::Background(), nullptr).ok());
  st = src->Import(lib::Background(), nullptr);
  EXPECT_EQ(st.message(), "import failed: no address records imported");
  EXPECT_EQ(src->GetStatus()->RecordCount, 1);
}

}  // namespace
}  // namespace kestova::addressdb::netherlands
