// The specimen step of test transactions through the MRZ flow: a real
// transaction store, the catalogue in a real system database, a real
// portrait picture and the recording notifier.
#include "server/transactions/specimen_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "images/images.h"
#include "lib/base64.h"
#include "server/catalogues/specimens/specimen.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/processor.h"
#include "server/transactions/processor_test_fixture.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/stored.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These two ids tie the transaction to the group and the dataset that SetUp puts in the
// configuration.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";
constexpr char kDataset[] = "0b7d6a1c-0000-4000-8000-0000000000aa";

// A 90 x 90 PNG as a data URL.
std::string SquarePortrait() {
  // A square picture does not have the 7:9 shape, so the resize has to change its proportions and
  // the test can see that it ran.
  Image img(90, 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 90; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      // The largest value is 89 * 2 = 178, which fits in a byte, so the gradient does not wrap.
      p[0] = static_cast<std::uint8_t>(x * 2);
      p[1] = 120;
      p[2] = static_cast<std::uint8_t>(y * 2);
      p[3] = 255;
    }
  auto png = encodeImageToFormat(img, "png", 90);
  EXPECT_TRUE(png.ok());
  return "data:image/png;base64," + lib::Base64Encode(std::string_view(
                                        reinterpret_cast<const char*>(png->data()), png->size()));
}

// Leaves DatasetFields and the formatting switches at their defaults. An empty type is enough for
// sources that have an entry in the type table.
SpecimenRequest Req(std::string source, std::string type = "") {
  SpecimenRequest r;
  r.DataSource = std::move(source);
  r.DocumentType = std::move(type);
  return r;
}

// Sets only what the choice of a candidate and the document number need; the other details stay at
// their defaults.
tSpecimenDocument Doc(std::string uuid, std::string type, std::string number) {
  tSpecimenDocument d;
  d.UUID = std::move(uuid);
  d.Type = std::move(type);
  d.DocumentNumber = std::move(number);
  return d;
}

class SpecimenStepTest : public testing_util::ProcessorFixture {
 protected:
  // The offset of 3600 seconds gives the +01:00 in the expected capture time. The date is also the
  // 18th birthday of the specimen person, which puts the age flags on their limit.
  SpecimenStepTest() : ProcessorFixture(lib::Time::DateFixed(2026, 1, 20, 10, 20, 30, 0, 3600)) {}

  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    // With automatic processing off, a successful read stops at CONFIRM, where the tests can look
    // at the document.
    g.datasourceMrz.autoProcessEnabled = false;
    tMRZDataset ds;
    ds.uuid = kDataset;
    ds.name = "Pasy";
    ds.enabled = true;
    g.datasourceMrz.datasets.push_back(ds);
    cfg.groups.push_back(g);
    cfg.saveTransactions = true;
    // The catalogue lives in this database, so it must be open before a test adds specimens. The
    // assertion ends the test early if opening fails.
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    // The generator belongs to the process and keeps its state between tests. A fixed seed makes
    // the draws of each test independent of which tests ran before it.
    SeedSpecimenPicks(7);
  }

  // Changes the dataset that SetUp added, so it must be called before the transaction runs.
  void SetFields(tFieldLevels fields) { cfg.groups[0].datasourceMrz.datasets[0].fields = std::move(fields); }

  void Add(tDatabaseSpecimen s) { ASSERT_TRUE(SetSpecimen(db, std::move(s), clock).ok()); }

  // Eva, with an ID card whose fields carry a PESEL, a personal code and
  // machine-readable lines.
  tDatabaseSpecimen Eva() {
    // Each field carries a value that can be told apart in the result, and some are chosen for an
    // edge: a birth number that the codes must replace, an empty line and a number where a text is
    // expected.
    tDatabaseSpecimen s;
    s.UUID = "a0000000-0000-4000-8000-000000000001";
    s.Name = "Eva";
    s.Enabled = true;
    s.Person.FirstName = "EVA";
    s.Person.LastName = "NĚMCOVÁ";
    s.Person.DateOfBirth = "2008-01-20";  // 18 today
    s.Person.Sex = "F";
    s.Person.Nationality = "CZE";
    s.Person.BirthNumber = "085314/2043";
    s.Person.PlaceOfBirth = "Prague";
    s.Person.Address = "Test 123, Prague 1";
    s.Person.MaritalStatus = "single";
    s.Person.Portrait = SquarePortrait();
    // Base64 without a "data:" prefix, so the step has to add the PNG one.
    s.Person.Signature = "iVBORw0KGgo=";
    tSpecimenDocument id = Doc("d1", "ID-CZ", "874386521");
    id.IssueDate = "2023-11-26";
    id.ExpiryDate = "2033-11-26";
    id.IssuingAuthority = "Prague City Hall";
    id.Fields["pesel"] = json::Value("08231412345");
    id.Fields["personalCode"] = json::Value("CODE-7");
    id.Fields["mrzLine1"] = json::Value("IDCZE874386521<<<<<<<<<<<<<<<");
    // Empty on purpose: the key must not appear in the raw data.
    id.Fields["mrzLine2"] = json::Value("");
    // A number, not a text, so the field has to come out empty.
    id.Fields["changeOfData"] = json::Value(12);
    id.Fields["officialRecords"] = json::Value("none");
    s.Documents.emplace({std::move(id)});
    return s;
  }

  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d = BaseDeps();
    // Passes the question on to the processor's own rule, so the configuration of the group
    // decides.
    d.CanAutoProcessTransaction = [](TransactionProcessor& p, const TransactionPtr& tx) {
      return p.canAutoProcessTransaction(tx);
    };
    // The hook captures the fixture to reach its database, so a processor made from these parts
    // must not outlive the fixture.
    d.GenerateSpecimenDocument = [this](TransactionProcessor& p, const TransactionPtr& tx,
                                        const SpecimenRequest& req) {
      return GenerateSpecimenDocument(p, tx, req, &db);
    };
    return d;
  }

  // A test MRZ read as the driver's call leaves it.
  TransactionPtr RunSpecimenRead(const std::string& id) {
    // The processor lives only for this call, while the record stays in the fixture's store and
    // can be read after it is gone.
    TransactionProcessor p(Deps());
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("ID", "");
    // Makes sure the map exists before the two entries below dereference it. Those entries are
    // there so that a test can tell whether the document was replaced or left alone.
    tx->Document.EnsureRawData();
    (*tx->Document.RawData)["mrz_lines"] = "P<UTOERIKSSON<<ANNA<MARIA";
    (*tx->Document.RawData)["reader_id"] = "DESKO";
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = "DESK-1";
    tx->TransactionInfo.GroupUUID = kGroup;
    tx->TransactionInfo.DatasetUUID = kDataset;
    tx->TransactionInfo.IsSpecimen = true;
    store.Set(id, tx);
    p.ProcessTransaction(tx);
    // Waits for the background tasks, so that the status, the database copy and the recorded
    // events are final when the caller reads them.
    p.Wait();
    return tx;
  }
};

TEST_F(SpecimenStepTest, MRZReadBecomesTheSpecimenAndWaitsForTheOperator) {
  Add(Eva());
  TransactionPtr tx = RunSpecimenRead("s1");
  document::Transaction t = store.Snapshot(tx);
  // Ends the test here if the flow failed and prints the transaction's error, since the checks
  // below would only add noise.
  ASSERT_EQ(t.TransactionInfo.Status, "CONFIRM") << t.TransactionInfo.Error;
  EXPECT_TRUE(t.TransactionInfo.IsSpecimen);

  const document::Document& d = t.Document;
  ASSERT_TRUE(d.RawData.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *d.RawData) keys.push_back(k);
  // The full list also proves an absence: there is no mrzLine2, because the specimen's second line
  // is empty.
  EXPECT_THAT(keys, ElementsAre("capturedAt", "dataSource", "mrzLine1", "specimen", "specimenDocType"))
      << "the received lines and the reader's id are gone";
  EXPECT_EQ(d.RawData->at("capturedAt"), "2026-01-20T10:20:30+01:00");
  EXPECT_EQ(d.RawData->at("specimen"), "true");
  EXPECT_EQ(d.RawData->at("specimenDocType"), "ID-CZ");
  EXPECT_EQ(d.RawData->at("dataSource"), "MRZ");
  EXPECT_EQ(d.RawData->at("mrzLine1"), "IDCZE874386521<<<<<<<<<<<<<<<");

  EXPECT_EQ(d.DocumentDetails.DocumentType, "ID");
  EXPECT_EQ(d.DocumentDetails.DocumentNumber, "874386521");
  // Comes from the type table entry for ID-CZ, not from the person, although both say CZE here.
  EXPECT_EQ(d.DocumentDetails.IssuingCountry, "CZE");
  EXPECT_EQ(d.DocumentDetails.IssuingAuthority, "Prague City Hall");
  EXPECT_EQ(d.DocumentDetails.DateOfIssue, "2023-11-26");
  EXPECT_EQ(d.DocumentDetails.DateOfExpiry, "2033-11-26");
  EXPECT_EQ(d.DocumentDetails.ChangeOfData, "") << "only texts are read from the fields";
  EXPECT_EQ(d.DocumentDetails.OfficialRecords, "none");
  EXPECT_EQ(d.PersonalData.Surname, "NĚMCOVÁ") << "name formatting is off in the group";
  EXPECT_EQ(d.PersonalData.GivenNames, "EVA");
  EXPECT_EQ(d.PersonalData.DateOfBirth, "2008-01-20");
  // Three values compete: the birth number 085314/2043 is copied first, the PESEL 08231412345
  // replaces it, and the personal code is written last.
  EXPECT_EQ(d.PersonalData.PersonalNumber, "CODE-7");
  EXPECT_EQ(d.PersonalData.Address.Raw, "Test 123, Prague 1");
  EXPECT_EQ(d.PersonalData.Address.City, "");
  // The bare base64 text of the specimen has received the PNG prefix.
  EXPECT_EQ(d.BiometricData.Signature, "data:image/png;base64,iVBORw0KGgo=");
  auto portrait = decodeBase64Image(d.BiometricData.PortraitPhoto);
  ASSERT_TRUE(portrait.ok()) << portrait.error().message();
  // The PNG that went in comes back as a JPEG. From 90 x 90 the full height is kept and the width
  // becomes 90 * 7 / 9 = 70.
  EXPECT_EQ(portrait->format, "jpeg");
  EXPECT_EQ(portrait->image->width(), 70);
  EXPECT_EQ(portrait->image->height(), 90);
  // Born on 2008-01-20 with the clock at 2026-01-20: exactly 18 years, so 15 and 18 are reached
  // and 21 is not.
  EXPECT_EQ(d.PostProcessing.Age, 18);
  EXPECT_TRUE(d.PostProcessing.AgeOver15);
  EXPECT_TRUE(d.PostProcessing.AgeOver18) << "true on the 18th birthday";
  EXPECT_FALSE(d.PostProcessing.AgeOver21);
  EXPECT_EQ(d.AdditionalData.at("specimen"), json::Value(true));
  EXPECT_EQ(d.AdditionalData.at("specimenDocType"), json::Value("ID-CZ"));

  EXPECT_TRUE(TransactionExists(db, "s1")) << "the step writes the database copy";
  // Exactly one event went to the desktop during the whole flow, the one that asks for
  // confirmation.
  EXPECT_THAT(notifier.DesktopEvents("DESK-1"), ElementsAre("TRANSACTION-CONFIRM"));
}

TEST_F(SpecimenStepTest, FieldFilterAndFormatting) {
  cfg.groups[0].datasourceMrz.heuristicNameFormatting = true;
  // Covers the cases of the filter: 0 and -1 block, 1 passes, and fields that are not listed, such
  // as familyName, pass as well.
  SetFields({{"portrait", 0}, {"personalNumber", 0}, {"givenName", 1}, {"ageOver18", 0}, {"residentAddress", -1}});
  Add(Eva());
  document::Transaction t = store.Snapshot(RunSpecimenRead("s1"));
  ASSERT_EQ(t.TransactionInfo.Status, "CONFIRM") << t.TransactionInfo.Error;
  EXPECT_EQ(t.Document.BiometricData.PortraitPhoto, "");
  // The signature has a filter key of its own, so blocking the portrait does not remove it.
  EXPECT_EQ(t.Document.BiometricData.Signature, "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(t.Document.PersonalData.PersonalNumber, "CODE-7") << "the personal code wins over the filter";
  // The specimen holds NĚMCOVÁ; formatting must lower the accented letters too, not just the plain
  // ones.
  EXPECT_EQ(t.Document.PersonalData.Surname, "Němcová");
  EXPECT_EQ(t.Document.PersonalData.GivenNames, "Eva");
  EXPECT_EQ(t.Document.PersonalData.Address.Raw, "");
  EXPECT_EQ(t.Document.PostProcessing.Age, 18) << "the age is never filtered";
  // False although the age is 18: the blocked flag is not computed and keeps its default. The flag
  // for 15 is not listed and is set as usual.
  EXPECT_FALSE(t.Document.PostProcessing.AgeOver18);
  EXPECT_TRUE(t.Document.PostProcessing.AgeOver15);
}

TEST_F(SpecimenStepTest, PeselWithoutPersonalCodeAndDataURLSignature) {
  // Without the personal code the PESEL is the last value written, so it must replace the birth
  // number.
  tDatabaseSpecimen s = Eva();
  (*s.Documents)[0].Fields.erase("personalCode");
  // Already a data URL with another media type: it must come through unchanged, without a second
  // prefix.
  s.Person.Signature = "data:image/jpeg;base64,/9j/";
  Add(s);
  document::Transaction t = store.Snapshot(RunSpecimenRead("s1"));
  EXPECT_EQ(t.Document.PersonalData.PersonalNumber, "08231412345");
  EXPECT_EQ(t.Document.BiometricData.Signature, "data:image/jpeg;base64,/9j/");
}

TEST_F(SpecimenStepTest, NoSuitableSpecimen) {
  // Two specimens, each excluded for one reason. This one is enabled, but its only document is of
  // a type that MRZ does not accept; emplace replaces the ID card that Eva() supplies.
  tDatabaseSpecimen pl = Eva();
  pl.Documents.emplace({Doc("d2", "mObywatel-PL", "ABC")});
  Add(pl);
  // This one keeps the suitable ID-CZ card but is disabled, so it must not become a candidate.
  tDatabaseSpecimen off = Eva();
  off.UUID = "b0000000-0000-4000-8000-000000000002";
  off.Enabled = false;
  Add(off);
  TransactionPtr tx = RunSpecimenRead("s1");
  document::Transaction t = store.Snapshot(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "SPECIMEN_ERROR");
  // The whole text is compared, which also fixes the order of the accepted types and shows that
  // the driving licence is not among them for MRZ.
  EXPECT_EQ(t.TransactionInfo.Error,
            "Specimen generation failed: no enabled specimen found for data source MRZ (compatible types: [ID-CZ "
            "Passport-CZ ID-PL Passport-PL ID-EE Passport-EE ID-LV Passport-LV ID-LT Passport-LT ID-SK Passport-SK "
            "ID-DE Passport-DE Passport-Generic ID-Generic ResidencePermit])");
  EXPECT_EQ(t.Document.RawData->at("mrz_lines"), "P<UTOERIKSSON<<ANNA<MARIA") << "the record is untouched";
}

TEST_F(SpecimenStepTest, CatalogueUnreadable) {
  // Closed after SetUp opened it, so the step still gets a database pointer and the error has to
  // come from the catalogue read itself.
  db.Close();
  document::Transaction t = store.Snapshot(RunSpecimenRead("s1"));
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "SPECIMEN_ERROR");
  EXPECT_EQ(t.TransactionInfo.Error, "Specimen generation failed: failed to get specimens: database not available");
}

// The step itself for the other data sources: candidates by type, the
// issuing country from the table or the nationality, and the pick.
TEST_F(SpecimenStepTest, CandidatesAndThePick) {
  // One person with two documents, both accepted for MRZ but only the first for CZ_EDOKLADY.
  tDatabaseSpecimen both = Eva();
  both.Documents.emplace({Doc("d1", "ID-CZ", "ID-1"), Doc("d2", "Passport-CZ", "PA-1")});
  Add(both);
  tDatabaseSpecimen smart = Eva();
  smart.UUID = "b0000000-0000-4000-8000-000000000002";
  // Smart-ID has no country in the type table, so the nationality decides the issuing country.
  smart.Person.Nationality = "EST";
  smart.Documents.emplace({Doc("d3", "Smart-ID", "SM-1")});
  Add(smart);
  tDatabaseSpecimen stateless = smart;
  stateless.UUID = "c0000000-0000-4000-8000-000000000003";
  // With neither a table country nor a nationality, the issuing country has to stay empty.
  stateless.Person.Nationality = "";
  stateless.Documents.emplace({Doc("d4", "Smart-ID", "SM-2")});
  Add(stateless);

  cfg.saveTransactions = false;
  TransactionProcessor p(Deps());
  // Calls the step directly instead of the whole flow, with a new record each time, so that
  // nothing from an earlier pick can be left in the result.
  auto run = [&](SpecimenRequest req) {
    auto tx = std::make_shared<document::Transaction>();
    tx->TransactionInfo.ID = "x";
    store.Set("x", tx);
    lib::Status st = GenerateSpecimenDocument(p, tx, req, &db);
    EXPECT_TRUE(st.ok()) << st.message();
    return store.Snapshot(tx).Document;
  };
  std::map<std::string, int> seen;
  // The passport of the same person must not be drawn in any of the 60 runs. The requested type
  // plays no part here, as the source has its own list.
  for (int i = 0; i < 60; ++i) ++seen[run(Req("CZ_EDOKLADY", "ID-CZ")).DocumentDetails.DocumentNumber];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"ID-1", 60}})) << "only the ID card suits eDoklady";

  seen.clear();
  // The two Smart-ID documents are not accepted for MRZ, so there are two candidates and about 150
  // draws are expected for each. The limit of 100 below leaves wide room for chance.
  for (int i = 0; i < 300; ++i) ++seen[run(Req("MRZ")).DocumentDetails.DocumentNumber];
  ASSERT_EQ(seen.size(), 2u) << "both documents suit MRZ";
  EXPECT_GT(seen["ID-1"], 100);
  EXPECT_GT(seen["PA-1"], 100);

  seen.clear();
  std::map<std::string, std::string> countries;
  for (int i = 0; i < 60; ++i) {
    document::Document d = run(Req("EE_SMARTID"));
    EXPECT_EQ(d.DocumentDetails.DocumentType, "ID");
    // Keyed by document number, so repeated draws collapse into one entry and the comparison below
    // also proves that both Smart-ID documents were drawn.
    countries[d.DocumentDetails.DocumentNumber] = d.DocumentDetails.IssuingCountry;
  }
  EXPECT_EQ(countries, (std::map<std::string, std::string>{{"SM-1", "EST"}, {"SM-2", ""}}));

  // A source without an entry takes the one configured type, also an empty one.
  EXPECT_EQ(run(Req("OTHER", "Smart-ID")).DocumentDetails.DocumentType, "ID");
  auto tx = std::make_shared<document::Transaction>();
  store.Set("y", tx);
  // Called without the helper, which expects success. The source is unknown and the type is empty,
  // so the list holds one empty type, no document matches it and the message shows empty brackets.
  EXPECT_EQ(GenerateSpecimenDocument(p, tx, Req("OTHER"), &db).message(),
            "no enabled specimen found for data source OTHER (compatible types: [])");
}

TEST(SpecimenTablesTest, TypesAndCountries) {
  EXPECT_EQ(SpecimenTypesForDataSource("MRZ").size(), 17u);
  const auto& fullpage = SpecimenTypesForDataSource("FULLPAGE_SCANNER");
  // An assertion that ends the test, because the lines below index up to 17.
  ASSERT_EQ(fullpage.size(), 18u);
  // The driving licence sits between the last two MRZ types, not at the end.
  EXPECT_EQ(fullpage[15], "ID-Generic");
  EXPECT_EQ(fullpage[16], "DrivingLicense");
  EXPECT_EQ(fullpage[17], "ResidencePermit");
  EXPECT_TRUE(SpecimenTypesForDataSource("CZ_MOJEID").size() == 2);
  // Source names are compared exactly, so lower case finds no entry and gives the empty list.
  EXPECT_TRUE(SpecimenTypesForDataSource("mrz").empty());
  EXPECT_EQ(SpecimenDocumentType("DrivingLicense"), "DRIVING_LICENSE");
  EXPECT_EQ(SpecimenDocumentType("ResidencePermit"), "RESIDENCE_PERMIT");
  EXPECT_EQ(SpecimenDocumentType("Unknown"), "ID");
  EXPECT_EQ(SpecimenIssuingCountry("Passport-LT"), "LTU");
  // Known to the table but without a country; an unknown type would give the same empty text.
  EXPECT_EQ(SpecimenIssuingCountry("ID-Generic"), "");
}

}  // namespace
}  // namespace kestova::server
