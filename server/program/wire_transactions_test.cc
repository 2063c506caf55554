// The transaction processor as the program wires it: the address step runs
// in post-processing through the real providers, which ask loopback
// stand-ins of the geocoding services at the installation's hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/time.h"
#include "server/addressvalidation/testing/geocoder_fake.h"
#include "server/core/lifecycle/server.h"
#include "server/core/lifecycle/subsystems.h"
#include "server/core/platform/config/config.h"
#include "server/program/wire_devicelink.h"
#include "server/transactions/log_lines_test_util.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;

// The importance of 0.72 is what the tests expect back as a confidence of 72. The house number and
// postcode are absent from the transaction, so taking them over counts as a modification.
constexpr std::string_view kNominatimHit =
    R"([{"lat":"50.0875","lon":"14.4213","importance":0.72,"address":{"road":"Dlouhá","house_number":"12",
        "city":"Praha","postcode":"110 00","county":"Hlavní město Praha","state":"Praha","country_code":"cz"}}])";
// A score of 0.95 becomes a confidence of 95. Only this answer names a district, so a district in
// the result shows that HERE supplied it.
constexpr std::string_view kHereItem =
    R"({"items":[{"address":{"countryCode":"CZE","city":"Praha","district":"Staré Město","street":"Dlouhá",
        "postalCode":"110 00","houseNumber":"12"},"position":{"lat":50.0875,"lng":14.4213},
        "scoring":{"queryScore":0.95}}]})";

// One wired processor with its group; the HERE service and a Nominatim
// endpoint stand in on loopback.
struct WiredAddressStep {
  // The members from here to the configuration are declared before the Server that uses them, so
  // they are destroyed after it.
  testutil::TempDir dir;
  addressvalidation::GeocoderFake here{"/v1/geocode"};
  addressvalidation::GeocoderFake nominatim{"/search"};
  // Never advanced, which is why the expected log lines can say "Duration: 0ms".
  lib::FakeClock clock{lib::Time::DateLocal(2026, 3, 14, 10, 20, 30)};
  tConfig cfg;
  std::unique_ptr<Server> srv;

  explicit WiredAddressStep(const std::function<void(tConfigGroup&)>& setGroup) {
    here.Reply(200, std::string(kHereItem));
    nominatim.Reply(200, std::string(kNominatimHit));
    cfg.FillNumericDefaults();
    cfg.timeouts.databaseOpenSeconds = 1;
    cfg.env = std::make_shared<ConfigEnvironment>();
    cfg.env->here_geocoding_host = here.Base();
    tConfigGroup g;
    g.uuid = "6f1c2b7e-0000-4000-8000-000000000003";
    g.addressValidation.enabled = g.addressValidation.nominatim = g.addressValidation.here = true;
    g.addressValidation.nominatimUrl = nominatim.Base() + "/search";
    // Runs after the defaults above, so a test can override any of them, and before the group is
    // copied into the configuration; a change to g after that copy would have no effect.
    setGroup(g);
    cfg.groups.push_back(g);
    Subsystems wired;
    WireDeviceLink(wired);
    auto only = std::make_shared<Subsystems>();
    // Only the transactions slot is handed to the Server, so nothing else that the wiring may have
    // filled takes part.
    only->transactions = wired.transactions;
    auto made = NewServer(dir.path(), cfg, nullptr, only, ServerOptions{false, &clock});
    // The ASSERT macros return from the function and cannot be used in a constructor. A failure is
    // recorded here, srv stays null, and each test asserts on it before calling Run.
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) srv = std::move(*made);
  }

  // An MRZ transaction with the holder's street and city, through
  // post-processing.
  document::Transaction Run() {
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("ID", "123456789");
    // Street and city only: with no house number, postcode or country there is something for the
    // service to fill in, and no country to choose a service list by.
    tx->Document.PersonalData.Address.Street = "Dlouhá";
    tx->Document.PersonalData.Address.City = "Praha";
    tx->TransactionInfo.ID = "t1";
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    // Must match the group passed to post-processing below.
    tx->TransactionInfo.GroupUUID = cfg.groups[0].uuid;
    srv->Transactions->Set("t1", tx);
    srv->Processor->performPostProcessing(tx, cfg.groups[0]);
    // Returned by value, so the checks work on the test's own copy.
    return srv->Transactions->Snapshot(tx);
  }
};

TEST(WiredTransactions, NominatimValidatesInTheDefaultOrder) {
  // The key is set on purpose: HERE could be asked, so its silence below comes from the service
  // order and not from a missing key.
  WiredAddressStep step([](tConfigGroup& g) { g.addressValidation.hereApiKey = "h-key"; });
  ASSERT_TRUE(step.srv && step.srv->Processor);
  const document::Transaction t = step.Run();

  EXPECT_THAT(testing_util::LogTexts(t.TransactionInfo.Log, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "NOMINATIM: address found (confidence: 72.00)",
                          "Completed: NOMINATIM | Confidence: 72% | Modified: true | Duration: 0ms"));
  // HERE is named by no country list, so it is never asked.
  EXPECT_EQ(step.here.Count(), 0u);
  // An assertion, because the lines below index the first request.
  ASSERT_EQ(step.nominatim.Count(), 1u);
  // Street and city travel together in the one "city" parameter.
  EXPECT_EQ(step.nominatim.Params(0).at("city"), "Dlouhá, Praha");
  EXPECT_EQ(step.nominatim.Header(0, "User-Agent"), "Kestova/2.0");

  ASSERT_TRUE(t.Document.ValidationResults && t.Document.ValidationResults->AddressValidation);
  const auto& result = *t.Document.ValidationResults->AddressValidation;
  EXPECT_EQ(result.ValidationResult.ServiceName, "NOMINATIM");
  EXPECT_EQ(result.ValidationResult.Status, "WARNING");
  EXPECT_TRUE(result.WasModified);
  const document::Address& a = t.Document.PersonalData.Address;
  EXPECT_EQ(a.Street, "Dlouhá");
  EXPECT_EQ(a.HouseNumber, "12");
  EXPECT_EQ(a.PostalCode, "110 00");
  // The service answered with the two-letter "cz"; the document carries the three-letter code.
  EXPECT_EQ(a.Country, "CZE");
  EXPECT_EQ(a.Source, "NOMINATIM");
  EXPECT_DOUBLE_EQ(a.Confidence, 72);
}

TEST(WiredTransactions, HereAnswersFirstInTheWorldOrder) {
  WiredAddressStep step([](tConfigGroup& g) {
    g.addressValidation.hereApiKey = "h-key";
    // The transaction has no country, so the WORLD list decides, and its order is the order of
    // asking.
    g.addressValidation.countryServices["WORLD"] = {"HERE", "NOMINATIM"};
  });
  ASSERT_TRUE(step.srv && step.srv->Processor);
  const document::Transaction t = step.Run();

  EXPECT_THAT(testing_util::LogTexts(t.TransactionInfo.Log, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using WORLD fallback service order",
                          "HERE: address found (confidence: 95.00)",
                          "Completed: HERE | Confidence: 95% | Modified: true | Duration: 0ms"));
  ASSERT_EQ(step.here.Count(), 1u);
  EXPECT_EQ(step.here.Params(0).at("apiKey"), "h-key");
  EXPECT_EQ(step.here.Params(0).at("q"), "Dlouhá, Praha");
  // The first service that finds the address ends the search, so the second gets no request.
  EXPECT_EQ(step.nominatim.Count(), 0u);
  EXPECT_EQ(t.Document.PersonalData.Address.District, "Staré Město");
  EXPECT_EQ(t.Document.PersonalData.Address.Source, "HERE");
}

TEST(WiredTransactions, KeylessHereIsSkipped) {
  // The same order as in the test before, but without a key: HERE is passed over with a log line
  // and the next service in the list answers.
  WiredAddressStep step([](tConfigGroup& g) { g.addressValidation.countryServices["WORLD"] = {"HERE", "NOMINATIM"}; });
  ASSERT_TRUE(step.srv && step.srv->Processor);
  const document::Transaction t = step.Run();
  EXPECT_THAT(testing_util::LogTexts(t.TransactionInfo.Log, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation", "Using WORLD fallback service order",
                          "HERE: skipping - no API key configured", "NOMINATIM: address found (confidence: 72.00)",
                          "Completed: NOMINATIM | Confidence: 72% | Modified: true | Duration: 0ms"));
  // The key is checked before a request is made, so not even a failing call reaches HERE.
  EXPECT_EQ(step.here.Count(), 0u);
}

}  // namespace
}  // namespace kestova::server
