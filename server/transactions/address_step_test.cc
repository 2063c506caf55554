// The address step of post-processing at processor level: a real
// TransactionStore, the recording notifier, a fake clock for the stored
// times and the recording fake providers (found, not found, error,
// unavailable, failing to build, slow), wired as the program wires them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "datadir/datadir.h"
#include "lib/text.h"
#include "server/addressvalidation/testing/fake_services.h"
#include "server/core/platform/config/config.h"
#include "server/transactions/log_lines_test_util.h"
#include "server/transactions/processor.h"
#include "server/transactions/recording_notifier.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

// How much of a call's bound may pass between setting it and the fake
// provider noting its own start.
constexpr std::chrono::milliseconds kEntryMargin{20};

using addressvalidation::FakeFinding;
using addressvalidation::FakeKind;
using addressvalidation::FakeOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same id goes on the configured group in SetUp and on the transactions from NewTx, so the two
// stay matched when a test goes through the whole of post-processing.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000002";
// Serves as the DeviceID of the transactions and as the key under which the tests read the
// notifier's messages; the two uses must agree or the message checks would look at the wrong
// device.
constexpr char kDesktop[] = "DESK-1";

// Fills the fields most cases need and leaves the rest, such as Raw, Region and District, at their
// defaults for a test to set by hand. The confidence matters when the address plays a provider's
// answer; the step does not read it from the document's own address.
document::Address Addr(std::string street, std::string number, std::string city, std::string postal,
                       std::string country, double confidence = 0) {
  document::Address a;
  a.Street = std::move(street);
  a.HouseNumber = std::move(number);
  a.City = std::move(city);
  a.PostalCode = std::move(postal);
  a.Country = std::move(country);
  a.Confidence = confidence;
  return a;
}

// Deps() hands out raw pointers to members of this fixture, so a processor must not outlive it.
// The tests keep the processor as a local of the test body, which is destroyed before the fixture.
class AddressStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    g.addressValidation.enabled = true;
    cfg.groups.push_back(g);
  }

  // Refers to the same group object that Run passes to the step, so a change made after the
  // processor is built still counts at the next Run. Adding a group to cfg.groups could move the
  // elements and leave a held reference dangling.
  tConfigAddressValidation& Settings() { return cfg.groups[0].addressValidation; }

  // Leaves AddressServiceTimeout and AddressValidationDeadline at the defaults of the
  // dependencies; the timing tests overwrite them on the returned copy before they build the
  // processor.
  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d;
    d.Config = &cfg;
    d.Store = &store;
    d.Logger = log.logger.get();
    d.Clock = &clock;
    d.Notifier = &notifier;
    d.PerformPostProcessing = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& g) {
      p.performPostProcessing(tx, g);
    };
    // Lets performPostProcessing reach the real address step through its hook. Run calls the
    // method directly and does not pass through here.
    d.PerformAddressValidation = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& g) {
      p.performAddressValidation(tx, g);
    };
    // A test that clears this member gets the step's own error result in place of a built service.
    d.NewAddressService = fakes.Factory();
    return d;
  }

  // A Czech ID card in "POSTPROCESSING" with the holder's address.
  TransactionPtr NewTx(const document::Address& address, std::string issuing = "CZE") {
    // The returned pointer is the one put in the store, so the tests can hand it straight to
    // Mutate, Snapshot and the step.
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("ID", "123456789");
    // The step uses this code as the key into countryServices, exactly as written, which makes it
    // the input that selects the provider order.
    tx->Document.DocumentDetails.IssuingCountry = std::move(issuing);
    tx->Document.PersonalData.Address = address;
    // The counter rises before use, giving t1, t2 and so on, so a test that makes several
    // transactions does not overwrite an earlier one in the store.
    tx->TransactionInfo.ID = "t" + std::to_string(++count_);
    tx->TransactionInfo.Status = "POSTPROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = kDesktop;
    tx->TransactionInfo.GroupUUID = kGroup;
    store.Set(tx->TransactionInfo.ID, tx);
    return tx;
  }

  // The step runs on the calling thread, so the log, the result and the address are final when
  // this returns and no test has to wait for them.
  void Run(TransactionProcessor& p, const TransactionPtr& tx) { p.performAddressValidation(tx, cfg.groups[0]); }

  document::Transaction Snap(const TransactionPtr& tx) { return store.Snapshot(tx); }
  document::AddressValidationResult Result(const TransactionPtr& tx) {
    document::Transaction t = Snap(tx);
    // ASSERT cannot be used in a function that returns a value. The failure is recorded here and
    // an empty result returned, so a missing result shows up as failed expectations and not as a
    // null dereference.
    EXPECT_TRUE(t.Document.ValidationResults && t.Document.ValidationResults->AddressValidation);
    if (!t.Document.ValidationResults || !t.Document.ValidationResults->AddressValidation) return {};
    return *t.Document.ValidationResults->AddressValidation;
  }
  // The category matters in parse mode: the start and closing lines go under ADDRESS_PARSING,
  // while the order and provider lines stay under ADDRESS_VALIDATION. A check of one category
  // therefore sees just part of the step's log.
  std::vector<std::string> Lines(const TransactionPtr& tx, std::string_view category) {
    return testing_util::LogTexts(Snap(tx).TransactionInfo.Log, category);
  }
  // Keeps order and repeats, so a provider listed twice shows up twice. A build that ended in an
  // error is listed too, which means this can hold more names than there are services to close.
  std::vector<std::string> BuiltNames() {
    std::vector<std::string> out;
    for (const auto& b : fakes.Builds()) out.push_back(b.Name);
    return out;
  }

  testutil::CapturedLogger log = testutil::CapturedLogger::New();
  // No test moves this clock, so start and end of the step coincide: the logged duration is 0ms
  // even when a slow provider made the step wait, and CheckedAt equals clock.Now().
  lib::FakeClock clock{lib::Time::DateLocal(2026, 3, 14, 10, 20, 30)};
  tConfig cfg;
  // Constructed from clock, so it has to stay declared below it: members are initialised in the
  // order of their declaration.
  TransactionStore store{clock};
  RecordingNotifier notifier;
  addressvalidation::FakeServices fakes;
  int count_ = 0;
};

// --- Mode and search text ---------------------------------------------------

TEST_F(AddressStepTest, SearchTextAndMode) {
  struct Case {
    document::Address address;
    std::string query;
    std::string checkType;
    std::string message;
  };
  // With Street and City empty and Raw set, the step goes into parse mode and sends the raw text
  // as it is, line break included.
  document::Address raw;
  raw.Raw = "Dlouhá 12\nPraha";
  // Street and City are present, so Raw does not switch the mode. The query is built from street,
  // city, postal code and country, giving "Dlouhá, Praha, 11000, CZE"; house number and region are
  // left out of it, though the region is kept in OriginalAddress.
  document::Address full = Addr("Dlouhá", "12", "Praha", "11000", "CZE");
  full.Raw = "ignored";
  full.Region = "Hlavní město Praha";
  // Empty parts must leave no stray separator: street and city alone give "Dlouhá, Praha". The
  // third case shows that a city without a street is enough for validation mode.
  const Case cases[] = {
      {Addr("Dlouhá", "", "Praha", "", ""), "Dlouhá, Praha", "ADDRESS_VALIDATION", "Ověřování adresy..."},
      {full, "Dlouhá, Praha, 11000, CZE", "ADDRESS_VALIDATION", "Ověřování adresy..."},
      {Addr("", "5", "Brno", "", ""), "Brno", "ADDRESS_VALIDATION", "Ověřování adresy..."},
      {raw, "Dlouhá 12\nPraha", "ADDRESS_PARSING", "Zpracování adresy..."},
  };
  // Nominatim needs no key, so the switch alone gets it asked. Its answer of not found sends all
  // the cases down the same closing branch, where the mode is what changes the texts.
  Settings().nominatim = true;
  fakes.Set("NOMINATIM", FakeOf(FakeKind::kNotFound));
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    auto tx = NewTx(c.address);
    Run(p, tx);
    // The fakes are not reset between cases, so the records pile up and the last one belongs to
    // this case. The assertion below keeps back() off an empty list.
    const auto seen = fakes.Validations("NOMINATIM");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Query, c.query);
    EXPECT_EQ(seen.back().Country, "") << "the step never passes a country";
    const document::AddressValidationResult r = Result(tx);
    EXPECT_EQ(r.ValidationResult.CheckType, c.checkType) << c.query;
    EXPECT_EQ(r.ValidationResult.Status, "WARNING");
    EXPECT_EQ(r.ValidationResult.ServiceName, "NONE");
    EXPECT_EQ(r.ValidationResult.Message, c.checkType == "ADDRESS_PARSING"
                                              ? "Adresu se nepodařilo zpracovat žádnou službou"
                                              : "Adresa nebyla nalezena v žádné validační službě");
    EXPECT_FALSE(r.WasModified);
    EXPECT_EQ(r.OriginalAddress.Street, c.address.Street);
    EXPECT_EQ(r.OriginalAddress.Raw, c.address.Raw);
    EXPECT_EQ(r.OriginalAddress.Region, c.address.Region);
    EXPECT_EQ(r.OriginalAddress.HouseNumber, "") << "the house number takes no part";
    // Nothing was found, so ValidatedAddress keeps its default fields; it is not a copy of the
    // original.
    EXPECT_EQ(r.ValidatedAddress.Street, "");
    // The closing line is filed under the mode's category, which is why the lookup uses checkType
    // and not a fixed name.
    EXPECT_EQ(Lines(tx, c.checkType).back(), "Completed: address not found | Duration: 0ms");
    EXPECT_EQ(notifier.Messages(kDesktop).back(), c.message);
    // The address stays as it was.
    EXPECT_EQ(Snap(tx).Document.PersonalData.Address.Raw, c.address.Raw);
    // OriginalAddress drops the house number, yet the document must keep it: the step writes to
    // the document's address only when WasModified is set.
    EXPECT_EQ(Snap(tx).Document.PersonalData.Address.HouseNumber, c.address.HouseNumber);
  }
}

TEST_F(AddressStepTest, WithoutAnyAddressThereIsNoResult) {
  Settings().nominatim = true;
  fakes.Set("NOMINATIM", FakeOf(FakeKind::kNotFound));
  TransactionProcessor p(Deps());
  // A house number and a postal code do not count as an address. The step looks at Street, City
  // and Raw, and with all three empty it logs one line and returns.
  document::Address onlyNumber;
  onlyNumber.HouseNumber = "12";
  onlyNumber.PostalCode = "11000";
  auto tx = NewTx(onlyNumber);
  Run(p, tx);
  document::Transaction t = Snap(tx);
  // The early return comes before the Mutate that would create the results, so the pointer stays
  // null. It also comes before the notification and the provider loop, as the next checks show.
  EXPECT_FALSE(t.Document.ValidationResults);
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"), ElementsAre("No address data to validate"));
  EXPECT_THAT(fakes.Builds(), IsEmpty());
  EXPECT_THAT(notifier.Messages(kDesktop), IsEmpty());
}

// --- Found ------------------------------------------------------------------

TEST_F(AddressStepTest, ParseModeTakesTheProvidersFields) {
  ::setenv("ProgramData", "/srv/programdata", 1);
  // The environment variable set just above must be in place before Run, because the step asks for
  // Nominatim's folder while it builds the service.
  Settings().nominatim = true;
  Settings().nominatimUrl = "http://127.0.0.1:1/search";
  Settings().nominatimLang = "cs";
  // The confidence of 87.5 tells the two log formats apart: the provider's line prints 87.50, the
  // closing line cuts it to 87%. Region and latitude, absent from the raw text, show that the
  // whole address is taken over.
  document::Address praha = Addr("Dlouhá", "12", "Praha", "11000", "CZE", 87.5);
  praha.Region = "Hlavní město Praha";
  praha.Latitude = 50.09;
  fakes.Set("NOMINATIM", FakeFinding(praha));
  TransactionProcessor p(Deps());
  document::Address raw;
  raw.Raw = "Dlouhá 12, Praha";
  auto tx = NewTx(raw);
  Run(p, tx);
  ::unsetenv("ProgramData");

  const document::AddressValidationResult r = Result(tx);
  EXPECT_EQ(r.ValidationResult.CheckType, "ADDRESS_PARSING");
  // In parse mode a found address counts as modified but still passes; a correction turns the
  // status into WARNING in validation mode only.
  EXPECT_EQ(r.ValidationResult.Status, "PASS");
  EXPECT_EQ(r.ValidationResult.Message, "Adresa zpracována službou NOMINATIM");
  EXPECT_EQ(r.ValidationResult.ServiceName, "NOMINATIM");
  EXPECT_EQ(r.ValidationResult.CheckedAt, clock.Now());
  EXPECT_TRUE(r.WasModified);
  EXPECT_EQ(r.OriginalAddress.Raw, "Dlouhá 12, Praha");
  EXPECT_EQ(r.OriginalAddress.Street, "");
  // The step puts the document's raw text back over the provider's Raw before storing, so the
  // scanned original survives the replacement.
  EXPECT_EQ(r.ValidatedAddress.Raw, "Dlouhá 12, Praha");
  EXPECT_EQ(r.ValidatedAddress.Street, "Dlouhá");
  const document::Address now = Snap(tx).Document.PersonalData.Address;
  EXPECT_EQ(now.Raw, "Dlouhá 12, Praha");
  EXPECT_EQ(now.Street, "Dlouhá");
  EXPECT_EQ(now.HouseNumber, "12");
  EXPECT_EQ(now.City, "Praha");
  EXPECT_EQ(now.PostalCode, "11000");
  EXPECT_EQ(now.Region, "Hlavní město Praha");
  EXPECT_EQ(now.Latitude, 50.09);
  EXPECT_EQ(now.Source, "NOMINATIM");

  EXPECT_THAT(Lines(tx, "ADDRESS_PARSING"),
              ElementsAre("Starting address parsing from raw string",
                          "Completed: NOMINATIM | Confidence: 87% | Modified: true | Duration: 0ms"));
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"), ElementsAre("NOMINATIM: address found (confidence: 87.50)"));
  EXPECT_THAT(notifier.Messages(kDesktop), ElementsAre("Zpracování adresy..."));

  // The configuration as the group gives it; Nominatim's folder is the
  // brand folder, not the server's data folder.
  const auto builds = fakes.Builds();
  // Fatal on purpose: the checks below index builds[0].
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].Config.Name, "NOMINATIM");
  EXPECT_TRUE(builds[0].Config.Enabled);
  EXPECT_EQ(builds[0].Config.URL, "http://127.0.0.1:1/search");
  EXPECT_EQ(builds[0].Config.Language, "cs");
  EXPECT_EQ(builds[0].Config.APIKey, "");
  // The default bound, since this test does not set one. The same value also limits the
  // IsAvailable and Validate calls through their contexts.
  EXPECT_EQ(builds[0].Config.Timeout, std::chrono::seconds(15));
  EXPECT_EQ(builds[0].Config.Type, "");
  EXPECT_EQ(builds[0].Folder, "/srv/programdata/Pellion");
  // The step's call order on one service: availability first, then a single query, then Close. The
  // raw text appears as the query.
  EXPECT_THAT(fakes.Calls("NOMINATIM"), ElementsAre("IsAvailable", "Validate Dlouhá 12, Praha", "Close"));
}

TEST_F(AddressStepTest, ValidationModeCorrectedOrNot) {
  struct Case {
    std::string name;
    document::Address found;
    std::string status, message;
    bool modified;
  };
  // The step does not compare addresses itself but reads the Corrected flag of the answer. In the
  // first case the answer adds a postal code and a country and counts as corrected; in the second
  // it differs in letter case and blanks, and counts as confirmed.
  const Case cases[] = {
      {"corrected", Addr("Dlouhá", "12", "Praha", "11000", "CZE", 95), "WARNING", "Adresa opravena službou GOOGLE",
       true},
      {"confirmed", Addr("DLOUHÁ", "", "praha", "", "", 95), "PASS", "Adresa validována službou GOOGLE", false},
  };
  Settings().googleGeocoding = true;
  Settings().googleGeocodingApiKey = "key-1";
  Settings().googleGeocodingLang = "en";
  for (const Case& c : cases) {
    // The second argument ends up as the address's Source, which is deliberately different from
    // the provider name: ServiceName must read GOOGLE while Source reads GOOGLE_GEOCODING.
    fakes.Set("GOOGLE", FakeFinding(c.found, "GOOGLE_GEOCODING"));
    TransactionProcessor p(Deps());
    document::Address before = Addr("Dlouhá", "12", "Praha", "", "");
    before.Raw = "DLOUHA 12 PRAHA";
    // No provider answer here carries a district, so this field tells a full replacement, which
    // blanks it, from an untouched address, which keeps it.
    before.District = "Praha 1";
    auto tx = NewTx(before);
    Run(p, tx);
    const document::AddressValidationResult r = Result(tx);
    EXPECT_EQ(r.ValidationResult.CheckType, "ADDRESS_VALIDATION") << c.name;
    EXPECT_EQ(r.ValidationResult.Status, c.status) << c.name;
    EXPECT_EQ(r.ValidationResult.Message, c.message) << c.name;
    EXPECT_EQ(r.ValidationResult.ServiceName, "GOOGLE") << c.name;
    EXPECT_EQ(r.WasModified, c.modified) << c.name;
    EXPECT_EQ(r.ValidatedAddress.Raw, "DLOUHA 12 PRAHA");
    EXPECT_EQ(r.ValidatedAddress.Source, "GOOGLE_GEOCODING");
    const document::Address now = Snap(tx).Document.PersonalData.Address;
    if (c.modified) {
      // The whole address is the provider's, but for the raw text.
      EXPECT_EQ(now.Street, "Dlouhá");
      EXPECT_EQ(now.PostalCode, "11000");
      EXPECT_EQ(now.District, "");
      EXPECT_EQ(now.Raw, "DLOUHA 12 PRAHA");
    } else {
      // An answer that confirms the address is kept in the result alone. The document holds on to
      // its own spelling and house number, and its Source stays empty.
      EXPECT_EQ(now.Street, "Dlouhá");
      EXPECT_EQ(now.HouseNumber, "12");
      EXPECT_EQ(now.District, "Praha 1");
      EXPECT_EQ(now.Source, "");
    }
    EXPECT_EQ(Lines(tx, "ADDRESS_VALIDATION").front(), "Starting address validation");
    EXPECT_EQ(Lines(tx, "ADDRESS_VALIDATION").back(),
              lib::Sprintf("Completed: GOOGLE | Confidence: 95%% | Modified: %v | Duration: 0ms", c.modified));
    const auto builds = fakes.Builds();
    EXPECT_EQ(builds.back().Config.APIKey, "key-1");
    EXPECT_EQ(builds.back().Config.Language, "en");
    // The data folder is passed to Nominatim alone; other providers get an empty string.
    EXPECT_EQ(builds.back().Folder, "");
  }
}

TEST_F(AddressStepTest, ConfidenceIsShownCutAndCapped) {
  Settings().nominatim = true;
  // Above 100 on purpose. The provider's line prints the value as it came, 123.40, while the
  // closing line takes min(123.4, 100) and shows 100%.
  fakes.Set("NOMINATIM", FakeFinding(Addr("Dlouhá", "", "Praha", "", "", 123.4)));
  TransactionProcessor p(Deps());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "NOMINATIM: address found (confidence: 123.40)",
                          "Completed: NOMINATIM | Confidence: 100% | Modified: false | Duration: 0ms"));
}

// --- Order and skips --------------------------------------------------------

TEST_F(AddressStepTest, GoogleWithoutAKeyIsSkipped) {
  Settings().googleGeocoding = true;
  // The fake would find the address if asked, so a result without a service proves that the
  // missing key stopped the call.
  fakes.Set("GOOGLE", FakeFinding(Addr("Dlouhá", "", "Praha", "", "")));
  TransactionProcessor p(Deps());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  // The skip line uses the display name "Google"; the provider's other lines use the configured
  // name "GOOGLE".
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Google: skipping - no API key configured",
                          "Completed: address not found | Duration: 0ms"));
  const document::AddressValidationResult r = Result(tx);
  EXPECT_EQ(r.ValidationResult.Status, "WARNING");
  EXPECT_EQ(r.ValidationResult.Message, "Adresa nebyla nalezena v žádné validační službě");
  EXPECT_EQ(r.ValidationResult.ServiceName, "NONE");
  // The key is checked before the service is built, so there is nothing to close either.
  EXPECT_THAT(fakes.Builds(), IsEmpty());
}

TEST_F(AddressStepTest, OrderByIssuingCountry) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> countryServices;
    std::string issuing;
    std::vector<std::string> orderLines;  // the line after the start, if any
    std::vector<std::string> built;
  };
  // The built-in order starts with LOCAL_DB, which logs a line and is never built, so three names
  // remain. HERE and TOMTOM are switched on as well but are not part of that order and need a list
  // that names them.
  const std::vector<std::string> defaults = {"MAPY_COM", "NOMINATIM", "GOOGLE"};
  // An empty country list counts as no list. A filled one is used alone, without adding the WORLD
  // names; the unknown BOGUS is dropped without a line, and TOMTOM, listed twice, is asked twice.
  // Codes are compared as written, so a list for CZ does not serve CZE.
  const Case cases[] = {
      {"no table", {}, "CZE", {}, defaults},
      {"empty list and no WORLD", {{"CZE", {}}}, "CZE", {}, defaults},
      {"country list",
       {{"CZE", {"TOMTOM", "HERE", "BOGUS", "GOOGLE", "TOMTOM"}}, {"WORLD", {"NOMINATIM"}}},
       "CZE",
       {"Using country-specific service order for CZE"},
       {"TOMTOM", "HERE", "GOOGLE", "TOMTOM"}},
      {"WORLD list", {{"CZE", {"HERE"}}, {"WORLD", {"HERE", "NOMINATIM"}}}, "DEU",
       {"Using WORLD fallback service order"}, {"HERE", "NOMINATIM"}},
      {"code as written", {{"CZ", {"HERE"}}}, "CZE", {}, defaults},
      {"two letters", {{"CZ", {"HERE"}}}, "CZ", {"Using country-specific service order for CZ"}, {"HERE"}},
  };
  tConfigAddressValidation& s = Settings();
  s.localDb = s.mapyCom = s.nominatim = s.googleGeocoding = s.here = s.tomtom = true;
  s.mapyComApiKey = s.googleGeocodingApiKey = s.hereApiKey = s.tomtomApiKey = "key";
  for (const Case& c : cases) {
    s.countryServices = c.countryServices;
    // Starts the build and close counts afresh for this case. It has to come before Deps(), which
    // takes the factory from the fakes.
    fakes = addressvalidation::FakeServices();
    for (const char* name : {"MAPY_COM", "NOMINATIM", "GOOGLE", "HERE", "TOMTOM"})
      fakes.Set(name, FakeOf(FakeKind::kNotFound));
    TransactionProcessor p(Deps());
    auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""), c.issuing);
    Run(p, tx);
    EXPECT_EQ(BuiltNames(), c.built) << c.name;
    // None of the fakes finds the address, so the loop runs to the end of the order and each
    // service built must be closed, repeats included: four for the country list.
    EXPECT_EQ(fakes.Closes(), static_cast<int>(c.built.size())) << c.name;
    const std::vector<std::string> lines = Lines(tx, "ADDRESS_VALIDATION");
    ASSERT_GE(lines.size(), 2u);
    // With no order line, the second line comes from the first provider of the built-in order,
    // LOCAL_DB, which is switched on here.
    if (c.orderLines.empty()) {
      EXPECT_EQ(lines[1], "LocalDB: not yet implemented") << c.name;
    } else {
      EXPECT_EQ(lines[1], c.orderLines[0]) << c.name;
    }
  }
}

TEST_F(AddressStepTest, SwitchedOffProvidersAreDropped) {
  Settings().nominatim = true;
  Settings().countryServices = {{"CZE", {"GOOGLE", "LOCAL_DB", "NOMINATIM", "HERE"}}};
  // Both have keys, so their absence below can come only from their being switched off. Unlike a
  // missing key, that leaves no line in the log, and the same goes for LOCAL_DB.
  Settings().googleGeocodingApiKey = Settings().hereApiKey = "key";
  fakes.Set("NOMINATIM", FakeOf(FakeKind::kNotFound));
  TransactionProcessor p(Deps());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  EXPECT_THAT(BuiltNames(), ElementsAre("NOMINATIM"));
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using country-specific service order for CZE",
                          "NOMINATIM: address not found", "Completed: address not found | Duration: 0ms"));
}

// A provider that cannot be built, is unavailable, fails or finds nothing
// costs a line; the next one is asked; every provider built is closed.
TEST_F(AddressStepTest, FailuresGoOnToTheNextProvider) {
  tConfigAddressValidation& s = Settings();
  s.mapyCom = s.here = s.tomtom = s.googleGeocoding = s.nominatim = true;
  s.mapyComApiKey = s.googleGeocodingApiKey = s.hereApiKey = s.tomtomApiKey = "key";
  // GOOGLE appears again after NOMINATIM, which finds the address. The loop stops there, so the
  // second GOOGLE must not be built.
  s.countryServices = {{"CZE", {"MAPY_COM", "HERE", "TOMTOM", "GOOGLE", "NOMINATIM", "GOOGLE"}}};
  fakes.Set("MAPY_COM", FakeOf(FakeKind::kBuildError, "invalid endpoint"));
  fakes.Set("HERE", FakeOf(FakeKind::kUnavailable));
  fakes.Set("TOMTOM", FakeOf(FakeKind::kError, "HTTP 403"));
  fakes.Set("GOOGLE", FakeOf(FakeKind::kNotFound));
  // A confidence of 40 is accepted like any other: the step applies no lower limit and does not go
  // on looking for a better answer.
  fakes.Set("NOMINATIM", FakeFinding(Addr("Dlouhá", "", "Praha", "", "", 40)));
  TransactionProcessor p(Deps());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using country-specific service order for CZE",
                          "MAPY_COM: initialization failed: invalid endpoint", "HERE: service not available",
                          "TOMTOM: validation failed: HTTP 403", "GOOGLE: address not found",
                          "NOMINATIM: address found (confidence: 40.00)",
                          "Completed: NOMINATIM | Confidence: 40% | Modified: false | Duration: 0ms"));
  EXPECT_THAT(BuiltNames(), ElementsAre("MAPY_COM", "HERE", "TOMTOM", "GOOGLE", "NOMINATIM"));
  // Five builds were tried, but MAPY_COM gave an error and no service, which leaves four to close.
  EXPECT_EQ(fakes.Closes(), 4);
  EXPECT_THAT(fakes.Calls("HERE"), ElementsAre("IsAvailable", "Close"));
  EXPECT_THAT(fakes.Calls("TOMTOM"), ElementsAre("IsAvailable", "Validate Dlouhá, Praha", "Close"));
  // The failures before the hit stay in the log and do not lower the status.
  EXPECT_EQ(Result(tx).ValidationResult.Status, "PASS");
}

TEST_F(AddressStepTest, WithoutAFactoryNoProviderIsBuilt) {
  Settings().nominatim = true;
  TransactionProcessorDeps d = Deps();
  // An empty factory is treated like a build that failed: the provider costs a line and the step
  // still ends with a stored result.
  d.NewAddressService = nullptr;
  TransactionProcessor p(std::move(d));
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation",
                          "NOMINATIM: initialization failed: no address validation providers",
                          "Completed: address not found | Duration: 0ms"));
  EXPECT_EQ(Result(tx).ValidationResult.ServiceName, "NONE");
}

// --- Time -------------------------------------------------------------------

TEST_F(AddressStepTest, ASlowProviderIsGivenUpAtItsBound) {
  Settings().googleGeocoding = Settings().nominatim = true;
  Settings().googleGeocodingApiKey = "key";
  // Puts the slow provider first. In the built-in order NOMINATIM comes before GOOGLE, so it would
  // find the address and the slow one would never be asked.
  Settings().countryServices = {{"CZE", {"GOOGLE", "NOMINATIM"}}};
  fakes.Set("GOOGLE", FakeOf(FakeKind::kSlow));
  fakes.Set("NOMINATIM", FakeFinding(Addr("Dlouhá", "", "Praha", "", "", 70)));
  TransactionProcessorDeps d = Deps();
  // The call's bound is far below the step's deadline of 20 seconds, so after the slow call there
  // is ample time left for the next provider.
  d.AddressServiceTimeout = std::chrono::milliseconds(50);
  d.AddressValidationDeadline = std::chrono::seconds(20);
  TransactionProcessor p(std::move(d));
  p.Start(lib::Background());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  const auto slow = fakes.Validations("GOOGLE");
  ASSERT_EQ(slow.size(), 1u);
  // The fake's clock starts a moment after the call's bound was set.
  EXPECT_GE(slow[0].Waited, std::chrono::milliseconds(50) - kEntryMargin);
  // The upper limit is loose so that a busy machine does not fail the test; it only has to show
  // that the call did not wait for the whole step's deadline.
  EXPECT_LT(slow[0].Waited, std::chrono::seconds(20));
  EXPECT_EQ(fakes.Builds()[0].Config.Timeout, std::chrono::milliseconds(50));
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using country-specific service order for CZE",
                          "GOOGLE: validation failed: context deadline exceeded",
                          "NOMINATIM: address found (confidence: 70.00)",
                          "Completed: NOMINATIM | Confidence: 70% | Modified: false | Duration: 0ms"));
  p.Stop();
}

TEST_F(AddressStepTest, OnceTheDeadlineIsSpentEveryLaterCallFailsAtOnce) {
  tConfigAddressValidation& s = Settings();
  s.googleGeocoding = s.here = s.tomtom = true;
  s.googleGeocodingApiKey = s.hereApiKey = s.tomtomApiKey = "key";
  s.countryServices = {{"CZE", {"GOOGLE", "HERE", "TOMTOM"}}};
  fakes.Set("GOOGLE", FakeOf(FakeKind::kSlow));
  fakes.Set("HERE", FakeOf(FakeKind::kSlow));
  // This provider would find the address, so its failure can come only from the spent deadline.
  fakes.Set("TOMTOM", FakeFinding(Addr("Dlouhá", "", "Praha", "", "", 70)));
  TransactionProcessorDeps d = Deps();
  d.AddressServiceTimeout = std::chrono::milliseconds(100);
  // The first call may use its full 100 ms, which leaves about 30 ms of the 130 for the second and
  // nothing for the third.
  d.AddressValidationDeadline = std::chrono::milliseconds(130);
  TransactionProcessor p(std::move(d));
  p.Start(lib::Background());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  Run(p, tx);
  // The first gets its own bound, the second only what is left, the third
  // an ended context.
  ASSERT_EQ(fakes.Validations("GOOGLE").size(), 1u);
  EXPECT_GE(fakes.Validations("GOOGLE")[0].Waited, std::chrono::milliseconds(100) - kEntryMargin);
  ASSERT_EQ(fakes.Validations("HERE").size(), 1u);
  // What the second was given, not how long it took: a loaded machine may
  // wake it late, but its context ends with the whole step's.
  ASSERT_TRUE(fakes.Validations("HERE")[0].Budget.has_value());
  // Fails if each call were given a fresh 100 ms instead of the smaller of its own bound and the
  // time left.
  EXPECT_LT(*fakes.Validations("HERE")[0].Budget, std::chrono::milliseconds(100));
  ASSERT_EQ(fakes.Validations("TOMTOM").size(), 1u);
  EXPECT_TRUE(fakes.Validations("TOMTOM")[0].ContextDoneAtEntry);
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using country-specific service order for CZE",
                          "GOOGLE: validation failed: context deadline exceeded",
                          "HERE: validation failed: context deadline exceeded",
                          "TOMTOM: validation failed: context deadline exceeded",
                          "Completed: address not found | Duration: 0ms"));
  EXPECT_EQ(Result(tx).ValidationResult.ServiceName, "NONE");
  // Close takes no context, so the services are closed even after the deadline has passed.
  EXPECT_EQ(fakes.Closes(), 3);
  p.Stop();
}

TEST_F(AddressStepTest, StoppingTheProcessorEndsTheStep) {
  Settings().googleGeocoding = true;
  Settings().googleGeocodingApiKey = "key";
  Settings().countryServices = {{"CZE", {"GOOGLE"}}};
  fakes.Set("GOOGLE", FakeOf(FakeKind::kSlow));
  TransactionProcessor p(Deps());
  p.Start(lib::Background());
  auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
  // Stopping before the step begins makes the outcome certain: the step derives its context from
  // one already cancelled. The line then says "context canceled" and not "deadline exceeded", and
  // a result of not found is still written.
  p.Stop();
  Run(p, tx);
  EXPECT_THAT(Lines(tx, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using country-specific service order for CZE",
                          "GOOGLE: validation failed: context canceled",
                          "Completed: address not found | Duration: 0ms"));
}

// --- Score and status -------------------------------------------------------

TEST_F(AddressStepTest, ScoreAndStatusStay) {
  Settings().nominatim = true;
  fakes.Set("NOMINATIM", FakeFinding(Addr("Dlouhá", "12", "Praha", "11000", "CZE", 50)));
  TransactionProcessor p(Deps());
  // The street lacks its accent and the postal code is missing, so the answer counts as corrected
  // and the step reports a WARNING, the status most likely to tempt someone into lowering the
  // score.
  auto tx = NewTx(Addr("Dlouha", "", "Praha", "", ""));
  // Gives the transaction results with a score and one adjustment already in place, so that a
  // change made by the step would show against them.
  store.Mutate(tx, [](document::Transaction& t) {
    auto vr = std::make_shared<document::ValidationResults>();
    vr->TrustScore.Score = vr->TrustScore.InitialScore = 80;
    vr->DataSourceType = "MRZ";
    vr->OverallStatus = "PASS";
    vr->AdjustScore(-25, "Online check warning", "TEST");
    t.Document.ValidationResults = vr;
  });
  // Copied by value before the run, so the comparison does not depend on whether the step works on
  // the same shared object.
  const document::ValidationResults before = *Snap(tx).Document.ValidationResults;
  Run(p, tx);
  const document::ValidationResults after = *Snap(tx).Document.ValidationResults;
  EXPECT_EQ(Result(tx).ValidationResult.Status, "WARNING");  // corrected
  // The step sets just AddressValidation in results that already exist; score, adjustments,
  // overall status and the automatic-processing flag must come out as they went in.
  EXPECT_EQ(after.TrustScore.Score, before.TrustScore.Score);
  EXPECT_EQ(after.TrustScore.InitialScore, before.TrustScore.InitialScore);
  EXPECT_EQ(after.TrustScore.Adjustments.size(), before.TrustScore.Adjustments.size());
  EXPECT_EQ(after.OverallStatus, before.OverallStatus);
  EXPECT_EQ(after.CanAutoProcess, before.CanAutoProcess);
}

// Results missing at the step are made as post-processing makes them.
TEST_F(AddressStepTest, MissingResultsAreMadeAsPostProcessingMakesThem) {
  Settings().nominatim = true;
  fakes.Set("NOMINATIM", FakeOf(FakeKind::kNotFound));
  TransactionProcessor p(Deps());
  for (const char* source : {"MRZ", "FULLPAGE_SCANNER", "CZ_EDOKLADY"}) {
    auto tx = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
    // The source must be set before the run, because the results are created during the step and
    // record the source they were made for.
    store.Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.DataSourceType = source; });
    Run(p, tx);
    auto alone = Snap(tx).Document.ValidationResults;

    // A second transaction with the same address and source takes the long way through
    // performPostProcessing, which reaches the step by the hook from Deps(). Its results are the
    // yardstick for those the step made alone.
    auto viaPost = NewTx(Addr("Dlouhá", "", "Praha", "", ""));
    store.Mutate(viaPost, [&](document::Transaction& t) {
      t.TransactionInfo.DataSourceType = source;
      t.TransactionInfo.Status = "PROCESSING";
    });
    p.performPostProcessing(viaPost, cfg.groups[0]);
    auto made = Snap(viaPost).Document.ValidationResults;
    ASSERT_TRUE(alone && made);
    EXPECT_EQ(alone->TrustScore.Score, made->TrustScore.Score) << source;
    EXPECT_EQ(alone->TrustScore.InitialScore, made->TrustScore.InitialScore) << source;
    EXPECT_EQ(alone->DataSourceType, made->DataSourceType) << source;
    EXPECT_EQ(alone->OverallStatus, made->OverallStatus) << source;
    EXPECT_EQ(alone->CanAutoProcess, made->CanAutoProcess) << source;
    // Without this check the comparison could pass even if post-processing had left the address
    // step out.
    ASSERT_TRUE(made->AddressValidation) << "post-processing ran the step";
  }
}

}  // namespace
}  // namespace kestova::server
