/*
 * Turns a service key into a provider. The base addresses are worked out once, when the factory is
 * made, and each call then picks a constructor by exact key and hands it the configuration with
 * the matching base. Nominatim takes the caller's folder instead of a base address.
 */
#include "server/addressvalidation/providers/providers.h"

#include <utility>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressvalidation/google/google.h"
#include "server/addressvalidation/here/here.h"
#include "server/addressvalidation/mapycom/mapycom.h"
#include "server/addressvalidation/nominatim/nominatim.h"
#include "server/addressvalidation/tomtom/tomtom.h"

namespace kestova::addressvalidation::providers {

std::string BaseURL(const std::string& host, std::string_view fallback) {
  std::string base(lib::TrimSpace(host));
  if (base.empty()) return std::string(fallback);
  if (base.find("://") == std::string::npos) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ServiceFactory NewFactory(Hosts hosts) {
  const std::string google = BaseURL(hosts.Google, google::kDefaultBaseURL);
  const std::string here = BaseURL(hosts.Here, here::kDefaultBaseURL);
  const std::string mapy = BaseURL(hosts.Mapy, mapycom::kDefaultBaseURL);
  const std::string tomtom = BaseURL(hosts.TomTom, tomtom::kDefaultBaseURL);
  // Captures the four bases by value, so the factory stays usable after `hosts` is gone.
  return [=](std::string_view name, const ServiceConfig& config,
             const std::string& folder) -> lib::Result<ServicePtr> {
    if (name == "GOOGLE") return google::NewService(&config, google);
    if (name == "HERE") return here::NewService(&config, here);
    if (name == "MAPY_COM") return mapycom::NewService(&config, mapy);
    if (name == "TOMTOM") return tomtom::NewService(&config, tomtom);
    if (name == "NOMINATIM") return nominatim::NewService(&config, folder);
    return lib::Errorf("unknown address validation service: %s", name);
  };
}

}  // namespace kestova::addressvalidation::providers
