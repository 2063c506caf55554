// The TomTom Search geocoding provider of address validation.
//
//   auto svc = tomtom::NewService(&cfg, "https://api.tomtom.com");
//   auto a = (*svc)->Validate(ctx, "Dlouhá 12, Praha");
//
// The cleaned query travels as one path segment; the key and the locale are
// percent-encoded into the query. A request is sent also without a key.
#pragma once

#include <optional>
#include <string_view>

#include "document/document.h"
#include "lib/error.h"
#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation::tomtom {

inline constexpr std::string_view kDefaultBaseURL = "https://api.tomtom.com";
inline constexpr std::string_view kPath = "/search/2/geocode";

// Error: "config cannot be nil".
lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base = kDefaultBaseURL);

// The found address of an answer body with status 200; none without results.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body);

}  // namespace kestova::addressvalidation::tomtom
