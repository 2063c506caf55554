/*
 * Drives the Portuguese source from feed XML to database rows, one layer at a time. Pure functions
 * come first: picking archive addresses out of a feed, deriving a file name, and scanning GML text
 * into addresses passed to a sink. Real ZIP archives in a temporary folder are then imported into
 * a database and the rows read back. At the end a TLS fake plays the publisher, and the whole
 * source is run in its working order: download, import, update check. Small builders assemble the
 * XML, so a test can vary one link, locator or component at a time.
 */
#include "server/addressdb/sources/portugal/portugal.h"

#include <cstdint>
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
#include "x509/test_certs.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::portugal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
namespace testcerts = kestova::server::testcerts;

// The category term carries the reference system that decides whether an entry is read. Links are
// appended in the order given, which lets a test check first-seen order.
std::string Entry(std::string_view crs, const std::vector<std::string>& links) {
  std::string out = lib::Sprintf(R"(<entry><title>x</title><category term="%s" label="WGS 84"/>)", crs);
  for (const std::string& l : links) out += l;
  return out + "</entry>";
}
std::string Link(std::string_view href, std::string_view rel = "alternate",
                 std::string_view type = "application/x-gmz") {
  // With both defaults the link passes the two filters on rel and type, so a test overrides just
  // the one it wants to fail.
  return lib::Sprintf(R"(<link href="%s" rel="%s" type="%s"/>)", href, rel, type);
}
std::string Feed(const std::vector<std::string>& entries) {
  std::string out = R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><title>BNM</title>)";
  for (const std::string& e : entries) out += e;
  return out + "</feed>";
}
const std::string k4326(kCRS4326);

TEST(PortugalFeed, TheArchivesOfTheWGS84EntriesAreListedOnce) {
  const std::string xml = Feed({
      Entry(k4326, {Link("http://h/f/a.zip"), Link("https://h/f/b.zip"), Link("http://h/f/a.zip"),
                    Link("http://h/f/c.zip", "describedby"), Link("http://h/f/d.zip", "alternate", "application/zip"),
                    Link("http://h/f/..%2Fx.zip"), Link("http://h/f/"), Link("http://h/f/%zz.zip")}),
      Entry("http://www.opengis.net/def/crs/EPSG/0/3763", {Link("http://h/f/e.zip")}),
      Entry("https://www.opengis.net/def/crs/EPSG/0/4326", {Link("http://h/f/f.zip")}),
      Entry(k4326, {Link("https://h/f/b.zip"), Link("http://h/f/g%20h.zip?t=1#x")}),
  });
  auto urls = ArchiveURLs(xml);
  ASSERT_TRUE(urls.ok()) << urls.error().message();
  EXPECT_THAT(*urls, ElementsAre("https://h/f/a.zip", "https://h/f/b.zip", "https://h/f/g%20h.zip?t=1#x"));

  struct Case {
    std::string name, xml, want;
  };
  const std::vector<Case> bad = {
      {"not XML", "<feed", "failed to parse XML: "},
      {"another root", "<rss/>", "failed to parse XML: expected element type <feed> but have <rss>"},
  };
  // Both a text that does not parse and well-formed XML with a foreign root come back as errors.
  // Neither is taken for a feed without archives.
  for (const Case& tc : bad) {
    SCOPED_TRACE(tc.name);
    auto got = ArchiveURLs(tc.xml);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(tc.want));
  }
}

TEST(PortugalFeed, AFileNameIsTheDecodedLastSegment) {
  // The order of the steps shows in these rows. Query and fragment are cut before the last slash
  // is looked for, or "?x=/1#/f" would yield "f". The checks run on the decoded name, which is why
  // "%2E%2E" is refused as ".." and "..%2Fetc%2Fx" for its slashes. A plus sign stays a plus,
  // since this is path decoding and not form decoding. "%2." and a trailing "%" are incomplete
  // escapes and refuse the whole name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://h/a/b/CDG_1.zip", "CDG_1.zip"},
      {"https://h/a/x%20y.zip?x=/1#/f", "x y.zip"},
      {"https://h/a/x+y.zip", "x+y.zip"},
      {"https://h/a/", std::nullopt},
      {"https://h/a/.", std::nullopt},
      {"https://h/a/..", std::nullopt},
      {"https://h/a/%2E%2E", std::nullopt},
      {"https://h/a/..%2Fetc%2Fx", std::nullopt},
      {"https://h/a/a%5Cb.zip", std::nullopt},
      {"https://h/a/a%0Ab.zip", std::nullopt},
      {"https://h/a/a%7F.zip", std::nullopt},
      {"https://h/a/a%2.zip", std::nullopt},
      {"https://h/a/a%", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(FileName(url), want) << url;
}

// An address on one line, its components given by reference.
std::string AddressGML(std::string_view id, const std::vector<std::string>& refs, std::string_view locators = "") {
  // The localId differs from the gml:id on purpose: "A1" gives "A1-local", so an expected SourceID
  // shows which of the two was read. The address stays on one line because the scan does not match
  // one that is spread over several.
  std::string out = lib::Sprintf(R"(<ad:Address gml:id="%s"><ad:inspireId><base:Identifier><base:localId>%s</base:localId></base:Identifier></ad:inspireId>)",
                                 id, std::string(id) + "-local");
  out += locators;
  for (const std::string& r : refs) out += lib::Sprintf(R"(<ad:component xlink:href="#%s"/>)", r);
  return out + "</ad:Address>\n";
}
std::string Locator(std::string_view designator, std::string_view type) {
  // The text sits in a designator element nested inside another of the same name, and the last
  // segment of the type URI tells a house number from a unit number.
  return lib::Sprintf(
      "<ad:locator><ad:AddressLocator><ad:designator><ad:LocatorDesignator><ad:designator>%s</ad:designator>"
      "<ad:type codeSpace=\"x\">http://inspire.ec.europa.eu/codelist/LocatorDesignatorTypeValue/%s</ad:type>"
      "</ad:LocatorDesignator></ad:designator></ad:AddressLocator></ad:locator>",
      designator, type);
}
std::string Named(std::string_view element, std::string_view id, std::string_view text) {
  // The id on the opening tag is what a component's "#id" refers to. The closing newline keeps
  // neighbouring elements on separate lines.
  return lib::Sprintf(R"(<ad:%s gml:id="%s"><ad:name><gn:GeographicalName><gn:spelling><gn:SpellingOfName><gn:text>%s</gn:text></gn:SpellingOfName></gn:spelling></gn:GeographicalName></ad:name></ad:%s>)",
                      element, id, text, element) +
         "\n";
}

// A GML file of the address base in the form the patterns read.
std::string SampleGML() {
  // One sample serves many tests, and it yields three addresses from its five: A1, A3 and A4.
  // Adding or removing an address shifts the counts, row lists and record index expected further
  // down. AU2 is defined twice to fix which definition wins, and TN2 and A5 are broken over lines
  // to fix what is not matched.
  std::string g = "<?xml version=\"1.0\"?>\n<gml:FeatureCollection>\n";
  g += Named("ThoroughfareName", "TN1", "Rua Augusta");
  g += "<ad:ThoroughfareName gml:id=\"TN2\">\n<gn:text>Rua Partida</gn:text>\n</ad:ThoroughfareName>\n";
  g += R"(<ad:PostalDescriptor gml:id="PD1"><ad:postName><gn:GeographicalName><gn:spelling><gn:SpellingOfName><gn:text>LISBOA</gn:text></gn:SpellingOfName></gn:spelling></gn:GeographicalName></ad:postName><ad:postCode>1100-053</ad:postCode></ad:PostalDescriptor>)"
       "\n";
  g += Named("AdminUnitName", "AU0", "PORTUGAL");
  g += Named("AdminUnitName", "AU1", "Lisboa");
  g += Named("AdminUnitName", "AU2", "Porto");
  g += Named("AdminUnitName", "AU2", "Porto (later)");
  g += AddressGML("A1", {"AU0", "TN1", "PD1"}, Locator(" 12 ", "addressNumber"));
  g += AddressGML("A2", {"AU0"}, Locator("1", "addressNumber"));
  g += AddressGML("A3", {"AU1", "AU2"}, Locator("3", "unitIdentifier") + Locator("7B", "buildingIdentifier"));
  g += AddressGML("A4", {"TN2", "AU2"}, Locator("2", "unitIdentifier"));
  g += "<ad:Address gml:id=\"A5\">\n<ad:component xlink:href=\"#TN1\"/>\n</ad:Address>\n";
  return g + "</gml:FeatureCollection>\n";
}

TEST(PortugalGML, AddressesAreResolvedThroughTheirComponents) {
  std::vector<std::string> got;
  // Joining the fields with bars makes an empty one visible: "A3-local|Lisboa||7B|" has neither
  // street nor postal code.
  auto n = parseGMLText(lib::Background(), SampleGML(), lib::Time::FromUnix(0), [&](const Address& a) -> lib::Status {
    got.push_back(a.SourceID + "|" + a.Municipality + "|" + a.Street + "|" + a.HouseNumber + "|" + a.PostalCode);
    return {};
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The count covers the addresses handed to the sink, so A2 and A5 are missing from it. The list
  // below also shows that " 12 " is trimmed to "12", and that A3, which refers to Lisboa and then
  // Porto, takes the first.
  EXPECT_EQ(*n, 3);
  // A1: the postal name over "PORTUGAL"; A2: only "PORTUGAL", no street;
  // A3: a unit number is no house number; A4: the street on several lines
  // is not read, the later name of a unit wins; A5: spread over lines.
  EXPECT_THAT(got, ElementsAre("A1-local|LISBOA|Rua Augusta|12|1100-053", "A3-local|Lisboa||7B|",
                               "A4-local|Porto (later)|||"));
}

// The patterns match byte by byte: letters outside ASCII, inside a name or
// in what a lazy span passes over, come out as the file holds them.
TEST(PortugalGML, NamesKeepTheirLettersOutsideASCII) {
  std::string g = "<gml:FeatureCollection>\n";
  // The note between the id and gn:text holds two-byte letters that the pattern has to cross
  // before it reaches the name.
  g += "<ad:ThoroughfareName gml:id=\"TN\"><gn:nota>Designação oficial</gn:nota><gn:text>Rua de São João</gn:text></ad:ThoroughfareName>\n";
  g += Named("AdminUnitName", "AU", "Póvoa de Varzim");
  g += AddressGML("Á1", {"AU", "TN"}, Locator("12º", "addressNumber"));
  g += "</gml:FeatureCollection>\n";
  std::vector<std::string> got;
  auto n = parseGMLText(lib::Background(), g, lib::Time::FromUnix(0), [&](const Address& a) -> lib::Status {
    got.push_back(a.SourceID + "|" + a.Municipality + "|" + a.Street + "|" + a.HouseNumber);
    return {};
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_THAT(got, ElementsAre("Á1-local|Póvoa de Varzim|Rua de São João|12º"));
}

TEST(PortugalGML, ASinkFailureOrCancellationEndsTheScan) {
  int calls = 0;
  // The sample would deliver three addresses, so a single call proves that the scan stopped at the
  // failure. The sink's error comes back without a prefix.
  auto n = parseGMLText(lib::Background(), SampleGML(), lib::Time::FromUnix(0), [&](const Address&) -> lib::Status {
    ++calls;
    return lib::Error("disk full");
  });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // Cancelling before the call means that the scan has to look at the context itself. The sink
  // here succeeds and could not end it.
  cancel();
  n = parseGMLText(ctx, SampleGML(), lib::Time::FromUnix(0), [&](const Address&) -> lib::Status { return {}; });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), ctx->Err().message());
}

class PortugalFileTest : public source_testing::ImportTest {
 protected:
  // The tests read the rows back through db_ afterwards. Those that need a particular database
  // file or cap set db_ themselves and call the import function directly.
  lib::Result<std::int64_t> Import(const std::string& dir, const source::ProgressFunc& progress = nullptr) {
    return ParseAndImport(lib::Background(), NewDatabase(), dir, progress);
  }
};

TEST_F(PortugalFileTest, EveryGMLFileOfEveryArchiveIsRead) {
  const std::string dir = dir_.Path("gml");
  fs::create_directories(dir);
  // The archives are written in the order b, a, yet a.zip's row is expected first, so they are
  // read by name. The extension inside an archive matches in any case ("NORTE.GML"), readme.txt is
  // ignored despite its valid content, and the loose d.gml is not an archive. In one.gml the
  // address precedes the unit it refers to, so references are resolved regardless of order. The
  // total is 1 from a.zip plus 3 from b.zip; c.zip cannot be opened and is passed over without
  // failing the import.
  zipfile_testing::WriteZip(dir + "/b.zip", {{"x/NORTE.GML", SampleGML()}, {"readme.txt", SampleGML()}});
  zipfile_testing::WriteZip(dir + "/a.zip", {{"broken.gml", "<ad:Address gml:id=\"Z\">"},
                                             {"one.gml", AddressGML("Z1", {"AU"}) + Named("AdminUnitName", "AU", "Faro")}});
  testutil::WriteFile(dir + "/c.zip", "not an archive");
  testutil::WriteFile(dir + "/d.gml", SampleGML());
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(dir, [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 4);
  EXPECT_THAT(testing::AddressRows(*db_),
              ElementsAre("Z1-local|||Faro|||||", "A1-local|||LISBOA||Rua Augusta|12||1100-053",
                          "A3-local|||Lisboa|||7B||", "A4-local|||Porto (later)|||||"));
  // The percentages run from 5 in steps of 30, a third of 90, giving 35 and 65 for the second and
  // third archive. The first would also stand at 5, where just the summary line is expected.
  EXPECT_THAT(got, ElementsAre(std::pair(5, std::string("Nalezeno 3 ZIP souborů")),
                               std::pair(35, std::string("2/3: b.zip")), std::pair(65, std::string("3/3: c.zip"))));

  const std::string empty = dir_.Path("empty");
  fs::create_directories(empty);
  // Unlike the names inside an archive, the archive's own extension is matched in lower case, so
  // this folder counts as having none. A folder that does not exist gives a different error from
  // one without archives.
  testutil::WriteFile(empty + "/a.ZIP", "");
  n = Import(empty);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "no ZIP files found in " + empty);
  n = Import(dir_.Path("none"));
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), ::testing::StartsWith("failed to list ZIP files: "));
}

TEST_F(PortugalFileTest, AGMLFileOverTheCapIsPassedOverAndTheOthersAreRead) {
  const std::string dir = dir_.Path("gml");
  fs::create_directories(dir);
  const std::string big = SampleGML();
  const std::string one = AddressGML("Z1", {"AU"}) + Named("AdminUnitName", "AU", "Faro");
  // The second case sets the cap one byte below the big file. This guards that the small one still
  // fits under it, or the expected count of 1 would be wrong.
  ASSERT_GT(big.size(), one.size());
  zipfile_testing::WriteZip(dir + "/a.zip", {{"big.gml", big}, {"one.gml", one}});
  struct Case {
    std::int64_t cap;
    std::int64_t want;
  };
  // The cap is inclusive: at exactly the big file's size both files are read, 3 + 1 = 4, and one
  // byte less leaves the 1 of the small file. Each case gets its own database, so the rows checked
  // after the loop are those of the second.
  for (const Case& c : {Case{static_cast<std::int64_t>(big.size()), 4}, Case{static_cast<std::int64_t>(big.size()) - 1, 1}}) {
    SCOPED_TRACE(c.cap);
    db_ = testing::NewDatabase(dir_.Path("cap" + std::to_string(c.cap) + ".db"));
    auto n = ParseAndImportCapped(lib::Background(), *db_, dir, nullptr, c.cap);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  EXPECT_THAT(testing::AddressRows(*db_), ElementsAre("Z1-local|||Faro|||||"));
  EXPECT_EQ(kMaxGMLBytes, std::int64_t{1} << 30);
}

TEST_F(PortugalFileTest, AnInsertErrorEndsTheWholeImport) {
  const std::string dir = dir_.Path("gml");
  fs::create_directories(dir);
  zipfile_testing::WriteZip(dir + "/a.zip", {{"a.gml", SampleGML()}});
  zipfile_testing::WriteZip(dir + "/b.zip", {{"b.gml", SampleGML()}});
  db_ = testing::NewDatabase(dir_.Path("refusing.db"));
  // The trigger is added after the database is made, because the addresses table has to exist by
  // then. A1 is record 0 and A2 is dropped before insertion, so A3 fails as record 1. The empty
  // table afterwards shows that A1, inserted just before, was rolled back. A refused insert is
  // fatal, unlike an unreadable archive.
  testing::Shell(dir_, dir_.Path("refusing.db"),
                 "CREATE TRIGGER refuse BEFORE INSERT ON addresses "
                 "WHEN NEW.source_id = 'A3-local' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto n = ParseAndImport(lib::Background(), *db_, dir, nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), ::testing::StartsWith("insert failed at record 1: "));
  EXPECT_THAT(n.error().message(), HasSubstr("refused"));
  EXPECT_THAT(testing::AddressRows(*db_), IsEmpty());
}

// The publisher is a TLS fake of its own.
class PortugalTest : public source_testing::Fixture {
 protected:
  void SetUp() override {
    auto key = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions co;
    co.common_name = "inspire";
    co.subject_alt_name = "IP:127.0.0.1";
    const std::string cert = testcerts::CertificatePEM(testcerts::SelfSigned(key, co));
    testutil::WriteFile(dir_.Path("ca.pem"), cert);
    setenv("SSL_CERT_FILE", dir_.Path("ca.pem").c_str(), 1);
    fake_ = std::make_unique<testutil::HTTPFake>(testutil::HTTPFakeTLS{.CertPEM = cert, .KeyPEM = testcerts::PKCS8PEM(key)});
    src_ = New({.Host = fake_->URL("")});
  }
  // The environment belongs to the process, so the variable would otherwise carry over into later
  // tests.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  // Every feed empty but the first, which lists `entries`.
  void Serve(const std::vector<std::string>& entries) {
    // The second answer for the first feed replaces the empty one set by the loop. All feeds need
    // an answer, since one that cannot be read ends the download.
    for (std::string_view f : kFeeds) fake_->Answer(std::string(f), {.Body = Feed({})});
    fake_->Answer(std::string(kFeeds[0]), {.Body = Feed(entries)});
  }
  // The address of `path` on the fake as a feed writes it.
  std::string Plain(std::string_view path) { return "http://" + fake_->URL(path).substr(8); }
  std::vector<std::string> Targets() {
    // The requests stay in order of arrival and keep their query, so tests can compare both order
    // and exact address.
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  // Declared before src_, so that the source is released first and the server it talks to outlives
  // it.
  std::unique_ptr<testutil::HTTPFake> fake_;
  std::shared_ptr<Source> src_;
};

TEST(PortugalConfig, TheSourcesRow) {
  const source::SourceConfig c = Config();
  EXPECT_EQ(c.ID, "portugal");
  EXPECT_EQ(c.Name, "Base Nacional de Moradas");
  EXPECT_EQ(c.Country, "PRT");
  EXPECT_EQ(c.Description, "Portuguese National Address Base (INE - Instituto Nacional de Estatística)");
  EXPECT_EQ(c.DefaultAutoUpdateInterval, 8760);
}

TEST_F(PortugalTest, DownloadImportAndUpdateCheckAgainstTheService) {
  ASSERT_EQ(fake_->URL("").rfind("https://", 0), 0u);
  const std::string zip = zipfile_testing::MakeZip({{"norte.gml", SampleGML()}});
  Serve({Entry(k4326, {Link(Plain("/files/a.zip")), Link(Plain("/files/a.zip")), Link(Plain("/files/..%2Fevil.zip"))}),
         Entry("http://www.opengis.net/def/crs/EPSG/0/3763", {Link(Plain("/files/b.zip"))}),
         Entry(k4326, {Link(Plain("/files/c%20d.zip?v=2"))})});
  fake_->Answer("/files/a.zip", {.Body = zip});
  // The archive is answered with and without its query, so a request that dropped "?v=2" would
  // still succeed. The comparison of the request targets below is what catches it.
  fake_->Answer("/files/c%20d.zip?v=2", {.Body = zipfile_testing::MakeZip({{"x.txt", "x"}})});
  fake_->Answer("/files/c%20d.zip", {.Body = zipfile_testing::MakeZip({{"x.txt", "x"}})});
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());

  // Importing before a download is refused with a message that names the missing step.
  lib::Status st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no downloaded files found, run download first");

  std::vector<std::pair<int, std::string>> got;
  st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string folder = src_->base()->GetCacheDir() + "/gml";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
  // Directory iteration has no defined order, hence the sort. The second file is stored under its
  // decoded name without the query, "c d.zip".
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("a.zip", "c d.zip"));
  std::vector<std::string> archives;
  for (const std::string& t : Targets()) {
    if (t.find("/files/") != std::string::npos) archives.push_back(t);
  }
  EXPECT_THAT(archives, ElementsAre("GET /files/a.zip", "GET /files/c%20d.zip?v=2"));
  // The minimum is 1 opening line, 8 feeds, 1 total and 2 archives. More may come in between, so
  // the tests index just the positions that are fixed.
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got[0], std::pair(0, std::string("Získávání seznamu souborů z ATOM feedů...")));
  // Integer division spreads the feeds over the first five percent: k = 0 to 7 gives 0, 0, 1, 1,
  // 2, 3, 3, 4.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(got[1 + k], std::pair(k * 5 / 8, lib::Sprintf("Parsování feedu %d/8...", k + 1)));
  EXPECT_EQ(got[9], std::pair(5, std::string("Nalezeno 2 souborů ke stažení")));
  EXPECT_EQ(got[10], std::pair(5, std::string("Stahování 1/2: a.zip")));
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile), folder);

  // A second download reads the feeds again and fetches nothing.
  const std::size_t before = fake_->Requests().size();
  got.clear();
  st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  const auto after = Targets();
  ASSERT_EQ(after.size(), before + 8);
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_THAT(after[i], HasSubstr("/AD/atom/CDG_AD_BNM_"));
  ASSERT_GE(got.size(), 12u);
  // A skipped archive reports the end of its share of the 90 percent after the feeds: 5 + 45 = 50,
  // then 5 + 90 = 95. A download that starts reports the beginning, which is why a.zip stood at 5
  // the first time.
  EXPECT_EQ(got[10], std::pair(50, std::string("Přeskakuji a.zip (již staženo)")));
  EXPECT_EQ(got[11], std::pair(95, std::string("Přeskakuji c d.zip (již staženo)")));

  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 3);

  // An import without addresses fails and the live data stays.
  fs::remove(folder + "/a.zip");
  // What remains is "c d.zip", whose single member is x.txt, so the import finds archives but no
  // address.
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "import failed: no address records imported");
  EXPECT_EQ(*GetRecordCount(*src_->GetDB()), 3);

  auto check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  // An index that cannot be fetched means no update, not an error.
  EXPECT_FALSE(check->Available);  // no index served
  fake_->Answer(std::string(kIndexPath), {.Body = "<feed/>"});
  check = src_->CheckForUpdates(lib::Background());
  ASSERT_TRUE(check.ok()) << check.error().message();
  EXPECT_TRUE(check->Available);
  // The served index holds no date, so this one cannot come from its body; it is the edition in
  // kVersion.
  EXPECT_EQ(check->LatestDate, lib::Time::DateUTC(2018, 3, 20));
  EXPECT_EQ(check->DownloadURL, fake_->URL(std::string(kIndexPath)));
  EXPECT_EQ(check->Size, 0);
}

TEST_F(PortugalTest, AFeedThatCannotBeReadEndsTheDownload) {
  Serve({});
  // Two feeds are bad at once to show that they are read in order and the first failure ends the
  // run: the broken XML of the second feed is reported, and the 503 of the third appears once the
  // second is repaired.
  fake_->Answer(std::string(kFeeds[2]), {.Status = 503});
  fake_->Answer(std::string(kFeeds[1]), {.Body = "<html>"});
  ASSERT_TRUE(src_->InitDB(dir_.Path("addresses")).ok());
  auto got = src_->download(lib::Background(), src_->base()->GetCacheDir(), nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("failed to parse ATOM feed " +
                                                           fake_->URL(std::string(kFeeds[1])) +
                                                           ": failed to parse XML: "));
  fake_->Answer(std::string(kFeeds[1]), {.Body = Feed({})});
  got = src_->download(lib::Background(), src_->base()->GetCacheDir(), nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to parse ATOM feed " + fake_->URL(std::string(kFeeds[2])) + ": HTTP 503: Service Unavailable");
  // The folder is not created when a feed fails, so a failed listing leaves nothing behind that
  // could pass for a download.
  EXPECT_FALSE(fs::exists(src_->base()->GetCacheDir() + "/gml"));
}

}  // namespace
}  // namespace kestova::addressdb::portugal
