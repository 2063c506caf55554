/*
 * Turns free address text into one Nominatim search and its answer into an address. A look-up
 * first waits in the provider for its RequestSlot and then passes to WebService, which the
 * provider supplies with the request, the status error text and ParseAnswer. The request depends
 * on parseAddressComponents, which sorts the comma-separated parts into streets and cities. On the
 * way back, the JSON list is decoded into hits and the first one is mapped. The slot is the one
 * piece of state that changes between look-ups, and providers may share it.
 */
#include "server/addressvalidation/nominatim/nominatim.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/addressvalidation/online.h"
#include "server/addressvalidation/query.h"

namespace kestova::addressvalidation::nominatim {
namespace {

// Address parts of one hit. A part that is absent from the answer stays empty, and MapHit relies
// on that to choose between city, town and village.
struct HitAddress {
  std::string Road, HouseNumber, City, Town, Village, Postcode, County, State, Country, CountryCode;
  static const lib::RecordInfo& Describe();
};

// The coordinates are strings because the service sends them quoted; a bare number such as
// {"lat":50.1} fails the decoding. They become numbers only in MapHit.
struct Hit {
  std::string Lat;
  std::string Lon;
  HitAddress Address;
  double Importance = 0;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& HitAddress::Describe() {
  using Self = HitAddress;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes this initialisation safe between threads.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("nominatimAddress")
                                          .KESTOVA_FIELD(Road, "road", kOmitEmpty)
                                          .KESTOVA_FIELD(HouseNumber, "house_number", kOmitEmpty)
                                          .KESTOVA_FIELD(City, "city", kOmitEmpty)
                                          .KESTOVA_FIELD(Town, "town", kOmitEmpty)
                                          .KESTOVA_FIELD(Village, "village", kOmitEmpty)
                                          .KESTOVA_FIELD(Postcode, "postcode", kOmitEmpty)
                                          .KESTOVA_FIELD(County, "county", kOmitEmpty)
                                          .KESTOVA_FIELD(State, "state", kOmitEmpty)
                                          .KESTOVA_FIELD(Country, "country", kOmitEmpty)
                                          .KESTOVA_FIELD(CountryCode, "country_code", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& Hit::Describe() {
  using Self = Hit;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("nominatimHit")
                                          .KESTOVA_FIELD(Lat, "lat", kOmitEmpty)
                                          .KESTOVA_FIELD(Lon, "lon", kOmitEmpty)
                                          .KESTOVA_FIELD(Address, "address", kOmitEmpty)
                                          .KESTOVA_FIELD(Importance, "importance", kOmitEmpty)
                                          .Build();
  return info;
}

// Cities whose postal districts are numbered, as written and in capitals.
const std::set<std::string, std::less<>>& PostalDistrictCities() {
  static const std::set<std::string, std::less<>> cities = [] {
    constexpr std::array<std::string_view, 21> kNames = {
        "Praha",     "Brno",    "Ostrava",   "Plzeň",  "Plzen",          "Olomouc",           "Liberec",
        "Hradec Králové", "České Budějovice", "Ústí nad Labem", "Pardubice", "Bratislava", "Košice", "Warszawa",
        "Kraków",    "Wrocław", "Berlin",    "München", "Hamburg",       "Wien",              "Graz"};
    std::set<std::string, std::less<>> s;
    // The look-up compares exactly, so each name is stored twice: "Praha" and "PRAHA" are found,
    // "praha" is not.
    for (std::string_view n : kNames) {
      s.emplace(n);
      s.emplace(lib::ToUpperUnicode(n));
    }
    return s;
  }();
  return cities;
}

// ASCII white space only. The bytes of a multi-byte UTF-8 character are all above this range, so
// splitting byte by byte cannot cut a letter such as "ž" in two.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of white space; leading, trailing and doubled spaces yield no empty words.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (IsSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no defined content, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The word with its first character in upper case.
std::string Capitalised(std::string_view word) {
  if (word.empty()) return "";
  int size = 0;
  // `size` receives the byte length of the first character. For "ústí" it is 2, so "Ú" is followed
  // by the rest from byte 2, "stí".
  const char32_t first = lib::DecodeRune(word, 0, size);
  std::string out;
  lib::AppendRune(out, lib::UpperRune(first));
  out.append(word.substr(static_cast<std::size_t>(size)));
  return out;
}

document::Address MapHit(const Hit& h) {
  document::Address a;
  a.Source = std::string(kNominatimName);
  // Importance is scaled to percent with a floor of 50 and no upper limit: 0.72 gives 72, 0.3
  // gives 50 and 1.2 gives 120.
  a.Confidence = std::max(h.Importance * 100, 50.0);
  // A coordinate that does not parse is skipped without failing the hit, and the address keeps its
  // default.
  if (auto lat = parseFloat(h.Lat); lat.ok()) a.Latitude = *lat;
  if (auto lon = parseFloat(h.Lon); lon.ok()) a.Longitude = *lon;
  const HitAddress& x = h.Address;
  a.Street = x.Road;
  a.HouseNumber = x.HouseNumber;
  // The first filled one of city, town and village wins, so a hit with town "Beroun" and village
  // "Zdejcina" gives "Beroun".
  a.City = !x.City.empty() ? x.City : !x.Town.empty() ? x.Town : x.Village;
  a.PostalCode = x.Postcode;
  a.Region = x.State;
  a.District = x.County;
  if (!x.CountryCode.empty()) a.Country = CountryOfAlpha2(x.CountryCode);
  return a;
}

// Adds the request spacing and the Nominatim query to WebService. An empty URL in the
// configuration selects the public endpoint.
class Provider final : public WebService {
 public:
  Provider(const ServiceConfig& config, RequestSlot& slot)
      : WebService(config, kNominatimName, config.URL.empty() ? kDefaultURL : std::string_view(config.URL),
                   ParseAnswer),
        slot_(slot) {}

  bool IsAvailable(const lib::ContextPtr&) override { return true; }

 protected:
  lib::Result<std::optional<document::Address>> validateOnline(const lib::ContextPtr& ctx, std::string_view query,
                                                               std::string_view country) override {
    // The slot comes before the base class does any work, so a context that ends here means
    // nothing is sent. The error is wrapped like a failed request, so callers see one kind of
    // failure.
    if (lib::Status st = slot_.Wait(ctx); !st.ok()) return ExecuteError(st.error());
    return WebService::validateOnline(ctx, query, country);
  }
  WebRequest request(std::string_view query, std::string_view country) const override {
    const AddressComponents parts = parseAddressComponents(query, country);
    QueryParams params;
    // A country alone does not count as structured data. Street and city parameters and the
    // free-text "q" are alternatives that Nominatim does not combine, hence the two branches.
    if (parts.hasStructuredData()) {
      if (!parts.Street.empty()) params.emplace_back("street", parts.Street);
      if (!parts.City.empty()) params.emplace_back("city", parts.City);
      if (!parts.PostalCode.empty()) params.emplace_back("postalcode", parts.PostalCode);
      if (!parts.Country.empty()) params.emplace_back("country", parts.Country);
    } else {
      params.emplace_back("q", cleanupAddress(query));
    }
    params.emplace_back("format", "json");
    params.emplace_back("addressdetails", "1");
    params.emplace_back("limit", "1");
    // An empty or unknown country yields no code and widens the search to the default list; "AUT"
    // narrows it to "at".
    const std::string codes = getCountryCode(country);
    params.emplace_back("countrycodes", codes.empty() ? std::string(kDefaultCountries) : codes);
    return {base() + "?" + EncodeQuery(std::move(params)),
            {{"User-Agent", std::string(kUserAgent)}, {"Accept-Language", AnswerLanguage(config(), country)}}};
  }
  lib::Error statusError(int status) const override { return lib::Errorf("unexpected status code: %d", status); }

 private:
  // Not owned: the slot must outlive the provider.
  RequestSlot& slot_;
};

}  // namespace

// Reserves a start time under the lock and sleeps after releasing it, so other callers can queue
// up meanwhile. With a gap of one second, three calls at time 0 start at 0, 1 and 2 seconds.
lib::Status RequestSlot::Wait(const lib::ContextPtr& ctx) {
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // `last_` may lie in the future when others are already queued. After a long pause `now` is
    // the later of the two, and the call starts at once.
    start = last_ ? std::max(now, *last_ + gap_) : now;
    last_ = start;
  }
  if (ctx == nullptr) {
    std::this_thread::sleep_until(start);
    return {};
  }
  // True means that the context ended before the start came. `last_` is not set back, so later
  // callers still queue behind the abandoned start.
  if (ctx->WaitUntil(start)) return ctx->Err();
  return {};
}

RequestSlot& SharedSlot() {
  static RequestSlot slot(std::chrono::seconds(1));
  return slot;
}

lib::Result<ServicePtr> NewService(const ServiceConfig* config, const std::string& dataDir) {
  return NewService(config, dataDir, SharedSlot());
}

lib::Result<ServicePtr> NewService(const ServiceConfig* config, const std::string& /*dataDir*/, RequestSlot& slot) {
  if (config == nullptr) return lib::Error("config cannot be nil");
  return ServicePtr(std::make_unique<Provider>(*config, slot));
}

// Each comma-separated part is a postal district, a street or, failing both, a city. Several parts
// of a kind are joined again with ", ".
AddressComponents parseAddressComponents(std::string_view query, std::string_view country) {
  AddressComponents c;
  c.Country = getCountryName(country);
  std::vector<std::string> streets;
  std::vector<std::string> cities;
  for (const std::string& raw : lib::Split(NormalizeAddressQuery(query, country), ",")) {
    const std::string_view part = lib::TrimSpace(raw);
    if (part.empty()) continue;
    if (isPostalDistrict(part)) {
      // A district gives only its city name, and only while no city is known: "BRNO, PRAHA 4"
      // stays "Brno". A plain city part is appended in any case, so "Praha 4, Brno" becomes
      // "Praha, Brno".
      if (cities.empty()) cities = {normalizeCase(Words(part).front())};
    } else if (looksLikeStreet(part)) {
      streets.push_back(normalizeCase(part));
    } else {
      cities.push_back(normalizeCase(part));
    }
  }
  c.Street = lib::Join(streets, ", ");
  c.City = lib::Join(cities, ", ");
  return c;
}

bool isPostalDistrict(std::string_view text) {
  const std::vector<std::string> words = Words(text);
  if (words.size() != 2 || !PostalDistrictCities().contains(words[0])) return false;
  const std::string& n = words[1];
  return (n.size() == 1 || n.size() == 2) &&
         std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool looksLikeStreet(std::string_view text) {
  // "Praha 4" also ends in a valid house number, so districts must be ruled out before the last
  // word is judged.
  if (isPostalDistrict(text)) return false;
  const std::vector<std::string> words = Words(text);
  return words.size() >= 2 && isHouseNumber(words.back());
}

// Before the first digit only "/" and the letters a to c may stand; after it anything may follow.
// So "a5" and "12x" pass, "x12" fails at its first letter, and "/" fails for want of a digit.
bool isHouseNumber(std::string_view word) {
  if (word.empty()) return false;
  bool digit = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '/' || c == 'a' || c == 'b' || c == 'c' || c == 'A' || c == 'B' || c == 'C') {
      continue;
    } else if (!digit) {
      return false;
    }
  }
  return digit;
}

std::string normalizeCase(std::string_view text) {
  const std::string_view t = lib::TrimSpace(text);
  if (t.empty()) return std::string(t);
  // Text with any lower-case letter is taken as properly written and keeps even its inner double
  // spaces. Text without letters, such as "11000", equals its capitals and goes on, but comes out
  // the same.
  if (lib::ToUpperUnicode(t) != t) return std::string(t);
  static const std::set<std::string, std::less<>> kSmall = {"u",  "v",  "k",  "s",  "z",  "na",
                                                            "do", "od", "po", "za", "ve", "ke"};
  std::vector<std::string> words = Words(lib::ToLowerUnicode(t));
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The first word is capitalised even when it is a preposition: "U NÁDRAŽÍ 5" becomes "U
    // Nádraží 5", but "PRAHA NA SLUPI" becomes "Praha na Slupi".
    if (i > 0 && kSmall.contains(words[i])) continue;
    words[i] = Capitalised(words[i]);
  }
  return lib::Join(words, " ");
}

std::string getCountryCode(std::string_view country) {
  return lib::AsciiLower(iso3166::Alpha3ToAlpha2(lib::AsciiUpper(country)));
}

// The code must be in capitals here, unlike in getCountryCode: "HUN" is found, "hun" is not.
std::string getCountryName(std::string_view country) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames = {{
      {"CZE", "Czech Republic"},
      {"SVK", "Slovakia"},
      {"POL", "Poland"},
      {"DEU", "Germany"},
      {"AUT", "Austria"},
      {"HUN", "Hungary"},
  }};
  for (const auto& [code, name] : kNames)
    if (code == country) return std::string(name);
  return "";
}

std::string cleanupAddress(std::string_view query) { return NormalizeAddressQuery(query, ""); }

lib::Result<double> parseFloat(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // std::from_chars accepts neither leading white space nor a plus sign, so both are skipped by
  // hand.
  if (i < text.size() && text[i] == '+') ++i;
  double v = 0;
  const char* begin = text.data() + i;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  // Text after the number is ignored, so "-12.5e1x" gives -125; a value out of range is an error
  // just like missing digits.
  if (ec != std::errc() || end == begin) return lib::Errorf("no number in %q", std::string(text));
  return v;
}

lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return DecodeError(v.error());
  // A JSON null counts as an empty list, that is, as nothing found and no error.
  if (v->is_null()) return std::optional<document::Address>();
  if (!v->is_array()) return DecodeError(lib::Error("not a JSON list"));
  std::vector<Hit> hits;
  for (json::Value& elem : v->as_array()) {
    Hit h;
    // A null element becomes a hit with empty fields and keeps its place, so it can still be the
    // first hit.
    if (!elem.is_null()) {
      if (!elem.is_object()) return DecodeError(lib::Error("a hit is not a JSON object"));
      // All hits are decoded before the first is used, so a malformed later one fails the whole
      // answer.
      if (lib::Status st = lib::FromValue(elem, h); !st.ok()) return DecodeError(st.error());
    }
    hits.push_back(std::move(h));
  }
  return FirstHit(hits, MapHit);
}

}  // namespace kestova::addressvalidation::nominatim
