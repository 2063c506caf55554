// The pieces of the ACME exchange (RFC 8555) that need no network: the
// account key's JWK and thumbprint, signed request bodies (JWS in the
// flattened JSON form), the external account binding, and the readers of
// the CA's answers (directory, problem documents, accounts, orders,
// authorisations).
//
//   auto body = acme::SignJWS(key, payload, {.URL = url, .Nonce = nonce, .KeyID = account_url});
//   auto order = acme::ParseOrder(response_body);
//   std::string key_auth = token + "." + *acme::JWKThumbprint(key);
//
// The readers take the CA's text as untrusted input: a missing or mistyped
// member fails with the member's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "x509/pem.h"

namespace kestova::server::acme {

// "ES256" (P-256), "ES384" (P-384) or "RS256" (RSA) for the key; other keys
// fail with "unsupported account key type".
lib::Result<std::string> JWSAlgorithm(const PrivateKey& key);
// The public JWK of the key with its members in lexicographic order (the
// form the thumbprint hashes).
lib::Result<std::string> PublicJWK(const PrivateKey& key);
// Base64url of the SHA-256 of PublicJWK (RFC 7638).
lib::Result<std::string> JWKThumbprint(const PrivateKey& key);

struct JWSHeader {
  std::string URL;
  std::string Nonce;
  // The account URL; empty: the public JWK goes into the header.
  std::string KeyID;
};
// {"protected":…,"payload":…,"signature":…}; an empty payload is the
// POST-as-GET form. ECDSA signatures are r‖s of fixed length.
lib::Result<std::string> SignJWS(const PrivateKey& key, std::string_view payload, const JWSHeader& header);
// The externalAccountBinding object of newAccount: an HS256 JWS over the
// account's public JWK, keyed by the base64url HMAC key (padding allowed).
lib::Result<std::string> ExternalAccountBinding(const PrivateKey& account_key, const std::string& key_id,
                                                const std::string& hmac_key_b64url, const std::string& url);

// Base64url without padding.
std::string B64URL(std::string_view data);

struct Directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  bool ExternalAccountRequired = false;
};
lib::Result<Directory> ParseDirectory(std::string_view body);

// An RFC 7807 problem document; Type is "" when the body is none.
struct Problem {
  std::string Type;
  std::string Detail;
};
Problem ParseProblem(std::string_view body);
inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Identifier {
  std::string Type;   // "dns" or "ip"
  std::string Value;
};

struct Order {
  std::string Status;
  std::vector<Identifier> Identifiers;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;  // "" until the order is valid
  Problem Error;
};
lib::Result<Order> ParseOrder(std::string_view body);

struct Challenge {
  std::string Type;
  std::string URL;
  std::string Token;
  std::string Status;
  Problem Error;
};

struct Authorization {
  Identifier Id;
  std::string Status;
  bool Wildcard = false;
  std::vector<Challenge> Challenges;
};
lib::Result<Authorization> ParseAuthorization(std::string_view body);
// The status member of a challenge or account answer.
lib::Result<Challenge> ParseChallenge(std::string_view body);

// The PEM blocks of a certificate chain answer split into the first
// certificate and the rest; "no certificate in answer" when none.
struct ChainParts {
  std::string Leaf;
  std::string Issuers;
};
lib::Result<ChainParts> SplitChain(std::string_view pem);

}  // namespace kestova::server::acme
