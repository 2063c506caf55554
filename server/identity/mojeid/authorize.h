// The sign-in address at the MojeID provider that a transaction's start
// shows as its QR code: the scopes of the requested claims, the assurance
// level and the form-encoded query.
//
//   mojeid::AuthorizationRequest r{.ClientID = id, .RedirectURI = redirect, .Scope = "openid profile", .State = txID};
//   r.Nonce = *lib::generateUUID();
//   std::string url = mojeid::AuthorizationURL(r);  // <provider>/oidc/authorization?acr_values=&client_id=...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::server::mojeid {

// "openid", then per claim its scope of OpenID Connect Core 5.4 ("profile",
// "email", "address", "phone"), an unknown claim as a scope of its own
// name; each scope once, in the order first met.
std::vector<std::string> ScopesForClaims(const std::vector<std::string>& claims);

// The provider's identifier of assurance level 1, 2 or 3 ("<provider>/acr/loaN");
// "" for any other level.
std::string AssuranceLevelIdentifier(std::int64_t level);

struct AuthorizationRequest {
  std::string ACRValues;
  std::string ClientID;
  std::string Nonce;
  std::string RedirectURI;
  std::string ResponseType = "code";
  std::string Scope;  // the scopes joined by single blanks
  std::string State;
};

// "<provider>/oidc/authorization?" and every parameter, also an empty one,
// in alphabetical order of the names, values form-escaped (a blank is "+").
std::string AuthorizationURL(const AuthorizationRequest& r);

}  // namespace kestova::server::mojeid
