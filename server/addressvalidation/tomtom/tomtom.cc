/*
 * Geocodes an address with the TomTom search and turns its JSON answer into a document::Address.
 * Provider supplies the TomTom-specific parts to the shared WebService: the request address, the
 * texts for failed statuses and ParseAnswer as the reader of the body. ParseAnswer decodes the
 * body into the tomtom records, whose Describe tables bind JSON keys to fields, and hands the
 * results to FirstHit with MapResult as the converter. The code here keeps no changing state; the
 * record tables are built once, on first use.
 */
#include "server/addressvalidation/tomtom/tomtom.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "server/addressvalidation/online.h"
#include "server/addressvalidation/query.h"

namespace kestova::addressvalidation::tomtom {
namespace {

struct tomtomSummary {
  std::string Query, QueryType;
  std::int64_t QueryTime = 0, NumResults = 0, TotalResults = 0;
  static const lib::RecordInfo& Describe();
};

// MapResult multiplies this score by 100, so it is read as a fraction: 0.93 becomes a confidence
// of 93. The default 0 stands for an answer without the value.
struct tomtomConfidence {
  double Score = 0;
  static const lib::RecordInfo& Describe();
};

// A key missing from the answer leaves its field empty, and CountryOf and MapResult choose their
// fallbacks by testing for empty. The defaults must therefore stay empty strings.
struct tomtomAddress {
  std::string StreetNumber, StreetName, Street, Municipality, MunicipalitySubdivision, CountrySubdivision,
      CountrySecondarySubdivision, CountryTertiarySubdivision, PostalCode, ExtendedPostalCode, CountryCode, Country,
      CountryCodeISO3, FreeformAddress, LocalName;
  static const lib::RecordInfo& Describe();
};

// Without a position in the answer both values stay 0, and MapResult copies them as 0/0; the
// address does not show whether the service sent a position.
struct tomtomPosition {
  double Lat = 0;
  double Lon = 0;
  static const lib::RecordInfo& Describe();
};

struct tomtomViewport {
  tomtomPosition TopLeftPoint, BtmRightPoint;
  static const lib::RecordInfo& Describe();
};

struct tomtomEntry {
  std::string Type;
  tomtomPosition Position;
  static const lib::RecordInfo& Describe();
};

// Score and MatchConfidence use different scales: Score is taken as it stands and capped at 100,
// while MatchConfidence is a fraction. MapResult tests both against 0 to see whether they were
// sent.
struct tomtomResult {
  std::string Type, ID;
  double Score = 0;
  tomtomConfidence MatchConfidence;
  tomtomAddress Address;
  tomtomPosition Position;
  tomtomViewport Viewport;
  std::vector<tomtomEntry> EntryPoints;
  static const lib::RecordInfo& Describe();
};

// Results decides the outcome of ParseAnswer: an empty or missing list means that nothing was
// found, which is not an error.
struct tomtomResponse {
  tomtomSummary Summary;
  std::vector<tomtomResult> Results;
  static const lib::RecordInfo& Describe();
};

// The quoted strings in this and the following tables are the JSON keys. A field can be renamed
// freely, but a changed string stops its value from being read and leaves the default without an
// error.
const lib::RecordInfo& tomtomSummary::Describe() {
  using Self = tomtomSummary;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tomtomSummary")
                                          .KESTOVA_FIELD(Query, "query", kOmitEmpty)
                                          .KESTOVA_FIELD(QueryType, "queryType", kOmitEmpty)
                                          .KESTOVA_FIELD(QueryTime, "queryTime", kOmitEmpty)
                                          .KESTOVA_FIELD(NumResults, "numResults", kOmitEmpty)
                                          .KESTOVA_FIELD(TotalResults, "totalResults", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tomtomConfidence::Describe() {
  using Self = tomtomConfidence;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tomtomConfidence").KESTOVA_FIELD(Score, "score", kOmitEmpty).Build();
  return info;
}

const lib::RecordInfo& tomtomAddress::Describe() {
  using Self = tomtomAddress;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tomtomAddress")
          .KESTOVA_FIELD(StreetNumber, "streetNumber", kOmitEmpty)
          .KESTOVA_FIELD(StreetName, "streetName", kOmitEmpty)
          .KESTOVA_FIELD(Street, "street", kOmitEmpty)
          .KESTOVA_FIELD(Municipality, "municipality", kOmitEmpty)
          .KESTOVA_FIELD(MunicipalitySubdivision, "municipalitySubdivision", kOmitEmpty)
          .KESTOVA_FIELD(CountrySubdivision, "countrySubdivision", kOmitEmpty)
          .KESTOVA_FIELD(CountrySecondarySubdivision, "countrySecondarySubdivision", kOmitEmpty)
          .KESTOVA_FIELD(CountryTertiarySubdivision, "countryTertiarySubdivision", kOmitEmpty)
          .KESTOVA_FIELD(PostalCode, "postalCode", kOmitEmpty)
          .KESTOVA_FIELD(ExtendedPostalCode, "extendedPostalCode", kOmitEmpty)
          .KESTOVA_FIELD(CountryCode, "countryCode", kOmitEmpty)
          .KESTOVA_FIELD(Country, "country", kOmitEmpty)
          .KESTOVA_FIELD(CountryCodeISO3, "countryCodeISO3", kOmitEmpty)
          .KESTOVA_FIELD(FreeformAddress, "freeformAddress", kOmitEmpty)
          .KESTOVA_FIELD(LocalName, "localName", kOmitEmpty)
          .Build();
  return info;
}

const lib::RecordInfo& tomtomPosition::Describe() {
  using Self = tomtomPosition;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tomtomPosition")
                                          .KESTOVA_FIELD(Lat, "lat", kOmitEmpty)
                                          .KESTOVA_FIELD(Lon, "lon", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tomtomViewport::Describe() {
  using Self = tomtomViewport;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tomtomViewport")
                                          .KESTOVA_FIELD(TopLeftPoint, "topLeftPoint", kOmitEmpty)
                                          .KESTOVA_FIELD(BtmRightPoint, "btmRightPoint", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tomtomEntry::Describe() {
  using Self = tomtomEntry;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tomtomEntry")
                                          .KESTOVA_FIELD(Type, "type", kOmitEmpty)
                                          .KESTOVA_FIELD(Position, "position", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tomtomResult::Describe() {
  using Self = tomtomResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tomtomResult")
                                          .KESTOVA_FIELD(Type, "type", kOmitEmpty)
                                          .KESTOVA_FIELD(ID, "id", kOmitEmpty)
                                          .KESTOVA_FIELD(Score, "score", kOmitEmpty)
                                          .KESTOVA_FIELD(MatchConfidence, "matchConfidence", kOmitEmpty)
                                          .KESTOVA_FIELD(Address, "address", kOmitEmpty)
                                          .KESTOVA_FIELD(Position, "position", kOmitEmpty)
                                          .KESTOVA_FIELD(Viewport, "viewport", kOmitEmpty)
                                          .KESTOVA_FIELD(EntryPoints, "entryPoints", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tomtomResponse::Describe() {
  using Self = tomtomResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tomtomResponse")
                                          .KESTOVA_FIELD(Summary, "summary", kOmitEmpty)
                                          .KESTOVA_FIELD(Results, "results", kOmitEmpty)
                                          .Build();
  return info;
}

constexpr std::string_view kForbidden = "access forbidden - check API key permissions (HTTP 403)";

// Prefers the three-letter code as sent, then converts the two-letter one, then looks up the
// country's name. "sk" gives "SVK" and "Rakousko" gives "AUT".
std::string CountryOf(const tomtomAddress& a) {
  if (!a.CountryCodeISO3.empty()) return a.CountryCodeISO3;
  if (!a.CountryCode.empty()) {
    std::string three = iso3166::Alpha2ToAlpha3(a.CountryCode);
    // A two-letter code the table does not know is kept as sent, so "QQ" stays "QQ" rather than
    // being lost.
    return three.empty() ? a.CountryCode : three;
  }
  return iso3166::CountryNameToCode(a.Country);
}

// Converts one search result. It never fails: what the result lacks stays empty or zero, except
// the confidence, which then gets a fixed value.
document::Address MapResult(const tomtomResult& r) {
  document::Address a;
  a.Source = std::string(kTomTomName);
  a.Country = CountryOf(r.Address);
  // StreetName wins when both are sent: "Dlouhá" is taken over "Dlouhá ulice".
  a.Street = !r.Address.StreetName.empty() ? r.Address.StreetName : r.Address.Street;
  a.HouseNumber = r.Address.StreetNumber;
  a.City = r.Address.Municipality;
  a.Municipality = r.Address.Municipality;
  // The extended code is only a substitute: "11000" is kept beside "11000-1", but "110 00-1" is
  // used when it comes alone.
  a.PostalCode = !r.Address.PostalCode.empty() ? r.Address.PostalCode : r.Address.ExtendedPostalCode;
  a.Region = r.Address.CountrySubdivision;
  a.District = r.Address.CountrySecondarySubdivision;
  a.Latitude = r.Position.Lat;
  a.Longitude = r.Position.Lon;
  // The order matters when both scores are present: score 3 with a match confidence of 0.93 gives
  // 93, not 3. A score alone is not scaled, so 7.5 stays 7.5 and 250 is cut to 100; with neither
  // above 0 the result is 80.
  if (r.MatchConfidence.Score > 0) {
    a.Confidence = r.MatchConfidence.Score * 100;
  } else if (r.Score > 0) {
    a.Confidence = std::min(r.Score, 100.0);
  } else {
    a.Confidence = 80;
  }
  return a;
}

// ParseAnswer can be passed to the base here because the header declares it; its definition
// follows at the end.
class Provider final : public WebService {
 public:
  Provider(const ServiceConfig& config, std::string_view base) : WebService(config, kTomTomName, base, ParseAnswer) {}

 protected:
  // Builds the address to fetch. The query is cleaned before it is escaped, since escaping first
  // would hide its characters from the cleaning.
  WebRequest request(std::string_view query, std::string_view country) const override {
    // The answer language and the country together give the locale: "de" with "AUT" becomes
    // "de-AT", and with neither configured nor given it is "cs-CZ".
    const std::string locale = iso3166::LanguageToLocale(AnswerLanguage(config(), country), country);
    // PathEscape must also encode a slash, or a house number such as "12/5" would split the path;
    // it is sent as "12%2F5" before ".json". The key parameter is written even when the key is
    // empty.
    std::string url = lib::Sprintf("%s/%s.json?key=%s&limit=1&language=%s", base() + std::string(kPath),
                                   PathEscape(NormalizeAddressQuery(query, country)), QueryEscape(config().APIKey),
                                   QueryEscape(locale));
    if (!country.empty()) {
      // countrySet takes two-letter codes, so "AUT" is sent as "AT". A country without such a code
      // leaves the parameter out, and the search is then not limited to a country.
      if (std::string two = iso3166::Alpha3ToAlpha2(country); !two.empty()) url += "&countrySet=" + two;
    }
    return {std::move(url), JSONHeaders()};
  }
  lib::Error statusError(int status) const override { return KeyedStatusError(status, kForbidden); }
};

}  // namespace

lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base) {
  return NewWebService<Provider>(config, base);
}

// A body that cannot be decoded is returned as an error, while a readable one without results
// succeeds with no address; callers have to check both levels.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body) {
  auto answer = DecodeAnswer<tomtomResponse>(body);
  if (!answer.ok()) return answer.error();
  return FirstHit(answer->Results, MapResult);
}

}  // namespace kestova::addressvalidation::tomtom
