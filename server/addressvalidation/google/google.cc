/*
 * Turns an address query into a geocoding request and the JSON reply into a document::Address.
 * NewService hands out a Provider, which supplies the URL and the wording for bad HTTP statuses
 * and gives its base class ParseAnswer to read the body. ParseAnswer decodes the body into the
 * records below by their Describe tables, branches on the status inside the body, and lets
 * MapResult fill the address from the first result. Without a key the provider answers with an
 * error before any request is built.
 */
#include "server/addressvalidation/google/google.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "server/addressvalidation/online.h"
#include "server/addressvalidation/query.h"

namespace kestova::addressvalidation::google {
namespace {

struct googleComponent {
  std::string LongName;
  std::string ShortName;
  std::vector<std::string> Types;
  static const lib::RecordInfo& Describe();
};

struct googleLocation {
  double Lat = 0;
  double Lng = 0;
  static const lib::RecordInfo& Describe();
};

struct googleGeometry {
  googleLocation Location;
  std::string LocationType;
  static const lib::RecordInfo& Describe();
};

struct googleResult {
  std::string FormattedAddress;
  std::vector<googleComponent> AddressComponents;
  // Optional, so that MapResult can tell a result without geometry from one at 0,0 and leave the
  // coordinates unset.
  std::optional<googleGeometry> Geometry;
  std::string PlaceID;
  std::vector<std::string> Types;
  static const lib::RecordInfo& Describe();
};

struct googleAnswer {
  std::string Status;
  std::vector<googleResult> Results;
  std::string ErrorMessage;
  static const lib::RecordInfo& Describe();
};

// The table is built once, on the first call, and returned by reference from then on. The quoted
// names are the keys of the JSON reply: a member can be renamed freely, a key can't. The other
// Describe methods here work the same way.
const lib::RecordInfo& googleComponent::Describe() {
  using Self = googleComponent;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("googleComponent")
                                          .KESTOVA_FIELD(LongName, "long_name", kOmitEmpty)
                                          .KESTOVA_FIELD(ShortName, "short_name", kOmitEmpty)
                                          .KESTOVA_FIELD(Types, "types", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& googleLocation::Describe() {
  using Self = googleLocation;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("googleLocation")
                                          .KESTOVA_FIELD(Lat, "lat", kOmitEmpty)
                                          .KESTOVA_FIELD(Lng, "lng", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& googleGeometry::Describe() {
  using Self = googleGeometry;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("googleGeometry")
                                          .KESTOVA_FIELD(Location, "location", kOmitEmpty)
                                          .KESTOVA_FIELD(LocationType, "location_type", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& googleResult::Describe() {
  using Self = googleResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("googleResult")
                                          .KESTOVA_FIELD(FormattedAddress, "formatted_address", kOmitEmpty)
                                          .KESTOVA_FIELD(AddressComponents, "address_components", kOmitEmpty)
                                          .KESTOVA_FIELD(Geometry, "geometry", kOmitEmpty)
                                          .KESTOVA_FIELD(PlaceID, "place_id", kOmitEmpty)
                                          .KESTOVA_FIELD(Types, "types", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& googleAnswer::Describe() {
  using Self = googleAnswer;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("googleAnswer")
                                          .KESTOVA_FIELD(Status, "status", kOmitEmpty)
                                          .KESTOVA_FIELD(Results, "results", kOmitEmpty)
                                          .KESTOVA_FIELD(ErrorMessage, "error_message", kOmitEmpty)
                                          .Build();
  return info;
}

bool Has(const std::vector<std::string>& types, std::string_view t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

// Turns the precision of the found point into a confidence in percent. Missing geometry gives an
// empty type, which matches no case and ends at 80, as a type not listed does; so an unknown
// precision ranks above GEOMETRIC_CENTER with 70.
double ConfidenceOf(const std::optional<googleGeometry>& g) {
  const std::string type = g ? g->LocationType : "";
  if (type == "ROOFTOP") return 100;
  if (type == "RANGE_INTERPOLATED") return 90;
  if (type == "GEOMETRIC_CENTER") return 70;
  if (type == "APPROXIMATE") return 50;
  return 80;
}

// Components are picked by their types, not by their position in the list. One component may carry
// several types and fill several fields, and when two match the same field the later one wins,
// except for Municipality.
document::Address MapResult(const googleResult& r) {
  document::Address a;
  a.Source = std::string(kGoogleName);
  if (r.Geometry) {
    a.Latitude = r.Geometry->Location.Lat;
    a.Longitude = r.Geometry->Location.Lng;
  }
  a.Confidence = ConfidenceOf(r.Geometry);
  for (const googleComponent& c : r.AddressComponents) {
    if (Has(c.Types, "street_number")) a.HouseNumber = c.LongName;
    if (Has(c.Types, "route")) a.Street = c.LongName;
    if (Has(c.Types, "locality") || Has(c.Types, "postal_town")) a.City = c.LongName;
    if (Has(c.Types, "postal_code")) a.PostalCode = c.LongName;
    if (Has(c.Types, "administrative_area_level_2")) a.District = c.LongName;
    if (Has(c.Types, "administrative_area_level_1")) a.Region = c.LongName;
    // The country needs the short name, since that holds the two-letter code: "cz" becomes "CZE",
    // while the long name would be "Czechia".
    if (Has(c.Types, "country")) a.Country = CountryOfAlpha2(c.ShortName);
    // The first sublocality stays. With "Staré Město" listed before "Praha 1", the municipality is
    // "Staré Město".
    if ((Has(c.Types, "sublocality") || Has(c.Types, "sublocality_level_1")) && a.Municipality.empty())
      a.Municipality = c.LongName;
  }
  // Must follow the loop: the locality may come after other components, so City is final only
  // here.
  if (a.Municipality.empty()) a.Municipality = a.City;
  return a;
}

class Provider final : public WebService {
 public:
  Provider(const ServiceConfig& config, std::string_view base) : WebService(config, kGoogleName, base, ParseAnswer) {}

  ValidationAnswer ValidateWithCountry(const lib::ContextPtr& ctx, std::string_view query,
                                       std::string_view country) override {
    // Checked on every call, ahead of the base class. The lookup passed to BuildValidationResult
    // fails at once, so the caller gets the usual answer with service name and error text, but
    // nothing is sent.
    if (config().APIKey.empty()) {
      return BuildValidationResult(ctx, kGoogleName, query, country,
                                   [](const lib::ContextPtr&, std::string_view, std::string_view)
                                       -> lib::Result<std::optional<document::Address>> {
                                     return lib::Error("API key not configured");
                                   });
    }
    return OnlineService::ValidateWithCountry(ctx, query, country);
  }

 protected:
  WebRequest request(std::string_view query, std::string_view country) const override {
    QueryParams params = {{"address", NormalizeAddressQuery(query, country)},
                          {"key", config().APIKey},
                          {"language", AnswerLanguage(config(), country)}};
    // The region is added only when the three-letter code has a two-letter form: "AUT" gives "at",
    // while "XYZ" gives an empty string and the parameter is left out.
    if (!country.empty()) {
      if (std::string two = iso3166::Alpha3ToAlpha2(country); !two.empty())
        params.emplace_back("region", lib::AsciiLower(two));
    }
    // The empty braces are the headers; this provider adds none of its own.
    return {base() + std::string(kPath) + "?" + EncodeQuery(std::move(params)), {}};
  }
  // Covers failures told by the HTTP status alone. Those reported inside a body with status 200
  // are worded in ParseAnswer.
  lib::Error statusError(int status) const override {
    if (status == 401 || status == 403) return lib::Error("invalid API key or permission denied");
    return lib::Errorf("unexpected status code: %d", status);
  }
};

}  // namespace

// Only forwards; the check for a null config is made behind NewWebService and comes back as an
// error result.
lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base) {
  return NewWebService<Provider>(config, base);
}

// There are three outcomes: an address, an empty optional for a search without a hit, and an
// error. Callers must keep the last two apart, since finding nothing is a valid answer.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body) {
  auto answer = DecodeAnswer<googleAnswer>(body);
  if (!answer.ok()) return answer.error();
  const std::string& status = answer->Status;
  // An "OK" with an empty result list also ends as no address, without an error.
  if (status == "OK") return FirstHit(answer->Results, MapResult);
  if (status == "ZERO_RESULTS") return std::optional<document::Address>();
  if (status == "REQUEST_DENIED") return lib::Errorf("request denied: %s", answer->ErrorMessage);
  if (status == "INVALID_REQUEST") return lib::Error("invalid request");
  if (status == "OVER_QUERY_LIMIT") return lib::Error("API quota exceeded");
  // Catches every status not named above and keeps its text, for example "API error: UNKNOWN_ERROR
  // - try again".
  return lib::Errorf("API error: %s - %s", status, answer->ErrorMessage);
}

}  // namespace kestova::addressvalidation::google
