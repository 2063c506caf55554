/*
 * Ties the JSON keys of stored credentials to the C++ fields of the provider records and fills a
 * record from such a text. A macro defines a Describe() for each record type, which hands out the
 * list of its fields; ReadCredentials parses the text, insists on an object and lets
 * lib::ReadRecord assign the fields by that list. The templated overload in the header pairs a
 * record with its own description, which keeps the two from being mixed up. Empty or absent values
 * are not judged here; the cPanel and DigitalOcean factories, for instance, refuse them when a
 * provider is built.
 */
#include "server/certificates/dns01/credentials.h"

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"

namespace kestova::server::acme {

// The fields arrive as a chain of calls that is pasted right behind the builder's constructor, so
// each entry must start with a dot and no comma may stand between entries. `#Type` gives the
// record its name as text, "IonosCredentials" for instance. The static local is built on the first
// call, once even with several threads, and the returned reference stays valid until static
// objects are destroyed at exit.
#define KESTOVA_CREDENTIALS(Type, ...)                                        \
  const lib::RecordInfo& Type::Describe() {                                  \
    using Self = Type;                                                       \
    static const lib::RecordInfo info = lib::RecordBuilder<Self>(#Type) __VA_ARGS__.Build(); \
    return info;                                                             \
  }

// The quoted keys are the stored format. Because unknown keys are ignored, renaming one here would
// raise no error on texts already stored; the field would just be left unset. A new field needs
// both a member in the header and an entry here, or it is never read.
KESTOVA_CREDENTIALS(CloudflareCredentials,
                    .KESTOVA_FIELD(APIToken, "apiToken", kOmitEmpty)
                    .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty)
                    .KESTOVA_FIELD(Email, "email", kOmitEmpty))
KESTOVA_CREDENTIALS(AzureDNSCredentials,
                    .KESTOVA_FIELD(TenantID, "tenantId", kOmitEmpty)
                    .KESTOVA_FIELD(ClientID, "clientId", kOmitEmpty)
                    .KESTOVA_FIELD(ClientSecret, "clientSecret", kOmitEmpty)
                    .KESTOVA_FIELD(SubscriptionID, "subscriptionId", kOmitEmpty)
                    .KESTOVA_FIELD(ResourceGroup, "resourceGroup", kOmitEmpty))
KESTOVA_CREDENTIALS(AWSRoute53Credentials,
                    .KESTOVA_FIELD(AccessKeyID, "accessKeyId", kOmitEmpty)
                    .KESTOVA_FIELD(SecretAccessKey, "secretAccessKey", kOmitEmpty)
                    .KESTOVA_FIELD(Region, "region", kOmitEmpty)
                    .KESTOVA_FIELD(HostedZoneID, "hostedZoneId", kOmitEmpty))
KESTOVA_CREDENTIALS(GoogleCloudDNSCredentials,
                    .KESTOVA_FIELD(Project, "project", kOmitEmpty)
                    .KESTOVA_FIELD(ServiceAccountJSON, "serviceAccountJson", kOmitEmpty))
KESTOVA_CREDENTIALS(SimpleAPICredentials, .KESTOVA_FIELD(APIToken, "apiToken", kOmitEmpty))
KESTOVA_CREDENTIALS(OVHCredentials,
                    .KESTOVA_FIELD(Endpoint, "endpoint", kOmitEmpty)
                    .KESTOVA_FIELD(ApplicationKey, "applicationKey", kOmitEmpty)
                    .KESTOVA_FIELD(ApplicationSecret, "applicationSecret", kOmitEmpty)
                    .KESTOVA_FIELD(ConsumerKey, "consumerKey", kOmitEmpty))
KESTOVA_CREDENTIALS(CPanelCredentials,
                    .KESTOVA_FIELD(Host, "host", kOmitEmpty)
                    .KESTOVA_FIELD(Username, "username", kOmitEmpty)
                    .KESTOVA_FIELD(Token, "token", kOmitEmpty))
KESTOVA_CREDENTIALS(RFC2136Credentials,
                    .KESTOVA_FIELD(Nameserver, "nameserver", kOmitEmpty)
                    .KESTOVA_FIELD(TSIGKeyName, "tsigKeyName", kOmitEmpty)
                    .KESTOVA_FIELD(TSIGKey, "tsigKey", kOmitEmpty)
                    .KESTOVA_FIELD(TSIGAlgorithm, "tsigAlgorithm", kOmitEmpty))
KESTOVA_CREDENTIALS(PowerDNSCredentials,
                    .KESTOVA_FIELD(ServerURL, "serverUrl", kOmitEmpty)
                    .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty))
KESTOVA_CREDENTIALS(InfobloxCredentials,
                    .KESTOVA_FIELD(Host, "host", kOmitEmpty)
                    .KESTOVA_FIELD(Username, "username", kOmitEmpty)
                    .KESTOVA_FIELD(Password, "password", kOmitEmpty)
                    .KESTOVA_FIELD(DNSView, "dnsView", kOmitEmpty)
                    .KESTOVA_FIELD(SSLVerify, "sslVerify", kOmitEmpty)
                    .KESTOVA_FIELD(WAPIVersion, "wapiVersion", kOmitEmpty))
KESTOVA_CREDENTIALS(WebhookCredentials,
                    .KESTOVA_FIELD(Endpoint, "endpoint", kOmitEmpty)
                    .KESTOVA_FIELD(Mode, "mode", kOmitEmpty)
                    .KESTOVA_FIELD(Username, "username", kOmitEmpty)
                    .KESTOVA_FIELD(Password, "password", kOmitEmpty))
KESTOVA_CREDENTIALS(WEDOSCredentials,
                    .KESTOVA_FIELD(Username, "username", kOmitEmpty)
                    .KESTOVA_FIELD(Password, "password", kOmitEmpty))
KESTOVA_CREDENTIALS(Active24Credentials,
                    .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty)
                    .KESTOVA_FIELD(Secret, "secret", kOmitEmpty))
KESTOVA_CREDENTIALS(WebsupportCredentials,
                    .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty)
                    .KESTOVA_FIELD(Secret, "secret", kOmitEmpty))
KESTOVA_CREDENTIALS(NetcupCredentials,
                    .KESTOVA_FIELD(CustomerNumber, "customerNumber", kOmitEmpty)
                    .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty)
                    .KESTOVA_FIELD(APIPassword, "apiPassword", kOmitEmpty))
KESTOVA_CREDENTIALS(IonosCredentials, .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty))

#undef KESTOVA_CREDENTIALS

lib::Status ReadCredentials(std::string_view text, const lib::RecordInfo& info, void* rec) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  // Only an object has the record's shape; null, too, is refused.
  if (!v->is_object()) return lib::Errorf("expected object, got %s", v->type_name());
  // `rec` has lost its type, so `info` must describe exactly the type it points to; nothing here
  // can check that. "{}" passes the object test above, so a caller still has to look for the
  // values it cannot do without.
  return lib::ReadRecord(rec, info, *v);
}

}  // namespace kestova::server::acme
