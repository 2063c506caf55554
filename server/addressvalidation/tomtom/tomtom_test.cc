// The TomTom provider against a loopback stand-in of its Search API.
#include "server/addressvalidation/tomtom/tomtom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressvalidation/testing/geocoder_fake.h"

namespace kestova::addressvalidation::tomtom {
namespace {

// Compares the target exactly as sent, because decoded parameters would hide a missing or doubled
// escape.
TEST(TomTom, QueryIsOnePathSegment) {
  GeocoderFake fake{std::string(kPath)};
  fake.Reply(200, R"({"summary":{"numResults":0},"results":[]})");
  const ServiceConfig none = ProviderConfig("TOMTOM", "");
  auto svc = NewService(&none, fake.Base());
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->Name(), "TOMTOM");
  // Without a key the provider reports itself unavailable, yet the Validate below still sends its
  // request, as the count of one shows.
  EXPECT_FALSE((*svc)->IsAvailable(lib::Background()));
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Dlouhá 12/5, Praha");
  EXPECT_TRUE(a.Error.ok());
  ASSERT_EQ(fake.Count(), 1u);
  // The slash of "12/5" must arrive as %2F and the comma as %2C. No language and no country were
  // given, so the locale is cs-CZ and countrySet is missing.
  EXPECT_EQ(fake.Requests()[0].Target,
            "/search/2/geocode/Dlouh%C3%A1%2012%2F5%2C%20Praha.json?key=&limit=1&language=cs-CZ");
  EXPECT_EQ(fake.Header(0, "User-Agent"), "Kestova/2.0");
  EXPECT_EQ(fake.Header(0, "Accept"), "application/json");

  // The key and the locale are escaped; a country is appended last.
  ServiceConfig keyed = ProviderConfig("TOMTOM", "a&b#c");
  keyed.Language = "de";
  auto withKey = NewService(&keyed, fake.Base());
  EXPECT_TRUE((*withKey)->IsAvailable(lib::Background()));
  (void)(*withKey)->ValidateWithCountry(lib::Background(), "Hauptplatz 1", "AUT");
  ASSERT_EQ(fake.Count(), 2u);
  // Unescaped, the & of the key would start a new parameter and the # would end the query. AUT
  // shapes both the locale, de-AT, and the country filter, AT.
  EXPECT_EQ(fake.Requests()[1].Target,
            "/search/2/geocode/Hauptplatz%201.json?key=a%26b%23c&limit=1&language=de-AT&countrySet=AT");
}

// The 403 text is the provider's own kForbidden; the other texts come from the shared status
// handling.
TEST(TomTom, StatusErrors) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "API key invalid or missing (HTTP 401)"},
      {403, "access forbidden - check API key permissions (HTTP 403)"},
      {429, "rate limit exceeded (HTTP 429)"},
      {502, "unexpected status code: HTTP 502"},
  };
  GeocoderFake fake{std::string(kPath)};
  const ServiceConfig cfg = ProviderConfig("TOMTOM", "t-key");
  auto svc = NewService(&cfg, fake.Base());
  for (const auto& [status, error] : cases) {
    // One service serves all cases and only the reply changes. The body is valid JSON each time,
    // so the expected error can come only from the status.
    fake.Reply(status, "{}");
    EXPECT_EQ((*svc)->Validate(lib::Background(), "Praha").Result.Error, error);
  }
}

// Has both street fields, but only the extended postal code, and a second result that must not
// leak into the first: Brno may not appear as the city.
TEST(TomTom, MapsTheFirstResult) {
  auto found = ParseAnswer(R"({"summary":{"query":"dlouhá 12 praha","numResults":2},"results":[
    {"type":"Point Address","score":7.5,"address":{"streetNumber":"12","streetName":"Dlouhá","street":"Dlouhá ulice",
      "municipality":"Praha","countrySubdivision":"Praha kraj","countrySecondarySubdivision":"Hlavní město Praha",
      "extendedPostalCode":"110 00-1","countryCode":"CZ","country":"Czechia","countryCodeISO3":"CZE"},
     "position":{"lat":50.09,"lon":14.42}},
    {"address":{"municipality":"Brno"}}]})");
  ASSERT_TRUE(found.ok() && found->has_value());
  const document::Address& a = **found;
  EXPECT_EQ(a.Street, "Dlouhá");
  EXPECT_EQ(a.HouseNumber, "12");
  EXPECT_EQ(a.City, "Praha");
  EXPECT_EQ(a.Municipality, "Praha");
  EXPECT_EQ(a.Region, "Praha kraj");
  EXPECT_EQ(a.District, "Hlavní město Praha");
  EXPECT_EQ(a.PostalCode, "110 00-1");
  EXPECT_EQ(a.Country, "CZE");
  // The plain score is below 100 and stays unscaled; multiplying it like a match confidence would
  // give 750.
  EXPECT_DOUBLE_EQ(a.Confidence, 7.5);
  EXPECT_DOUBLE_EQ(a.Latitude, 50.09);
  EXPECT_DOUBLE_EQ(a.Longitude, 14.42);
  EXPECT_EQ(a.Source, "TOMTOM");
}

// Each row is one result object, and the fields it leaves out must come back empty, apart from the
// confidence, which falls back to 80.
TEST(TomTom, ScoresStreetsAndCountries) {
  struct Case {
    std::string result;
    std::string street, postal, country;
    double confidence;
  };
  // The rows cover the cap at 100, the match confidence winning over the score, the fixed 80, the
  // plain postal code winning over the extended one, and the three ways to a country: a converted
  // code, an unknown code kept, and a name looked up.
  const std::vector<Case> cases = {
      {R"({"score":250})", "", "", "", 100},
      {R"({"score":3,"matchConfidence":{"score":0.93}})", "", "", "", 93},
      {R"({})", "", "", "", 80},
      {R"({"address":{"street":"Dlouhá","postalCode":"11000","extendedPostalCode":"11000-1","countryCode":"sk"}})",
       "Dlouhá", "11000", "SVK", 80},
      {R"({"address":{"countryCode":"QQ"}})", "", "", "QQ", 80},
      {R"({"address":{"country":"Rakousko"}})", "", "", "AUT", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto found = ParseAnswer(R"({"results":[)" + c.result + "]}");
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->Street, c.street);
    EXPECT_EQ((*found)->PostalCode, c.postal);
    EXPECT_EQ((*found)->Country, c.country);
    EXPECT_DOUBLE_EQ((*found)->Confidence, c.confidence);
  }
}

}  // namespace
}  // namespace kestova::addressvalidation::tomtom
