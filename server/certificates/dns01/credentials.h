// The credentials records of the DNS-01 providers, read from the JSON object
// text that the administrator stored for an external CA. Unknown keys are
// ignored, keys match without regard to letter case when no exact match
// exists, and a listed key of the wrong JSON type fails the read. The error
// names the key and the kind of fault, never a value read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/record.h"

namespace kestova::server::acme {

struct CloudflareCredentials {
  std::string APIToken, APIKey, Email;
  static const lib::RecordInfo& Describe();
};

struct AzureDNSCredentials {
  std::string TenantID, ClientID, ClientSecret, SubscriptionID, ResourceGroup;
  static const lib::RecordInfo& Describe();
};

struct AWSRoute53Credentials {
  std::string AccessKeyID, SecretAccessKey, Region, HostedZoneID;
  static const lib::RecordInfo& Describe();
};

struct GoogleCloudDNSCredentials {
  std::string Project, ServiceAccountJSON;
  static const lib::RecordInfo& Describe();
};

// DigitalOcean, Hetzner and Linode.
struct SimpleAPICredentials {
  std::string APIToken;
  static const lib::RecordInfo& Describe();
};

struct OVHCredentials {
  std::string Endpoint, ApplicationKey, ApplicationSecret, ConsumerKey;
  static const lib::RecordInfo& Describe();
};

struct CPanelCredentials {
  std::string Host, Username, Token;
  static const lib::RecordInfo& Describe();
};

struct RFC2136Credentials {
  std::string Nameserver, TSIGKeyName, TSIGKey, TSIGAlgorithm;
  static const lib::RecordInfo& Describe();
};

struct PowerDNSCredentials {
  std::string ServerURL, APIKey;
  static const lib::RecordInfo& Describe();
};

struct InfobloxCredentials {
  std::string Host, Username, Password, DNSView;
  std::optional<bool> SSLVerify;  // absent (or null): checked
  std::string WAPIVersion;
  // The server's certificate is checked unless "sslVerify" is false.
  bool VerifyTLS() const { return SSLVerify.value_or(true); }
  static const lib::RecordInfo& Describe();
};

struct WebhookCredentials {
  std::string Endpoint, Mode, Username, Password;
  static const lib::RecordInfo& Describe();
};

struct WEDOSCredentials {
  std::string Username, Password;
  static const lib::RecordInfo& Describe();
};

struct Active24Credentials {
  std::string APIKey, Secret;
  static const lib::RecordInfo& Describe();
};

struct WebsupportCredentials {
  std::string APIKey, Secret;
  static const lib::RecordInfo& Describe();
};

struct NetcupCredentials {
  std::string CustomerNumber, APIKey, APIPassword;
  static const lib::RecordInfo& Describe();
};

struct IonosCredentials {
  std::string APIKey;
  static const lib::RecordInfo& Describe();
};

// Reads one JSON object text into `rec`. An empty text, a text that is not
// one JSON object, and a listed key of the wrong type fail; the cause holds
// an offset and the parser's explanation, or the key, never the text read.
lib::Status ReadCredentials(std::string_view text, const lib::RecordInfo& info, void* rec);

template <class R>
lib::Status ReadCredentials(std::string_view text, R& rec) {
  return ReadCredentials(text, R::Describe(), &rec);
}

}  // namespace kestova::server::acme
