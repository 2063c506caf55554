// The Mapy provider against a loopback stand-in of its geocoding API.
#include "server/addressvalidation/mapycom/mapycom.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressvalidation/testing/geocoder_fake.h"

namespace kestova::addressvalidation::mapycom {
namespace {

// Both services talk to the same fake, so request 0 is the one without a key and request 1 the one
// with it; the checks below address them by that index.
TEST(Mapy, KeyTravelsInItsHeaderOnly) {
  GeocoderFake fake{std::string(kPath)};
  fake.Reply(200, R"({"items":[]})");
  const ServiceConfig none = ProviderConfig("MAPY_COM", "");
  auto svc = NewService(&none, fake.Base());
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->Name(), "MAPY_COM");
  // Without a key the provider reports itself unavailable, yet Validate does not consult that: the
  // look-up that follows still goes out and is counted as request 0.
  EXPECT_FALSE((*svc)->IsAvailable(lib::Background()));
  (void)(*svc)->Validate(lib::Background(), "Dlouhá 12, Praha");
  const ServiceConfig keyed = ProviderConfig("MAPY_COM", "m-key");
  auto withKey = NewService(&keyed, fake.Base());
  EXPECT_TRUE((*withKey)->IsAvailable(lib::Background()));
  (void)(*withKey)->ValidateWithCountry(lib::Background(), "Dlouhá 12, Praha", "POL");

  ASSERT_EQ(fake.Count(), 2u);
  EXPECT_EQ(fake.Path(0), "/v1/geocode");
  // No country was given, so the language is "cs"; the query is sent as one text and is not split
  // into street and city.
  EXPECT_EQ(fake.Params(0),
            (std::map<std::string, std::string>{{"lang", "cs"}, {"limit", "1"}, {"query", "Dlouhá 12, Praha"}}));
  EXPECT_FALSE(fake.HasHeader(0, "X-Mapy-Api-Key"));
  EXPECT_EQ(fake.Header(0, "User-Agent"), "Kestova/2.0");
  EXPECT_EQ(fake.Header(0, "Accept"), "application/json");
  // A country changes the language only.
  EXPECT_EQ(fake.Params(1),
            (std::map<std::string, std::string>{{"lang", "pl"}, {"limit", "1"}, {"query", "Dlouhá 12, Praha"}}));
  EXPECT_EQ(fake.Header(1, "X-Mapy-Api-Key"), "m-key");
}

// Statuses 401, 403 and 429 have texts of their own; 404 stands for the rest and gets the general
// wording with its number. The texts are compared whole, so a changed prefix or a lost status
// number fails here.
TEST(Mapy, StatusErrors) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "API key invalid or missing (HTTP 401)"},
      {403, "access forbidden - check API key permissions or account status (HTTP 403)"},
      {429, "rate limit exceeded (HTTP 429)"},
      {404, "unexpected status code: HTTP 404"},
  };
  GeocoderFake fake{std::string(kPath)};
  const ServiceConfig cfg = ProviderConfig("MAPY_COM", "m-key");
  auto svc = NewService(&cfg, fake.Base());
  // One service serves all rounds; only the reply of the fake changes, so an error of one round
  // must not linger into the next.
  for (const auto& [status, error] : cases) {
    fake.Reply(status, "{}");
    EXPECT_EQ((*svc)->Validate(lib::Background(), "Praha").Result.Error, error);
  }
}

// Wraps `item` as the first of two items, so that a mapping that took the last one would show up
// as "Other 1". When nothing is found the check fails here, and an empty address is returned
// instead of reading an empty optional.
document::Address Parsed(const std::string& item) {
  auto found = ParseAnswer(R"({"items":[)" + item + R"(,{"name":"Other 1"}]})");
  EXPECT_TRUE(found.ok() && found->has_value());
  return found.ok() && found->has_value() ? **found : document::Address{};
}

TEST(Mapy, MapsTheFirstItem) {
  // The names overlap on purpose to tell the sources apart: the district is "Praha 1" from the
  // start of `location`, not "Okres Praha", and the region is the county's "Kraj Praha", not
  // "Hlavní město Praha". The name "Dlouhá 12/5" is split at its house number.
  const document::Address a = Parsed(R"({"name":"Dlouhá 12/5","label":"Adresa","type":"regional.address",
    "position":{"lat":50.09,"lon":14.42},"location":"Praha 1, Praha, Česko","zip":"110 00",
    "regionalStructure":[{"name":"Dlouhá 12/5","type":"regional.address"},
      {"name":"Staré Město","type":"regional.municipality_part"},
      {"name":"Praha","type":"regional.municipality"},
      {"name":"Okres Praha","type":"regional.district"},
      {"name":"Hlavní město Praha","type":"regional.region"},
      {"name":"Kraj Praha","type":"regional.county"},
      {"name":"Česko","type":"regional.country","isocode":"CZ"}]})");
  EXPECT_EQ(a.Street, "Dlouhá");
  EXPECT_EQ(a.HouseNumber, "12/5");
  EXPECT_EQ(a.City, "Praha");
  EXPECT_EQ(a.District, "Praha 1");
  EXPECT_EQ(a.Municipality, "Staré Město");
  EXPECT_EQ(a.Region, "Kraj Praha");
  EXPECT_EQ(a.PostalCode, "110 00");
  EXPECT_EQ(a.Country, "CZE");
  EXPECT_EQ(a.Confidence, 95);
  EXPECT_DOUBLE_EQ(a.Latitude, 50.09);
  EXPECT_DOUBLE_EQ(a.Longitude, 14.42);
  EXPECT_EQ(a.Source, "MAPY_COM");
}

TEST(Mapy, NamesLocationsCountriesAndTypes) {
  struct Case {
    // The raw JSON of the item, also used as the trace text, followed by the expected fields; an
    // empty string means that the field must stay empty.
    std::string item;
    std::string street, house, city, district, country;
    double confidence;
  };
  // A name without a number becomes the street whole. A city is read from "Brno, Česko" but not
  // from the lone "Bratislava". For the country the first entry wins (AT before DE), an unknown
  // code such as QQ falls back to the name (Polska gives POL), and CZE remains when neither is
  // known. Confidence follows the type, with 70 for an unlisted or absent one.
  const std::vector<Case> cases = {
      {R"({"name":"Karlův most","type":"regional.street"})", "Karlův most", "", "", "", "CZE", 75},
      {R"({"name":"Náměstí","type":"regional.municipality_part"})", "Náměstí", "", "", "", "CZE", 60},
      {R"({"name":"","location":"Brno, Česko","type":"regional.municipality"})", "", "", "Brno", "", "CZE", 50},
      {R"({"location":"Bratislava","type":"regional.county"})", "", "", "", "", "CZE", 40},
      {R"({"type":"regional.region","regionalStructure":[{"type":"regional.country","name":"Slovensko"}]})", "", "",
       "", "", "SVK", 40},
      {R"({"type":"regional.country","regionalStructure":[{"type":"regional.country","countryCode":"AT"},
          {"type":"regional.country","isocode":"DE"}]})", "", "", "", "", "AUT", 30},
      {R"({"type":"poi","regionalStructure":[{"type":"regional.country","isocode":"QQ","name":"Polska"}]})", "", "",
       "", "", "POL", 70},
      {R"({"regionalStructure":[{"type":"regional.country","isocode":"QQ","name":"Nowhere"}]})", "", "", "", "", "CZE",
       70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const document::Address a = Parsed(c.item);
    EXPECT_EQ(a.Street, c.street);
    EXPECT_EQ(a.HouseNumber, c.house);
    EXPECT_EQ(a.City, c.city);
    EXPECT_EQ(a.District, c.district);
    EXPECT_EQ(a.Country, c.country);
    EXPECT_EQ(a.Confidence, c.confidence);
  }
}

}  // namespace
}  // namespace kestova::addressvalidation::mapycom
