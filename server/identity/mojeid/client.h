// The client of the MojeID OpenID Connect provider, the Czech electronic
// identity service. The server is a confidential client that sends its
// client secret in the form body of the token request.
//
//   mojeid::SetLogger(logger);                  // before use; none: no log lines
//   mojeid::SetSettings({.Endpoint = "https://mojeid.example"});
//   auto token = mojeid::ExchangeCodeForToken(ctx, code, clientID, secret, redirectURI);
//   if (!token.ok()) return token.error();
//   auto claims = mojeid::FetchUserInfo(ctx, token->AccessToken);
//   if (!claims.ok()) return claims.error();
//   lib::Status st = mojeid::ParseUserInfoToDocument(&*claims, &txn, attributes);
//
// Every operation is one request (two for the connection test) through a
// new HTTP client (TLS 1.2 to 1.3, the system's roots, the environment's
// proxy, redirects up to 10, 30 s) with "Connection: close"; nothing is
// retried or kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::mojeid {

inline constexpr std::string_view kUserAgent = "Kestova-mojeID (Quorvant s.r.o.)";

// The provider's fixed paths, trailing slashes included.
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::string_view kAuthorizationPath = "/oidc/authorization/";
inline constexpr std::string_view kTokenPath = "/oidc/token/";
inline constexpr std::string_view kUserInfoPath = "/oidc/userinfo/";

// What every call of the package shares, set once at start-up (tests set
// their own).
struct Settings {
  // Scheme and host of the provider ("https://host[:port]"); "" fails
  // every request with "mojeID endpoint is not configured".
  std::string Endpoint;
  lib::Duration Timeout = std::chrono::seconds(30);  // the whole request, body included
};

void SetSettings(Settings settings);
Settings CurrentSettings();

// The package logger (null: no log lines); the caller keeps it alive while
// the package may log.
void SetLogger(logging::Logger* logger);

struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string IDToken;  // kept, neither decoded nor checked
  std::string Scope;
  static const lib::RecordInfo& Describe();
};

struct TokenError {
  std::string Error;
  std::string ErrorDescription;
  static const lib::RecordInfo& Describe();
};

struct TestConnectionResult {
  bool Success = false;
  std::string Message;  // Czech, shown to administrators as it is
  static const lib::RecordInfo& Describe();
};

// The claims of the userinfo endpoint, by name.
class UserInfo {
 public:
  using ClaimMap = std::map<std::string, json::Value, std::less<>>;
  UserInfo() = default;
  explicit UserInfo(ClaimMap claims) : claims_(std::move(claims)) {}

  // "" when the claim is absent or not a text.
  std::string GetString(std::string_view name) const;
  // True only for the boolean true.
  bool GetBool(std::string_view name) const;
  // The number truncated toward zero (saturated at the int64 bounds); 0
  // when absent or not a number.
  std::int64_t GetInt(std::string_view name) const;
  // The text members of the object "address"; nothing when that claim is
  // absent or not an object.
  std::optional<std::map<std::string, std::string>> GetAddress() const;

  const json::Value* Find(std::string_view name) const;
  const ClaimMap& Claims() const { return claims_; }
  ClaimMap& Claims() { return claims_; }
  std::size_t size() const { return claims_.size(); }
  bool empty() const { return claims_.empty(); }

 private:
  ClaimMap claims_;
};

// Answer decoders of the provider's JSON (token success, token error,
// userinfo); a body of JSON null decodes to the empty record.
lib::Result<TokenResponse> ParseTokenResponse(std::string_view body);
lib::Result<TokenError> ParseTokenError(std::string_view body);
lib::Result<UserInfo> ParseUserInfo(std::string_view body);

// Probes the discovery document and the authorization endpoint with the
// administrator's client id and redirect URL; every outcome is a result.
TestConnectionResult TestConnection(const lib::ContextPtr& ctx, std::string_view clientID,
                                    std::string_view redirectURL);

lib::Result<TokenResponse> ExchangeCodeForToken(const lib::ContextPtr& ctx, std::string_view code,
                                                std::string_view clientID, std::string_view clientSecret,
                                                std::string_view redirectURI);

lib::Result<UserInfo> FetchUserInfo(const lib::ContextPtr& ctx, std::string_view accessToken);

// The answer of one request, not judged.
struct APIResponse {
  int Status = 0;
  std::string Body;
};

// The address of `path` at the configured provider.
lib::Result<std::string> EndpointURL(std::string_view path);

// One request to `url`; `extra` headers are added as further values after
// the package's own, and a "Content-Type" among them is the only one sent.
lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, const std::string& url, std::string_view method,
                                 const std::optional<std::string>& body, const httpclient::Headers& extra = {});

httpclient::Client httpClient();

}  // namespace kestova::server::mojeid
