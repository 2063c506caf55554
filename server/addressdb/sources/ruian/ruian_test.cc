/*
 * Tests the source from probing to search, and its parts alone. RuianTest drives a source against
 * a fake HTTP server and a fake clock standing at 7 March 2025, RuianArchiveTest calls
 * ParseAndImport directly on archives written to disk, and the plain tests cover dates, mapping
 * and the reader. Point, Doc and Vodickova build the XML in layers: fields into an address point,
 * points into a document, which MakeZip or WriteZip then packs. Expected search fields are
 * computed with the same normalizers that the mapping calls, so these tests check the wiring and
 * not the normalizers' own rules.
 */
#include "server/addressdb/sources/ruian/ruian.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/source/testing/fixtures.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::ruian {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One address point of the document, its fields in the address namespace.
std::string Point(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view prefix = "a") {
  std::string out = lib::Sprintf("<%s:Adresa>", prefix);
  // Values go in unescaped and in the given order, so a test can pass markup such as an entity
  // reference or repeat a field.
  for (const auto& [k, v] : fields) out += lib::Sprintf("<%s:%s>%s</%s:%s>", prefix, k, v, prefix, k);
  return out + lib::Sprintf("</%s:Adresa>", prefix);
}

std::string Doc(const std::string& body, std::string_view declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)",
                std::string_view doctype = "") {
  // Binds three prefixes: "a" to the namespace the reader accepts, "vf" to the envelope and "o" to
  // a foreign one. The doctype has to stand between the declaration and the root element.
  return lib::Sprintf(
      "%s%s<vf:VymennyFormat xmlns:vf=\"urn:cz:isvs:ruian:schemas:VymennyFormatTypy:v1\" "
      "xmlns:a=\"urn:cz:isvs:ruian:schemas:VymennyFormatAdresTypy:v1\" xmlns:o=\"urn:example:other\">"
      "<vf:Data><vf:AdresniMista>%s</vf:AdresniMista></vf:Data></vf:VymennyFormat>",
      declaration, doctype, body);
}

// The number goes into both the house number and the code, so "681" also gives the code "2100681"
// and two points with different numbers differ in both.
std::string Vodickova(const std::string& number) {
  return Point({{"OkresNazev", "Hlavní město Praha"},
                {"ObecNazev", "Praha"},
                {"CastObceNazev", "Nové Město"},
                {"UliceNazev", "Vodičkova"},
                {"CisloDomovni", number},
                {"CisloOrientacni", "12"},
                {"PostaKod", "11000"},
                {"AdresniMistoKod", "2100" + number}});
}

// Every address point of a document.
lib::Result<std::vector<ruianAddress>> ReadAll(const std::string& xml) {
  // The source lambda holds this offset by reference; it is declared before the reader and so
  // outlives it.
  std::size_t off = 0;
  AddressReader reader([&](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    // Reaches 0 once the text is used up, which is how a ByteSource signals the end.
    const std::size_t k = std::min(n, xml.size() - off);
    std::copy_n(xml.data() + off, k, buf);
    off += k;
    return k;
  });
  std::vector<ruianAddress> out;
  for (;;) {
    ruianAddress r;
    auto more = reader.Next(r);
    // An error discards the points read so far: the caller gets either the whole document or the
    // failure.
    if (!more.ok()) return more.error();
    if (!*more) return out;
    out.push_back(r);
  }
}

class RuianTest : public source_testing::SourceTest<Source> {
 protected:
  void SetUp() override { src_ = New(Options()); }
  static std::string FilePath(std::string_view day) {
    return lib::Sprintf("%s%s%s", kFilePath, day, kFileSuffix);
  }
  void Publish(std::string_view day, const std::string& zip) { fake_.Answer(FilePath(day), {.Body = zip}); }
  std::string Live() { return Dir() + "/ruian.db"; }
  // A failing search is recorded as a test failure and counted as 0 hits, so the calling test goes
  // on.
  std::size_t Found(const std::string& q) {
    auto r = src_->Search(lib::Background(), q, {});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->size() : 0;
  }
};

TEST_F(RuianTest, TheNewestFileIsFoundByProbingBackwards) {
  struct Case {
    std::string name;
    std::string published;  // "" for none
    std::size_t probes;
    std::string date;  // "" for not found
  };
  // Sixty days are probed with today included, so the last one is 59 days back: 7 March less 59
  // days is 7 January. A file of 6 January costs the same 60 probes and is not found.
  const std::vector<Case> cases = {
      {"today", "20250307", 1, "2025-03-07"},
      {"59 days back", "20250107", 60, "2025-01-07"},
      {"60 days back", "20250106", 60, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A server of its own for each case, so that the request count starts at zero.
    testutil::HTTPFake fake;
    // Announces 1 GiB without a body: probing has to decide from the headers, as the HEAD check
    // below confirms.
    fake.Answer(FilePath(tc.published), {.ContentLength = 1u << 30});
    auto src = New({.Host = fake.URL(""), .Clock = &clock_});
    auto latest = src->findLatestFile(lib::Background());
    EXPECT_EQ(fake.Requests().size(), tc.probes);
    for (const auto& r : fake.Requests()) EXPECT_EQ(r.Method, "HEAD");
    if (tc.date.empty()) {
      ASSERT_FALSE(latest.ok());
      EXPECT_EQ(latest.error().message(), "could not find recent RUIAN file");
      continue;
    }
    ASSERT_TRUE(latest.ok()) << latest.error().message();
    EXPECT_EQ(latest->URL, fake.URL(FilePath(tc.published)));
    // The day found is stored as midnight UTC, although the probing starts from the local date.
    EXPECT_EQ(lib::FormatRFC3339(latest->Date), tc.date + "T00:00:00Z");
  }
  // The cases used their own servers, so the fixture's must not have seen a request.
  EXPECT_EQ(fake_.Requests().size(), 0u);

  // A context ended on the way fails the remaining probes at once.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  auto ended = src_->findLatestFile(ctx);
  ASSERT_FALSE(ended.ok());
  // The cancellation does not show in the message: the failed probes look like absent files.
  EXPECT_EQ(ended.error().message(), "could not find recent RUIAN file");
}

TEST_F(RuianTest, UpdateCheckComparesTheNewestDay) {
  Publish("20250305", "zip");
  // Two days, 7 and 6 March, are probed in vain before the published one answers. Being equal to
  // the current date, it is no update.
  auto same = src_->checkUpdates(lib::Background(), lib::Time::DateUTC(2025, 3, 5));
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(same->Available);
  EXPECT_EQ(same->DownloadURL, fake_.URL(FilePath("20250305")));
  // checkUpdates leaves the size alone, so it keeps its default.
  EXPECT_EQ(same->Size, 0);
  auto older = src_->checkUpdates(lib::Background(), lib::Time::DateUTC(2025, 3, 1));
  ASSERT_TRUE(older.ok());
  EXPECT_TRUE(older->Available);
  EXPECT_EQ(older->LatestDate, lib::Time::DateUTC(2025, 3, 5));

  // Nothing is published here, so all probes fail and checkUpdates puts its own prefix before the
  // error.
  testutil::HTTPFake empty;
  auto none = New({.Host = empty.URL(""), .Clock = &clock_})->checkUpdates(lib::Background(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to find latest file: could not find recent RUIAN file");
}

TEST_F(RuianTest, DownloadAndImportFillTheDatabase) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  // The text file comes first in the archive, so the import must pick the entry by its name and
  // not by its position.
  Publish("20250306", zipfile_testing::MakeZip({{"readme.txt", "x"}, {"20250306_ST_UADS.xml", Doc(Vodickova("681"))}}));
  std::vector<std::pair<int, std::string>> got;
  lib::Status st = src_->Download(lib::Background(), [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(st.ok()) << st.message();
  // The first two messages come from Source::download itself and the last one closes the download;
  // how many lie between is left open.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], std::pair(0, std::string("Hledání nejnovějšího souboru...")));
  EXPECT_EQ(got[1], std::pair(5, std::string("Stahování souboru z 06.03.2025...")));
  EXPECT_EQ(got.back(), std::pair(100, std::string("Stahování dokončeno")));
  const std::string file = src_->base()->GetCacheDir() + "/20250306_ST_UADS.xml.zip";
  EXPECT_TRUE(fs::exists(file));
  // Download writes the file's day, not the day of the download, into the metadata of the open
  // database.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2025-03-06");

  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  // The import put a new database file in place of the live one and kept the former under ".old"
  // for a while.
  EXPECT_TRUE(fs::exists(Live() + ".old"));
  // The clean-up must already be sleeping on the fake clock before the clock moves; otherwise the
  // advance could come too early and the file would stay.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(source::kOldFileLinger);
  // Polls, because the removal need not have happened when Advance returns.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !fs::exists(Live() + ".old"); }));
  auto s = *src_->GetStatus();
  EXPECT_EQ(s.LastImportStatus, "success");
  EXPECT_EQ(s.RecordCount, 1);
  EXPECT_EQ(s.NextUpdate, s.LastImport.Add(std::chrono::hours(720)));
  EXPECT_EQ(s.SourceDate, lib::Time::DateUTC(2025, 3, 6));
  // The version is the bare file name, without the cache folder.
  EXPECT_EQ(s.SourceVersion, "20250306_ST_UADS.xml.zip");
  auto r = src_->Search(lib::Background(), "Vodičkova 681", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().Address.OrientationNum, "12");
  EXPECT_EQ(r->front().Address.PostalCode, NormalizePostalCode("11000"));
  EXPECT_EQ(r->front().Address.Region, "Hlavní město Praha");
  EXPECT_EQ(r->front().Source, "ruian");
}

TEST_F(RuianTest, AFailingImportKeepsTheLiveDataAndLeavesNoNewFile) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  const std::string cache = src_->base()->GetCacheDir();
  // A good import first, so that the failing ones below have live data they could damage.
  zipfile_testing::WriteZip(cache + "/20250301_ST_UADS.xml.zip", {{"a.xml", Doc(Vodickova("681"))}});
  ASSERT_TRUE(src_->Import(lib::Background(), nullptr).ok());

  std::string truncated = Doc(Vodickova("1"));
  // The root's end tag is 19 bytes long, so cutting 20 also takes the last byte of the tag before
  // it. The address point itself stays whole, and yet the import has to fail.
  truncated.resize(truncated.size() - 20);
  struct Case {
    std::string name;
    std::string archive;
    std::string want;  // prefix of the error
  };
  // The cases fail at successive stages: opening the archive, choosing the entry, parsing, the
  // encoding check, and finally the row count, which is checked outside ParseAndImport.
  const std::vector<Case> cases = {
      {"damaged archive", "PK\x03\x04 not really a zip", "import failed: failed to open zip: "},
      {"no XML entry", zipfile_testing::MakeZip({{"data.csv", "x"}}), "import failed: no XML file found in archive"},
      {"truncated document", zipfile_testing::MakeZip({{"a.xml", truncated}}), "import failed: XML parse error: "},
      {"another character set",
       zipfile_testing::MakeZip({{"a.xml", Doc(Vodickova("1"), R"(<?xml version="1.0" encoding="ISO-8859-2"?>)")}}),
       "import failed: XML parse error: unsupported encoding ISO-8859-2"},
      // Nothing in the address namespace: no rows, and the live data stays.
      {"other namespace", zipfile_testing::MakeZip({{"a.xml", Doc(Point({{"ObecNazev", "Brno"}}, "o"))}}),
       "import failed: no address records imported"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = cache + "/" + tc.name + ".zip";
    testutil::WriteFile(path, tc.archive);
    // A recorded file is used as it is. Without this the import would search the cache by suffix,
    // miss these names and take the good file again.
    ASSERT_TRUE(SetMetadata(*src_->GetDB(), kMetaDownloadedFile, path).ok());
    lib::Status st = src_->Import(lib::Background(), nullptr);
    EXPECT_THAT(st.message(), ::testing::StartsWith(tc.want));
    // A failure must remove the half-built database and leave the old row searchable.
    EXPECT_FALSE(fs::exists(Live() + ".new"));
    EXPECT_EQ(Found("Vodičkova 681"), 1u);
    auto s = *src_->GetStatus();
    // The status keeps the error without the "import failed: " prefix that the returned message
    // has.
    EXPECT_EQ("import failed: " + s.LastError, st.message());
    EXPECT_FALSE(s.Importing);
  }
}

TEST_F(RuianTest, ImportTakesTheNewestCachedFileWhenNoneIsRecorded) {
  ASSERT_TRUE(src_->InitDB(Dir()).ok());
  lib::Status st = src_->Import(lib::Background(), nullptr);
  EXPECT_EQ(st.message(), "no downloaded file found, run download first");
  // Having nothing to import is reported to the caller but not stored as a failed import.
  EXPECT_EQ(src_->GetStatus()->LastError, "");
  EXPECT_FALSE(src_->GetStatus()->Importing);

  const std::string cache = src_->base()->GetCacheDir();
  // One point in the older file and two in the newer, so the record count tells which one was
  // read.
  zipfile_testing::WriteZip(cache + "/20240101_ST_UADS.xml.zip", {{"a.xml", Doc(Vodickova("1"))}});
  zipfile_testing::WriteZip(cache + "/20240215_ST_UADS.xml.zip",
                            {{"a.xml", Doc(Vodickova("1") + Vodickova("2"))}});
  // Its name sorts after the others, but it lacks the suffix and must be passed over.
  testutil::WriteFile(cache + "/20250101_other.zip", "x");
  st = src_->Import(lib::Background(), nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(src_->GetStatus()->RecordCount, 2);
  // No download recorded a date here, so it comes from the file name.
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadDate), "2024-02-15");
  EXPECT_EQ(*GetMetadata(*src_->GetDB(), kMetaDownloadedFile), cache + "/20240215_ST_UADS.xml.zip");
  EXPECT_EQ(src_->GetStatus()->SourceDate, lib::Time::DateUTC(2024, 2, 15));
}

TEST(RuianDates, FromTheFileName) {
  const lib::Time now = lib::Time::DateLocal(2025, 3, 7, 12, 0, 0);
  EXPECT_EQ(extractDateFromFilename("/c/20240215_ST_UADS.xml.zip", now), "2024-02-15");
  // At offset 0 the window holds "x2024021" and fails; at offset 1 it matches. The second date is
  // not reached, since the first match decides.
  EXPECT_EQ(extractDateFromFilename("x20240215_ST_UADS_20230101_ST_UADS", now), "2024-02-15");
  // Month 13 is no date, so the local day of `now` is used.
  EXPECT_EQ(extractDateFromFilename("/c/20241399_ST_UADS.xml.zip", now), "2025-03-07");
  // The mark stands in a folder name here, and only the part after the last slash is searched.
  EXPECT_EQ(extractDateFromFilename("/20240215_ST_UADS/plain.zip", now), "2025-03-07");
}

TEST(RuianMapping, ConvertToAddress) {
  const lib::Time at = lib::Time::DateUTC(2025, 3, 7);
  struct Case {
    std::string name;
    ruianAddress in;
    std::string region, house, orientation;
  };
  // The last case shows two defaults: an unknown district gives an empty region, and an empty
  // house number is cleaned to "0".
  const std::vector<Case> cases = {
      {"number and letter", {.OkresNazev = "Praha-východ", .CisloDomovni = "681", .CisloOrientacni = "12",
                             .CisloOrientacniPismeno = "a"},
       "Středočeský kraj", "681", "12a"},
      {"letter alone", {.OkresNazev = "Hlavní město Praha", .CisloDomovni = "5", .CisloOrientacniPismeno = "b"},
       "Hlavní město Praha", "5", "b"},
      {"no house number", {.OkresNazev = "Nowhere"}, "", "0", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Address a = convertToAddress(tc.in, at);
    EXPECT_EQ(a.Region, tc.region);
    EXPECT_EQ(a.District, tc.in.OkresNazev);
    EXPECT_EQ(a.HouseNumber, tc.house);
    EXPECT_EQ(a.OrientationNum, tc.orientation);
    EXPECT_EQ(a.ImportedAt, at);
  }
  Address full = convertToAddress({.ObecNazev = "Praha", .CastObceNazev = "Nové Město", .UliceNazev = " Vodičkova ",
                                   .CisloDomovni = "681", .PostaKod = "11000", .AdresniMistoKod = "21000"},
                                  at);
  // The displayed street keeps its spaces as written; only the search fields are normalized.
  EXPECT_EQ(full.Street, " Vodičkova ");
  EXPECT_EQ(full.Municipality, "Praha");
  EXPECT_EQ(full.MunicipalPart, "Nové Město");
  EXPECT_EQ(full.PostalCode, NormalizePostalCode("11000"));
  EXPECT_EQ(full.SourceID, "21000");
  EXPECT_EQ(full.SearchStreet, NormalizeForSearch(" Vodičkova "));
  EXPECT_EQ(full.SearchCity, NormalizeCity("Praha"));
  EXPECT_EQ(full.SearchFull, BuildSearchFull(" Vodičkova ", "681", "", "Praha", full.PostalCode));
  EXPECT_EQ(getRegionFromDistrict("Ostrava-město"), "Moravskoslezský kraj");
  // The lookup does not fold letter case.
  EXPECT_EQ(getRegionFromDistrict("praha-východ"), "");
}

TEST(RuianReader, OnlyTheAddressNamespaceAndOwnTextCount) {
  // Packs several rules into one document: a field outside an address point, a point in a foreign
  // namespace, a foreign field inside a good point, text nested in a child element, a repeated
  // field, an empty element, and one address point inside another.
  const std::string body =
      "<a:UliceNazev>Outside</a:UliceNazev>" + Point({{"ObecNazev", "Brno"}}, "o") +
      "<a:Adresa><a:ObecNazev>  Praha  </a:ObecNazev><o:ObecNazev>Other</o:ObecNazev>"
      "<a:UliceNazev>Vodi<x:b xmlns:x=\"urn:x\">IGNORED</x:b>čkova &amp; <![CDATA[<spol>]]>&#x21;</a:UliceNazev>"
      "<a:CisloDomovni>1</a:CisloDomovni><a:CisloDomovni>2</a:CisloDomovni><a:PostaKod/></a:Adresa>"
      "<a:Adresa><a:ObecNazev>Dropped</a:ObecNazev><a:Adresa><a:ObecNazev>Inner</a:ObecNazev></a:Adresa></a:Adresa>";
  auto got = ReadAll(Doc(body));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The nested pair yields one record, not two: the inner start tag begins a new record, the inner
  // end tag returns it, and the outer end tag then finds none open.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ObecNazev, "  Praha  ");
  // Predefined entity, CDATA section and character reference are joined into one text, while the
  // child element's "IGNORED" lies one level deeper and is skipped.
  EXPECT_EQ((*got)[0].UliceNazev, "Vodičkova & <spol>!");
  // The later of two equal fields wins.
  EXPECT_EQ((*got)[0].CisloDomovni, "2");
  EXPECT_EQ((*got)[0].PostaKod, "");
  EXPECT_EQ((*got)[1].ObecNazev, "Inner");
}

TEST(RuianReader, AnInternalEntityIsNotExpandedAndOtherCharsetsFail) {
  const std::string doctype = R"(<!DOCTYPE vf:VymennyFormat [<!ENTITY big "EXPANDED">]>)";
  auto got = ReadAll(Doc(Point({{"ObecNazev", "A&big;B"}}), R"(<?xml version="1.0" encoding="UTF-8"?>)", doctype));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // The reader meets the reference as a node of its own, which is not text, so it leaves no trace
  // between "A" and "B".
  EXPECT_EQ((*got)[0].ObecNazev, "AB");

  // The content is plain ASCII, so the declared name alone causes the refusal.
  auto latin2 = ReadAll(Doc(Point({{"ObecNazev", "Brno"}}), R"(<?xml version="1.0" encoding="ISO-8859-2"?>)"));
  ASSERT_FALSE(latin2.ok());
  EXPECT_EQ(latin2.error().message(), "unsupported encoding ISO-8859-2");

  auto broken = ReadAll("<a><b></a>");
  ASSERT_FALSE(broken.ok());
  // The parser's own error comes through with its line number.
  EXPECT_THAT(broken.error().message(), HasSubstr("line 1"));
}

class RuianArchiveTest : public source_testing::ImportTest {
 protected:
  lib::Result<std::int64_t> Import(const std::string& zip, const source::ProgressFunc& progress = nullptr) {
    const std::string path = NextPath("in", ".zip");
    testutil::WriteFile(path, zip);
    return ParseAndImport(lib::Background(), NewDatabase(), path, progress);
  }
};

TEST_F(RuianArchiveTest, TheFirstXMLEntryInAnyCase) {
  auto n = Import(zipfile_testing::MakeZip(
      {{"docs/", ""}, {"a.txt", "x"}, {"DATA.XML", Doc(Vodickova("1"))}, {"b.xml", Doc(Vodickova("2") + Vodickova("3"))}}));
  // DATA.XML holds one point and b.xml two, so a count of 1 proves that the first entry was taken
  // and that upper case matches.
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto count = GetRecordCount(*db_);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

TEST_F(RuianArchiveTest, AnEntryLargerThanDeclaredFails) {
  std::string zip = zipfile_testing::MakeZip({{"a.xml", Doc(Vodickova("1"))}});
  // The local header and the central directory (uncompressed size at
  // offsets 22 and 24 of their records) say 40 bytes.
  for (auto [mark, at] : {std::pair("PK\x03\x04", 22), std::pair("PK\x01\x02", 24)}) {
    const std::size_t off = zip.find(mark);
    ASSERT_NE(off, std::string::npos);
    // The size is a little-endian field of four bytes: 40 in the first and zeros in the other
    // three. Both records are changed, so that they agree with each other.
    zip[off + at] = 40;
    zip[off + at + 1] = zip[off + at + 2] = zip[off + at + 3] = 0;
  }
  auto n = Import(zip);
  ASSERT_FALSE(n.ok());
  // The entry opens normally and fails while being read, so the error arrives through the reader
  // and carries the parse prefix.
  EXPECT_THAT(n.error().message(), ::testing::StartsWith("XML parse error: "));
}

TEST_F(RuianArchiveTest, ProgressEveryHundredThousandRecords) {
  std::string body;
  // Exactly one progress step's worth of records, each with a house number as its single field.
  for (int i = 0; i < 100000; ++i) body += "<a:Adresa><a:CisloDomovni>" + std::to_string(i) + "</a:CisloDomovni></a:Adresa>";
  std::vector<std::pair<int, std::string>> got;
  auto n = Import(zipfile_testing::MakeZip({{"a.xml", Doc(body)}}),
                  [&](int p, const std::string& m) { got.emplace_back(p, m); });
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100000);
  // One call in all: 5 + 100,000 / 3,000,000 * 90 = 8. ParseAndImport sends no message at the
  // start or the end.
  EXPECT_THAT(got, ElementsAre(std::pair(8, std::string("100000"))));
}

}  // namespace
}  // namespace kestova::addressdb::ruian
