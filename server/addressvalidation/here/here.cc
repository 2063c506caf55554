/*
 * Looks up an address with a geocoding service that answers with a list of scored items. The
 * Provider made by NewService builds the request and words the HTTP errors, while its base class
 * is given ParseAnswer for the body. ParseAnswer decodes the body into nested records, whose
 * Describe tables tie members to JSON keys, and MapItem turns the first item into a
 * document::Address. A missing key is not checked here: the request is then sent with an empty
 * apiKey.
 */
#include "server/addressvalidation/here/here.h"

#include <memory>
#include <string>
#include <vector>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "server/addressvalidation/online.h"
#include "server/addressvalidation/query.h"

namespace kestova::addressvalidation::here {
namespace {

struct hereAddress {
  std::string Label, CountryCode, CountryName, StateCode, State, County, City, District, Street, PostalCode,
      HouseNumber;
  static const lib::RecordInfo& Describe();
};

struct herePosition {
  double Lat = 0;
  double Lng = 0;
  static const lib::RecordInfo& Describe();
};

struct hereMapView {
  double West = 0, South = 0, East = 0, North = 0;
  static const lib::RecordInfo& Describe();
};

struct hereFieldScore {
  double City = 0;
  std::vector<double> Streets;
  double HouseNumber = 0;
  double PostalCode = 0;
  static const lib::RecordInfo& Describe();
};

struct hereScoring {
  // A fraction, 0.87 for 87 percent. Zero also stands for a reply without a score, and MapItem
  // reads it that way.
  double QueryScore = 0;
  hereFieldScore FieldScore;
  static const lib::RecordInfo& Describe();
};

struct hereItem {
  std::string Title, ID, ResultType, HouseNumberType;
  hereAddress Address;
  herePosition Position;
  std::vector<herePosition> Access;
  hereMapView MapView;
  hereScoring Scoring;
  static const lib::RecordInfo& Describe();
};

struct hereResponse {
  std::vector<hereItem> Items;
  static const lib::RecordInfo& Describe();
};

// Each Describe keeps its table in a function-local static: it is built on first use, once even
// with several threads, and the returned reference stays valid. The quoted names must match the
// reply's keys letter for letter, capitals included.
const lib::RecordInfo& hereAddress::Describe() {
  using Self = hereAddress;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("hereAddress")
                                          .KESTOVA_FIELD(Label, "label", kOmitEmpty)
                                          .KESTOVA_FIELD(CountryCode, "countryCode", kOmitEmpty)
                                          .KESTOVA_FIELD(CountryName, "countryName", kOmitEmpty)
                                          .KESTOVA_FIELD(StateCode, "stateCode", kOmitEmpty)
                                          .KESTOVA_FIELD(State, "state", kOmitEmpty)
                                          .KESTOVA_FIELD(County, "county", kOmitEmpty)
                                          .KESTOVA_FIELD(City, "city", kOmitEmpty)
                                          .KESTOVA_FIELD(District, "district", kOmitEmpty)
                                          .KESTOVA_FIELD(Street, "street", kOmitEmpty)
                                          .KESTOVA_FIELD(PostalCode, "postalCode", kOmitEmpty)
                                          .KESTOVA_FIELD(HouseNumber, "houseNumber", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& herePosition::Describe() {
  using Self = herePosition;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("herePosition")
                                          .KESTOVA_FIELD(Lat, "lat", kOmitEmpty)
                                          .KESTOVA_FIELD(Lng, "lng", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& hereMapView::Describe() {
  using Self = hereMapView;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("hereMapView")
                                          .KESTOVA_FIELD(West, "west", kOmitEmpty)
                                          .KESTOVA_FIELD(South, "south", kOmitEmpty)
                                          .KESTOVA_FIELD(East, "east", kOmitEmpty)
                                          .KESTOVA_FIELD(North, "north", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& hereFieldScore::Describe() {
  using Self = hereFieldScore;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("hereFieldScore")
                                          .KESTOVA_FIELD(City, "city", kOmitEmpty)
                                          .KESTOVA_FIELD(Streets, "streets", kOmitEmpty)
                                          .KESTOVA_FIELD(HouseNumber, "houseNumber", kOmitEmpty)
                                          .KESTOVA_FIELD(PostalCode, "postalCode", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& hereScoring::Describe() {
  using Self = hereScoring;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("hereScoring")
                                          .KESTOVA_FIELD(QueryScore, "queryScore", kOmitEmpty)
                                          .KESTOVA_FIELD(FieldScore, "fieldScore", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& hereItem::Describe() {
  using Self = hereItem;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("hereItem")
                                          .KESTOVA_FIELD(Title, "title", kOmitEmpty)
                                          .KESTOVA_FIELD(ID, "id", kOmitEmpty)
                                          .KESTOVA_FIELD(ResultType, "resultType", kOmitEmpty)
                                          .KESTOVA_FIELD(HouseNumberType, "houseNumberType", kOmitEmpty)
                                          .KESTOVA_FIELD(Address, "address", kOmitEmpty)
                                          .KESTOVA_FIELD(Position, "position", kOmitEmpty)
                                          .KESTOVA_FIELD(Access, "access", kOmitEmpty)
                                          .KESTOVA_FIELD(MapView, "mapView", kOmitEmpty)
                                          .KESTOVA_FIELD(Scoring, "scoring", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& hereResponse::Describe() {
  using Self = hereResponse;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("hereResponse").KESTOVA_FIELD(Items, "items", kOmitEmpty).Build();
  return info;
}

// Finds the country code to store, trying the surest source first. Two letters are converted, so
// "cz" gives "CZE"; a valid three-letter code is kept; an unknown one is looked up by the
// country's name, so "XXX" with "Slovensko" gives "SVK".
std::string CountryOf(const hereAddress& a) {
  const std::string& code = a.CountryCode;
  if (code.size() == 2) return CountryOfAlpha2(code);
  // The name is consulted only for three letters that are no known code. A valid code therefore
  // wins even when the name beside it says something else.
  if (code.size() == 3 && !iso3166::IsValidAlpha3(code)) {
    if (std::string byName = iso3166::CountryNameToCode(a.CountryName); !byName.empty()) return byName;
  }
  // The code is returned as it came when nothing better was found: "XXX" with the name "Atlantis"
  // stays "XXX", and "CZECH" with its five letters isn't looked up. An empty code stays empty.
  return code;
}

// Copies one item field by field. Position is a plain member, not an optional, so its zero
// defaults are copied too when the item has no position.
document::Address MapItem(const hereItem& it) {
  document::Address a;
  a.Source = std::string(kHereName);
  a.Street = it.Address.Street;
  a.HouseNumber = it.Address.HouseNumber;
  a.City = it.Address.City;
  // The city fills both fields; the district goes to District alone.
  a.Municipality = it.Address.City;
  a.PostalCode = it.Address.PostalCode;
  a.Region = it.Address.State;
  a.District = it.Address.District;
  a.Latitude = it.Position.Lat;
  a.Longitude = it.Position.Lng;
  a.Country = CountryOf(it.Address);
  // The fraction becomes percent, 0.5 giving 50. A score of zero or none at all gives 80, so a
  // missing score doesn't read as a worthless hit.
  a.Confidence = it.Scoring.QueryScore > 0 ? it.Scoring.QueryScore * 100 : 80;
  return a;
}

// Handed to KeyedStatusError as this provider's text for status 403; the texts for other statuses
// come from that function.
constexpr std::string_view kForbidden = "access forbidden - check API key permissions (HTTP 403)";

class Provider final : public WebService {
 public:
  Provider(const ServiceConfig& config, std::string_view base) : WebService(config, kHereName, base, ParseAnswer) {}

 protected:
  WebRequest request(std::string_view query, std::string_view country) const override {
    QueryParams params = {{"q", NormalizeAddressQuery(query, country)},
                          {"limit", "1"},
                          {"apiKey", config().APIKey},
                          {"lang", AnswerLanguage(config(), country)}};
    // Narrows the search to one country. The parameter needs the two-letter code after a prefix,
    // so "SVK" becomes "countryCode:SK"; a country without such a code leaves the search open
    // instead of sending a broken filter.
    if (!country.empty()) {
      if (std::string two = iso3166::Alpha3ToAlpha2(country); !two.empty())
        params.emplace_back("in", "countryCode:" + two);
    }
    // The base goes in front of a fixed path, so it must not carry a path or a trailing slash of
    // its own. The headers ask for JSON.
    return {base() + std::string(kPath) + "?" + EncodeQuery(std::move(params)), JSONHeaders()};
  }
  lib::Error statusError(int status) const override { return KeyedStatusError(status, kForbidden); }
};

}  // namespace

// The default for the base isn't repeated here; a null config is turned into an error behind this
// call.
lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base) {
  return NewWebService<Provider>(config, base);
}

// Reads only the body and takes no notice of the HTTP status. A body that can't be decoded is an
// error, while an empty item list is a valid answer without an address.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body) {
  auto answer = DecodeAnswer<hereResponse>(body);
  if (!answer.ok()) return answer.error();
  return FirstHit(answer->Items, MapItem);
}

}  // namespace kestova::addressvalidation::here
