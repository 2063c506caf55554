// The sanctions list end to end on real list store files: the download from
// a loopback fake of the file service, the rebuild from a list in its shape
// (default namespace), the look-ups, and the start-up's choice.
#include "server/checks/sanctions/sanctions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/fs.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/checks/sanctions/testing/list_maker.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::sanctions {
namespace {

using namespace std::chrono_literals;
using sanctions_testing::ListHead;
using sanctions_testing::kListTail;
using testing::ElementsAre;
using testing::HasSubstr;

// Lines as "INFO text", "WARN text", "ERROR text".
class RecordingLog final : public Logger {
 public:
  std::vector<std::string> Lines() const {
    // Returns a copy made under the lock, so a test can look through the lines while another
    // thread still writes.
    std::lock_guard lock(mu_);
    return lines_;
  }

 protected:
  void Write(Level level, const std::string& message) override {
    std::lock_guard lock(mu_);
    // Anything that is neither info nor warning is recorded as ERROR.
    lines_.push_back(std::string(level == Level::kInfo ? "INFO " : level == Level::kWarn ? "WARN " : "ERROR ") +
                     message);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The fully filled person. One name appears in Latin and in Cyrillic script, month and day have
// one digit so that padding shows, and the citizenship code is in lower case while the document's
// country is in upper case.
const std::string kPerson101 =
    "<sanctionEntity designationDetails=\"\" unitedNationId=\"UN1\" euReferenceNumber=\"EU.1\" logicalId=\"101\">\n"
    "  <regulation regulationType=\"amendment\" publicationDate=\"2022-03-15\" numberTitle=\"2022/427 (OJ L87)\" "
    "programme=\"UKR\" logicalId=\"7\"/>\n"
    "  <subjectType code=\"person\" classificationCode=\"P\"/>\n"
    "  <nameAlias firstName=\"Ivan\" lastName=\"Petrov\" wholeName=\"Ivan Petrov\" gender=\"M\" strong=\"true\" "
    "regulationLanguage=\"EN\"/>\n"
    "  <nameAlias firstName=\"Иван\" lastName=\"Петров\" wholeName=\"Иван Петров\" gender=\"M\" strong=\"false\" "
    "regulationLanguage=\"RU\"/>\n"
    "  <birthdate circa=\"false\" birthdate=\"1970-05-03\" year=\"1970\" month=\"5\" day=\"3\"/>\n"
    "  <citizenship countryIso2Code=\"ru\" countryDescription=\"RUSSIA\"/>\n"
    "  <identification number=\"AB123\" identificationTypeCode=\"passport\" countryIso2Code=\"RU\" "
    "countryDescription=\"RUSSIA\"/>\n"
    "  <remark>First remark</remark>\n"
    "</sanctionEntity>\n";
// Shares the surname Petrov with 101, so that one key leads to two ids. Much is left out on
// purpose, the year has a leading blank, the country codes XX and QQ are unknown to the table, and
// one name holds an escaped ampersand.
const std::string kPerson102 =
    "<sanctionEntity euReferenceNumber=\"EU.2\" logicalId=\"102\">\n"
    "  <subjectType code=\"person\" classificationCode=\"P\"/>\n"
    "  <nameAlias lastName=\"Petrov\" wholeName=\"Petrov Ivan\" regulationLanguage=\"ro\"/>\n"
    "  <nameAlias wholeName=\"Petrov &amp; Sons\" regulationLanguage=\"en\"/>\n"
    "  <birthdate circa=\"true\" year=\" 1970\" birthdate=\"\"/>\n"
    "  <citizenship countryIso2Code=\"XX\"/>\n"
    "  <identification number=\"X-1\" identificationTypeCode=\"id\" countryIso2Code=\"QQ\"/>\n"
    "</sanctionEntity>\n";
// Has only a Cyrillic alias, so its Latin name can come from transliteration alone. The missing
// birth date, citizenship and document elements yield the null lists checked below.
const std::string kPerson103 =
    "<sanctionEntity euReferenceNumber=\"EU.3\" logicalId=\"103\">\n"
    "  <subjectType code=\"person\" classificationCode=\"P\"/>\n"
    "  <nameAlias firstName=\"Сергей\" lastName=\"Щербаков\" wholeName=\"Сергей Щербаков\" gender=\"M\" "
    "strong=\"true\" regulationLanguage=\"RU\"/>\n"
    "  <remark>A &amp; B &lt;x&gt;</remark>\n"
    "</sanctionEntity>\n";
// Three entities that must stay out of the index: an enterprise, a subject code in the wrong case
// and a person without an id. They reuse the names and the document number of 101, so indexing one
// of them by mistake would change expected results.
const std::string kOthers =
    "<sanctionEntity euReferenceNumber=\"EU.4\" logicalId=\"104\">\n"
    "  <subjectType code=\"enterprise\" classificationCode=\"E\"/>\n"
    "  <nameAlias wholeName=\"Petrov Trading\" lastName=\"Petrov\"/>\n"
    "  <identification number=\"AB123\"/>\n"
    "</sanctionEntity>\n"
    "<sanctionEntity euReferenceNumber=\"EU.5\" logicalId=\"105\">\n"
    "  <subjectType code=\"Person\" classificationCode=\"P\"/>\n"
    "  <nameAlias wholeName=\"Ivan Petrov\"/>\n"
    "</sanctionEntity>\n"
    "<sanctionEntity euReferenceNumber=\"EU.6\">\n"
    "  <subjectType code=\"person\" classificationCode=\"P\"/>\n"
    "  <nameAlias wholeName=\"Ivan Petrov\"/>\n"
    "</sanctionEntity>\n";

// Six entities in all: three are indexed, two are counted as skipped and one, without an id, is in
// neither count.
std::string FullList() { return ListHead() + kPerson101 + kPerson102 + kPerson103 + kOthers + kListTail; }

// Gives each test its own data folder, a recording log and a fixed clock. Tests rebuild the index
// from XML text, then look at it through Stored or through a checker; both open the real database
// file, so the order in which handles are closed matters.
class SanctionsTest : public testing::Test {
 protected:
  // Writes `xml` beside the data folder and rebuilds the index from it.
  lib::Status Rebuild(const std::string& xml, lib::Duration wait = 5s) {
    // The counter gives each rebuild a fresh file name, so a second list never overwrites the
    // first.
    const std::string path = tmp_.Path("list-" + std::to_string(++files_) + ".xml");
    EXPECT_TRUE(lib::WriteFileAtomic(path, xml, 0644).ok());
    // The wait can be shortened by tests that expect the open to fail, which spares them the full
    // five seconds.
    Downloader dl(data_, &log_, {.DbWait = wait, .Clock = &clock_});
    return dl.ParseAndIndex(path);
  }

  // The value under `key` in `bucket` of the index, or "<none>".
  std::string Stored(std::string_view bucket, std::string_view key) {
    // Each call opens its own read-only handle and drops it on return, so a following Rebuild
    // finds the file free. It can be open together with a checker, which also only reads.
    auto db = OpenListStore(DatabasePath(data_), ListAccess::kReadOnly, 1s);
    EXPECT_TRUE(db.ok());
    std::string out = "<none>";
    EXPECT_TRUE((*db)
                    ->View([&](ReadTxn& txn) -> lib::Status {
                      auto b = getBucket(txn, bucket);
                      if (!b.ok()) return b.error();
                      auto v = b->Get(key);
                      // A missing key and a failed read both leave the placeholder; a missing
                      // bucket fails the expectation around the View.
                      if (v.ok() && *v) out = **v;
                      return {};
                    })
                    .ok());
    return out;
  }

  std::shared_ptr<SanctionsChecker> Checker() {
    // The checker's open has no time limit, so a test must drop its own read-write handle before
    // it calls this.
    auto c = NewSanctionsChecker(data_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  testutil::TempDir tmp_;
  // Members are initialized in the order they are declared, so tmp_ has to stand before this line.
  std::string data_ = tmp_.Path("data");
  RecordingLog log_;
  // Fixes the day and the time, which makes the download's file name and the indexed_at value
  // predictable.
  lib::FakeClock clock_{lib::Time::DateLocal(2024, 3, 5, 12, 30)};
  int files_ = 0;
};

// ---- Rebuild --------------------------------------------------------------------

TEST_F(SanctionsTest, RebuildCountsAndStoresOnlyPersons) {
  // One rebuild serves all the rows below. Persons and skipped add up to 5 while the total is 6,
  // because the entity without an id is in the total only.
  ASSERT_TRUE(Rebuild(FullList()).ok());
  // The rows also fix how keys are formed: names and document numbers are lower-cased, while birth
  // years and country codes stay as listed, so "ru" is found and "RU" is not.
  const struct {
    std::string_view bucket, key;
    std::string want;
  } cases[] = {
      {"metadata", "persons_indexed", "3"},
      {"metadata", "organizations_skipped", "2"},
      {"metadata", "total_in_source", "6"},
      {"metadata", "generation_date", "2024-03-01T10:00:00.000+01:00"},
      {"metadata", "indexed_at", lib::FormatRFC3339(clock_.Now().Local())},
      {"idx-name", "ivan petrov", R"(["101"])"},  // the enterprise, "Person" and the id-less entity are left out
      {"idx-name", "иван петров", R"(["101"])"},
      {"idx-name", "petrov", R"(["101","102"])"},
      {"idx-name", "petrov ivan", R"(["102"])"},
      {"idx-name", "petrov & sons", R"(["102"])"},
      {"idx-name", "сергей щербаков", R"(["103"])"},  // Cyrillic alias: both forms
      {"idx-name", "sergei shcherbakov", R"(["103"])"},
      {"idx-name", "щербаков", R"(["103"])"},
      {"idx-name", "petrov trading", "<none>"},
      {"idx-birthyear", "1970", R"(["101"])"},
      {"idx-birthyear", " 1970", R"(["102"])"},
      {"idx-nationality", "ru", R"(["101"])"},
      {"idx-nationality", "RU", "<none>"},
      {"idx-nationality", "XX", R"(["102"])"},
      {"idx-document", "ab123", R"(["101"])"},
      {"idx-document", "x-1", R"(["102"])"},
      {"entities", "104", "<none>"},
      {"entities", "105", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stored(c.bucket, c.key), c.want) << c.bucket << " " << c.key;
  // The summary comes after any warnings, so it has to be the last line.
  EXPECT_THAT(log_.Lines().back(), HasSubstr("Indexed 3 persons from EU sanctions (skipped 2 organizations) into " +
                                             DatabasePath(data_)));
}

TEST_F(SanctionsTest, EntityJSONKeepsKeyOrderNullListsAndEscapes) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  // Compares the whole record, so a change in field order, in null against an empty list or in the
  // escaping of &, < and > shows up. The Latin name keeps its odd capitals, SHCH, here; only the
  // index key is lower-cased.
  EXPECT_EQ(Stored("entities", "103"),
            R"({"LogicalID":"103","EUReferenceNumber":"EU.3","UnitedNationID":"",)"
            R"("SubjectType":{"Code":"person","ClassificationCode":"P"},)"
            R"("NameAliases":[{"FirstName":"Сергей","MiddleName":"","LastName":"Щербаков","WholeName":"Сергей Щербаков",)"
            R"("Gender":"M","Strong":"true","RegulationLanguage":"RU","LatinName":"Sergei SHCHerbakov"}],)"
            R"("BirthDates":null,"Citizenships":null,"Identifications":null,)"
            R"("Regulation":{"RegulationType":"","PublicationDate":"","NumberTitle":"","Programme":""},)"
            R"("Remark":"A \u0026 B \u003cx\u003e"})");
  const std::string p102 = Stored("entities", "102");
  EXPECT_THAT(p102, HasSubstr(R"("WholeName":"Petrov \u0026 Sons")"));
  EXPECT_THAT(p102, HasSubstr(R"("Identifications":[{"Number":"X-1","Type":"id","CountryIso2":"QQ","CountryDesc":""}])"));
  // The leading blank of the year survives, because the rebuild does not clean the field.
  EXPECT_THAT(p102, HasSubstr(R"("BirthDates":[{"Year":" 1970","Month":"","Day":"","Circa":"true","BirthDate":""}])"));
  // The Latin sibling in English is the Latin name of the other alias.
  EXPECT_THAT(p102, HasSubstr(R"("WholeName":"Petrov Ivan","Gender":"","Strong":"","RegulationLanguage":"ro",)"
                              R"("LatinName":"Petrov Ivan")"));
}

TEST_F(SanctionsTest, ARebuildReplacesTheWholeIndex) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  // The second list leaves out 102 and the three entities that were never indexed, and has another
  // generation date.
  ASSERT_TRUE(Rebuild(ListHead("2024-04-01") + kPerson101 + kPerson103 + kListTail).ok());
  // One key from each bucket that only 102 had filled; a bucket that was not cleared would still
  // answer here.
  for (auto [bucket, key] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"entities", "102"}, {"idx-name", "petrov ivan"}, {"idx-name", "petrov & sons"},
           {"idx-birthyear", " 1970"}, {"idx-nationality", "XX"}, {"idx-document", "x-1"}}) {
    EXPECT_EQ(Stored(bucket, key), "<none>") << bucket << " " << key;
  }
  // The array shrinks from two ids to one, which shows that it is written anew and not added to.
  EXPECT_EQ(Stored("idx-name", "petrov"), R"(["101"])");
  EXPECT_EQ(Stored("metadata", "persons_indexed"), "2");
  EXPECT_EQ(Stored("metadata", "generation_date"), "2024-04-01");
}

TEST_F(SanctionsTest, AFailedRebuildLeavesThePreviousIndexAnswering) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  // Stays open through all the failing rebuilds. That works only because parsing fails before the
  // rebuild tries to open the database.
  auto checker = Checker();
  const std::string full = FullList();
  // Half a document, no document at all, and well-formed XML with the wrong root element.
  const struct {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"truncated", full.substr(0, full.size() / 2), "failed to parse XML: "},
      {"empty", "", "failed to parse XML: "},
      {"other root", "<list/>", "failed to parse XML: expected element <export>, found <list>"},
  };
  for (const auto& c : cases) {
    lib::Status st = Rebuild(c.xml);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_THAT(st.message(), testing::StartsWith(c.want)) << c.name;
    // Asks through the handle opened before the failure, so it shows that the old index still
    // answers.
    auto hit = checker->Check({.DocumentNumber = "AB123"});
    ASSERT_TRUE(hit.ok()) << c.name;
    ASSERT_EQ(hit->Matches.size(), 1u) << c.name;
    EXPECT_EQ(hit->Matches[0].EntityID, "101") << c.name;
  }
  EXPECT_EQ(Stored("metadata", "persons_indexed"), "3");
  // The path names a file that was never written, so the failure comes from reading and not from
  // parsing.
  Downloader dl(data_, &log_);
  EXPECT_THAT(dl.ParseAndIndex(tmp_.Path("missing.xml")).message(), testing::StartsWith("failed to read XML: "));
}

TEST_F(SanctionsTest, AnOpenCheckerMakesTheRebuildWaitAndFail) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  auto checker = Checker();
  // The checker's read-only handle keeps the rebuild out. With a wait of 50 ms the open gives up
  // quickly and reports it.
  lib::Status st = Rebuild(FullList(), 50ms);
  EXPECT_THAT(st.message(), testing::StartsWith("failed to open BoltDB: "));
  ASSERT_TRUE(checker->Close().ok());
  // The same short wait is enough once the checker has let go of the file.
  EXPECT_TRUE(Rebuild(FullList(), 50ms).ok());
}

TEST_F(SanctionsTest, UntrustedDeclarationsAreNeverExpanded) {
  // A file with known content. If the external entity below were loaded, this text would end up in
  // the stored record.
  const std::string secret = tmp_.Path("secret.txt");
  ASSERT_TRUE(lib::WriteFileAtomic(secret, "TOP-SECRET", 0644).ok());
  std::string bomb = "<!ENTITY l0 \"lol\">";
  // Each entity refers ten times to the one before it. Fully expanded, l9 would be ten to the
  // ninth copies of "lol", or 3,000,000,000 characters.
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  // The references stand both in an attribute and in element text, since a parser may treat the
  // two differently. A character reference and a predefined entity are mixed in, and those two
  // must still be decoded.
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE export [" + bomb +
                          "<!ENTITY xxe SYSTEM \"file://" + secret +
                          "\">]>\n"
                          "<export xmlns=\"http://eu.europa.ec/fpi/fsd/export\">"
                          "<sanctionEntity logicalId=\"9\"><subjectType code=\"person\"/>"
                          "<nameAlias wholeName=\"X &xxe; &l9; &#65;&lt;\"/><remark>&xxe;&l9;</remark></sanctionEntity>"
                          "</export>";
  // The declaration is stepped over: the references stay as written.
  auto list = parseXMLList(xml);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->Entities.size(), 1u);
  const SanctionEntity& e = list->Entities[0];
  // Only &#65; and &lt; are decoded, to A and <; the two declared names remain as plain text.
  EXPECT_EQ((*e.NameAliases)[0].WholeName, "X &xxe; &l9; A<");
  EXPECT_EQ(e.Remark, "&xxe;&l9;");
  ASSERT_TRUE(Rebuild(xml).ok());
  const std::string stored = Stored("entities", "9");
  EXPECT_THAT(stored, testing::Not(HasSubstr("TOP-SECRET")));
  // Even one level of expansion would put two "lol" side by side, so this text is enough to detect
  // it.
  EXPECT_THAT(stored, testing::Not(HasSubstr("lollol")));
  EXPECT_THAT(stored, HasSubstr(R"("WholeName":"X \u0026xxe; \u0026l9; A\u003c")"));
}

TEST_F(SanctionsTest, NamesByLocalNameWhateverThePrefix) {
  // The prefix f and its namespace differ from the real list, on attributes too. The element named
  // other has an id but must not become an entity, and the CDATA part has to join the text before
  // it.
  auto list = parseXMLList(
      "<f:export xmlns:f=\"urn:x\" f:generationDate=\"g\"><f:sanctionEntity f:logicalId=\"1\">"
      "<f:subjectType code=\"person\"/><f:nameAlias f:wholeName=\"A\"/><f:remark>r<![CDATA[<c>]]></f:remark>"
      "</f:sanctionEntity><other logicalId=\"2\"/></f:export>");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->GenerationDate, "g");
  ASSERT_EQ(list->Entities.size(), 1u);
  EXPECT_EQ(list->Entities[0].LogicalID, "1");
  EXPECT_EQ((*list->Entities[0].NameAliases)[0].WholeName, "A");
  EXPECT_EQ(list->Entities[0].Remark, "r<c>");
  // An element that never occurs leaves the list unset, not empty; the stored JSON then shows
  // null.
  EXPECT_FALSE(list->Entities[0].BirthDates.has_value());
}

TEST_F(SanctionsTest, AKeyTooLongForTheStoreIsLeftOutOfItsIndex) {
  // 600 bytes is more than the store takes as a key. The surname of the same person is short, so
  // one index entry fails and the other succeeds.
  const std::string longName(600, 'a');
  ASSERT_TRUE(Rebuild(ListHead() +
                      "<sanctionEntity logicalId=\"1\"><subjectType code=\"person\"/>"
                      "<nameAlias wholeName=\"" + longName + "\" lastName=\"Short\"/></sanctionEntity>" + kListTail)
                  .ok());
  // The person can still be found by surname, and the record itself is stored in full.
  EXPECT_EQ(Stored("idx-name", "short"), R"(["1"])");
  EXPECT_NE(Stored("entities", "1"), "<none>");
  bool warned = false;
  // The warning may stand anywhere before the summary, so all lines are searched.
  for (const std::string& l : log_.Lines()) warned = warned || (l.starts_with("WARN Index key of 600 bytes left out of idx-name"));
  EXPECT_TRUE(warned);
}

TEST_F(SanctionsTest, AddToIndexKeepsEachIDOnceInOrder) {
  // The store is opened directly here, without the downloader that would otherwise create the
  // folder.
  std::filesystem::create_directories(BaseDir(data_));
  auto db = OpenListStore(DatabasePath(data_), ListAccess::kReadWrite, 1s);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->CreateBuckets({"idx-name"}).ok());
  std::string stored, failure;
  ASSERT_TRUE((*db)->Update([&](WriteTxn& txn) -> lib::Status {
                     auto b = getBucket(txn, "idx-name");
                     if (!b.ok()) return b.error();
                     // The third id repeats the first. The expected array is 2, 1: the order of
                     // adding, neither sorted nor doubled.
                     for (const char* id : {"2", "1", "2"}) {
                       if (auto st = addToIndex(*b, "k", id); !st.ok()) return st;
                     }
                     // An empty key has to report success and store nothing.
                     if (auto st = addToIndex(*b, "", "3"); !st.ok()) return st;
                     // Read inside the same transaction, which sees its own writes before the
                     // commit.
                     stored = b->Get("k")->value_or("");
                     // A lone brace is not valid JSON, so adding to it must fail. The error is
                     // only noted, and the transaction still ends well.
                     if (auto st = b->Put("bad", "{"); !st.ok()) return st;
                     failure = addToIndex(*b, "bad", "1").message();
                     return {};
                   }).ok());
  EXPECT_EQ(stored, R"(["2","1"])");
  EXPECT_FALSE(failure.empty());
}

// ---- Look-ups -------------------------------------------------------------------

std::vector<std::string> IDs(const SanctionsResult& r) {
  // Renders each match as id, score and fields, such as "101:90:name", so a single comparison
  // covers content and order.
  std::vector<std::string> ids;
  for (const SanctionMatch& m : r.Matches) ids.push_back(m.EntityID + ":" + std::to_string(m.Score) + ":" +
                                                         lib::Join(m.MatchedFields, ","));
  return ids;
}

TEST_F(SanctionsTest, ChecksFindByFullNameSurnameAndDocument) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  auto checker = Checker();
  // The expected lists follow the order of the searches: the full name finds 101, then the surname
  // adds 102. When the document number matches as well, 101 keeps its 90 from the name. A given
  // FullName replaces the joined names, and a blank inside a document number is not ignored.
  const struct {
    const char* name;
    SanctionsQuery query;
    std::vector<std::string> want;
  } cases[] = {
      {"full name then surname", {.LastName = "PETROV", .FirstName = "IVAN"}, {"101:90:name", "102:90:name"}},
      {"given names alone", {.FirstName = " IVAN PETROV "}, {"101:90:name"}},
      {"full name given", {.LastName = "Nobody", .FullName = "Petrov Ivan"}, {"102:90:name"}},
      {"name and document once", {.LastName = "Petrov", .FirstName = "Ivan", .DocumentNumber = "AB123"},
       {"101:90:name", "102:90:name"}},
      {"document alone", {.DocumentNumber = " ab123 "}, {"101:95:document"}},
      {"document with a space", {.DocumentNumber = "AB 123"}, {}},
      {"cyrillic surname", {.LastName = "ЩЕРБАКОВ"}, {"103:90:name"}},
      {"latin form of a cyrillic name", {.FullName = "Sergei Shcherbakov"}, {"103:90:name"}},
      {"empty query", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = checker->Check(c.query);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(IDs(*r), c.want) << c.name;
    // Found has to agree with the list, so a caller can rely on either.
    EXPECT_EQ(r->Found, !c.want.empty()) << c.name;
  }
}

TEST_F(SanctionsTest, MatchesCarryTheConvertedPerson) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  // The checker is a temporary that is gone after this statement; the result holds its own data
  // and remains usable.
  auto r = Checker()->Check({.LastName = "Petrov"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Matches.size(), 2u);
  const SanctionMatch& a = r->Matches[0];
  EXPECT_EQ(a.EUReferenceNumber, "EU.1");
  ASSERT_EQ(a.Names.size(), 2u);
  EXPECT_EQ(a.Names[0].WholeName, "Ivan Petrov");
  EXPECT_TRUE(a.Names[0].Strong);
  // The Cyrillic alias carries a Latin name as well, while its own first name stays in Cyrillic.
  EXPECT_EQ(a.Names[1].LatinName, "Ivan Petrov");
  EXPECT_FALSE(a.Names[1].Strong);
  EXPECT_EQ(a.Names[1].FirstName, "Иван");
  ASSERT_EQ(a.BirthDates.size(), 1u);
  EXPECT_EQ(a.BirthDates[0].Date, "1970-05-03");
  EXPECT_EQ(a.BirthDates[0].Year, "1970");
  EXPECT_FALSE(a.BirthDates[0].Circa);
  // Listed as "ru" and returned in the three-letter form.
  EXPECT_THAT(a.Nationalities, ElementsAre("RUS"));
  ASSERT_EQ(a.Identifications.size(), 1u);
  EXPECT_EQ(a.Identifications[0].Number, "AB123");
  EXPECT_EQ(a.Identifications[0].Type, "passport");
  EXPECT_EQ(a.Identifications[0].Country, "RUS");
  EXPECT_EQ(a.Regulation, "2022/427 (OJ L87)");
  EXPECT_EQ(a.Programme, "UKR");
  EXPECT_EQ(a.Remark, "First remark");

  const SanctionMatch& b = r->Matches[1];
  // The table does not know XX, so the code comes back as listed.
  EXPECT_THAT(b.Nationalities, ElementsAre("XX"));
  ASSERT_EQ(b.BirthDates.size(), 1u);
  // Person 102 has a year but no month, day or date text, so the date is empty while the year is
  // still given, with its blank.
  EXPECT_EQ(b.BirthDates[0].Date, "");
  EXPECT_EQ(b.BirthDates[0].Year, " 1970");
  EXPECT_TRUE(b.BirthDates[0].Circa);
  EXPECT_EQ(b.Identifications[0].Country, "QQ");
}

TEST_F(SanctionsTest, ConvertPadsDatesAndKeepsUnknownCodes) {
  SanctionEntity e;
  // The three shapes of a date: complete parts, a missing day with the date text to fall back on,
  // and the date text alone.
  e.BirthDates = std::vector<XMLBirthDate>{{.Year = "1970", .Month = "5", .Day = "3"},
                                           {.Year = "1980", .Month = "11", .BirthDate = "1980-11"},
                                           {.BirthDate = "1990-01-01"}};
  // The empty code in the middle has to vanish without a gap, leaving two nationalities.
  e.Citizenships = std::vector<Citizenship>{{.CountryIso2Code = "ru"}, {.CountryIso2Code = ""}, {.CountryIso2Code = "XX"}};
  e.Identifications = std::vector<XMLIdentification>{{.Number = "1", .CountryIso2 = ""}};
  SanctionMatch m = convertEntityToMatch(e);
  ASSERT_EQ(m.BirthDates.size(), 3u);
  EXPECT_EQ(m.BirthDates[0].Date, "1970-05-03");
  EXPECT_EQ(m.BirthDates[1].Date, "1980-11");
  EXPECT_EQ(m.BirthDates[2].Date, "1990-01-01");
  EXPECT_THAT(m.Nationalities, ElementsAre("RUS", "XX"));
  EXPECT_EQ(m.Identifications[0].Country, "");
  // Score and matched fields belong to the search, so a freshly converted person has neither.
  EXPECT_EQ(m.Score, 0);
  EXPECT_TRUE(m.MatchedFields.empty());
}

TEST_F(SanctionsTest, MissingBucketsAndAClosedCheckerFail) {
  {
    // The block limits the life of the read-write handle; it must be closed before the checker
    // opens the file.
    std::filesystem::create_directories(BaseDir(data_));
    auto db = OpenListStore(DatabasePath(data_), ListAccess::kReadWrite, 1s);
    ASSERT_TRUE(db.ok()) << db.error().message();
    // Only the name index exists, so the document search and the load of a person each meet a
    // missing bucket.
    ASSERT_TRUE((*db)->CreateBuckets({"idx-name"}).ok());
    ASSERT_TRUE((*db)->Update([](WriteTxn& txn) -> lib::Status {
                       auto b = getBucket(txn, "idx-name");
                       if (!b.ok()) return b.error();
                       if (auto st = b->Put("bad", "{not json"); !st.ok()) return st;
                       // A valid array whose id cannot be loaded, because there is no entities
                       // bucket.
                       return b->Put("ivan", R"(["1"])");
                     }).ok());
  }
  auto checker = Checker();
  // An empty want means success without a hit, and "bad" means some error whose text is not
  // compared. "Nobody" succeeds although the entities bucket is missing, because that bucket is
  // opened only after an index hit.
  const struct {
    const char* name;
    SanctionsQuery query;
    std::string want;
  } cases[] = {
      {"no document index", {.DocumentNumber = "AB123"}, "idx-document bucket not found"},
      {"no entities", {.FirstName = "Ivan"}, "entities bucket not found"},
      {"no value", {.FirstName = "Nobody"}, ""},
      {"undecodable value", {.FirstName = "bad"}, "bad"},
  };
  for (const auto& c : cases) {
    auto r = checker->Check(c.query);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok() && !r->Found) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.want != "bad") {
        EXPECT_EQ(r.error().message(), c.want) << c.name;
      }
    }
  }
  ASSERT_TRUE(checker->Close().ok());
  // Closing a second time has to succeed as well, as there is then no handle left to drop.
  ASSERT_TRUE(checker->Close().ok());
  EXPECT_EQ(checker->Check({.LastName = "Petrov"}).error().message(), "database not initialized");
  // Opens again from the closed state, after which the checker answers as before.
  ASSERT_TRUE(checker->Reopen().ok());
  EXPECT_TRUE(checker->Check({.FirstName = "Nobody"}).ok());
}

TEST_F(SanctionsTest, ADamagedEntityRecordIsPassedOver) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  {
    // This handle too must be gone before the checker opens the file, hence the block around it.
    auto db = OpenListStore(DatabasePath(data_), ListAccess::kReadWrite, 1s);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Update([](WriteTxn& txn) -> lib::Status {
                       auto b = getBucket(txn, "entities");
                       if (!b.ok()) return b.error();
                       // The index still names both persons, but the record of 101 no longer
                       // decodes and that of 102 is deleted.
                       if (auto st = b->Put("101", "[broken"); !st.ok()) return st;
                       return b->Delete("102");
                     }).ok());
  }
  // The surname leads to both damaged persons and the document number to 102 again. The check must
  // still succeed, with nothing found.
  auto r = Checker()->Check({.LastName = "Petrov", .DocumentNumber = "x-1"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Found);
}

TEST_F(SanctionsTest, ChecksRunBesideCloseAndReopen) {
  ASSERT_TRUE(Rebuild(FullList()).ok());
  auto checker = Checker();
  std::atomic<bool> stop{false};
  // Each answer falls into one of three kinds: complete, refused because the checker was closed,
  // or anything else. The last count has to stay at zero.
  std::atomic<int> found{0}, closed{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = checker->Check({.LastName = "Petrov", .FirstName = "Ivan"});
        // Exactly two matches is the complete answer for this query; any other number would mean
        // that a check saw a half-replaced index.
        if (r.ok() && r->Matches.size() == 2) ++found;
        else if (!r.ok() && r.error().message() == "database not initialized") ++closed;
        else ++other;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(checker->Close().ok());
    ASSERT_TRUE(checker->Reopen().ok());
  }
  // The loop ends with a Reopen, so checks can succeed from here on. The wait lets them do so even
  // if the threads hardly ran earlier.
  EXPECT_TRUE(testutil::WaitUntil([&] { return found.load() > 10; }));
  stop = true;
  // The threads use variables of this test and have to end before it does; the counts are final
  // only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

// ---- Start-up -------------------------------------------------------------------

TEST_F(SanctionsTest, StartMakesTheCheckerWheneverTheIndexExists) {
  // All four combinations of an index file and an enabled group. Only the file decides whether a
  // checker is made; the group decides whether its absence is logged as an error.
  const struct {
    const char* name;
    bool index;
    bool enabled;
    bool made;
    std::vector<std::string> lines;
  } cases[] = {
      {"no index, no group", false, false, false,
       {"INFO EU Sanctions check disabled in all groups - skipping initialization"}},
      {"no index, a group", false, true, false,
       {"INFO Initializing EU Sanctions offline checker...",
        "ERROR Failed to initialize EU Sanctions checker: failed to open database: failed to open eu-sanctions.db: ",
        "WARN EU Sanctions checks will be disabled"}},
      {"index, no group", true, false, true,
       {"INFO Initializing EU Sanctions offline checker...",
        "INFO EU Sanctions offline checker initialized successfully (database: "}},
      {"index, a group", true, true, true,
       {"INFO Initializing EU Sanctions offline checker...",
        "INFO EU Sanctions offline checker initialized successfully (database: "}},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder, so an index built for one row cannot turn up in another.
    testutil::TempDir dir;
    const std::string data = dir.Path("data");
    if (c.index) {
      const std::string xml = dir.Path("l.xml");
      ASSERT_TRUE(lib::WriteFileAtomic(xml, FullList(), 0644).ok());
      // Logs to nobody, which keeps the log below down to the lines of the start. The store handle
      // is dropped before the call returns, so the checker can open the file.
      ASSERT_TRUE(Downloader(data, nullptr).ParseAndIndex(xml).ok());
    }
    RecordingLog log;
    auto checker = initEUSanctionsChecker(data, c.enabled, log);
    EXPECT_EQ(checker != nullptr, c.made) << c.name;
    const auto lines = log.Lines();
    // The counts are compared first and end the test when they differ, so the loop cannot read
    // past the shorter list.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    // Only the beginnings are compared, because the rest holds a folder path or the store's own
    // error text.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], testing::StartsWith(c.lines[i])) << c.name;
    if (checker) { EXPECT_TRUE(checker->Check({.DocumentNumber = "AB123"})->Found) << c.name; }
  }
}

// ---- Download -------------------------------------------------------------------

class SanctionsDownloadTest : public SanctionsTest {
 protected:
  // The default limit is 1,048,576 bytes, well above the small test lists; tests of the limit pass
  // a lower one.
  lib::Result<std::string> Download(std::uint64_t maxBytes = 1 << 20) {
    // The proxy is switched off so that a proxy set in the environment cannot intercept the
    // request to the loopback fake.
    Downloader dl(data_, &log_,
                  {.Host = fake_.URL(""), .Token = "abcd1234", .Timeout = 10s, .MaxBytes = maxBytes,
                   .Proxy = httpclient::ProxyMode::kNone, .Clock = &clock_});
    return dl.Download();
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a folder that does not exist gives an empty loop and no exception.
    for (const auto& e : std::filesystem::directory_iterator(BaseDir(data_), ec)) names.push_back(e.path().filename());
    // The order of a directory listing is not defined, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Spelled out again because the constant in the implementation is local to it; an accidental
  // change there makes these tests fail.
  static constexpr const char* kPath = "/fsd/fsf/public/files/xmlFullSanctionsList_1_1/content";
  testutil::HTTPFake fake_;
};

TEST_F(SanctionsDownloadTest, StoresTheListUnderTheDayAndIndexesIt) {
  fake_.Answer(kPath, {.Body = FullList()});
  auto path = Download();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, BaseDir(data_) + "/eu-sanctions_2024-03-05.xml");
  // The file must equal the body byte for byte, as nothing is converted between download and
  // storage.
  EXPECT_EQ(testutil::ReadFile(*path), FullList());
  EXPECT_EQ(testutil::FileMode(*path), 0644);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].Target, std::string(kPath) + "?token=abcd1234");
  // Exactly two lines, one before the request and one after the file is written, so an extra
  // warning would fail this.
  EXPECT_THAT(log_.Lines(), ElementsAre("INFO Downloading EU sanctions list from server",
                                        "INFO Downloaded EU sanctions list: eu-sanctions_2024-03-05.xml (" +
                                            std::to_string(FullList().size()) + " bytes)"));
  // A later download of the same day replaces it.
  fake_.Answer(kPath, {.Body = ListHead() + kPerson103 + kListTail, .Chunked = true});
  // The second answer is sent in chunks, without a declared length, and holds one person only. The
  // clock has not moved, so the file name is the same.
  ASSERT_TRUE(Download().ok());
  EXPECT_THAT(Files(), ElementsAre("eu-sanctions_2024-03-05.xml"));
  ASSERT_TRUE(Downloader(data_, &log_).ParseAndIndex(*path).ok());
  // One person, not three: the index was built from the file that replaced the first.
  EXPECT_EQ(Stored("metadata", "persons_indexed"), "1");
}

TEST_F(SanctionsDownloadTest, FailuresStoreNothing) {
  // The two size rows reach the limit of 1000 in different ways: 4096 bytes announced in advance,
  // and 65,536 bytes in chunks, where the excess shows only while reading.
  const struct {
    const char* name;
    testutil::FakeAnswer answer;
    std::uint64_t cap;
    std::string want;
  } cases[] = {
      {"server error", {.Status = 500, .Body = "oops"}, 1 << 20, "failed to download EU sanctions list: HTTP 500"},
      {"declared too large", {.Body = std::string(4096, 'x')}, 1000,
       "failed to read EU sanctions list: response too large: "},
      {"chunked too large", {.Body = std::string(64 << 10, 'x'), .Chunked = true}, 1000,
       "failed to read EU sanctions list: response too large: "},
  };
  for (const auto& c : cases) {
    fake_.Answer(kPath, c.answer);
    auto path = Download(c.cap);
    ASSERT_FALSE(path.ok()) << c.name;
    EXPECT_THAT(path.error().message(), testing::StartsWith(c.want)) << c.name;
    // The folder has been created by then, but neither a list nor a partial file may be left in
    // it.
    EXPECT_TRUE(Files().empty()) << c.name;
  }
  // An empty host fails before any request, so the cause is the missing address and not the
  // network.
  Downloader none(data_, &log_, {.Host = ""});
  EXPECT_THAT(none.Download().error().message(), testing::StartsWith("failed to download EU sanctions list: no address"));
  // Points at a loopback port where no server is expected, so the connection itself fails and
  // there is no HTTP status to report.
  Downloader refused(data_, &log_, {.Host = "http://127.0.0.1:1", .Proxy = httpclient::ProxyMode::kNone});
  EXPECT_THAT(refused.Download().error().message(), testing::StartsWith("failed to download EU sanctions list: "));
}

TEST(SanctionsURLTest, AddressFromTheSettings) {
  EXPECT_EQ(ListURL("webgate.example.eu", "ab12cd34"),
            "https://webgate.example.eu/fsd/fsf/public/files/xmlFullSanctionsList_1_1/content?token=ab12cd34");
  // The given scheme is kept, the trailing slash is dropped so that the path does not start with
  // two, and the blank in the token becomes %20.
  EXPECT_EQ(ListURL("http://127.0.0.1:8080/", "a b"),
            "http://127.0.0.1:8080/fsd/fsf/public/files/xmlFullSanctionsList_1_1/content?token=a%20b");
  EXPECT_EQ(ListURL("", "x"), "");
  // The no-break space at the front and the tab at the end are both trimmed, and the accented
  // capital is lower-cased too; the blank between the names stays.
  EXPECT_EQ(normalizeString("\u00a0 ÉMILE Zola\t"), "émile zola");
}

}  // namespace
}  // namespace kestova::server::sanctions
