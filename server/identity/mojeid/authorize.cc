/*
 * Builds the pieces of a MojeID sign-in address and then the address itself. ScopesForClaims folds
 * claim names into scopes through ScopeOf, while AssuranceLevelIdentifier and AuthorizationURL put
 * the endpoint from CurrentSettings in front of their own paths. Nothing is kept between calls, so
 * a changed endpoint shows in the next result.
 */
#include "server/identity/mojeid/authorize.h"

#include <algorithm>
#include <set>
#include <utility>

#include "server/identity/mojeid/client.h"
#include "server/identity/mojeid/internal.h"

namespace kestova::server::mojeid {

namespace {

// Gives a view of a literal or of `claim` itself, so the result must not outlive the claim;
// ScopesForClaims copies it into its list.
std::string_view ScopeOf(std::string_view claim) {
  static const std::set<std::string_view> kProfile = {
      "name",    "given_name", "family_name", "middle_name", "nickname", "preferred_username", "profile",
      "picture", "website",    "gender",      "birthdate",   "zoneinfo", "locale",             "updated_at"};
  if (kProfile.contains(claim)) return "profile";
  if (claim == "email" || claim == "email_verified") return "email";
  if (claim == "address") return "address";
  if (claim == "phone_number" || claim == "phone_number_verified") return "phone";
  return claim;
}

}  // namespace

std::vector<std::string> ScopesForClaims(const std::vector<std::string>& claims) {
  std::vector<std::string> scopes = {"openid"};
  // For instance name, email, birthdate gives openid, profile, email: birthdate maps to profile,
  // which is already there.
  for (const std::string& c : claims) {
    const std::string_view scope = ScopeOf(c);
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.emplace_back(scope);
  }
  return scopes;
}

std::string AssuranceLevelIdentifier(std::int64_t level) {
  if (level < 1 || level > 3) return {};
  return CurrentSettings().Endpoint + "/acr/loa" + std::to_string(level);
}

std::string AuthorizationURL(const AuthorizationRequest& r) {
  const std::pair<std::string_view, const std::string*> params[] = {
      {"acr_values", &r.ACRValues},     {"client_id", &r.ClientID},         {"nonce", &r.Nonce},
      {"redirect_uri", &r.RedirectURI}, {"response_type", &r.ResponseType}, {"scope", &r.Scope},
      {"state", &r.State}};
  std::string url = CurrentSettings().Endpoint + "/oidc/authorization?";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) url += '&';
    first = false;
    url += name;
    url += '=';
    url += internal::FormEscape(*value);
  }
  return url;
}

}  // namespace kestova::server::mojeid
