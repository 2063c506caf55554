// What every address-validation provider offers, and how its answer looks.
//
//   addressvalidation::ServiceConfig cfg;
//   cfg.Name = "NOMINATIM";  cfg.Enabled = true;  cfg.Timeout = std::chrono::seconds(15);
//   lib::Result<addressvalidation::ServicePtr> svc = factory("NOMINATIM", cfg, folder);
//   if (svc.ok() && (*svc)->IsAvailable(ctx)) {
//     addressvalidation::ValidationAnswer a = (*svc)->Validate(ctx, "Dlouhá, Praha");
//     if (a.Error.ok() && a.Result.Found) ... a.Result.Validated->Street ...
//     (*svc)->Close();
//   }
//
// A provider is built for one validation, used by one task and closed after
// it. Every call takes a context and honours it: a call whose context has
// ended fails at once with the context's error. Each provider's
// ValidateWithCountry wraps its own lookup in BuildValidationResult, so all
// of them fill the result the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "document/document.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::addressvalidation {

// The kind of a provider; every provider of this system is online.
using ServiceType = std::string;
inline constexpr std::string_view kServiceTypeOnline = "online";

// The names the providers report (Name, and the Service of their results).
inline constexpr std::string_view kGoogleName = "GOOGLE_GEOCODING";
inline constexpr std::string_view kHereName = "HERE";
inline constexpr std::string_view kMapyComName = "MAPY_COM";
inline constexpr std::string_view kTomTomName = "TOMTOM";
inline constexpr std::string_view kNominatimName = "NOMINATIM";

// What a provider is built from. The provider keeps it and never changes it.
struct ServiceConfig {
  std::string Name;  // the key under which the group configures the service
  bool Enabled = false;
  ServiceType Type;
  std::string URL;       // Nominatim's search endpoint; empty: the built-in one
  std::string APIKey;    // empty: not configured
  std::string Language;  // "cs"; empty or "auto": chosen from the country
  lib::Duration Timeout{};  // bounds each HTTP exchange of the provider
  std::int64_t Priority = 0;
  bool Free = false;
  lib::Duration StaleThreshold{};
};

// The answer of one validation.
struct ValidationResult {
  std::string Original;  // the query exactly as passed
  std::optional<document::Address> Validated;  // present exactly when Found
  bool Corrected = false;  // formatAddress(*Validated) differs from Original other than in case
  bool Found = false;
  std::string Error;  // the text of the error that ended the lookup
  std::string Service;  // the provider's Name
  lib::Duration Duration{};  // from the start of the call to the end of the lookup
  static const lib::RecordInfo& Describe();
};

// A result is always returned; Error is the failure that ended the lookup
// (also written into Result.Error).
struct ValidationAnswer {
  ValidationResult Result;
  lib::Status Error;
};

class Service {
 public:
  virtual ~Service();
  // Releases what the provider holds.
  virtual lib::Status Close() = 0;
  // Whether the provider can be asked now.
  virtual bool IsAvailable(const lib::ContextPtr& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual ServiceType Type() const = 0;
  // `country` is an ISO 3166-1 alpha-3 code ("CZE") or empty.
  virtual ValidationAnswer ValidateWithCountry(const lib::ContextPtr& ctx, std::string_view query,
                                               std::string_view country) = 0;
  // ValidateWithCountry without a country.
  ValidationAnswer Validate(const lib::ContextPtr& ctx, std::string_view query);
};

using ServicePtr = std::unique_ptr<Service>;

// Builds the provider that the group configures under `name` ("NOMINATIM",
// "GOOGLE", ...); `folder` is where a provider keeps local data (Nominatim's
// offline database), empty for the others.
using ServiceFactory =
    std::function<lib::Result<ServicePtr>(std::string_view name, const ServiceConfig& config, const std::string& folder)>;

// A provider's own look-up: the address it found, none (nullopt), or an error.
using Lookup = std::function<lib::Result<std::optional<document::Address>>(
    const lib::ContextPtr& ctx, std::string_view query, std::string_view country)>;

// The result-building steps every provider runs around its look-up: the
// result names the service and keeps the query as passed; a found address
// sets Found and Corrected; an error is returned and kept as Error; the
// duration covers the whole call. An ended context fails before the look-up.
ValidationAnswer BuildValidationResult(const lib::ContextPtr& ctx, std::string_view service, std::string_view query,
                                       std::string_view country, const Lookup& lookup);

}  // namespace kestova::addressvalidation
