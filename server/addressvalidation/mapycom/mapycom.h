// The Mapy geocoding provider of address validation.
//
//   auto svc = mapycom::NewService(&cfg, "https://api.mapy.cz");
//   auto a = (*svc)->Validate(ctx, "Dlouhá 12, Praha");
//
// The key travels in the "X-Mapy-Api-Key" header, which is left out without
// one; the first item of the answer is the found address.
#pragma once

#include <optional>
#include <string_view>

#include "document/document.h"
#include "lib/error.h"
#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation::mapycom {

inline constexpr std::string_view kDefaultBaseURL = "https://api.mapy.cz";
inline constexpr std::string_view kPath = "/v1/geocode";

// Error: "config cannot be nil".
lib::Result<ServicePtr> NewService(const ServiceConfig* config, std::string_view base = kDefaultBaseURL);

// The found address of an answer body with status 200; none without items.
lib::Result<std::optional<document::Address>> ParseAnswer(std::string_view body);

}  // namespace kestova::addressvalidation::mapycom
