// The constructors of the DNS-01 providers, one per provider id.
#pragma once

#include <string>

#include "server/certificates/dns01/credentials.h"
#include "server/certificates/dns01/provider.h"

namespace kestova::server::acme {

// RFC 2136 dynamic updates at `Nameserver`, signed with TSIG when a key name
// and a secret are given.
lib::Result<DNSProviderPtr> newRFC2136Provider(const RFC2136Credentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env);
// The PowerDNS HTTP interface.
lib::Result<DNSProviderPtr> newPowerDNSProvider(const PowerDNSCredentials& creds, ProviderTiming timing,
                                                const ProviderEnvironment& env);
// The administrator's own HTTP service ("/present" and "/cleanup").
lib::Result<DNSProviderPtr> newWebhookProvider(const WebhookCredentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env);
// Cloudflare: a scoped token, or the global key with its e-mail.
lib::Result<DNSProviderPtr> newCloudflareProvider(const CloudflareCredentials& creds, ProviderTiming timing,
                                                  const ProviderEnvironment& env);
lib::Result<DNSProviderPtr> newDigitalOceanProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                                    const ProviderEnvironment& env);
lib::Result<DNSProviderPtr> newHetznerProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env);
lib::Result<DNSProviderPtr> newLinodeProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env);
// Amazon Route 53 with Signature Version 4; region "us-east-1" when none is
// given, the hosted zone found from the name when none is given.
lib::Result<DNSProviderPtr> newAWSProvider(const AWSRoute53Credentials& creds, ProviderTiming timing,
                                           const ProviderEnvironment& env);
// IONOS: the key "public prefix.secret".
lib::Result<DNSProviderPtr> newIonosProvider(const IonosCredentials& creds, ProviderTiming timing,
                                             const ProviderEnvironment& env);
// netcup: signs in with the customer number, API key and API password.
lib::Result<DNSProviderPtr> newNetcupProvider(const NetcupCredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env);
// cPanel: the service at "host" with the user's API token.
lib::Result<DNSProviderPtr> newCPanelProvider(const CPanelCredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env);
// A provider whose DNS service this build does not speak yet: built from
// checked credentials, its Present and CleanUp fail naming `id`.
DNSProviderPtr newUnavailableProvider(std::string id, ProviderTiming timing);

}  // namespace kestova::server::acme
