// Google's service-account sign-in: a JSON Web Token signed with the
// account's RSA key (RS256) traded for a bearer token at the token service.
//
//   auto key = ParseServiceAccount(json_text);          // the key file's content
//   auto jwt = ServiceAccountAssertion(*key, token_url, scope, now);
//   POST token_url: grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<jwt>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::server::acme {

// The fields of a Google credentials file that the sign-in needs.
struct GoogleCredentialsFile {
  std::string Type;  // "service_account" or "authorized_user"
  // service_account
  std::string ClientEmail, PrivateKeyPEM, PrivateKeyID, ProjectID;
  // authorized_user
  std::string ClientID, ClientSecret, RefreshToken;
};

// Reads a credentials file's JSON text. A text that is not a JSON object,
// an unknown type, or a type without its fields fails; the error names the
// missing field, never a value.
lib::Result<GoogleCredentialsFile> ParseGoogleCredentials(std::string_view json_text);

// The RSASSA-PKCS1-v1_5 SHA-256 signature of `data` with the PEM private
// key (raw bytes).
lib::Result<std::string> SignRS256(std::string_view key_pem, std::string_view data);

// The signed assertion "header.claims.signature" (Base64url, no padding)
// for `audience` and `scope`, issued at `now` (Unix seconds) for an hour.
lib::Result<std::string> ServiceAccountAssertion(const GoogleCredentialsFile& account, std::string_view audience,
                                                 std::string_view scope, std::int64_t now);

}  // namespace kestova::server::acme
