// DNS-01 challenge providers: the TXT record that proves control of a name,
// published and removed through the DNS service that hosts the zone.
//
//   auto p = acme::NewDNSProvider("RFC2136", R"({"nameserver":"ns1.example.test:53"})");
//   if (!p.ok()) return lib::Errorf("failed to create DNS provider: %w", p.error());
//   lib::Status st = (*p)->Present(ctx, "www.example.test", token, keyAuth);
//   ... wait up to (*p)->Timing().Timeout, looking every Timing().Interval ...
//   (*p)->CleanUp(ctx, "www.example.test", token, keyAuth);
//
// The ids and their credential keys are listed by DNSProviderIDs and
// GetProviderCredentialsSchema. Credentials never appear in an error text:
// a parse failure names the key and the kind of fault only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"

namespace kestova::server::acme {

// "_acme-challenge." + name + "."
std::string ChallengeRecordName(std::string_view domain);
// Base64url without padding of the SHA-256 of the key authorisation.
std::string ChallengeRecordValue(std::string_view key_authorization);

// How long the ACME client waits at most for the record to become visible,
// and how often it looks.
struct ProviderTiming {
  lib::Duration Timeout{};
  lib::Duration Interval{};
};

class DNSProvider {
 public:
  virtual ~DNSProvider() = default;
  // Publishes the TXT record of `domain` for this key authorisation.
  virtual lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                              const std::string& key_authorization) = 0;
  // Removes what Present published; other values of the same name stay.
  virtual lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                              const std::string& key_authorization) = 0;
  virtual ProviderTiming Timing() const = 0;
};

using DNSProviderPtr = std::unique_ptr<DNSProvider>;

// What the providers take from the program rather than from the
// administrator's credentials.
struct ProviderEnvironment {
  // Recursive resolvers as "host:port" (an IPv6 host in brackets), asked in
  // order: the zone of a name, and the aliases the webhook follows.
  std::vector<std::string> Resolvers = DefaultResolvers();
  // Time-out of one DNS query or update.
  lib::Duration DNSTimeout = std::chrono::seconds(10);
  // Time-out of one webhook call.
  lib::Duration WebhookTimeout = std::chrono::seconds(30);
  // Time-out of one call of a DNS service's HTTP interface.
  lib::Duration APITimeout = std::chrono::seconds(30);
  // The base addresses of the vendors' interfaces (the vendors' public
  // ones; a test points them at a local fake).
  struct VendorAddresses {
    std::string Cloudflare = "https://api.cloudflare.com/client/v4";
    std::string DigitalOcean = "https://api.digitalocean.com/v2";
    std::string Hetzner = "https://dns.hetzner.com/api/v1";
    std::string Linode = "https://api.linode.com/v4";
    std::string Route53 = "https://route53.amazonaws.com";
    std::string Ionos = "https://api.hosting.ionos.com/dns/v1";
    // netcup's one endpoint, the whole address.
    std::string Netcup = "https://ccp.netcup.net/run/webservice/servers/endpoint.php?JSON";
    // Azure: the Resource Manager and the sign-in service.
    std::string Azure = "https://management.azure.com";
    std::string AzureLogin = "https://login.microsoftonline.com";
    // Google Cloud DNS, its token service, and the metadata server that
    // hands out the machine's own credentials.
    std::string GCloud = "https://dns.googleapis.com/dns/v1";
    std::string GoogleToken = "https://oauth2.googleapis.com/token";
    std::string GoogleMetadata = "http://metadata.google.internal";
    // OVH: the base address of each endpoint name.
    std::map<std::string, std::string> OVH = {
        {"ovh-eu", "https://eu.api.ovh.com/1.0"},           {"ovh-ca", "https://ca.api.ovh.com/1.0"},
        {"ovh-us", "https://api.us.ovhcloud.com/1.0"},      {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0"},
        {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0"},   {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0"},
        {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0"}};
    // WEDOS's WAPI, the whole address.
    std::string Wedos = "https://api.wedos.com/wapi/json";
    std::string Active24 = "https://rest.active24.cz";
    std::string Websupport = "https://rest.websupport.sk";
  };
  VendorAddresses API;

  static std::vector<std::string> DefaultResolvers();
};

// The nineteen ids in the order the administrator interface offers them.
const std::vector<std::string>& DNSProviderIDs();

// The provider of `id` (exact spelling) built from its credentials JSON text.
// "MANUAL" is refused: the ACME client makes that one itself.
lib::Result<DNSProviderPtr> NewDNSProvider(std::string_view id, std::string_view credentials_json,
                                           const ProviderEnvironment& env = {});

// The credential keys of `id` as a JSON-schema-like object, built afresh on
// each call; "unknown provider: %s" for an id outside the nineteen.
lib::Result<json::Value> GetProviderCredentialsSchema(std::string_view id);

}  // namespace kestova::server::acme
