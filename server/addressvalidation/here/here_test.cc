// The HERE provider against a loopback stand-in of its geocoding service.
#include "server/addressvalidation/here/here.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressvalidation/testing/geocoder_fake.h"

namespace kestova::addressvalidation::here {
namespace {

// Asks first without a key and then with one. The missing key makes the service unavailable, yet a
// direct call to Validate must still send its request.
TEST(Here, RequestWithAndWithoutKey) {
  GeocoderFake fake{std::string(kPath)};
  fake.Reply(200, R"({"items":[]})");
  const ServiceConfig none = ProviderConfig("HERE", "");
  auto svc = NewService(&none, fake.Base());
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->Name(), "HERE");
  EXPECT_FALSE((*svc)->IsAvailable(lib::Background()));
  // The comma followed by a carriage return and a line feed must shrink to one separator, giving
  // "Dlouhá 12, Praha".
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Dlouhá 12,\r\nPraha");
  EXPECT_TRUE(a.Error.ok());
  EXPECT_FALSE(a.Result.Found);
  ASSERT_EQ(fake.Count(), 1u);
  EXPECT_EQ(fake.Path(0), "/v1/geocode");
  // Comparing the whole map also proves that no "in" filter is sent when no country is given, and
  // that the empty key is present.
  EXPECT_EQ(fake.Params(0), (std::map<std::string, std::string>{
                                {"apiKey", ""}, {"lang", "cs"}, {"limit", "1"}, {"q", "Dlouhá 12, Praha"}}));
  EXPECT_EQ(fake.Header(0, "User-Agent"), "Kestova/2.0");
  EXPECT_EQ(fake.Header(0, "Accept"), "application/json");

  const ServiceConfig keyed = ProviderConfig("HERE", "h-key");
  auto withKey = NewService(&keyed, fake.Base());
  EXPECT_TRUE((*withKey)->IsAvailable(lib::Background()));
  (void)(*withKey)->ValidateWithCountry(lib::Background(), "Hlavná 1, Košice", "SVK");
  ASSERT_EQ(fake.Count(), 2u);
  // "SVK" shows up twice, as the language "sk" and as the filter "countryCode:SK".
  EXPECT_EQ(fake.Params(1), (std::map<std::string, std::string>{{"apiKey", "h-key"},
                                                                 {"in", "countryCode:SK"},
                                                                 {"lang", "sk"},
                                                                 {"limit", "1"},
                                                                 {"q", "Hlavná 1, Košice"}}));
}

TEST(Here, StatusErrors) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "API key invalid or missing (HTTP 401)"},
      {403, "access forbidden - check API key permissions (HTTP 403)"},
      {429, "rate limit exceeded (HTTP 429)"},
      {503, "unexpected status code: HTTP 503"},
  };
  GeocoderFake fake{std::string(kPath)};
  const ServiceConfig cfg = ProviderConfig("HERE", "h-key");
  auto svc = NewService(&cfg, fake.Base());
  for (const auto& [status, error] : cases) {
    // Each error reply carries a usable item on purpose: the status alone must decide, so Praha
    // may not be found.
    fake.Reply(status, R"({"items":[{"address":{"city":"Praha"}}]})");
    ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
    EXPECT_EQ(a.Result.Error, error);
    EXPECT_FALSE(a.Result.Found);
  }
  fake.Reply(200, "<html>busy</html>");
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
  // With status 200 the body is read, and a page of HTML ends as a decoding error. Its tail
  // depends on the decoder, so only the prefix is checked.
  EXPECT_EQ(a.Result.Error.rfind("failed to decode response: ", 0), 0u) << a.Result.Error;
}

TEST(Here, MapsTheFirstItem) {
  auto found = ParseAnswer(R"({"items":[
    {"title":"Dlouhá 12","address":{"countryCode":"CZE","countryName":"Česko","state":"Hlavní město Praha",
      "city":"Praha","district":"Staré Město","street":"Dlouhá","postalCode":"110 00","houseNumber":"12"},
     "position":{"lat":50.09,"lng":14.42},"scoring":{"queryScore":0.87}},
    {"address":{"city":"Brno"}}]})");
  // Ends the test here on failure, because the next line dereferences both the result and the
  // optional inside it.
  ASSERT_TRUE(found.ok() && found->has_value());
  const document::Address& a = **found;
  EXPECT_EQ(a.Street, "Dlouhá");
  EXPECT_EQ(a.HouseNumber, "12");
  EXPECT_EQ(a.City, "Praha");
  EXPECT_EQ(a.Municipality, "Praha");
  EXPECT_EQ(a.District, "Staré Město");
  EXPECT_EQ(a.Region, "Hlavní město Praha");
  EXPECT_EQ(a.PostalCode, "110 00");
  EXPECT_EQ(a.Country, "CZE");
  EXPECT_DOUBLE_EQ(a.Latitude, 50.09);
  EXPECT_DOUBLE_EQ(a.Longitude, 14.42);
  // The score 0.87 times 100 isn't exact in floating point, hence the comparison with a tolerance.
  EXPECT_DOUBLE_EQ(a.Confidence, 87);
  EXPECT_EQ(a.Source, "HERE");
}

TEST(Here, CountriesAndScores) {
  struct Case {
    std::string address;
    // Pasted right behind the address object, so it begins with its own comma; empty means an item
    // without scoring.
    std::string scoring;
    std::string country;
    double confidence;
  };
  // One row for each way through the choice of the country: two letters known and unknown, three
  // letters valid, three letters saved by the name or not, and a length that fits neither. Rows
  // without scoring expect 80.
  const std::vector<Case> cases = {
      {R"({"countryCode":"cz"})", "", "CZE", 80},
      {R"({"countryCode":"CZE"})", R"(,"scoring":{"queryScore":0.5})", "CZE", 50},
      {R"({"countryCode":"QQ"})", "", "QQ", 80},
      {R"({"countryCode":"XXX","countryName":"Slovensko"})", "", "SVK", 80},
      {R"({"countryCode":"XXX","countryName":"Atlantis"})", "", "XXX", 80},
      {R"({"countryCode":"CZECH"})", "", "CZECH", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto found = ParseAnswer(R"({"items":[{"address":)" + c.address + c.scoring + "}]}");
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->Country, c.country);
    EXPECT_DOUBLE_EQ((*found)->Confidence, c.confidence);
  }
}

}  // namespace
}  // namespace kestova::addressvalidation::here
