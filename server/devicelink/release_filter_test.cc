/*
 * Checks the release filter against a real configuration and transaction store, with no server
 * running. The fixture builds one group that holds one dataset for each of five sources; a test
 * sets the MRZ levels, puts a filled transaction into the store and asks for the confirmation or
 * output copy. The copies are then compared with the live record as flattened JSON, so a field
 * blanked by mistake shows up just as a field left standing does. The last test changes a copy
 * through its pointers and reads the live record again to show that the two are separate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/json.h"
#include "lib/record.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/release_filter.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The group and dataset ids have to match what SetUp puts into the configuration. A dataset is
// found only under the source whose list holds it, which is why the eDoklady id can serve as a
// miss for "MRZ".
constexpr const char* kGroup = "6a1f0c7e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kMRZSet = "11111111-1111-4111-8111-111111111111";
constexpr const char* kEdokladySet = "22222222-2222-4222-8222-222222222222";
constexpr const char* kMojeIDSet = "33333333-3333-4333-8333-333333333333";
constexpr const char* kMobywatelSet = "44444444-4444-4444-8444-444444444444";
constexpr const char* kScanSet = "55555555-5555-4555-8555-555555555555";
// The two portraits carry different media types, so a test can show that the image type does not
// decide whether a portrait is hidden.
constexpr const char* kJPEGPortrait = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
constexpr const char* kPNGPortrait = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";

// Every leaf of a JSON text under its dotted path, as compact JSON.
std::map<std::string, std::string> Leaves(const std::string& text) {
  // Empty objects and empty arrays count as leaves too. That is how an address blanked to {} still
  // leaves an entry, under the path of the address itself.
  std::map<std::string, std::string> out;
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok());
  // The walk calls itself, so it needs a named std::function that it can capture by reference; a
  // lambda held in an auto variable could not refer to itself here.
  std::function<void(const std::string&, const json::Value&)> walk = [&](const std::string& path,
                                                                         const json::Value& node) {
    if (node.is_object() && !node.as_object().empty()) {
      // The root has the empty path, so top-level keys get no leading dot. An array element takes
      // its index as a path part: {"a":[5]} gives the single leaf "a.0".
      for (const auto& [k, child] : node.as_object()) walk(path.empty() ? k : path + "." + k, child);
    } else if (node.is_array() && !node.as_array().empty()) {
      for (std::size_t i = 0; i < node.as_array().size(); ++i) walk(path + "." + std::to_string(i), node.as_array()[i]);
    } else {
      // The value is kept as JSON text, so the number 1 and the string "1" stay different.
      out[path] = *json::Serialize(node);
    }
  };
  walk("", *v);
  return out;
}

std::string JSON(const document::Transaction& t) { return *lib::ToJSON(t); }

// The paths whose leaves differ between two transactions.
std::set<std::string> Changed(const document::Transaction& a, const document::Transaction& b) {
  auto la = Leaves(JSON(a));
  auto lb = Leaves(JSON(b));
  std::set<std::string> out;
  // This pass finds the paths of `a` that are gone from `b` or hold another value there.
  for (const auto& [k, v] : la)
    if (auto it = lb.find(k); it == lb.end() || it->second != v) out.insert(k);
  // The second pass adds paths that only `b` has. A blanked address needs both: its 13 inner
  // leaves vanish from the copy, and the address path itself appears as a new leaf with the value
  // {}.
  for (const auto& [k, v] : lb)
    if (!la.count(k)) out.insert(k);
  return out;
}

// A transaction with every field the filter knows filled in, and more.
TransactionPtr FullTransaction(std::string_view source, std::string_view dataset) {
  // Each field under a known key needs a value that blanking changes. A field that was empty or
  // zero from the start would look the same after filtering, and the test of its key would fail
  // for a missing difference.
  auto tx = std::make_shared<document::Transaction>();
  document::Document& d = tx->Document;
  d.RawData = std::map<std::string, std::string>{{"mrz_lines", "P<CZE..."}};
  document::PersonalData& p = d.PersonalData;
  p.Surname = "Nováková";
  p.GivenNames = "Jana Marie";
  p.DateOfBirth = "1980-05-17";
  p.PlaceOfBirth = "Brno";
  p.Sex = "F";
  p.Nationality = "CZE";
  p.PersonalNumber = "8055171234";
  p.Title = "Ing.";
  p.MaritalStatus = "vdaná";
  // These lists are positional and follow the member order of the record, so a member inserted in
  // the middle shifts the values after it. Latitude, longitude and confidence are non-zero so that
  // their blanking can be seen.
  p.Address = {"Údolní 5, Brno", "Údolní", "5",   "Brno", "60200", "CZE",     "Jihomoravský",
               "Brno-město",     "Brno",   49.19, 16.6,   0.9,     "edoklady"};
  document::DocumentDetails& dd = d.DocumentDetails;
  dd = {"ID", "123456789", "CZE", "Magistrát města Brna", "2020-01-02", "2030-01-02", "změna", "záznam"};
  d.BiometricData.PortraitPhoto = kJPEGPortrait;
  d.BiometricData.Signature = "data:image/png;base64,c2lnbmF0dXJl";
  d.PostProcessing = {44, true, true, true, false, false};
  // Set by name to true, because blanking a flag that is already false would change nothing in the
  // JSON.
  d.PostProcessing.AgeOver60 = true;
  d.PostProcessing.AgeOver65 = true;
  // A record behind a shared pointer, with a second shared pointer inside it. A shallow copy would
  // share both with the live transaction, which CopySharesNothingWithTheLiveRecord checks for.
  auto vr = std::make_shared<document::ValidationResults>();
  vr->TrustScore.Score = vr->TrustScore.InitialScore = 80;
  vr->DataSourceType = std::string(source);
  vr->OverallStatus = "PASS";
  vr->AddressValidation = std::make_shared<document::AddressValidationResult>();
  vr->AddressValidation->OriginalAddress.City = "Brno";
  d.ValidationResults = vr;
  d.AdditionalData["note"] = json::Value("x");
  // The scans are filled so that their absence from a copy means something.
  d.ScanFront = {1, 2, 3};
  d.ScanBack = {4, 5};
  tx->Output.File = "ZmlsZQ==";
  document::TransactionInfo& info = tx->TransactionInfo;
  info.ID = "t-1";
  // Group, dataset and source together select the release levels; the tests for missing levels
  // change one of them at a time.
  info.GroupUUID = kGroup;
  info.DatasetUUID = std::string(dataset);
  info.DataSourceType = std::string(source);
  info.Status = "CONFIRM";
  info.Log = {"line"};
  return tx;
}

class ReleaseFilterTest : public ::testing::Test {
 protected:
  // Runs before each test, so levels that one test sets do not reach the next.
  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    g.name = "Pobočka";
    // The empty last member means that this dataset starts without levels. Until SetMRZLevels is
    // called, an MRZ transaction is copied unfiltered.
    g.datasourceMrz.datasets.push_back({kMRZSet, "MRZ", true, false, {}});
    g.datasourceCzEdoklady.datasets.push_back({kEdokladySet, "eDoklady", "OP", true, false, {{"sex", 0}}});
    tCZMojeIDDataset moje;
    moje.uuid = kMojeIDSet;
    // One attribute with a row in the claim map and one without: "given_name" becomes "givenName",
    // while "phone" keeps its own name.
    moje.attributes = {"given_name", "phone"};
    g.datasourceCzMojeId.datasets.push_back(moje);
    tPLDataset pl;
    pl.uuid = kMobywatelSet;
    // "personal_id" and "pesel" map to the same key, so these four attributes yield three levels.
    pl.requestedAttributes = {"personal_id", "pesel", "portrait_photo", "eye_colour"};
    g.datasourcePlMobywatel.datasets.push_back(pl);
    tFullpageScannerDataset scan;
    scan.uuid = kScanSet;
    scan.fields = {{"documentNumber", 1}};
    g.datasourceFullpageScanner.datasets.push_back(scan);
    cfg_.groups.push_back(g);
  }

  // Replaces the whole map, so levels from an earlier loop round do not add up. The write takes
  // the lock exclusively because getDatasetFields reads the groups under the same lock. The
  // indexes rely on SetUp adding one group with one MRZ dataset.
  void SetMRZLevels(tFieldLevels levels) {
    std::unique_lock lock(cfg_.lock);
    cfg_.groups[0].datasourceMrz.datasets[0].fields = std::move(levels);
  }

  // Reads the live record through the store. Unlike the filtered copies, the snapshot still holds
  // the raw scans.
  document::Transaction Live(const TransactionPtr& tx) const { return store_.Snapshot(tx); }

  tConfig cfg_;
  TransactionStore store_;
};

// Lists one key at a time at level 0 and compares the whole record, which proves both that the
// field goes and that no other field goes with it.
TEST_F(ReleaseFilterTest, EachKeyBlanksExactlyItsField) {
  const std::map<std::string, std::set<std::string>> want = {
      {"familyName", {"document.personalData.surname"}},
      {"givenName", {"document.personalData.givenNames"}},
      {"birthDate", {"document.personalData.dateOfBirth"}},
      {"birthPlace", {"document.personalData.placeOfBirth"}},
      {"sex", {"document.personalData.sex"}},
      {"nationality", {"document.personalData.nationality"}},
      {"personalNumber", {"document.personalData.personalNumber"}},
      {"title", {"document.personalData.title"}},
      {"maritalStatus", {"document.personalData.maritalStatus"}},
      {"residentAddress",
       {"document.personalData.address", "document.personalData.address.raw", "document.personalData.address.street",
        "document.personalData.address.houseNumber", "document.personalData.address.city",
        "document.personalData.address.postalCode", "document.personalData.address.country",
        "document.personalData.address.region", "document.personalData.address.district",
        "document.personalData.address.municipality", "document.personalData.address.latitude",
        "document.personalData.address.longitude", "document.personalData.address.confidence",
        "document.personalData.address.source"}},
      {"documentType", {"document.documentDetails.documentType"}},
      {"documentNumber", {"document.documentDetails.documentNumber"}},
      {"issuingCountry", {"document.documentDetails.issuingCountry"}},
      {"issuingAuthority", {"document.documentDetails.issuingAuthority"}},
      {"issueDate", {"document.documentDetails.dateOfIssue"}},
      {"expiryDate", {"document.documentDetails.dateOfExpiry"}},
      {"changeOfData", {"document.documentDetails.changeOfData"}},
      {"officialRecords", {"document.documentDetails.officialRecords"}},
      {"portrait", {"document.biometricData.portraitPhoto"}},
      {"signatureUsualMark", {"document.biometricData.signature"}},
      {"age", {"document.postProcessing.age"}},
      {"ageOver15", {"document.postProcessing.ageOver15"}},
      {"ageOver18", {"document.postProcessing.ageOver18"}},
      {"ageOver21", {"document.postProcessing.ageOver21"}},
      {"ageOver60", {"document.postProcessing.ageOver60"}},
      {"ageOver65", {"document.postProcessing.ageOver65"}},
  };
  // Together with the lookup in the loop, this ties the table to the filter's key list: a key
  // added to the filter without a row here fails the test.
  ASSERT_EQ(want.size(), kReleaseFieldKeys.size());
  auto tx = FullTransaction("MRZ", kMRZSet);
  store_.Set("t-1", tx);
  for (std::string_view key : kReleaseFieldKeys) {
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(want.count(std::string(key)));
    // Only this key is listed. The other known fields have no level and must therefore stay.
    SetMRZLevels({{std::string(key), 0}});
    auto copy = prepareDocumentForConfirm(cfg_, store_, tx);
    ASSERT_TRUE(copy.has_value());
    std::set<std::string> changed = Changed(Live(tx), *copy);
    // A blanked address record is still written, as {}.
    if (key == "residentAddress") {
      // Checked on its own as well, because the set of changed paths tells that the address
      // differs but not that it became an empty object.
      EXPECT_EQ(lib::ToJSON(copy->Document.PersonalData.Address).value(), "{}");
    }
    EXPECT_EQ(changed, want.at(std::string(key)));
  }
}

// Tries the values on both sides of each limit. Level 1 is the one that separates the copies: it
// is above 0, so confirmation keeps the surname, but not above 1, so the output loses it.
TEST_F(ReleaseFilterTest, LevelsDecideBetweenConfirmationAndOutput) {
  auto tx = FullTransaction("MRZ", kMRZSet);
  store_.Set("t-1", tx);
  struct Case {
    std::int64_t level;
    bool inConfirm, inOutput;
  } cases[] = {{-1, false, false}, {0, false, false}, {1, true, false}, {2, true, true}, {7, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // "email" is listed at level 0 in every round although the filter has no such key, so the
    // comparison below also proves that unknown keys are ignored.
    SetMRZLevels({{"familyName", c.level}, {"email", 0}});
    auto confirm = prepareDocumentForConfirm(cfg_, store_, tx);
    auto output = prepareDocumentForOutput(cfg_, store_, tx);
    EXPECT_EQ(confirm->Document.PersonalData.Surname.empty(), !c.inConfirm);
    EXPECT_EQ(output->Document.PersonalData.Surname.empty(), !c.inOutput);
    // A key outside the known ones ("email") and the unlisted fields change nothing.
    EXPECT_THAT(Changed(Live(tx), *output),
                c.inOutput ? std::set<std::string>{} : std::set<std::string>{"document.personalData.surname"});
  }
}

// Level 0 is at or below both limits, so the two copies must agree. The numbers are checked along
// with the texts, since coordinates left behind would still give the address away.
TEST_F(ReleaseFilterTest, ResidentAddressAtLevelZeroEmptiesBothCopies) {
  auto tx = FullTransaction("MRZ", kMRZSet);
  store_.Set("t-1", tx);
  SetMRZLevels({{"residentAddress", 0}});
  for (const auto& copy : {prepareDocumentForConfirm(cfg_, store_, tx), prepareDocumentForOutput(cfg_, store_, tx)}) {
    const document::Address& a = copy->Document.PersonalData.Address;
    EXPECT_EQ(a.Street, "");
    EXPECT_EQ(a.City, "");
    EXPECT_EQ(a.Raw, "");
    EXPECT_EQ(a.Latitude, 0);
    EXPECT_EQ(a.Longitude, 0);
    EXPECT_EQ(a.Confidence, 0);
    EXPECT_EQ(copy->Document.DocumentDetails.DocumentNumber, "123456789") << "an unlisted field stays";
  }
  EXPECT_EQ(Live(tx).Document.PersonalData.Address.City, "Brno") << "the live record keeps everything";
}

TEST_F(ReleaseFilterTest, OnlyThePlaceholderPortraitComesBack) {
  // At level 1 confirmation keeps any portrait and the output hides a photograph, so a portrait
  // found in the output copy can only be the placeholder.
  SetMRZLevels({{"portrait", 1}});
  struct Case {
    const char* name;
    std::string portrait;
    bool placeholder;
    bool inOutput;
  } cases[] = {
      {"photograph as JPEG", kJPEGPortrait, false, false},
      // A real photograph stays hidden also when it happens to be a PNG
      // data URL; only the engine's own placeholder is put back.
      {"photograph as PNG", kPNGPortrait, false, false},
      {"placeholder", kPNGPortrait, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = FullTransaction("MRZ", kMRZSet);
    tx->Document.BiometricData.PortraitPhoto = c.portrait;
    tx->Document.BiometricData.PortraitIsPlaceholder = c.placeholder;
    store_.Set("t-1", tx);
    auto confirm = prepareDocumentForConfirm(cfg_, store_, tx);
    auto output = prepareDocumentForOutput(cfg_, store_, tx);
    EXPECT_EQ(confirm->Document.BiometricData.PortraitPhoto, c.portrait);
    EXPECT_EQ(output->Document.BiometricData.PortraitPhoto, c.inOutput ? c.portrait : "");
    // The flag must agree with the picture: it is still set where the placeholder stayed and is
    // false where a photograph was blanked.
    EXPECT_EQ(output->Document.BiometricData.PortraitIsPlaceholder, c.inOutput);
  }
  // At level 0 the placeholder survives both copies; a photograph neither.
  SetMRZLevels({{"portrait", 0}});
  auto tx = FullTransaction("MRZ", kMRZSet);
  tx->Document.BiometricData.PortraitPhoto = kPNGPortrait;
  tx->Document.BiometricData.PortraitIsPlaceholder = true;
  store_.Set("t-1", tx);
  EXPECT_EQ(prepareDocumentForConfirm(cfg_, store_, tx)->Document.BiometricData.PortraitPhoto, kPNGPortrait);
  // Turns the flag off on the stored record and leaves the image as it is. The same picture now
  // disappears, which shows that the flag alone decides.
  store_.Mutate(tx, [](document::Transaction& t) { t.Document.BiometricData.PortraitIsPlaceholder = false; });
  EXPECT_EQ(prepareDocumentForConfirm(cfg_, store_, tx)->Document.BiometricData.PortraitPhoto, "");
}

// Each row makes the level lookup fail in a different way. The eDoklady row has teeth because that
// dataset does hide "sex": a lookup that ignored the source would blank it and the JSON would
// differ.
TEST_F(ReleaseFilterTest, WithoutLevelsTheCopiesEqualTheTransaction) {
  struct Case {
    const char* name;
    std::string group, source, dataset;
  } cases[] = {
      {"no dataset uuid", kGroup, "MRZ", ""},
      {"unknown group", "9f9f9f9f-0000-4000-8000-000000000000", "MRZ", kMRZSet},
      {"dataset of another source", kGroup, "MRZ", kEdokladySet},
      {"source without levels", kGroup, "EE_SMARTID", kMRZSet},
      {"source name in another case", kGroup, "mrz", kMRZSet},
      {"dataset without levels", kGroup, "MRZ", kMRZSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = FullTransaction(c.source, c.dataset);
    tx->TransactionInfo.GroupUUID = c.group;
    store_.Set("t-1", tx);
    EXPECT_FALSE(getDatasetFields(cfg_, c.group, c.dataset, c.source).has_value());
    for (const auto& copy : {prepareDocumentForConfirm(cfg_, store_, tx), prepareDocumentForOutput(cfg_, store_, tx)}) {
      ASSERT_TRUE(copy.has_value());
      // The texts match although the copy has no scans, because the scans are not part of the JSON
      // form. They need the separate checks that follow.
      EXPECT_EQ(JSON(*copy), JSON(*tx));
      EXPECT_THAT(copy->Document.ScanFront, IsEmpty()) << "the raw scans stay out of the copy";
      EXPECT_THAT(copy->Document.ScanBack, IsEmpty());
    }
  }
  EXPECT_FALSE(prepareDocumentForConfirm(cfg_, store_, nullptr).has_value());
  EXPECT_FALSE(prepareDocumentForOutput(cfg_, store_, nullptr).has_value());
  applyFieldFilter(cfg_, nullptr);  // nothing to do, and no crash
}

TEST_F(ReleaseFilterTest, IdentityServiceAttributesAllGetTheOutputLevel) {
  // ElementsAre compares in order, so the expected pairs stand in key order.
  EXPECT_THAT(*getDatasetFields(cfg_, kGroup, kMojeIDSet, "CZ_MOJEID"),
              ElementsAre(Pair("givenName", 2), Pair("phone", 2)));
  // Two attributes of one field give one level; an attribute without a row
  // keeps its own name.
  EXPECT_THAT(*getDatasetFields(cfg_, kGroup, kMobywatelSet, "PL_MOBYWATEL"),
              ElementsAre(Pair("eye_colour", 2), Pair("personalNumber", 2), Pair("portrait", 2)));
  EXPECT_THAT(*getDatasetFields(cfg_, kGroup, kEdokladySet, "CZ_EDOKLADY"), ElementsAre(Pair("sex", 0)));
  EXPECT_THAT(*getDatasetFields(cfg_, kGroup, kScanSet, "FULLPAGE_SCANNER"), ElementsAre(Pair("documentNumber", 1)));
  {
    // The inner block releases the lock before getDatasetFields takes it for reading. Holding it
    // across that call would make the thread wait for itself.
    std::unique_lock lock(cfg_.lock);
    cfg_.groups[0].datasourceCzMojeId.datasets[0].attributes.clear();
  }
  // A dataset without attributes gives no value at all rather than an empty map, just like a
  // dataset without levels.
  EXPECT_FALSE(getDatasetFields(cfg_, kGroup, kMojeIDSet, "CZ_MOJEID").has_value());
  // So a MojeID transaction loses nothing.
  auto tx = FullTransaction("PL_MOBYWATEL", kMobywatelSet);
  store_.Set("t-1", tx);
  // The three mapped keys have level 2, which is above the output limit of 1, so even the stricter
  // copy equals the record.
  EXPECT_EQ(JSON(*prepareDocumentForOutput(cfg_, store_, tx)), JSON(*tx));
}

TEST_F(ReleaseFilterTest, CopySharesNothingWithTheLiveRecord) {
  SetMRZLevels({{"familyName", 0}});
  auto tx = FullTransaction("MRZ", kMRZSet);
  store_.Set("t-1", tx);
  auto copy = prepareDocumentForOutput(cfg_, store_, tx);
  // These three changes go through the pointer, the nested pointer and the raw data map. If the
  // copy shared one of them, the live values read below would have changed too.
  copy->Document.ValidationResults->TrustScore.Score = 1;
  copy->Document.ValidationResults->AddressValidation->OriginalAddress.City = "Praha";
  copy->Document.RawData->clear();
  document::Transaction live = Live(tx);
  // The surname was blanked in the copy at level 0, so finding it here shows that the filter
  // worked on the copy alone.
  EXPECT_EQ(live.Document.PersonalData.Surname, "Nováková");
  EXPECT_EQ(live.Document.ValidationResults->TrustScore.Score, 80);
  EXPECT_EQ(live.Document.ValidationResults->AddressValidation->OriginalAddress.City, "Brno");
  EXPECT_EQ(live.Document.RawData->size(), 1u);
  EXPECT_THAT(live.Document.ScanFront, ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace kestova::server
