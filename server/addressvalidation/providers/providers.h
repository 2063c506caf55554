// The factory that builds the address-validation provider a group configures
// under a service key.
//
//   providers::Hosts hosts{.Here = "127.0.0.1:8080"};       // "" keeps a service's public host
//   addressvalidation::ServiceFactory make = providers::NewFactory(hosts);
//   auto svc = make("HERE", cfg, "");
//
// The keys are "GOOGLE", "HERE", "MAPY_COM", "TOMTOM" and "NOMINATIM"; any
// other fails with "unknown address validation service: <key>".
#pragma once

#include <string>

#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation::providers {

// The web services' hosts or base addresses ("host", "host:port" or
// "scheme://host[:port]"; a host alone is reached over https).
struct Hosts {
  std::string Google;
  std::string Here;
  std::string Mapy;
  std::string TomTom;
};

// The base address of a host setting: `fallback` when it is empty.
std::string BaseURL(const std::string& host, std::string_view fallback);

ServiceFactory NewFactory(Hosts hosts);

}  // namespace kestova::addressvalidation::providers
