// The Nominatim provider of address validation: an OpenStreetMap search
// endpoint, the public one or the group's.
//
//   auto svc = nominatim::NewService(&cfg, dataDir);
//   auto a = (*svc)->Validate(ctx, "NÁDRAŽNÍ 12, PRAHA 4");   // street=Nádražní 12, city=Praha
//
// The query is taken apart into street and city parts and sent as a
// structured search when it can be; the answer is limited to a list of
// countries. Requests of all providers of the process start at least one
// second apart (one shared slot); a caller whose context ends while it
// waits for the slot fails with "failed to execute request: %w".
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "document/document.h"
#include "lib/error.h"
#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation::nominatim {

// The public search endpoint.
inline constexpr std::string_view kDefaultURL = "https://nominatim.openstreetmap.org/search";
inline constexpr std::string_view kDefaultCountries = "cz,sk,pl,de,at";

// The spacing of requests: each start is at least `gap` after the one
// before. Thread-safe.
class RequestSlot {
 public:
  explicit RequestSlot(std::chrono::steady_clock::duration gap) : gap_(gap) {}
  // Reserves the next start and waits for it; the context's error when it
  // ends first (the reserved start is then left unused).
  lib::Status Wait(const lib::ContextPtr& ctx);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::duration gap_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mu_
};

// The process's slot: one second.
RequestSlot& SharedSlot();

// `dataDir` is accepted and not used. Error: "config cannot be nil".
lib::Result<ServicePtr> NewService(const ServiceConfig* config, const std::string& dataDir);
// The same with a slot of the caller's.
lib::Result<ServicePtr> NewService(const ServiceConfig* config, const std::string& dataDir, RequestSlot& slot);

// The query taken apart: street parts (ending in a house number) and city
// parts; PostalCode stays empty.
struct AddressComponents {
  std::string Street;
  std::string City;
  std::string PostalCode;
  std::string Country;
  bool hasStructuredData() const { return !Street.empty() || !City.empty(); }
};

AddressComponents parseAddressComponents(std::string_view query, std::string_view country);
// "<city> <1 or 2 digits>" for a city with numbered postal districts.
bool isPostalDistrict(std::string_view text);
// At least two words, the last a house number, and no postal district.
bool looksLikeStreet(std::string_view text);
bool isHouseNumber(std::string_view word);
// An all-capitals text in title case (short Czech prepositions after the
// first word in lower case); other texts trimmed only.
std::string normalizeCase(std::string_view text);
// The lower-case two-letter code of a three-letter one; "" when unknown.
std::string getCountryCode(std::string_view country);
// The English name sent in a structured query; "" for other countries.
std::string getCountryName(std::string_view country);
std::string cleanupAddress(std::string_view query);
// The decimal number at the start of `text`.
lib::Result<double> parseFloat(std::string_view text);

// The found address of an answer body with status 200; none for an empty list.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body);

}  // namespace kestova::addressvalidation::nominatim
