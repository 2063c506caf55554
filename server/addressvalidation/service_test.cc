/*
 * Checks how BuildValidationResult fills an answer for a found address, a miss, a failure and an
 * ended context, then the JSON form of the result and the behaviour of the fake providers. The
 * look-ups are small lambdas or fakes, so no geocoding service is contacted. Most expectations
 * about Corrected rest on the one-line form of the address that Dlouha() returns.
 */
#include "server/addressvalidation/service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/record.h"
#include "server/addressvalidation/testing/fake_services.h"

namespace kestova::addressvalidation {
namespace {

// Its one-line form is "Dlouhá 12, 11000 Praha, CZE". The queries below are written against that
// text, so changing a field here changes which of them count as corrected.
document::Address Dlouha() {
  document::Address a;
  a.Street = "Dlouhá";
  a.HouseNumber = "12";
  a.City = "Praha";
  a.PostalCode = "11000";
  a.Country = "CZE";
  a.Confidence = 90;
  return a;
}

// The address is captured by copy, so the look-up can be called repeatedly and outlive the
// argument. It ignores the query, so only the comparison in BuildValidationResult can tell the
// cases apart.
Lookup Finds(document::Address a) {
  return [a](const lib::ContextPtr&, std::string_view, std::string_view)
             -> lib::Result<std::optional<document::Address>> { return std::optional<document::Address>(a); };
}

TEST(BuildValidationResult, CorrectedIgnoresLetterCaseOnly) {
  struct Case {
    std::string query;
    bool corrected;
  };
  // The second query differs only in case, including the non-ASCII pair Á/á, which an ASCII-only
  // comparison would report as a correction. The third has the postal code after the city and no
  // country, so the text itself differs.
  const Case cases[] = {{"Dlouhá 12, 11000 Praha, CZE", false},
                        {"DLOUHÁ 12, 11000 PRAHA, CZE", false},
                        {"Dlouhá 12, Praha, 11000", true}};
  for (const Case& c : cases) {
    ValidationAnswer a = BuildValidationResult(lib::Background(), "GOOGLE_GEOCODING", c.query, "", Finds(Dlouha()));
    ASSERT_TRUE(a.Error.ok()) << c.query;
    EXPECT_TRUE(a.Result.Found);
    // Stops the test here, since reading an empty optional in the next line would be undefined
    // behaviour.
    ASSERT_TRUE(a.Result.Validated.has_value());
    EXPECT_EQ(a.Result.Validated->Street, "Dlouhá");
    EXPECT_EQ(a.Result.Corrected, c.corrected) << c.query;
    EXPECT_EQ(a.Result.Original, c.query);
    EXPECT_EQ(a.Result.Service, "GOOGLE_GEOCODING");
  }
}

TEST(BuildValidationResult, ErrorsAndNothingFound) {
  std::string seenQuery, seenCountry;
  ValidationAnswer none = BuildValidationResult(
      lib::Background(), "HERE", "Nowhere 1", "CZE",
      [&](const lib::ContextPtr&, std::string_view q, std::string_view c)
          -> lib::Result<std::optional<document::Address>> {
        // The views are copied into strings that outlive the call, to show that query and country
        // reach the look-up unchanged.
        seenQuery = q;
        seenCountry = c;
        return std::optional<document::Address>();
      });
  // Finding nothing is not a failure: the status stays ok and only Found tells the caller.
  EXPECT_TRUE(none.Error.ok());
  EXPECT_FALSE(none.Result.Found);
  EXPECT_FALSE(none.Result.Corrected);
  EXPECT_FALSE(none.Result.Validated.has_value());
  EXPECT_EQ(seenQuery, "Nowhere 1");
  EXPECT_EQ(seenCountry, "CZE");

  ValidationAnswer failed = BuildValidationResult(
      lib::Background(), "HERE", "Dlouhá", "",
      [](const lib::ContextPtr&, std::string_view, std::string_view)
          -> lib::Result<std::optional<document::Address>> { return lib::Error("HTTP 503"); });
  ASSERT_FALSE(failed.Error.ok());
  EXPECT_EQ(failed.Error.message(), "HTTP 503");
  EXPECT_EQ(failed.Result.Error, "HTTP 503");
  EXPECT_FALSE(failed.Result.Found);
  EXPECT_EQ(failed.Result.Service, "HERE");

  // An ended context fails before the look-up is asked.
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // Cancelled before the call, so the context is already done when BuildValidationResult checks
  // it.
  cancel();
  bool asked = false;
  ValidationAnswer ended = BuildValidationResult(
      ctx, "HERE", "Dlouhá", "",
      [&](const lib::ContextPtr&, std::string_view, std::string_view)
          -> lib::Result<std::optional<document::Address>> {
        asked = true;
        return std::optional<document::Address>(Dlouha());
      });
  EXPECT_FALSE(asked);
  EXPECT_TRUE(lib::Is(ended.Error, lib::ErrCanceled()));
  EXPECT_EQ(ended.Result.Error, "context canceled");
}

TEST(BuildValidationResult, DurationCoversTheLookUp) {
  ValidationAnswer a = BuildValidationResult(
      lib::Background(), "NOMINATIM", "Dlouhá", "",
      [](const lib::ContextPtr&, std::string_view, std::string_view)
          -> lib::Result<std::optional<document::Address>> {
        // A private context with a 20 ms timeout serves as a sleep. Only a lower bound is checked
        // below, because a busy machine may stretch the wait.
        auto [waiting, stop] = lib::WithTimeout(lib::Background(), std::chrono::milliseconds(20));
        waiting->Wait();
        return std::optional<document::Address>();
      });
  EXPECT_GE(a.Result.Duration, std::chrono::milliseconds(20));
}

TEST(ValidationResult, JSONKeys) {
  ValidationResult r;
  r.Original = "Dlouhá 12, Praha";
  r.Service = "NOMINATIM";
  // 1500 microseconds are 1,500,000 nanoseconds, the unit in which the JSON below carries the
  // duration. "validated" and "error" are absent there because both are empty.
  r.Duration = std::chrono::microseconds(1500);
  auto text = lib::ToJSON(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"original":"Dlouhá 12, Praha","corrected":false,"found":false,"service":"NOMINATIM",)"
                   R"("duration":1500000})");

  // The second half sends a filled result through JSON and back, so the optional address and the
  // duration must survive both directions.
  r.Found = r.Corrected = true;
  r.Validated = document::Address();
  r.Validated->City = "Praha";
  r.Error = "";
  ValidationResult back;
  ASSERT_TRUE(lib::FromJSON(*lib::ToJSON(r), back).ok());
  ASSERT_TRUE(back.Validated.has_value());
  EXPECT_EQ(back.Validated->City, "Praha");
  EXPECT_EQ(back.Duration, std::chrono::microseconds(1500));
  EXPECT_TRUE(back.Found && back.Corrected);
}

// The fakes are providers like the real ones: their answers go through the
// same result-building steps, and each records what it was asked.
TEST(FakeServices, BehaveAndRecord) {
  FakeServices fakes;
  fakes.Set("NOMINATIM", FakeFinding(Dlouha()));
  fakes.Set("HERE", FakeOf(FakeKind::kUnavailable));
  fakes.Set("TOMTOM", FakeOf(FakeKind::kError, "quota exceeded"));
  FakeServiceSpec slowSpec = FakeOf(FakeKind::kSlow);
  // The configured key "GOOGLE" and the reported name differ, as the separate checks on Name() and
  // Validations() below rely on.
  slowSpec.ProviderName = "GOOGLE_GEOCODING";
  fakes.Set("GOOGLE", slowSpec);
  fakes.Set("MAPY_COM", FakeOf(FakeKind::kBuildError, "bad key"));
  ServiceFactory factory = fakes.Factory();
  ServiceConfig cfg;
  cfg.Name = "NOMINATIM";

  auto nominatim = factory("NOMINATIM", cfg, "/var/lib/Pellion");
  ASSERT_TRUE(nominatim.ok());
  EXPECT_TRUE((*nominatim)->IsAvailable(lib::Background()));
  // The query equals the one-line form of the address, hence found but not corrected.
  ValidationAnswer found = (*nominatim)->Validate(lib::Background(), "Dlouhá 12, 11000 Praha, CZE");
  EXPECT_TRUE(found.Result.Found);
  EXPECT_FALSE(found.Result.Corrected);
  // The fake writes its own name into Source; Dlouha() leaves that field alone.
  EXPECT_EQ(found.Result.Validated->Source, "NOMINATIM");
  EXPECT_TRUE((*nominatim)->Close().ok());
  EXPECT_EQ(fakes.Calls("NOMINATIM"),
            (std::vector<std::string>{"IsAvailable", "Validate Dlouhá 12, 11000 Praha, CZE", "Close"}));

  // The same cfg, still named NOMINATIM, serves every build: the factory picks the spec by its
  // first argument, not by the config.
  auto here = factory("HERE", cfg, "");
  ASSERT_TRUE(here.ok());
  EXPECT_FALSE((*here)->IsAvailable(lib::Background()));

  auto tomtom = factory("TOMTOM", cfg, "");
  ValidationAnswer failed = (*tomtom)->Validate(lib::Background(), "x");
  EXPECT_EQ(failed.Error.message(), "quota exceeded");

  auto google = factory("GOOGLE", cfg, "");
  EXPECT_EQ((*google)->Name(), "GOOGLE_GEOCODING");
  // The context is still live on entry, so the error comes from the slow fake's wait ending after
  // 30 ms and not from the check before the look-up.
  auto [ctx, stop] = lib::WithTimeout(lib::Background(), std::chrono::milliseconds(30));
  ValidationAnswer slow = (*google)->Validate(ctx, "Dlouhá");
  EXPECT_TRUE(lib::Is(slow.Error, lib::ErrDeadlineExceeded()));
  // Recorded under the build name, not under the reported GOOGLE_GEOCODING.
  ASSERT_EQ(fakes.Validations("GOOGLE").size(), 1u);
  EXPECT_FALSE(fakes.Validations("GOOGLE")[0].ContextDoneAtEntry);

  auto mapy = factory("MAPY_COM", cfg, "");
  ASSERT_FALSE(mapy.ok());
  EXPECT_EQ(mapy.error().message(), "bad key");
  auto unknown = factory("LOCAL_DB", cfg, "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no fake provider for LOCAL_DB");

  // Four providers were built and two builds failed (MAPY_COM and LOCAL_DB); the factory records a
  // build before it decides, so all six count.
  ASSERT_EQ(fakes.Builds().size(), 6u);
  EXPECT_EQ(fakes.Builds()[0].Folder, "/var/lib/Pellion");
  // Only the NOMINATIM provider was closed; letting the others go out of scope does not count as a
  // close.
  EXPECT_EQ(fakes.Closes(), 1);
}

}  // namespace
}  // namespace kestova::addressvalidation
