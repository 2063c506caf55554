/*
 * Builds small GML archives from strings, imports them into a temporary database and compares the
 * stored rows with expected text. Each helper at the top gives one feature and GML() wraps a run
 * of them into a document, so the order of the calls in a test is the order in which the importer
 * meets the features. The archive tests call ParseAndImport directly and read the result back from
 * db_. The last fixture drives the complete source instead, from download to update check, against
 * a fake HTTP server.
 */
#include "server/addressdb/sources/poland/poland.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::poland {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

std::string Locality(std::string_view id, std::string_view inner) {
  return lib::Sprintf("<gml:featureMember><prg:AD_Miejscowosc gml:id=\"%s\">%s</prg:AD_Miejscowosc></gml:featureMember>\n",
                      id, inner);
}
std::string Locality(std::string_view id, std::string_view name, std::string_view teryt) {
  return Locality(id, lib::Sprintf("<prg:nazwa>%s</prg:nazwa><prg:TERYTGminy>%s</prg:TERYTGminy>", name, teryt));
}
// The first part of the name and the second full name are decoys: a row that shows "x" or "later"
// as its street means that the wrong element was read.
std::string Street(std::string_view id, std::string_view name) {
  return lib::Sprintf(
      "<gml:featureMember><prg:AD_UlicaPlac gml:id=\"%s\"><prg:nazwaGlownaCzesc>x</prg:nazwaGlownaCzesc>"
      "<prg:nazwaPelna>%s</prg:nazwaPelna><prg:nazwaPelna>later</prg:nazwaPelna></prg:AD_UlicaPlac></gml:featureMember>\n",
      id, name);
}
// The gml:id has the prefix "P." and bt:lokalnyId has not, so a row that begins with "1" and not
// "P.1" shows where the record's id comes from. The extra XML goes last, which lets a test repeat
// an element and see which value wins.
std::string Point(std::string_view id, std::string_view locality, std::string_view street, std::string_view number,
                  std::string_view postal = "", std::string_view extra = "") {
  std::string s = lib::Sprintf("<gml:featureMember><prg:AD_PunktAdresowy gml:id=\"P.%s\"><prg:idIIP><bt:BT_Identyfikator>"
                               "<bt:lokalnyId>%s</bt:lokalnyId></bt:BT_Identyfikator></prg:idIIP>",
                               id, id);
  // An empty reference leaves the element out. The locality is an empty-element tag and the street
  // a start and end pair, so both spellings pass through the reader.
  if (!locality.empty()) s += lib::Sprintf("<prg:miejscowosc xlink:href=\"%s\"/>", locality);
  if (!street.empty()) s += lib::Sprintf("<prg:ulica2 xlink:href=\"%s\"></prg:ulica2>", street);
  s += lib::Sprintf("<prg:numerPorzadkowy>%s</prg:numerPorzadkowy><prg:kodPocztowy>%s</prg:kodPocztowy>%s", number,
                    postal, extra);
  return s + "</prg:AD_PunktAdresowy></gml:featureMember>\n";
}
std::string GML(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gml:FeatureCollection xmlns:gml=\"http://www.opengis.net/gml/3.2\" xmlns:prg=\"urn:prg\" "
         "xmlns:bt=\"urn:bt\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n" +
         body + "</gml:FeatureCollection>\n";
}

class PolandArchiveTest : public source_testing::ImportTest {
 protected:
  lib::Result<std::int64_t> Import(const zipfile_testing::Entries& entries,
                                   const source::ProgressFunc& progress = nullptr) {
    const std::string path = NextPath("in", ".zip");
    zipfile_testing::WriteZip(path, entries);
    return ParseAndImport(lib::Background(), NewDatabase(), path, progress);
  }
};

// M1 carries two names and two codes: the first name is kept, but the last code, whose "14" gives
// mazowieckie. "9" is too short for a voivodeship and "99" is not in the table, yet both
// localities still serve their points with that column blank.
TEST_F(PolandArchiveTest, AddressPointsAreResolvedThroughTheFeaturesBeforeThem) {
  auto n = Import({{"a.gml", GML(Locality("M1", "<prg:nazwa>Warszawa</prg:nazwa><prg:nazwa>Inna</prg:nazwa>"
                                               "<prg:TERYTGminy>0201011</prg:TERYTGminy>"
                                               "<prg:TERYTGminy>1465011</prg:TERYTGminy>") +
                                 Locality("M2", "Kraków", "9") + Locality("M3", "Nowhere", "9901") +
                                 Street("S1", "ulica Marszałkowska") +
                                 Point("1", "#M1", "#S1", "05", "00-001") +                 // references with "#"
                                 Point("2", "M1", "S1", "", "00-950") +           // and without
                                 Point("3", "#M2", "", "7") +                     // no street
                                 Point("4", "#M3", "#S9", "8", "") +              // an unknown street
                                 Point("5", "#M4", "#S1", "9") +                  // a locality defined later
                                 Point("6", "", "#S1", "10") +                    // no locality
                                 Point("7", "#M1", "", "1", "00 001",
                                       "<prg:numerPorzadkowy>2</prg:numerPorzadkowy>"
                                       "<bt:lokalnyId>other</bt:lokalnyId>") +  // the last number, the first id
                                 Locality("M4", "Gdańsk", "2261011"))}});
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Points 5 and 6 are dropped for want of a known locality, while the unknown street of point 4
  // only blanks its street. Values are stored cleaned: the number "05" becomes "5" and the postal
  // code "00 001" becomes "00001".
  EXPECT_EQ(*n, 5);
  EXPECT_THAT(testing::AddressRows(*db_),
              ElementsAre("1|mazowieckie||Warszawa||ulica Marszałkowska|5||00-001",
                          "2|mazowieckie||Warszawa||ulica Marszałkowska|||00-950", "3|||Kraków|||7||",
                          "4|||Nowhere|||8||", "7|mazowieckie||Warszawa|||2||00001"));
}

// readme.txt is passed over although its content is valid GML. Point 2 stands before the M1 of its
// own entry and point 4 has no M1 in its entry, so neither may pick up the locality that an
// earlier entry defined.
TEST_F(PolandArchiveTest, EveryGMLEntryIsReadWithTablesOfItsOwn) {
  std::vector<std::pair<int, std::string>> got;
  auto n = Import({{"A.GML", GML(Locality("M1", "Łódź", "1061011") + Point("1", "#M1", "", "1"))},
                   {"readme.txt", GML(Locality("M9", "X", "10") + Point("9", "#M9", "", "1"))},
                   {"dir/b.gml", GML(Point("2", "#M1", "", "2") + Locality("M1", "Lublin", "0663011") +
                                     Point("3", "#M1", "", "3"))},
                   {"c.gml", GML(Point("4", "#M1", "", "4"))}},
                  [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_THAT(testing::AddressRows(*db_), ElementsAre("1|łódzkie||Łódź|||1||", "3|lubelskie||Lublin|||3||"));
  // Progress counts the three GML entries, not the four in the archive. They share 90 percent, so
  // they start at 5, 5 + 30 and 5 + 60.
  EXPECT_THAT(got, ElementsAre(std::pair(5, std::string("Nalezeno 3 GML souborů")),
                               std::pair(5, std::string("Zpracování 1/3: A.GML")),
                               std::pair(35, std::string("Zpracování 2/3: dir/b.gml")),
                               std::pair(65, std::string("Zpracování 3/3: c.gml")),
                               std::pair(96, std::string("Finalizace 2 adres..."))));
}

TEST_F(PolandArchiveTest, ADamagedEntryIsGivenUpAndTheNextOnesAreRead) {
  std::string truncated = GML(Locality("M1", "Opole", "1661011") + Point("1", "#M1", "", "1") +
                              Point("2", "#M1", "", "2"));
  // The 40 bytes kept of point 2 are the 19 of the featureMember tag and 21 of the next tag, up to
  // the end of its name. The text thus stops inside a start tag, after point 1 has been closed.
  truncated.resize(truncated.find("<gml:featureMember><prg:AD_PunktAdresowy gml:id=\"P.2\"") + 40);
  auto n = Import({{"a.gml", truncated},
                   {"b.gml", GML(Locality("M1", "Sopot", "2264011") + "<prg:x>&nbsp;</y>" + Point("3", "#M1", "", "3"))},
                   {"c.gml", GML(Locality("M1", "Ełk", "2804011") + Point("4", "#M1", "", "4"))}});
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The records of the damaged entries stay stored but are not counted.
  EXPECT_EQ(*n, 1);
  EXPECT_THAT(testing::AddressRows(*db_), ElementsAre("1|opolskie||Opole|||1||", "4|warmińsko-mazurskie||Ełk|||4||"));
}

TEST_F(PolandArchiveTest, AnInsertErrorEndsTheWholeImport) {
  db_ = testing::NewDatabase(dir_.Path("refusing.db"));
  {
    // The inner block ends the statement and then the lease before the import uses the same
    // database.
    auto lease = db_->Borrow(lib::Background());
    ASSERT_TRUE(lease.ok());
    auto stmt = Statement::Prepare(**lease,
                                   "CREATE TRIGGER refuse BEFORE INSERT ON addresses WHEN NEW.source_id = 'bad' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message();
    ASSERT_TRUE(stmt->Step().ok());
  }
  zipfile_testing::WriteZip(dir_.Path("in.zip"),
                            {{"a.gml", GML(Locality("M1", "Opole", "16") + Point("1", "#M1", "", "1") +
                                           Point("bad", "#M1", "", "2"))},
                             {"b.gml", GML(Locality("M1", "Opole", "16") + Point("3", "#M1", "", "3"))}});
  auto n = ParseAndImport(lib::Background(), *db_, dir_.Path("in.zip"), nullptr);
  ASSERT_FALSE(n.ok());
  // The number counts the records inserted before the failing one, here point 1. That record is
  // gone afterwards too, and b.gml adds nothing, hence the count of 0 below.
  EXPECT_THAT(n.error().message(), ::testing::StartsWith("insert failed at record 1: "));
  EXPECT_EQ(*GetRecordCount(*db_), 0);
}

TEST_F(PolandArchiveTest, AnArchiveThatCannotBeImportedFails) {
  auto none = Import({{"readme.txt", "x"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no GML files found in archive");
  // The file begins with a ZIP signature but has no archive behind it, so opening it is what
  // fails.
  testutil::WriteFile(dir_.Path("bad.zip"), "PK\x03\x04 not a zip");
  auto bad = ParseAndImport(lib::Background(), *db_, dir_.Path("bad.zip"), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to open ZIP: "));

  // The context is canceled before the call, so the import must return the context's own error,
  // without a prefix, and store nothing.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  zipfile_testing::WriteZip(dir_.Path("ok.zip"), {{"a.gml", GML(Locality("M1", "Opole", "16") + Point("1", "#M1", "", "1"))}});
  auto ended = ParseAndImport(ctx, *db_, dir_.Path("ok.zip"), nullptr);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "context canceled");
  EXPECT_EQ(*GetRecordCount(*db_), 0);
}

TEST(PolandConfig, TheSourcesRow) {
  const source::SourceConfig c = Config();
  EXPECT_EQ(c.ID, "poland");
  EXPECT_EQ(c.Name, "PRG - Państwowy Rejestr Granic");
  EXPECT_EQ(c.Country, "POL");
  EXPECT_EQ(c.Description, "Państwowy Rejestr Granic i Powierzchni Jednostek Podziałów Terytorialnych Kraju (Geoportal)");
  EXPECT_EQ(c.DefaultAutoUpdateInterval, 720);
}

TEST(PolandNames, VoivodeshipsAndReferences) {
  EXPECT_EQ(getVoivodeshipFromTERYT("1465011"), "mazowieckie");
  EXPECT_EQ(getVoivodeshipFromTERYT("32"), "zachodniopomorskie");
  EXPECT_EQ(getVoivodeshipFromTERYT("1"), "");
  EXPECT_EQ(getVoivodeshipFromTERYT("9901"), "");
  EXPECT_EQ(getVoivodeshipFromTERYT("01"), "");

  // Each attribute name occurs with and without a prefix and with different values, to show that
  // position decides. The doubled "#" shows that one is removed and no more.
  source::XMLToken t{.Kind = source::XMLToken::Start,
                     .Name = "prg:ulica2",
                     .Attrs = {{"gml:id", "U1"}, {"id", "U2"}, {"xlink:href", "##S1"}, {"href", "S2"}},
                     .Data = {}};
  EXPECT_EQ(getGmlID(t), "U1");
  EXPECT_EQ(getXlinkHref(t), "#S1");
  EXPECT_EQ(getXlinkHref(source::XMLToken{}), "");
}

class PolandTest : public source_testing::SourceTest<Source> {
 protected:
  void SetUp() override { src_ = New(Options()); }
};

// One long scenario, because each step needs the one before: the import reads what the download
// left in the cache folder, and the last import must find live data to keep.
TEST_F(PolandTest, DownloadImportAndUpdateCheckAgainstTheGeoportal) {
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());
  // The fake server has no answer for this path yet, which the check reports as not available and
  // not as an error.
  auto missing = src_->checkUpdates(lib::Background(), {});
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->Available);
  EXPECT_EQ(missing->Size, 0);

  const std::string zip = zipfile_testing::MakeZip(
      {{"PRG_punkty.gml", GML(Locality("M1", "Warszawa", "1465011") + Street("S1", "ulica Prosta") +
                              Point("1", "#M1", "#S1", "51", "00-838"))}});
  fake_.Answer(std::string(kFilePath), {.Body = zip});
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], std::pair(0, std::string("Stahování PRG dat...")));
  EXPECT_TRUE(fs::exists(src_->base()->GetCacheDir() + "/PRG-punkty_adresowe.zip"));
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-03-07");
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(testing::AddressRows(*src_->GetDB()), ElementsAre("1|mazowieckie||Warszawa||ulica Prosta|51||00-838"));

  auto check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  EXPECT_TRUE(check->Available);
  EXPECT_EQ(check->Size, static_cast<std::int64_t>(zip.size()));
  EXPECT_EQ(check->DownloadURL, fake_.URL(std::string(kFilePath)));
  EXPECT_EQ(check->LatestDate, clock_.Now());

  // An archive without an address point fails the import; the live data stays.
  zipfile_testing::WriteZip(src_->base()->GetCacheDir() + "/PRG-punkty_adresowe.zip",
                            {{"a.gml", GML(Locality("M1", "Warszawa", "14"))}});
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "import failed: no address records imported");
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 1);

  // A connection that cannot be made is an error of the check, unlike the missing file at the
  // start, which was an ordinary reply.
  auto gone = New({.Host = "http://127.0.0.1:1", .Clock = &clock_})->checkUpdates(lib::Background(), {});
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("failed to check for updates: "));
}

}  // namespace
}  // namespace kestova::addressdb::poland
