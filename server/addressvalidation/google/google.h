// The Google Geocoding provider of address validation.
//
//   auto svc = google::NewService(&cfg, "https://maps.googleapis.com");
//   if (svc.ok() && (*svc)->IsAvailable(ctx)) auto a = (*svc)->Validate(ctx, "Dlouhá 12, Praha");
//
// Without a key Validate ends at once with "API key not configured" and
// sends nothing. The first result of the answer is the found address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "document/document.h"
#include "lib/error.h"
#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation::google {

// The public endpoint's scheme and host.
inline constexpr std::string_view kDefaultBaseURL = "https://maps.googleapis.com";
inline constexpr std::string_view kPath = "/maps/api/geocode/json";

// `base` is the scheme and host the path is appended to. Error: "config
// cannot be nil".
lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base = kDefaultBaseURL);

// The found address of an answer body with status 200: none for no result,
// the service's status as an error.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body);

}  // namespace kestova::addressvalidation::google
