/*
 * Checks the document records against exact expected text: the JSON they write and read back, the
 * names and tags templates use, the log masks and the module's debug lines. FullTransaction builds
 * one richly filled record, passing it through the score operations on the way.
 * kFullTransactionJSON is the compact text expected of it, so a changed value in one usually needs
 * the same change in the other. The template test walks the same record by member name. The
 * logging tests share a process-wide logger pointer, which their fixture sets before and clears
 * after each test.
 */
#include "document/document.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kestova::document {
namespace {

// The golden text fixes key order, two-space indentation and what is dropped. Nested records stay
// as {} even with nothing in them, while empty strings inside them disappear.
TEST(DocumentJSON, NewDocumentMatchesTheGoldenText) {
  Document doc = NewDocument("ID", "123456789");
  auto text = doc.ToJSONIndent();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "personalData": {
    "address": {}
  },
  "documentDetails": {
    "documentType": "ID",
    "documentNumber": "123456789"
  },
  "biometricData": {},
  "postProcessing": {}
})");
  EXPECT_FALSE(doc.RawData.has_value());

  // The two strings follow different written rules: an empty documentType is still written, an
  // empty documentNumber is left out together with its key.
  auto empty = NewDocument("", "").ToJSONIndent();
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(empty->find(R"("documentType": "")"), std::string::npos);
  EXPECT_EQ(empty->find("documentNumber"), std::string::npos);
}

// Every member of every record set, written member for member in table order.
Transaction FullTransaction() {
  Transaction t;
  Document& d = t.Document;
  // RawData is an optional, so it must hold a map before it is dereferenced below. The keys go in
  // as mrz2, mrz1 and come out as mrz1, mrz2, because std::map sorts them.
  d.EnsureRawData();
  (*d.RawData)["mrz2"] = "L2";
  (*d.RawData)["mrz1"] = "L1";
  PersonalData& p = d.PersonalData;
  p.Surname = "Nováková<Test";
  p.GivenNames = "Jana";
  p.DateOfBirth = "1990-05-17";
  p.PlaceOfBirth = "Brno";
  p.Sex = "F";
  p.Nationality = "CZE";
  p.PersonalNumber = "9055171234";
  p.Title = "Ing.";
  p.MaritalStatus = "svobodná";
  // These brace lists fill members by position. Reordering two string members in the struct would
  // still compile and put values under the wrong keys, which the comparison with the expected text
  // would reveal.
  p.Address = Address{"Hlavní 1, Praha", "Hlavní", "1", "Praha", "11000", "CZE", "Praha", "Praha 1",
                      "Staré Město", 50.0875, 14.4214, 97.5, "mapy"};
  d.DocumentDetails = DocumentDetails{"ID", "123456789", "CZE", "MěÚ Brno", "2020-01-02", "2030-01-02",
                                      "none", "rec"};
  // Two initialisers for three members: PortraitIsPlaceholder keeps its default false here and is
  // set separately further down.
  d.BiometricData = BiometricData{"cG9ydHJhaXQ=", "c2ln"};
  // The two false flags are absent from the expected text, since false is not written for this
  // record.
  d.PostProcessing = PostProcessing{35, true, true, true, false, false};
  auto vr = std::make_shared<ValidationResults>();
  // The score has to be in place before the sanctions result is set. Starting from the default 0,
  // the -20 would be held at 0 by the 0..100 range instead of giving 80.
  vr->TrustScore.Score = 100;
  vr->TrustScore.InitialScore = 100;
  vr->DataSourceType = "MRZ";
  // This PASS does not survive: the sanctions result set below turns it into WARNING, which is
  // what the expected text holds.
  vr->OverallStatus = "PASS";
  OnlineCheckResult oc;
  // A default lib::Time is not treated as empty here; it is written as 0001-01-01T00:00:00Z.
  oc.ValidationResult = ValidationResult{"CZ_INVALID_DOCS", "PASS", "ok", "", lib::Time(), 12, "cz"};
  // DocumentFound stays false, so the rule for a found but invalid document does not apply and the
  // score remains 100. Both flags appear in the JSON, including the false one.
  oc.IsValid = true;
  oc.Country = "CZE";
  oc.ResponseCode = "200";
  vr->AddOnlineCheckResult(oc);
  auto sc = std::make_shared<SanctionsCheckResult>();
  sc->ValidationResult = ValidationResult{"EU_SANCTIONS", "WARNING", "", "",
                                          lib::Time::DateUTC(2025, 1, 31, 13, 5, 9, 500'000'000), 0, ""};
  sc->MatchFound = true;
  sc->HighestMatchScore = 79;
  sc->Matches.push_back(SanctionsMatch{"EU.1", "Jana Novak", 79, std::vector<std::string>{"name"}, "EU"});
  sc->Matches.push_back(SanctionsMatch{"EU.2", "J. Novak", 60, std::nullopt, ""});
  // The record is filled in before it is handed over, because the rules are applied during this
  // call. The match with score 79 costs 20 points under the reason EU_SANCTIONS_LOW_MATCH, so 100
  // becomes 80, and CanAutoProcess ends up true.
  vr->SetSanctionsCheckResult(sc);
  auto av = std::make_shared<AddressValidationResult>();
  av->ValidationResult.CheckType = "ADDRESS";
  av->ValidationResult.Status = "PASS";
  av->OriginalAddress.City = "praha";
  av->ValidatedAddress.City = "Praha";
  av->WasModified = true;
  // Assigned directly rather than through a score operation, so the address result leaves score
  // and status as they are.
  vr->AddressValidation = av;
  vr->GeneralValidations.push_back(ValidationResult{"EXPIRY_DATE", "PASS", "", "d", lib::Time(), 0, ""});
  d.ValidationResults = vr;
  d.AdditionalData["z"] = json::Value(1.5);
  // The object is parsed with y before x but written with x first, so the expected text also pins
  // sorted keys inside free-form values.
  d.AdditionalData["a"] = *json::Parse(R"({"y":[true,null],"x":"s"})");
  // The scan and the placeholder mark are given non-default values so that their absence from the
  // JSON proves they are skipped, not merely empty.
  d.ScanFront = {1, 2, 3};
  d.BiometricData.PortraitIsPlaceholder = true;

  Output& o = t.Output;
  o.File = "f";
  o.FilePortraitPhoto = "fp";
  o.FileSignature = "fs";
  o.FileConfig = FileOutputConfig{true, "/out", "append", "/p", "jpeg", "/s", "png", "cmd"};
  o.APIServer = "as";
  o.APIServerConfig = APIServerOutputConfig{true, 8080, "/api", true, "key", true};
  o.APIClient = "ac";
  o.APIClientConfig = APIClientOutputConfig{true, "https://x", "POST", "H: v", 30, true, 3, 5, true};

  TransactionInfo& i = t.TransactionInfo;
  i.ID = "tx-1";
  i.CustomTransactionID = "c1";
  i.CustomTransactionTimestamp = "ts";
  i.DatasetUUID = "ds";
  i.DataSourceType = "MRZ";
  i.DeviceID = "DESK-1";
  i.DeviceHostname = "HOST";
  i.DeviceType = "DESKTOP";
  i.GroupUUID = "g";
  i.IsSpecimen = true;
  i.Status = "COMPLETED";
  i.StatusCheckCount = 2;
  // 123'400'000 nanoseconds are written as .1234 with trailing zeros cut, and the 3600-second
  // offset is kept as +01:00 rather than converted to UTC.
  i.CreatedAt = lib::Time::DateFixed(2025, 1, 31, 14, 5, 9, 123'400'000, 3600);
  i.LastUsage = lib::Time::DateUTC(2025, 1, 31, 13, 6, 0);
  i.CompletedAt = lib::Time::DateUTC(2025, 1, 31, 13, 7, 0);
  i.Error = "e";
  i.ErrorCode = "E";
  i.Metadata = {{"k", "v"}};
  i.Log = {"line 1", "line 2"};
  return t;
}

constexpr const char* kFullTransactionJSON =
    R"({"document":{"rawData":{"mrz1":"L1","mrz2":"L2"},)"
    R"("personalData":{"surname":"Nováková\u003cTest","givenNames":"Jana","dateOfBirth":"1990-05-17",)"
    R"("placeOfBirth":"Brno","sex":"F","nationality":"CZE","personalNumber":"9055171234","title":"Ing.",)"
    R"("maritalStatus":"svobodná","address":{"raw":"Hlavní 1, Praha","street":"Hlavní","houseNumber":"1",)"
    R"("city":"Praha","postalCode":"11000","country":"CZE","region":"Praha","district":"Praha 1",)"
    R"("municipality":"Staré Město","latitude":50.0875,"longitude":14.4214,"confidence":97.5,"source":"mapy"}},)"
    R"("documentDetails":{"documentType":"ID","documentNumber":"123456789","issuingCountry":"CZE",)"
    R"("issuingAuthority":"MěÚ Brno","dateOfIssue":"2020-01-02","dateOfExpiry":"2030-01-02",)"
    R"("changeOfData":"none","officialRecords":"rec"},)"
    R"("biometricData":{"portraitPhoto":"cG9ydHJhaXQ=","signature":"c2ln"},)"
    R"("postProcessing":{"age":35,"ageOver15":true,"ageOver18":true,"ageOver21":true},)"
    R"("validationResults":{"trustScore":{"score":80,"initialScore":100,)"
    R"("adjustments":[{"reason":"EU_SANCTIONS_LOW_MATCH","delta":-20,"source":"EU_SANCTIONS"}]},)"
    R"("dataSourceType":"MRZ",)"
    R"("onlineChecks":[{"checkType":"CZ_INVALID_DOCS","status":"PASS","message":"ok",)"
    R"("checkedAt":"0001-01-01T00:00:00Z","durationMs":12,"serviceName":"cz","documentFound":false,)"
    R"("isValid":true,"country":"CZE","responseCode":"200"}],)"
    R"("sanctionsCheck":{"checkType":"EU_SANCTIONS","status":"WARNING","checkedAt":"2025-01-31T13:05:09.5Z",)"
    R"("matchFound":true,"highestMatchScore":79,"matches":[{"entityId":"EU.1","entityName":"Jana Novak",)"
    R"("matchScore":79,"matchedOn":["name"],"listSource":"EU"},{"entityId":"EU.2","entityName":"J. Novak",)"
    R"("matchScore":60,"matchedOn":null}]},)"
    R"("addressValidation":{"checkType":"ADDRESS","status":"PASS","checkedAt":"0001-01-01T00:00:00Z",)"
    R"("originalAddress":{"city":"praha"},"validatedAddress":{"city":"Praha"},"wasModified":true},)"
    R"("generalValidations":[{"checkType":"EXPIRY_DATE","status":"PASS","details":"d",)"
    R"("checkedAt":"0001-01-01T00:00:00Z"}],"overallStatus":"WARNING","canAutoProcess":true},)"
    R"("additionalData":{"a":{"x":"s","y":[true,null]},"z":1.5}},)"
    R"("output":{"file":"f","filePortraitPhoto":"fp","fileSignature":"fs",)"
    R"("fileConfig":{"enabled":true,"path":"/out","writeMode":"append","photoPath":"/p","photoFormat":"jpeg",)"
    R"("signaturePath":"/s","signatureFormat":"png","postWriteCommand":"cmd"},"apiServer":"as",)"
    R"("apiServerConfig":{"enabled":true,"port":8080,"endpoint":"/api","requireAuth":true,"apiKey":"key",)"
    R"("synchronous":true},"apiClient":"ac","apiClientConfig":{"enabled":true,"url":"https://x",)"
    R"("method":"POST","headers":"H: v","timeout":30,"retryOnFailure":true,"retryCount":3,"retryDelay":5,)"
    R"("validateServerCert":true}},)"
    R"("transaction":{"id":"tx-1","customTransactionId":"c1","customTransactionTimestamp":"ts",)"
    R"("datasetUuid":"ds","dataSourceType":"MRZ","deviceId":"DESK-1","deviceHostname":"HOST",)"
    R"("deviceType":"DESKTOP","groupUuid":"g","isSpecimen":true,"status":"COMPLETED","statusCheckCount":2,)"
    R"("createdAt":"2025-01-31T14:05:09.1234+01:00","lastUsage":"2025-01-31T13:06:00Z",)"
    R"("completedAt":"2025-01-31T13:07:00Z","error":"e","errorCode":"E","metadata":{"k":"v"},)"
    R"("log":["line 1","line 2"]}})";

TEST(DocumentJSON, FullTransactionMatchesTheTablesMemberForMember) {
  Transaction t = FullTransaction();
  auto compact = lib::ToJSON(t);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, kFullTransactionJSON);

  // The indented form holds the same text; reading it back gives the same record.
  auto indented = t.ToJSONIndent();
  ASSERT_TRUE(indented.ok());
  Transaction back;
  lib::Status st = lib::FromJSON(*indented, back);
  ASSERT_TRUE(st.ok()) << st.message();
  // Writing the reread record again compares the whole content at once, without an equality
  // operator on the records.
  EXPECT_EQ(*lib::ToJSON(back), kFullTransactionJSON);
  EXPECT_TRUE(back.TransactionInfo.CreatedAt->Identical(*t.TransactionInfo.CreatedAt));
  EXPECT_TRUE(back.Document.ScanFront.empty());  // scans never travel as JSON
  EXPECT_FALSE(back.Document.BiometricData.PortraitIsPlaceholder);  // nor does the placeholder mark
}

// Keys match in any letter case, the unknown key is skipped without an error, and a member missing
// from the text keeps its default, here a null ValidationResults.
TEST(DocumentJSON, ReadingMatchesKeysWithoutRegardToCase) {
  Transaction t;
  lib::Status st = lib::FromJSON(
      R"({"Document":{"PERSONALDATA":{"Surname":"A"},"unknown":1},"transaction":{"ID":"x"}})", t);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(t.Document.PersonalData.Surname, "A");
  EXPECT_EQ(t.TransactionInfo.ID, "x");
  EXPECT_FALSE(t.Document.ValidationResults);
}

TEST(DocumentJSON, WrittenRulesOfTheSmallRecords) {
  EXPECT_EQ(*lib::ToJSON(Transaction{}),
            R"({"document":{"personalData":{"address":{}},"documentDetails":{"documentType":""},)"
            R"("biometricData":{},"postProcessing":{}},"output":{"fileConfig":{},"apiServerConfig":{},)"
            R"("apiClientConfig":{}},"transaction":{}})");
  // An absent list and an empty one must stay distinguishable: nullopt gives null, an empty vector
  // gives []. The empty ListSource is dropped in both cases.
  SanctionsMatch absent{"E", "N", 1, std::nullopt, ""};
  EXPECT_EQ(*lib::ToJSON(absent), R"({"entityId":"E","entityName":"N","matchScore":1,"matchedOn":null})");
  SanctionsMatch empty{"E", "N", 1, std::vector<std::string>{}, ""};
  EXPECT_EQ(*lib::ToJSON(empty), R"({"entityId":"E","entityName":"N","matchScore":1,"matchedOn":[]})");
  StartTransactionData start;
  start.TransactionID = "t";
  // Five keys are written even when empty; QRCode, QRCodeValidTo, SessionID and Message appear
  // only with a value.
  EXPECT_EQ(*lib::ToJSON(start),
            R"({"transactionId":"t","dataSourceId":"","datasetUuid":"","status":"","createdAt":""})");
  DocumentConfirm confirm;
  // Just one of the two flags is set, which shows that the false one is left out and the true one
  // written.
  confirm.ScanBackAvailable = true;
  EXPECT_EQ(*lib::ToJSON(confirm),
            R"({"transaction":{},"personalData":{"address":{}},"documentDetails":{"documentType":""},)"
            R"("postProcessing":{},"scanBackAvailable":true})");
  DocumentExport exp;
  EXPECT_EQ(*lib::ToJSON(exp),
            R"({"transaction":{},"output":{"fileConfig":{},"apiServerConfig":{},"apiClientConfig":{}}})");
}

TEST(DocumentJSON, ValuesJSONCannotCarryFail) {
  Document d;
  // JSON has no notation for NaN, so the writer must return an error from deep inside the nested
  // address instead of producing invalid text.
  d.PersonalData.Address.Latitude = std::numeric_limits<double>::quiet_NaN();
  auto text = d.ToJSONIndent();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");

  Transaction t;
  // A five-digit year does not fit the RFC 3339 form used for times, so this too has to fail.
  t.TransactionInfo.CreatedAt = lib::Time::DateUTC(12000, 1, 1);
  EXPECT_FALSE(t.ToJSONIndent().ok());
}

TEST(Document, EnsureRawDataKeepsExistingValues) {
  Document d;
  d.EnsureRawData();
  (*d.RawData)["k"] = "v";
  // The second call must leave the existing map alone; replacing it would lose the value stored
  // above.
  d.EnsureRawData();
  EXPECT_EQ(d.RawData->at("k"), "v");
}

TEST(Document, TemplateTagsAndMemberNames) {
  // Member looks up the C++ member name, not the JSON key surname. The tag holds a short label, a
  // comma and a description.
  const lib::FieldInfo* surname = PersonalData::Describe().Member("Surname");
  ASSERT_NE(surname, nullptr);
  EXPECT_EQ(surname->tag, "Příjmení,Příjmení držitele dokladu.");
  const lib::FieldInfo* doc = Transaction::Describe().Member("Document");
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->transaction_tag);
  EXPECT_EQ(doc->tag, "Document,Data z dokladu (osobní údaje, detaily dokladu, biometrická data, postprocessing)");
  EXPECT_TRUE(Transaction::Describe().Member("Output")->tag.empty());
  EXPECT_TRUE(Document::Describe().Member("RawData")->tag.empty());

  Transaction t = FullTransaction();
  lib::View surname_view = lib::View::Of(t).Path("Document.PersonalData.Surname");
  ASSERT_TRUE(surname_view.valid());
  EXPECT_EQ(*surname_view.type()->as_string(surname_view.get()), "Nováková<Test");
  // The path goes through the shared_ptr of ValidationResults as if it were a plain member. The
  // value is 80, the 100 set at the start less the 20 for the sanctions match.
  lib::View score = lib::View::Of(t).Path("Document.ValidationResults.TrustScore.Score");
  ASSERT_TRUE(score.valid());
  EXPECT_EQ(score.type()->as_int(score.get()), 80);
  // Flattened check results expose their ValidationResult members directly.
  lib::View check = lib::View::Of(t).Path("Document.ValidationResults.SanctionsCheck.CheckType");
  ASSERT_TRUE(check.valid());
  EXPECT_EQ(*check.type()->as_string(check.get()), "EU_SANCTIONS");
}

TEST(Masking, DocumentNumbersAndDatesOfBirth) {
  // Six bytes are still hidden completely; from seven on, three at each end remain, so 1234567
  // loses just its middle digit. An empty number stays empty.
  const std::pair<const char*, const char*> numbers[] = {
      {"", ""}, {"1", "***"}, {"123456", "***"}, {"1234567", "123***567"}, {"123456789", "123***789"}};
  for (const auto& [in, want] : numbers) EXPECT_EQ(MaskDocumentNumber(in), want) << in;
  // A year is kept once four characters are present; 199 is too short and is masked entirely.
  const std::pair<const char*, const char*> dates[] = {
      {"", ""}, {"199", "****-**-**"}, {"1990", "1990-**-**"}, {"1990-05-17", "1990-**-**"}};
  for (const auto& [in, want] : dates) EXPECT_EQ(MaskDateOfBirth(in), want) << in;
}

class ModuleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(log_.logger.get()); }
  // The module keeps a raw pointer to a logger owned by log_. Clearing it here, before the fixture
  // is destroyed, prevents later tests from logging through a dangling pointer.
  void TearDown() override { SetLogger(nullptr); }

  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
};

TEST_F(ModuleLoggerTest, DebugLinesCarryMaskedValues) {
  Document d = NewDocument("PASSPORT", "AB1234567");
  d.PersonalData.DateOfBirth = "1990-05-17";
  ASSERT_TRUE(d.ToJSONIndent().ok());
  // The fixed date makes the age repeatable: by 1 June 2025 the birthday on 17 May has passed, so
  // the result is 35.
  lib::FakeClock clock(lib::Time::DateLocal(2025, 6, 1));
  ASSERT_TRUE(d.GetAge(clock).ok());
  std::string out = log_.text();
  // The first expected line comes from SetLogger itself, called in SetUp.
  for (const char* want :
       {"Document module logger set", "NewDocument: creating new document",
        "documentType=PASSPORT documentNumber=AB1***567", "NewDocument: document created",
        "ToJSONIndent: serializing document with indentation", "ToJSONIndent: serialization successful",
        "dataSize=", "GetAge: calculating age", "dateOfBirth=1990-**-**", "GetAge: age calculated",
        "age=35"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Finding the masked forms is not enough: the full number and the day and month must not appear
  // in any other line either.
  EXPECT_EQ(out.find("AB1234567"), std::string::npos);
  EXPECT_EQ(out.find("05-17"), std::string::npos);

  Transaction t;
  t.TransactionInfo.ID = "tx-9";
  ASSERT_TRUE(t.ToJSONIndent().ok());
  // The log is read afresh, because out was copied before the transaction was serialised.
  EXPECT_NE(log_.text().find("transactionID=tx-9"), std::string::npos);
}

TEST_F(ModuleLoggerTest, UnsetLoggerLogsNothing) {
  SetLogger(nullptr);
  // Taken after the logger is unset, so the line from SetUp is already included and any difference
  // would come from the two calls below.
  std::string before = log_.text();
  Document d = NewDocument("ID", "1");
  ASSERT_TRUE(d.ToJSONIndent().ok());
  EXPECT_EQ(log_.text(), before);
}

}  // namespace
}  // namespace kestova::document
