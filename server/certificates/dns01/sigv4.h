// AWS Signature Version 4 (HMAC-SHA256) for requests to AWS services.
//
//   SigV4Signer s{.AccessKeyID = id, .SecretAccessKey = secret, .Region = "us-east-1", .Service = "route53"};
//   std::string auth = s.Authorization("GET", "/2013-04-01/hostedzone", "", headers, body, "20250131T140509Z");
//
// Header names are compared and signed in lower case; the header list
// given must hold every header to be signed (host and x-amz-date at least).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestova::server::acme {

struct SigV4Signer {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Region;
  std::string Service;

  // The derived signing key (raw bytes) of one day ("20150830").
  std::string SigningKey(std::string_view date) const;
  // The canonical request's text.
  static std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view query,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view body);
  std::string StringToSign(std::string_view amz_date, std::string_view canonical_request) const;
  // The value of the "Authorization" header.
  std::string Authorization(std::string_view method, std::string_view path, std::string_view query,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            std::string_view amz_date) const;
};

// The lower-case hexadecimal SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);
// HMAC-SHA256 (raw bytes).
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HexLower(std::string_view bytes);
// The query in canonical form: parameters sorted by name, then value, each
// percent-encoded (RFC 3986 unreserved kept).
std::string CanonicalQuery(std::string_view query);

}  // namespace kestova::server::acme
