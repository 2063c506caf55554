// The Google provider against a loopback stand-in of the Geocoding API.
#include "server/addressvalidation/google/google.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressvalidation/testing/geocoder_fake.h"

namespace kestova::addressvalidation::google {
namespace {

// A null config has to come back as an error result with this exact text.
TEST(Google, NeedsAConfiguration) {
  auto svc = NewService(nullptr);
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().message(), "config cannot be nil");
}

// The configuration has no key, so the provider must report itself unavailable and still answer
// Validate with a complete result.
TEST(Google, WithoutKeyAsksNothing) {
  GeocoderFake fake{std::string(kPath)};
  const ServiceConfig cfg = ProviderConfig("GOOGLE");
  auto svc = NewService(&cfg, fake.Base());
  ASSERT_TRUE(svc.ok());
  // The name in answers is the provider's own constant, not the "GOOGLE" given to the
  // configuration.
  EXPECT_EQ((*svc)->Name(), "GOOGLE_GEOCODING");
  EXPECT_EQ((*svc)->Type(), "online");
  EXPECT_FALSE((*svc)->IsAvailable(lib::Background()));
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Dlouhá 12, Praha");
  EXPECT_FALSE(a.Result.Found);
  // The failure is reported twice, as text in the result and as an error beside it, and both must
  // agree.
  EXPECT_EQ(a.Result.Error, "API key not configured");
  ASSERT_FALSE(a.Error.ok());
  EXPECT_EQ(a.Error.error().message(), "API key not configured");
  EXPECT_EQ(a.Result.Service, "GOOGLE_GEOCODING");
  // The fake counts what reaches it, so zero proves that the call ended before the network.
  EXPECT_EQ(fake.Count(), 0u);
}

// The ampersand in the key is deliberate: unescaped, it would split the key into two parameters.
TEST(Google, SendsTheCleanedQueryKeyAndLanguage) {
  GeocoderFake fake{std::string(kPath)};
  fake.Reply(200, R"({"status":"ZERO_RESULTS","results":[]})");
  ServiceConfig cfg = ProviderConfig("GOOGLE", "k&y");
  auto svc = NewService(&cfg, fake.Base());
  ASSERT_TRUE(svc.ok());
  EXPECT_TRUE((*svc)->IsAvailable(lib::Background()));
  // Cleaning has two jobs here: it drops "č.p." and turns the line break into a comma, giving
  // "Nádražní 12, Praha".
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Nádražní č.p. 12\nPraha");
  EXPECT_TRUE(a.Error.ok());
  ASSERT_EQ(fake.Count(), 1u);
  EXPECT_EQ(fake.Path(0), "/maps/api/geocode/json");
  // Compares the raw target after the path, because decoded parameters would hide the escaping:
  // blanks become "+", the comma "%2C" and the ampersand "%26". No country is given and the
  // language is "cs".
  EXPECT_EQ(fake.Requests()[0].Target.substr(fake.Path(0).size()),
            "?address=N%C3%A1dra%C5%BEn%C3%AD+12%2C+Praha&key=k%26y&language=cs");
  EXPECT_EQ(fake.Header(0, "User-Agent"), "Kestova/2.0");

  // A country picks the answer's language and the region.
  a = (*svc)->ValidateWithCountry(lib::Background(), "Hauptplatz 1, Graz", "AUT");
  ASSERT_EQ(fake.Count(), 2u);
  // The whole map is compared, so a surplus parameter fails the test as surely as a missing one.
  // "AUT" yields both the language "de" and the region "at".
  EXPECT_EQ(fake.Params(1), (std::map<std::string, std::string>{
                                {"address", "Hauptplatz 1, Graz"}, {"key", "k&y"}, {"language", "de"}, {"region", "at"}}));
  cfg.Language = "en";
  // A new service is built after the language changes, so the test doesn't depend on whether the
  // first one would notice the change.
  auto english = NewService(&cfg, fake.Base());
  (void)(*english)->ValidateWithCountry(lib::Background(), "Hauptplatz 1, Graz", "XYZ");
  ASSERT_EQ(fake.Count(), 3u);
  EXPECT_EQ(fake.Params(2).at("language"), "en");
  // "XYZ" has no two-letter form, so the region must be absent rather than sent empty.
  EXPECT_EQ(fake.Params(2).count("region"), 0u);
}

// One reply of the fake and what Validate has to make of it. An empty error text also means that
// the answer's Error must be ok.
struct StatusCase {
  int status;
  std::string body;
  std::string error;  // "" : no error
  bool found;
};

TEST(Google, AnswersAndStatuses) {
  // The rows with status 200 go through ParseAnswer and its check of the status in the body; the
  // others get their text from statusError. The first two rows show that an empty list and a
  // missing one are both no hit and no error.
  const std::vector<StatusCase> cases = {
      {200, R"({"status":"OK","results":[]})", "", false},
      {200, R"({"status":"ZERO_RESULTS"})", "", false},
      {200, R"({"status":"OK","results":[{"address_components":[{"long_name":"Praha","types":["locality"]}]}]})", "",
       true},
      {200, R"({"status":"REQUEST_DENIED","error_message":"The provided API key is invalid."})",
       "request denied: The provided API key is invalid.", false},
      {200, R"({"status":"INVALID_REQUEST"})", "invalid request", false},
      {200, R"({"status":"OVER_QUERY_LIMIT"})", "API quota exceeded", false},
      {200, R"({"status":"UNKNOWN_ERROR","error_message":"try again"})", "API error: UNKNOWN_ERROR - try again", false},
      {401, "{}", "invalid API key or permission denied", false},
      {403, "{}", "invalid API key or permission denied", false},
      {429, "{}", "unexpected status code: 429", false},
      {500, "{}", "unexpected status code: 500", false},
  };
  GeocoderFake fake{std::string(kPath)};
  const ServiceConfig cfg = ProviderConfig("GOOGLE", "g-key");
  auto svc = NewService(&cfg, fake.Base());
  ASSERT_TRUE(svc.ok());
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    // The same fake serves all cases, so the reply has to be set before each request.
    fake.Reply(c.status, c.body);
    ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
    EXPECT_EQ(a.Result.Found, c.found);
    // Validated must be present exactly when Found is true.
    EXPECT_EQ(a.Result.Validated.has_value(), c.found);
    EXPECT_EQ(a.Result.Error, c.error);
    EXPECT_EQ(a.Error.ok(), c.error.empty());
  }
}

// A page that isn't JSON can arrive with status 200. It must end as a decoding error, not as an
// address that wasn't found.
TEST(Google, HTMLPageIsNoAnswer) {
  GeocoderFake fake{std::string(kPath)};
  fake.Reply(200, "<html><body>Service unavailable</body></html>");
  const ServiceConfig cfg = ProviderConfig("GOOGLE", "g-key");
  auto svc = NewService(&cfg, fake.Base());
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
  EXPECT_FALSE(a.Result.Found);
  // Only the start of the text is compared, as the rest comes from the decoder.
  EXPECT_EQ(a.Result.Error.rfind("failed to decode response: ", 0), 0u) << a.Result.Error;
}

// Parses a body that must hold an address. On failure it records the error and returns an empty
// address, so the caller's checks go on without reading an empty optional.
document::Address Parsed(const std::string& body) {
  auto a = ParseAnswer(body);
  EXPECT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a.ok() && a->has_value());
  return a.ok() && a->has_value() ? **a : document::Address{};
}

// The body is laid out to test the choices in the mapping: two sublocalities, of which the first
// wins, a country code in lower case, and a second result for Brno that must leave no trace.
TEST(Google, MapsTheFirstResult) {
  const document::Address a = Parsed(R"({"status":"OK","results":[
    {"address_components":[
      {"long_name":"12","short_name":"12","types":["street_number"]},
      {"long_name":"Dlouhá","short_name":"Dlouhá","types":["route"]},
      {"long_name":"Staré Město","types":["sublocality_level_1","sublocality","political"]},
      {"long_name":"Praha 1","types":["sublocality","political"]},
      {"long_name":"Praha","types":["locality","postal_town","political"]},
      {"long_name":"Hlavní město Praha","types":["administrative_area_level_2"]},
      {"long_name":"Praha kraj","types":["administrative_area_level_1"]},
      {"long_name":"Czechia","short_name":"cz","types":["country","political"]},
      {"long_name":"110 00","types":["postal_code"]}],
     "geometry":{"location":{"lat":50.09,"lng":14.42},"location_type":"RANGE_INTERPOLATED"}},
    {"address_components":[{"long_name":"Brno","types":["locality"]}]}]})");
  EXPECT_EQ(a.Street, "Dlouhá");
  EXPECT_EQ(a.HouseNumber, "12");
  EXPECT_EQ(a.City, "Praha");
  EXPECT_EQ(a.Municipality, "Staré Město");
  EXPECT_EQ(a.District, "Hlavní město Praha");
  EXPECT_EQ(a.Region, "Praha kraj");
  EXPECT_EQ(a.PostalCode, "110 00");
  EXPECT_EQ(a.Country, "CZE");
  EXPECT_DOUBLE_EQ(a.Latitude, 50.09);
  EXPECT_DOUBLE_EQ(a.Longitude, 14.42);
  // RANGE_INTERPOLATED stands for 90.
  EXPECT_EQ(a.Confidence, 90);
  EXPECT_EQ(a.Source, "GOOGLE_GEOCODING");
  // The mapping never fills Raw, so it stays empty.
  EXPECT_EQ(a.Raw, "");
}

TEST(Google, MappingEdges) {
  // The result is a single JSON object; the loop wraps it into a full "OK" answer.
  struct Case {
    std::string result;
    std::string city, municipality, country;
    double confidence;
  };
  // The first row has no geometry and the last an unknown location type; both must give 80. "xk"
  // gives "XK", so a country isn't sure to have three letters.
  const std::vector<Case> cases = {
      // A postal town alone is the city; without sublocality the city is the municipality.
      {R"({"address_components":[{"long_name":"London","types":["postal_town"]}]})", "London", "London", "", 80},
      {R"({"address_components":[{"long_name":"Priština","types":["locality"]},{"short_name":"xk","types":["country"]}],
          "geometry":{"location_type":"ROOFTOP"}})", "Priština", "Priština", "XK", 100},
      {R"({"geometry":{"location_type":"GEOMETRIC_CENTER"}})", "", "", "", 70},
      {R"({"geometry":{"location_type":"APPROXIMATE"}})", "", "", "", 50},
      {R"({"geometry":{"location_type":"SOMETHING_NEW"}})", "", "", "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const document::Address a = Parsed(R"({"status":"OK","results":[)" + c.result + "]}");
    EXPECT_EQ(a.City, c.city);
    EXPECT_EQ(a.Municipality, c.municipality);
    EXPECT_EQ(a.Country, c.country);
    EXPECT_EQ(a.Confidence, c.confidence);
  }
}

}  // namespace
}  // namespace kestova::addressvalidation::google
