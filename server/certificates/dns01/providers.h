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
// Azure DNS: the service principal signs in; the zone is found in the
// subscription's resource group.
lib::Result<DNSProviderPtr> newAzureProvider(const AzureDNSCredentials& creds, ProviderTiming timing,
                                             const ProviderEnvironment& env);
// Google Cloud DNS: the service-account key given, or the machine's own
// credentials when none is.
lib::Result<DNSProviderPtr> newGCloudProvider(const GoogleCloudDNSCredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env);
// OVH: every call signed with the application secret and consumer key.
lib::Result<DNSProviderPtr> newOVHProvider(const OVHCredentials& creds, ProviderTiming timing,
                                           const ProviderEnvironment& env);
// Infoblox WAPI; the server's certificate checked unless "sslVerify" is false.
lib::Result<DNSProviderPtr> newInfobloxProvider(const InfobloxCredentials& creds, ProviderTiming timing,
                                                const ProviderEnvironment& env);
// WEDOS WAPI: the user and the hourly authentication hash.
lib::Result<DNSProviderPtr> newWedosProvider(const WEDOSCredentials& creds, ProviderTiming timing,
                                             const ProviderEnvironment& env);
// Active24 and Websupport: HTTP Basic with the API key and the request's
// HMAC signature under the secret.
lib::Result<DNSProviderPtr> newActive24Provider(const Active24Credentials& creds, ProviderTiming timing,
                                                const ProviderEnvironment& env);
lib::Result<DNSProviderPtr> newWebsupportProvider(const WebsupportCredentials& creds, ProviderTiming timing,
                                                  const ProviderEnvironment& env);

}  // namespace kestova::server::acme
