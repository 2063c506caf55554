/*
 * Geocodes a query and rebuilds a structured address from an answer that is mostly display text.
 * The Provider from NewService builds the request, with the key in a header, and passes
 * ParseAnswer to its base class for the body. ParseAnswer decodes the item list and MapItem maps
 * the first item: street and house number come from the name, city and district from the location
 * text, and the regional structure gives the country and fills what is still empty. The order of
 * these steps decides which source wins.
 */
#include "server/addressvalidation/mapycom/mapycom.h"

#include <memory>
#include <string>
#include <vector>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "server/addressvalidation/online.h"
#include "server/addressvalidation/query.h"

namespace kestova::addressvalidation::mapycom {
namespace {

struct mapyRegion {
  std::string Name, Type, Isocode, CountryCode;
  static const lib::RecordInfo& Describe();
};

struct mapyPosition {
  double Lat = 0;
  double Lon = 0;
  static const lib::RecordInfo& Describe();
};

struct mapyItem {
  std::string Name, Label;
  mapyPosition Position;
  std::string Type, Location, Zip;
  std::vector<mapyRegion> RegionalStructure;
  static const lib::RecordInfo& Describe();
};

struct mapyAnswer {
  std::vector<mapyItem> Items;
  static const lib::RecordInfo& Describe();
};

// The table is a static made on the first call and shared by later ones. Its strings are the keys
// of the reply and must keep their exact spelling.
const lib::RecordInfo& mapyRegion::Describe() {
  using Self = mapyRegion;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("mapyRegion")
                                          .KESTOVA_FIELD(Name, "name", kOmitEmpty)
                                          .KESTOVA_FIELD(Type, "type", kOmitEmpty)
                                          .KESTOVA_FIELD(Isocode, "isocode", kOmitEmpty)
                                          .KESTOVA_FIELD(CountryCode, "countryCode", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& mapyPosition::Describe() {
  using Self = mapyPosition;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("mapyPosition")
                                          .KESTOVA_FIELD(Lat, "lat", kOmitEmpty)
                                          .KESTOVA_FIELD(Lon, "lon", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& mapyItem::Describe() {
  using Self = mapyItem;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("mapyItem")
                                          .KESTOVA_FIELD(Name, "name", kOmitEmpty)
                                          .KESTOVA_FIELD(Label, "label", kOmitEmpty)
                                          .KESTOVA_FIELD(Position, "position", kOmitEmpty)
                                          .KESTOVA_FIELD(Type, "type", kOmitEmpty)
                                          .KESTOVA_FIELD(Location, "location", kOmitEmpty)
                                          .KESTOVA_FIELD(Zip, "zip", kOmitEmpty)
                                          .KESTOVA_FIELD(RegionalStructure, "regionalStructure", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& mapyAnswer::Describe() {
  using Self = mapyAnswer;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("mapyAnswer").KESTOVA_FIELD(Items, "items", kOmitEmpty).Build();
  return info;
}

// The finer the kind of place, the higher the confidence, from 95 for an address down to 30 for a
// country. An unlisted or empty type gives 70, between a street and a part of a municipality.
double ConfidenceOf(std::string_view type) {
  if (type == "regional.address") return 95;
  if (type == "regional.street") return 75;
  if (type == "regional.municipality_part") return 60;
  if (type == "regional.municipality") return 50;
  if (type == "regional.county" || type == "regional.region") return 40;
  if (type == "regional.country") return 30;
  return 70;
}

// Takes the country from the first "regional.country" entry. Its isocode goes before its
// countryCode, and the name is tried when the code can't be converted or is missing.
std::string CountryOf(const std::vector<mapyRegion>& regions) {
  std::string country;
  for (const mapyRegion& r : regions) {
    if (r.Type != "regional.country") continue;
    const std::string& code = !r.Isocode.empty() ? r.Isocode : r.CountryCode;
    if (!code.empty()) {
      country = iso3166::Alpha2ToAlpha3(code);
      if (country.empty()) country = iso3166::CountryNameToCode(r.Name);
    } else if (!r.Name.empty()) {
      country = iso3166::CountryNameToCode(r.Name);
    }
    // Stops at the first country entry even if it gave no code; a second one isn't tried.
    break;
  }
  // The fallback covers both a list without a country and a country that couldn't be resolved.
  return country.empty() ? "CZE" : country;
}

// Words split at white space.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Goes byte by byte, which is fine for UTF-8: the separators are ASCII and never occur inside a
  // longer character. Runs of blanks add no empty words.
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no blank after it to push it out.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

document::Address MapItem(const mapyItem& it) {
  document::Address a;
  a.Source = std::string(kMapyComName);
  a.Confidence = ConfidenceOf(it.Type);
  a.Latitude = it.Position.Lat;
  a.Longitude = it.Position.Lon;
  a.Country = CountryOf(it.RegionalStructure);
  if (!it.Name.empty()) {
    std::vector<std::string> words = Words(it.Name);
    // The last word counts as the house number if it holds a digit or a slash anywhere: "Dlouhá
    // 12a" gives the street "Dlouhá" and the number "12a". A lone word such as "12" stays the
    // street, and so does a name whose digits come earlier, like "28. října".
    if (words.size() > 1 && words.back().find_first_of("0123456789/") != std::string::npos) {
      a.HouseNumber = words.back();
      words.pop_back();
      a.Street = lib::Join(words, " ");
    } else {
      a.Street = it.Name;
    }
  }
  if (!it.Zip.empty()) a.PostalCode = it.Zip;
  if (!it.Location.empty()) {
    std::vector<std::string> parts;
    for (const std::string& p : lib::Split(it.Location, ",")) parts.emplace_back(lib::TrimSpace(p));
    // Counts from the end and skips the last part. "Staré Město, Praha, Česko" gives the city
    // "Praha" and the district "Staré Město"; "Praha, Česko" gives only the city, and a single
    // part gives neither.
    if (parts.size() >= 2) a.City = parts[parts.size() - 2];
    if (parts.size() >= 3) a.District = parts.front();
  }
  // Runs after the location text, so a district found there is kept. For each field the first
  // matching entry wins, which for the municipality may be a part of one if that is listed first.
  for (const mapyRegion& r : it.RegionalStructure) {
    if (r.Type == "regional.county" && a.Region.empty()) a.Region = r.Name;
    if (r.Type == "regional.district" && a.District.empty()) a.District = r.Name;
    if ((r.Type == "regional.municipality" || r.Type == "regional.municipality_part") && a.Municipality.empty())
      a.Municipality = r.Name;
  }
  return a;
}

constexpr std::string_view kForbidden = "access forbidden - check API key permissions or account status (HTTP 403)";

class Provider final : public WebService {
 public:
  Provider(const ServiceConfig& config, std::string_view base) : WebService(config, kMapyComName, base, ParseAnswer) {}

 protected:
  WebRequest request(std::string_view query, std::string_view country) const override {
    // The country affects only the cleaning and the language here; it doesn't limit the search.
    QueryParams params = {{"query", NormalizeAddressQuery(query, country)},
                          {"limit", "1"},
                          {"lang", AnswerLanguage(config(), country)}};
    httpclient::Headers headers = JSONHeaders();
    // Without a key the header is left out altogether and the request still goes ahead.
    if (!config().APIKey.empty()) headers.emplace_back("X-Mapy-Api-Key", config().APIKey);
    return {base() + std::string(kPath) + "?" + EncodeQuery(std::move(params)), std::move(headers)};
  }
  lib::Error statusError(int status) const override { return KeyedStatusError(status, kForbidden); }
};

}  // namespace

lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base) {
  return NewWebService<Provider>(config, base);
}

// An empty item list gives an empty optional, not an error; only a body that can't be decoded
// fails.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body) {
  auto answer = DecodeAnswer<mapyAnswer>(body);
  if (!answer.ok()) return answer.error();
  return FirstHit(answer->Items, MapItem);
}

}  // namespace kestova::addressvalidation::mapycom
