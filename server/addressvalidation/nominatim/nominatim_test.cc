// The Nominatim provider: the query's parsing, the structured request
// against a loopback stand-in of a search endpoint, the mapping, and the
// spacing of requests.
#include "server/addressvalidation/nominatim/nominatim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressvalidation/testing/geocoder_fake.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressvalidation::nominatim {
namespace {

using Params = std::map<std::string, std::string>;

// An empty `url` leaves the choice to the provider, which then takes its public endpoint.
ServiceConfig Config(std::string url) {
  ServiceConfig c = ProviderConfig("NOMINATIM");
  c.URL = std::move(url);
  return c;
}

// A slot that never waits, for the tests that are not about spacing.
RequestSlot& NoWait() {
  // With a gap of zero the reserved start is no later than the present moment, so consecutive
  // look-ups do not delay each other.
  static RequestSlot slot(std::chrono::steady_clock::duration::zero());
  return slot;
}

// The parameters of a request made without a country; the tests add the query's own parts through
// With.
const Params kAlways = {{"addressdetails", "1"}, {"countrycodes", "cz,sk,pl,de,at"}, {"format", "json"}, {"limit", "1"}};

Params With(Params extra) {
  Params p = kAlways;
  // Assignment lets an extra value replace a common one of the same name.
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

// This builds on the shared slot, but no look-up is made, so neither a request nor a reservation
// results.
TEST(Nominatim, Construction) {
  auto none = NewService(nullptr, "/data");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "config cannot be nil");
  const ServiceConfig cfg = Config("");
  auto svc = NewService(&cfg, "/data");
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->Name(), "NOMINATIM");
  EXPECT_EQ((*svc)->Type(), "online");
  EXPECT_TRUE((*svc)->IsAvailable(lib::Background()));
  EXPECT_TRUE((*svc)->Close().ok());
}

TEST(Nominatim, StructuredRequest) {
  GeocoderFake fake("/search");
  fake.Reply(200, "[]");
  const ServiceConfig cfg = Config(fake.Base() + "/search");
  auto svc = NewService(&cfg, "", NoWait());
  ASSERT_TRUE(svc.ok());
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "NÁDRAŽNÍ 12, PRAHA 4");
  // An empty list is a successful look-up without a find: the error stays clear and Found is
  // false.
  EXPECT_TRUE(a.Error.ok());
  EXPECT_FALSE(a.Result.Found);
  ASSERT_EQ(fake.Count(), 1u);
  EXPECT_EQ(fake.Path(0), "/search");
  EXPECT_EQ(fake.Params(0), With({{"street", "Nádražní 12"}, {"city", "Praha"}}));
  // The raw target pins the encoding: parameters ordered by name and not as they were added, a
  // space as "+", a comma as "%2C" and UTF-8 letters byte by byte.
  EXPECT_EQ(fake.Requests()[0].Target,
            "/search?addressdetails=1&city=Praha&countrycodes=cz%2Csk%2Cpl%2Cde%2Cat&format=json&limit=1"
            "&street=N%C3%A1dra%C5%BEn%C3%AD+12");
  EXPECT_EQ(fake.Header(0, "User-Agent"), "Kestova/2.0");
  EXPECT_EQ(fake.Header(0, "Accept-Language"), "cs");
}

TEST(Nominatim, QueriesAsSent) {
  struct Case {
    std::string query;
    Params sent;
  };
  // "Dlouhá 12 Praha" has no comma and ends in no number, so it is a city as a whole. "CZE" is all
  // capitals and becomes "Cze". Of two districts the first gives the city, and a query of commas
  // alone leaves no part, so it falls back to an empty "q".
  const std::vector<Case> cases = {
      {"Dlouhá 12, Praha", With({{"street", "Dlouhá 12"}, {"city", "Praha"}})},
      {"Dlouhá 12 Praha", With({{"city", "Dlouhá 12 Praha"}})},
      {"Dlouhá, Praha, 11000, CZE", With({{"city", "Dlouhá, Praha, 11000, Cze"}})},
      {"PRAHA 4, BRNO 2", With({{"city", "Praha"}})},
      {"BRNO, PRAHA 4", With({{"city", "Brno"}})},
      {",, ,", With({{"q", ""}})},
      {"U NÁDRAŽÍ 5, PRAHA NA SLUPI", With({{"street", "U Nádraží 5"}, {"city", "Praha na Slupi"}})},
  };
  GeocoderFake fake("/search");
  fake.Reply(200, "[]");
  const ServiceConfig cfg = Config(fake.Base() + "/search");
  auto svc = NewService(&cfg, "", NoWait());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].query);
    (void)(*svc)->Validate(lib::Background(), cases[i].query);
    // Each query must cause exactly one request, which also makes `i` the right index for the
    // check that follows.
    ASSERT_EQ(fake.Count(), i + 1);
    EXPECT_EQ(fake.Params(i), cases[i].sent);
  }
}

TEST(Nominatim, CountryAndLanguage) {
  GeocoderFake fake("/search");
  fake.Reply(200, "[]");
  // Not const, because the language is changed below before the second service is built from it.
  ServiceConfig cfg = Config(fake.Base() + "/search");
  auto svc = NewService(&cfg, "", NoWait());
  (void)(*svc)->ValidateWithCountry(lib::Background(), "Hauptplatz 1, Graz", "AUT");
  cfg.Language = "en";
  auto english = NewService(&cfg, "", NoWait());
  (void)(*english)->ValidateWithCountry(lib::Background(), "Hauptplatz 1", "USA");
  ASSERT_EQ(fake.Count(), 2u);
  // The country shows up three times: by name in the structured query, as the code "at" in place
  // of the default list, and as the answer language "de".
  EXPECT_EQ(fake.Params(0), (Params{{"addressdetails", "1"}, {"city", "Graz"}, {"country", "Austria"},
                                    {"countrycodes", "at"}, {"format", "json"}, {"limit", "1"},
                                    {"street", "Hauptplatz 1"}}));
  EXPECT_EQ(fake.Header(0, "Accept-Language"), "de");
  EXPECT_EQ(fake.Params(1).at("countrycodes"), "us");
  // "USA" has a two-letter code but no entry among the English names, so it limits the search
  // without being sent as a country.
  EXPECT_EQ(fake.Params(1).count("country"), 0u);
  EXPECT_EQ(fake.Header(1, "Accept-Language"), "en");
}

TEST(Nominatim, Failures) {
  GeocoderFake fake("/search");
  const ServiceConfig cfg = Config(fake.Base() + "/search");
  auto svc = NewService(&cfg, "", NoWait());
  // The third body is valid JSON, but its latitude is a number where a string is expected. Only
  // the start of the decoding messages is given, since their ends come from the JSON code.
  const std::vector<std::pair<std::pair<int, std::string>, std::string>> cases = {
      {{503, "[]"}, "unexpected status code: 503"},
      {{200, R"({"error":"bad"})"}, "failed to decode response: not a JSON list"},
      {{200, R"([{"lat":50.1}])"}, "failed to decode response: "},
      {{200, "<html>busy</html>"}, "failed to decode response: "},
  };
  for (const auto& [answer, error] : cases) {
    SCOPED_TRACE(answer.second);
    fake.Reply(answer.first, answer.second);
    ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
    EXPECT_FALSE(a.Result.Found);
    // A match at position 0 means that the message starts with the expected text.
    EXPECT_EQ(a.Result.Error.rfind(error, 0), 0u) << a.Result.Error;
    EXPECT_FALSE(a.Error.ok());
  }
}

// The file exists and holds a hit that would map to "Praha", so reading it would show up as a
// find; the look-up has to fail as a request instead.
TEST(Nominatim, FileAddressIsNeverRead) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() + "/search", "[{\"address\":{\"city\":\"Praha\"}}]");
  const ServiceConfig cfg = Config("file://" + dir.path() + "/search");
  auto svc = NewService(&cfg, "", NoWait());
  ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
  EXPECT_FALSE(a.Result.Found);
  EXPECT_EQ(a.Result.Error.rfind("failed to execute request: ", 0), 0u) << a.Result.Error;
}

TEST(Nominatim, MapsTheFirstHit) {
  // There is no "city", so the town must win over the village. The longitude has a trailing space
  // that parsing ignores, and the second hit, "Brno", must leave no trace.
  auto found = ParseAnswer(R"([{"lat":"50.0755","lon":"14.4378 ","importance":0.72,"address":{"road":"Nádražní",
      "house_number":"12","town":"Beroun","village":"Zdejcina","postcode":"266 01","county":"okres Beroun",
      "state":"Středočeský kraj","country":"Česko","country_code":"cz"}},{"address":{"city":"Brno"}}])");
  ASSERT_TRUE(found.ok() && found->has_value());
  const document::Address& a = **found;
  EXPECT_EQ(a.Street, "Nádražní");
  EXPECT_EQ(a.HouseNumber, "12");
  EXPECT_EQ(a.City, "Beroun");
  EXPECT_EQ(a.PostalCode, "266 01");
  EXPECT_EQ(a.District, "okres Beroun");
  EXPECT_EQ(a.Region, "Středočeský kraj");
  EXPECT_EQ(a.Country, "CZE");
  // MapHit fills no municipality, so it stays empty even though the hit names a village.
  EXPECT_EQ(a.Municipality, "");
  EXPECT_DOUBLE_EQ(a.Latitude, 50.0755);
  EXPECT_DOUBLE_EQ(a.Longitude, 14.4378);
  EXPECT_DOUBLE_EQ(a.Confidence, 72);
  EXPECT_EQ(a.Source, "NOMINATIM");
}

TEST(Nominatim, HitEdges) {
  struct Case {
    std::string hit;
    std::string city, country;
    double confidence, lat;
  };
  // In turn: the city beats town and village while 0.3 is raised to 50; an unknown country code
  // comes back in capitals; an unreadable latitude leaves 0 and 1.2 is not capped; -12.5e1 is read
  // as -125 despite the "x" after it.
  const std::vector<Case> cases = {
      {R"({"importance":0.3,"address":{"city":"Praha","town":"X","village":"Y"}})", "Praha", "", 50, 0},
      {R"({"address":{"village":"Zdejcina","country_code":"qq"}})", "Zdejcina", "QQ", 50, 0},
      {R"({"lat":"north","importance":1.2})", "", "", 120, 0},
      {R"({"lat":"-12.5e1x"})", "", "", 50, -125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hit);
    auto found = ParseAnswer("[" + c.hit + "]");
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->City, c.city);
    EXPECT_EQ((*found)->Country, c.country);
    EXPECT_DOUBLE_EQ((*found)->Confidence, c.confidence);
    EXPECT_DOUBLE_EQ((*found)->Latitude, c.lat);
  }
  auto none = ParseAnswer("[]");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Nominatim, Parsing) {
  struct Case {
    std::string text;
    bool district, street;
  };
  // Three digits or a letter after the number make "Praha 100" and "Praha 4a" streets. So do
  // "Hradec Králové 2", which has three words, and "praha 4", whose spelling is not in the list of
  // cities. "Dlouhá" is a single word, and "x12" is no house number, so both are neither.
  const std::vector<Case> cases = {
      {"Praha 10", true, false},  {"PRAHA 4", true, false},     {"Praha 100", false, true},
      {"Praha 4a", false, true},  {"Hradec Králové 2", false, true}, {"praha 4", false, true},
      {"PLZEŇ 3", true, false},   {"Dlouhá", false, false},     {"Dlouhá x12", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isPostalDistrict(c.text), c.district);
    EXPECT_EQ(looksLikeStreet(c.text), c.street);
  }
  for (std::string_view w : {"12", "12/3", "5a", "a5", "12x"}) EXPECT_TRUE(isHouseNumber(w)) << w;
  for (std::string_view w : {"x12", "abc", "", "/"}) EXPECT_FALSE(isHouseNumber(w)) << w;
  EXPECT_EQ(normalizeCase("U NÁDRAŽÍ 5"), "U Nádraží 5");
  EXPECT_EQ(normalizeCase("PRAHA NA SLUPI"), "Praha na Slupi");
  // "nad" is not among the words kept small, so it gets a capital.
  EXPECT_EQ(normalizeCase("ÚSTÍ NAD LABEM"), "Ústí Nad Labem");
  EXPECT_EQ(normalizeCase("  Dlouhá  12 "), "Dlouhá  12");
  EXPECT_EQ(normalizeCase("   "), "");
  EXPECT_EQ(getCountryCode("cze"), "cz");
  EXPECT_EQ(getCountryCode("XYZ"), "");
  EXPECT_EQ(getCountryName("HUN"), "Hungary");
  EXPECT_EQ(getCountryName("hun"), "");
  EXPECT_EQ(parseAddressComponents("Dlouhá 12, Praha", "CZE").Country, "Czech Republic");
  EXPECT_FALSE(parseFloat("").ok());
  EXPECT_FALSE(parseFloat("abc").ok());
  EXPECT_DOUBLE_EQ(*parseFloat("14.5"), 14.5);
}

// The process shares one slot: a second request through another provider
// waits for it, and a context that ends while waiting ends the look-up
// before anything is sent.
TEST(Nominatim, SharedSpacing) {
  GeocoderFake fake("/search");
  fake.Reply(200, "[]");
  const ServiceConfig cfg = Config(fake.Base() + "/search");
  auto first = NewService(&cfg, "");
  auto second = NewService(&cfg, "");
  // Taken before the first look-up, so the time measured covers the whole gap between the two
  // starts, however fast the fake answers.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*first)->Validate(lib::Background(), "Praha").Error.ok());
  ASSERT_TRUE((*second)->Validate(lib::Background(), "Praha").Error.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(fake.Count(), 2u);

  // An unused slot lets its first look-up start at once; the next would have to wait an hour, so
  // the two-second context is sure to end first.
  RequestSlot slow(std::chrono::hours(1));
  auto waiting = NewService(&cfg, "", slow);
  ASSERT_TRUE((*waiting)->Validate(lib::Background(), "Praha").Error.ok());
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), std::chrono::seconds(2));
  ValidationAnswer a = (*waiting)->Validate(ctx, "Praha");
  cancel();
  EXPECT_EQ(a.Result.Error, "failed to execute request: context deadline exceeded");
  // Two look-ups from the shared slot and the first through `slow`; the one that timed out sent
  // nothing.
  EXPECT_EQ(fake.Count(), 3u);
}

}  // namespace
}  // namespace kestova::addressvalidation::nominatim
