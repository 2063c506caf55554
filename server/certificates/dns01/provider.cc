/*
 * Maps a provider id to the code that builds it and to the description of its credentials, and
 * computes the name and value of the challenge record. NewDNSProvider looks the id up in a table
 * whose entries parse the JSON into the vendor's own record type and pass it on with the timing.
 * The schemas come from a separate chain of comparisons, so an id has to be kept in step in the id
 * list, the table and the schemas. MANUAL is the exception: it is listed and has a schema, but no
 * table entry.
 */
#include "server/certificates/dns01/provider.h"

#include <openssl/evp.h>

#include <functional>
#include <utility>

#include "server/certificates/dns01/credentials.h"
#include "server/certificates/dns01/providers.h"
#include "lib/base64.h"
#include "lib/format.h"

namespace kestova::server::acme {

using namespace std::chrono_literals;

std::string ChallengeRecordName(std::string_view domain) {
  std::string out = "_acme-challenge.";
  out += domain;
  out += '.';
  return out;
}

std::string ChallengeRecordValue(std::string_view key_authorization) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256; the buffer has room for the largest digest OpenSSL offers. The
  // view below is built with that length because the digest is binary and may hold zero bytes.
  // Without padding, 32 bytes become 43 characters.
  EVP_Digest(key_authorization.data(), key_authorization.size(), digest, &len, EVP_sha256(), nullptr);
  return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len), lib::Base64Alphabet::kURL,
                           /*padding=*/false);
}

std::vector<std::string> ProviderEnvironment::DefaultResolvers() { return {"8.8.8.8:53", "1.1.1.1:53"}; }

const std::vector<std::string>& DNSProviderIDs() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The order is part of the contract, not just a listing.
  static const std::vector<std::string> ids = {
      "MANUAL", "WEBHOOK",  "CLOUDFLARE", "AZURE",  "AWS",   "GCLOUD",  "DIGITALOCEAN",
      "HETZNER", "OVH",     "IONOS",      "NETCUP", "WEDOS", "ACTIVE24", "WEBSUPPORT",
      "LINODE", "CPANEL",   "RFC2136",    "POWERDNS", "INFOBLOX"};
  return ids;
}

namespace {

// Gives a record five minutes to appear, with a look every ten seconds, which is about thirty
// looks.
constexpr ProviderTiming kDefaultTiming{300s, 10s};

// Reads the credentials into a fresh record; the failure wraps the cause in
// the provider's own message.
template <class R>
lib::Result<R> Parse(std::string_view text, std::string_view what) {
  R rec;
  // Only unreadable text or a key of the wrong type fails here. A required key that is absent
  // passes, and the vendor's constructor refuses it later with a message of its own.
  if (lib::Status st = ReadCredentials(text, rec); !st.ok()) {
    return lib::Errorf("failed to parse %s credentials: %w", what, st.error());
  }
  return rec;
}

using Constructor = std::function<lib::Result<DNSProviderPtr>(std::string_view, const ProviderEnvironment&)>;

// Holds the id as a bare pointer, so it must outlive the table; the entries below use string
// literals.
struct Entry {
  const char* id;
  Constructor make;
};

// The entry of `id`: reads the credentials (`what` names them in a fault)
// and hands them with the timing to `make`.
template <class R>
Entry Vendor(const char* id, const char* what,
             lib::Result<DNSProviderPtr> (*make)(const R&, ProviderTiming, const ProviderEnvironment&),
             ProviderTiming timing = kDefaultTiming) {
  // Captures by value, because the function is stored in a static table and runs long after Vendor
  // has returned. The parsed credentials live only for this call, so `make` must copy what the
  // provider needs later rather than keep the reference.
  return {id, [=](std::string_view text, const ProviderEnvironment& env) -> lib::Result<DNSProviderPtr> {
            auto creds = Parse<R>(text, what);
            if (!creds.ok()) return creds.error();
            return make(*creds, timing, env);
          }};
}

// The credentials type of each entry is deduced from the first parameter of its constructor
// function, which ties the parser to the vendor without naming the type here. Entries without a
// timing get the default; WEDOS, NETCUP and IONOS wait longer. The order does not matter for the
// lookup, since no id occurs twice.
const std::vector<Entry>& Constructors() {
  static const std::vector<Entry> table = {
      Vendor("CLOUDFLARE", "Cloudflare", newCloudflareProvider),
      Vendor("AZURE", "Azure", newAzureProvider),
      Vendor("AWS", "AWS", newAWSProvider),
      Vendor("GCLOUD", "Google Cloud", newGCloudProvider),
      Vendor("DIGITALOCEAN", "DigitalOcean", newDigitalOceanProvider),
      Vendor("HETZNER", "Hetzner", newHetznerProvider),
      Vendor("OVH", "OVH", newOVHProvider),
      Vendor("LINODE", "Linode", newLinodeProvider),
      Vendor("CPANEL", "cPanel", newCPanelProvider),
      Vendor("RFC2136", "RFC2136", newRFC2136Provider),
      Vendor("POWERDNS", "PowerDNS", newPowerDNSProvider),
      Vendor("INFOBLOX", "Infoblox", newInfobloxProvider),
      Vendor("WEBHOOK", "webhook", newWebhookProvider),
      Vendor("WEDOS", "WEDOS", newWedosProvider, {600s, 10s}),
      Vendor("ACTIVE24", "Active24", newActive24Provider),
      Vendor("WEBSUPPORT", "Websupport", newWebsupportProvider),
      Vendor("NETCUP", "Netcup", newNetcupProvider, {900s, 30s}),
      Vendor("IONOS", "Ionos", newIonosProvider, {900s, 10s}),
  };
  return table;
}

// One key of a schema: its type, required mark and description ("" none).
struct Key {
  const char* name;
  const char* type = "string";
  bool required = false;
  const char* description = "";
};

// Each key becomes one property. "required" is a mark on the property itself, not the list of
// names that JSON Schema uses, and it is left out rather than set to false. Empty descriptions are
// left out too.
json::Value Schema(std::initializer_list<Key> keys, const char* description = "") {
  // Starts as an empty object, so a schema without keys still shows "properties":{} rather than
  // null.
  json::Value props{json::Value::Object{}};
  for (const Key& k : keys) {
    json::Value p{json::Value::Object{}};
    p.Set("type", k.type);
    if (k.required) p.Set("required", true);
    if (*k.description != '\0') p.Set("description", k.description);
    props.Set(k.name, std::move(p));
  }
  json::Value schema{json::Value::Object{}};
  schema.Set("type", "object");
  schema.Set("properties", std::move(props));
  if (*description != '\0') schema.Set("description", description);
  return schema;
}

// Makes the third field readable in the lists below, where a bare true would say little.
constexpr bool kReq = true;

// An unknown id is reported through `found`, because the empty value returned with it says nothing
// about the cause. The flag starts as true and is cleared only when every comparison has failed,
// so a new branch need not touch it.
json::Value SchemaOf(std::string_view id, bool& found) {
  found = true;
  if (id == "MANUAL") return Schema({}, "Manual DNS verification - no credentials required");
  if (id == "CLOUDFLARE") {
    // No key is marked required, since either the token alone or the key with the email will do.
    // The marks cannot express such a choice; the provider's constructor enforces it.
    return Schema({{"apiToken", "string", false, "Scoped API token (recommended)"},
                   {"apiKey", "string", false, "Global API key (legacy)"},
                   {"email", "string", false, "Account email (required with apiKey)"}});
  }
  if (id == "AZURE") {
    return Schema({{"tenantId", "string", kReq},
                   {"clientId", "string", kReq},
                   {"clientSecret", "string", kReq},
                   {"subscriptionId", "string", kReq},
                   {"resourceGroup", "string", kReq}});
  }
  if (id == "AWS") {
    return Schema({{"accessKeyId", "string", kReq},
                   {"secretAccessKey", "string", kReq},
                   {"region", "string", false, "AWS region (default: us-east-1)"},
                   {"hostedZoneId", "string", false, "Hosted Zone ID (auto-detected if not set)"}});
  }
  if (id == "GCLOUD") {
    return Schema({{"project", "string", kReq}, {"serviceAccountJson", "string", kReq, "Service account JSON key"}});
  }
  if (id == "DIGITALOCEAN" || id == "HETZNER" || id == "LINODE") return Schema({{"apiToken", "string", kReq}});
  if (id == "IONOS") return Schema({{"apiKey", "string", kReq, "Ionos API key (format: publicprefix.secret)"}});
  if (id == "NETCUP") {
    return Schema({{"customerNumber", "string", kReq, "Netcup customer number"},
                   {"apiKey", "string", kReq, "Netcup API key"},
                   {"apiPassword", "string", kReq, "Netcup API password"}});
  }
  if (id == "WEDOS") {
    return Schema(
        {{"username", "string", kReq, "WEDOS account username"}, {"password", "string", kReq, "WEDOS WAPI password"}});
  }
  if (id == "ACTIVE24") {
    return Schema({{"apiKey", "string", kReq, "Active24 API key"}, {"secret", "string", kReq, "Active24 API secret"}});
  }
  if (id == "WEBSUPPORT") {
    return Schema(
        {{"apiKey", "string", kReq, "Websupport API key"}, {"secret", "string", kReq, "Websupport API secret"}});
  }
  if (id == "OVH") {
    return Schema({{"endpoint", "string", kReq, "e.g., ovh-eu, ovh-ca"},
                   {"applicationKey", "string", kReq},
                   {"applicationSecret", "string", kReq},
                   {"consumerKey", "string", kReq}});
  }
  if (id == "CPANEL") {
    return Schema({{"host", "string", kReq, "cPanel hostname"},
                   {"username", "string", kReq},
                   {"token", "string", kReq, "API token"}});
  }
  if (id == "RFC2136") {
    return Schema({{"nameserver", "string", kReq, "DNS server (host:port, e.g. ns1.example.com:53)"},
                   {"tsigKeyName", "string", false, "TSIG key name"},
                   {"tsigKey", "string", false, "TSIG key (base64)"},
                   {"tsigAlgorithm", "string", false, "e.g., hmac-sha256"}});
  }
  if (id == "POWERDNS") return Schema({{"serverUrl", "string", kReq, "PowerDNS API URL"}, {"apiKey", "string", kReq}});
  if (id == "INFOBLOX") {
    return Schema({{"host", "string", kReq},
                   {"username", "string", kReq},
                   {"password", "string", kReq},
                   {"dnsView", "string", false, "DNS view (default: default)"},
                   {"sslVerify", "boolean", false, "Verify SSL (default: true)"},
                   {"wapiVersion", "string", false, "WAPI version (default: 2.6.1)"}});
  }
  if (id == "WEBHOOK") {
    return Schema({{"endpoint", "string", kReq, "Webhook base URL"},
                   {"mode", "string", false, "RAW or default"},
                   {"username", "string", false, "Basic auth username"},
                   {"password", "string", false, "Basic auth password"}});
  }
  found = false;
  return {};
}

}  // namespace

// Ids match exactly, so "cloudflare" is unsupported although "CLOUDFLARE" exists. MANUAL is turned
// away before the search to get its own message instead of the general one. A failure to parse or
// to construct is returned as the entry gave it.
lib::Result<DNSProviderPtr> NewDNSProvider(std::string_view id, std::string_view credentials_json,
                                           const ProviderEnvironment& env) {
  if (id == "MANUAL") return lib::Error("MANUAL provider should not be created via NewDNSProvider");
  for (const Entry& e : Constructors()) {
    if (id == e.id) return e.make(credentials_json, env);
  }
  return lib::Errorf("unsupported DNS provider: %s", id);
}

lib::Result<json::Value> GetProviderCredentialsSchema(std::string_view id) {
  bool found = false;
  json::Value schema = SchemaOf(id, found);
  // Checked before the schema is handed out, so a caller never receives the empty value of an
  // unknown id.
  if (!found) return lib::Errorf("unknown provider: %s", id);
  return schema;
}

}  // namespace kestova::server::acme
