/*
 * Talks to the MojeID provider: it tests a client's configuration, trades an authorization code
 * for tokens and fetches the user's claims. Each operation checks its inputs, builds an address
 * with EndpointURL, sends the request through apiCall and judges status and body itself. Settings
 * and logger are process-wide state: the settings are copied out under a mutex, the logger is an
 * atomic pointer. SetSettings has to supply an endpoint before an operation can reach the
 * provider, and the access token from ExchangeCodeForToken is what FetchUserInfo expects.
 */
#include "server/identity/mojeid/client.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "httpclient/status_text.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/identity/mojeid/internal.h"

namespace kestova::server::mojeid {

namespace {

struct PackageState {
  std::mutex mu;
  Settings settings;  // guarded by mu
  // Not owned. Callers load the pointer once and use it through their whole call, so a logger must
  // outlive any call that may have picked it up. Null turns logging off.
  std::atomic<logging::Logger*> logger{nullptr};
};

PackageState& State() {
  // Creation on first use is thread-safe for a local static, and since the object is never
  // deleted, code that runs during shutdown can still reach it.
  static PackageState* state = new PackageState();  // lives to the process's end
  return *state;
}

}  // namespace

namespace internal {

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a signed one above 127 would give a negative index into kHex. "á"
  // is the bytes C3 A1 and becomes "%C3%A1"; a literal plus becomes "%2B", which keeps it apart
  // from an escaped blank.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace internal

namespace {

using internal::FormEscape;

// The pairs as a form body, in the order given.
std::string FormEncode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Emptiness can stand for "first pair" because each pair adds at least the equals sign, even
    // with an empty name and value.
    if (!out.empty()) out += '&';
    out += FormEscape(k);
    out += '=';
    out += FormEscape(v);
  }
  return out;
}

// A light check, not a full parse: a lower-case http or https prefix, a non-empty host, and no
// blank, tab or line break anywhere after the prefix.
bool ValidURL(std::string_view url) {
  std::string_view rest;
  if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // Without a slash, question mark or hash, `end` is npos and the host is the whole rest.
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  return !host.empty() && host.find_first_of(" \t\r\n") == std::string_view::npos &&
         rest.find_first_of(" \t\r\n") == std::string_view::npos;
}

TestConnectionResult Result(bool success, std::string message) { return {success, std::move(message)}; }

}  // namespace

namespace internal {

logging::Logger* Log() { return State().logger.load(); }

std::string MaskSecretPrefix(std::string_view s) {
  // Eight characters or fewer would be shown whole by the prefix, so they are replaced entirely.
  // "abcdefghij" gives "abcdefgh...", and an empty text gives "***".
  if (s.size() <= 8) return "***";
  return std::string(s.substr(0, 8)) + "...";
}

}  // namespace internal

const lib::RecordInfo& TokenResponse::Describe() {
  using Self = TokenResponse;
  // Built once on the first call; the returned reference stays valid for the rest of the program.
  // The quoted names are the JSON keys, so changing one changes what is read and written.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TokenResponse")
                                          .KESTOVA_FIELD(AccessToken, "access_token", kAlways)
                                          .KESTOVA_FIELD(TokenType, "token_type", kAlways)
                                          .KESTOVA_FIELD(ExpiresIn, "expires_in", kAlways)
                                          .KESTOVA_FIELD(RefreshToken, "refresh_token", kOmitEmpty)
                                          .KESTOVA_FIELD(IDToken, "id_token", kOmitEmpty)
                                          .KESTOVA_FIELD(Scope, "scope", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& TokenError::Describe() {
  using Self = TokenError;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TokenError")
                                          .KESTOVA_FIELD(Error, "error", kAlways)
                                          .KESTOVA_FIELD(ErrorDescription, "error_description", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& TestConnectionResult::Describe() {
  using Self = TestConnectionResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TestConnectionResult")
                                          .KESTOVA_FIELD(Success, "success", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .Build();
  return info;
}

void SetSettings(Settings settings) {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  st.settings = std::move(settings);
}

// Returns a copy, so no reference to the guarded settings leaves the lock. Code that needs several
// fields to match should take them from one copy.
Settings CurrentSettings() {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  return st.settings;
}

void SetLogger(logging::Logger* logger) { State().logger.store(logger); }

// --- claims ---

const json::Value* UserInfo::Find(std::string_view name) const {
  auto it = claims_.find(name);
  return it == claims_.end() ? nullptr : &it->second;
}

// A missing claim, a claim of another type and an empty text all give "", so callers cannot tell
// them apart; Find can.
std::string UserInfo::GetString(std::string_view name) const {
  const json::Value* v = Find(name);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool UserInfo::GetBool(std::string_view name) const {
  const json::Value* v = Find(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Cuts towards zero, so 35.9 gives 35 and -4.7 gives -4. A missing claim and one that is not a
// number both give 0.
std::int64_t UserInfo::GetInt(std::string_view name) const {
  const json::Value* v = Find(name);
  if (v == nullptr || !v->is_number()) return 0;
  const double d = std::trunc(v->as_double());
  // Out of range (and NaN) would be undefined as a conversion.
  if (!(d > -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  // The bound is 2^63 itself, which a double holds exactly, while the largest 64-bit integer would
  // be rounded up to it. The negated comparisons matter too: NaN fails the one above and gives the
  // minimum.
  if (!(d < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

// No value means that the claim is missing or not an object; an empty object gives an empty map.
// Only text members are kept.
std::optional<std::map<std::string, std::string>> UserInfo::GetAddress() const {
  const json::Value* v = Find("address");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, member] : v->as_object()) {
    // The last member of a repeated name counts.
    if (member.is_string()) {
      out[k] = member.as_string();
    } else {
      // Needed for repeated names: with "locality" first as "Praha" and then as 7, the earlier
      // text must not survive.
      out.erase(k);
    }
  }
  return out;
}

// --- decoders ---

lib::Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  TokenResponse out;
  if (lib::Status st = lib::FromJSON(body, out); !st.ok()) return st.error();
  return out;
}

lib::Result<TokenError> ParseTokenError(std::string_view body) {
  TokenError out;
  if (lib::Status st = lib::FromJSON(body, out); !st.ok()) return st.error();
  return out;
}

lib::Result<UserInfo> ParseUserInfo(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return v.error();
  UserInfo out;
  // A JSON null is a valid answer without claims, not an error; ParseUserInfoToDocument refuses
  // such an empty set later.
  if (v->is_null()) return out;
  if (!v->is_object()) return lib::Errorf("cannot decode %s into an object of claims", v->type_name());
  for (auto& [k, claim] : v->as_object()) out.Claims()[k] = std::move(claim);  // the last one counts
  return out;
}

// --- requests ---

httpclient::Client httpClient() {
  // Settings are read anew for each client, so a changed timeout applies from the next apiCall on.
  const Settings s = CurrentSettings();
  httpclient::ClientOptions o;
  o.Timeout = s.Timeout;
  o.ConnectTimeout = std::chrono::seconds(30);
  o.Proxy = httpclient::ProxyMode::kEnvironment;
  o.UserAgent = std::string(kUserAgent);
  o.MinTLS = httpclient::TLSVersion::k1_2;
  o.MaxTLS = httpclient::TLSVersion::k1_3;
  o.Version = httpclient::HTTPVersion::kTryHTTP2;
  o.KeepAliveInterval = std::chrono::seconds(30);
  o.ExpectContinueTimeout = std::chrono::seconds(1);
  return httpclient::Client(std::move(o));
}

// Joins by plain concatenation, so the path must bring its own leading slash. Without an endpoint
// the error stops the caller before a request is tried.
lib::Result<std::string> EndpointURL(std::string_view path) {
  const Settings s = CurrentSettings();
  if (s.Endpoint.empty()) return lib::Error("mojeID endpoint is not configured");
  return s.Endpoint + std::string(path);
}

lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, const std::string& url, std::string_view method,
                                 const std::optional<std::string>& body, const httpclient::Headers& extra) {
  logging::Logger* log = internal::Log();
  // Log lines and the error below use this redacted form; the real `url` goes only into the
  // request.
  const std::string shown = httpclient::RedactURL(url);
  if (log) log->Debug("mojeID API call started", "url", shown, "method", method, "bodySize", body ? body->size() : std::size_t{0});
  httpclient::Client client = httpClient();
  if (!ValidURL(url)) {
    lib::Error err = lib::Errorf("invalid mojeID URL %q", shown);
    if (log) log->Error("Failed to parse API URL", "error", err.message());
    return err;
  }

  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = url;
  // A list, not a map, so a name may occur more than once: the two Accept-Language entries offer
  // cs-CZ first and then plain cs.
  req.Header = {{"Accept", "application/json"},
                {"Connection", "close"},
                {"Accept-Language", "cs-CZ"},
                {"Accept-Language", "cs"}};
  bool caller_type = false;
  // Extra headers are appended and replace nothing above. Header names ignore case, so
  // "content-type" from a caller also has to suppress the default type.
  for (const auto& [k, v] : extra) {
    if (lib::EqualFoldAscii(k, "Content-Type")) caller_type = true;
    req.Header.emplace_back(k, v);
  }
  if (body) req.Body = *body;
  if (!caller_type) {
    // Only a POST or PUT that has a body is declared as JSON; ExchangeCodeForToken avoids this
    // default by passing its own form type.
    const bool typed = body && (method == "POST" || method == "PUT");
    // An empty value keeps libcurl from adding a type of its own.
    req.Header.emplace_back("Content-Type", typed ? "application/json" : "");
  }

  if (log) log->Debug("Making HTTP request to mojeID API", "url", shown, "method", method);
  auto res = client.Do(ctx, req);
  // Only a request that brought no response is an error here. A 404 or 500 is returned as a normal
  // APIResponse, so each caller has to check the status.
  if (!res.ok()) {
    if (log) log->Error("API call failed", "url", shown, "error", res.error().message());
    return res.error();
  }
  if (log) {
    log->Debug("API call completed", "url", shown, "status", res->Status, "responseSize", res->Body.size(),
               "contentType", res->Get("Content-Type"));
  }
  return APIResponse{res->Status, std::move(res->Body)};
}

// --- operations ---

TestConnectionResult TestConnection(const lib::ContextPtr& ctx, std::string_view clientID,
                                    std::string_view redirectURL) {
  logging::Logger* log = internal::Log();
  if (log) log->Debug("TestConnection started", "clientID", clientID, "redirectURL", redirectURL);
  // The result messages are Czech texts for display, while log messages stay English; no request
  // is made until both inputs are present.
  if (clientID.empty()) return Result(false, "Client ID je povinný pro test spojení");
  if (redirectURL.empty()) return Result(false, "Redirect URL je povinná pro test spojení");

  auto discovery_url = EndpointURL(kDiscoveryPath);
  // An address error is carried into the same result type, so a missing endpoint and a failed
  // request share the failure branch below.
  auto discovery = discovery_url.ok() ? apiCall(ctx, *discovery_url, "GET", std::nullopt)
                                      : lib::Result<APIResponse>(discovery_url.error());
  if (!discovery.ok()) {
    if (log) log->Error("TestConnection failed to access discovery endpoint", "error", discovery.error().message());
    return Result(false, "Chyba při připojení k mojeID discovery endpoint: " + discovery.error().message());
  }
  // The first step shows that the provider answers at all; without a 200 here the client is not
  // tried.
  if (discovery->Status != 200) {
    if (log) log->Error("TestConnection received non-200 status from discovery", "status", discovery->Status);
    return Result(false, "mojeID discovery endpoint vrátil chybový kód: " +
                             std::string(httpclient::StatusText(discovery->Status)));
  }

  // Stands in for a real sign-in request, with a fixed state. Escaping is needed because ValidURL
  // refuses blanks: the scope travels as "openid+profile+email".
  const std::string query = FormEncode({{"client_id", clientID},
                                        {"redirect_uri", redirectURL},
                                        {"response_type", "code"},
                                        {"scope", "openid profile email"},
                                        {"state", "test_connection"}});
  auto auth_url = EndpointURL(kAuthorizationPath);
  // `query` is already escaped, so it is joined as it is; escaping it again would spoil the
  // separators.
  auto auth = auth_url.ok() ? apiCall(ctx, *auth_url + "?" + query, "GET", std::nullopt)
                            : lib::Result<APIResponse>(auth_url.error());
  if (!auth.ok()) {
    if (log) log->Error("TestConnection failed to test authorization endpoint", "error", auth.error().message());
    return Result(false, "Chyba při testování authorization endpoint: " + auth.error().message());
  }

  const int status = auth->Status;
  const std::string reason(httpclient::StatusText(status));
  // Either a page (200) or a redirect (302) means that the provider accepted the request's
  // parameters.
  if (status == 200 || status == 302) {
    if (log) log->Debug("TestConnection completed successfully - client configuration appears valid");
    return Result(true, "Připojení k mojeID bylo úspěšné a Client ID je platné. Konfigurace vypadá správně.");
  }
  if (status == 400 || status == 401) {
    if (log) log->Error("TestConnection client validation failed", "status", status);
    // The body only selects the message and is not shown: 1 to 999 bytes give the longer hint, an
    // empty or larger body the short one.
    if (!auth->Body.empty() && auth->Body.size() < 1000) {
      return Result(false,
                    "Neplatný Client ID nebo konfigurace. Zkontrolujte přihlašovací údaje v administraci mojeID.");
    }
    return Result(false, "Neplatný Client ID");
  }
  if (status >= 500 && status <= 599) {
    if (log) log->Error("TestConnection received server error status", "status", status);
    return Result(false, "mojeID authorization endpoint vrátil chybový kód: " + reason);
  }
  if (log) log->Warn("TestConnection received unexpected status", "status", status);
  // Whatever is left, such as 303 or 404, still counts as a working connection, but the message
  // says that the client ID could not be fully checked.
  return Result(true, "Připojení k mojeID bylo úspěšné (HTTP " + reason +
                          "). Client ID nelze plně ověřit bez uživatelské autentizace.");
}

lib::Result<TokenResponse> ExchangeCodeForToken(const lib::ContextPtr& ctx, std::string_view code,
                                                std::string_view clientID, std::string_view clientSecret,
                                                std::string_view redirectURI) {
  logging::Logger* log = internal::Log();
  if (log) log->Debug("ExchangeCodeForToken started", "code", internal::MaskSecretPrefix(code));
  // Checked in a fixed order, so with several inputs missing the error names the first; nothing is
  // sent in that case.
  if (code.empty()) return lib::Error("authorization code is required");
  if (clientID.empty()) return lib::Error("client ID is required");
  if (clientSecret.empty()) return lib::Error("client secret is required");
  if (redirectURI.empty()) return lib::Error("redirect URI is required");

  // The form carries the client secret and the code, so the log below gets only its length.
  // FormEncode keeps this order and escapes the values.
  const std::string form = FormEncode({{"client_id", clientID},
                                       {"client_secret", clientSecret},
                                       {"code", code},
                                       {"grant_type", "authorization_code"},
                                       {"redirect_uri", redirectURI}});
  constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
  auto url = EndpointURL(kTokenPath);
  if (log) {
    // The address is read only if it was built; a failed result logs an empty text, and its error
    // is reported after the call step.
    log->Debug("ExchangeCodeForToken request details", "url", url.ok() ? *url : std::string(), "method", "POST",
               "contentType", kFormType, "bodyLength", form.size(), "clientID", clientID, "redirectURI",
               redirectURI);
  }
  auto res = url.ok() ? apiCall(ctx, *url, "POST", form,
                                {{"Content-Type", std::string(kFormType)}, {"Accept", "application/json"}})
                      : lib::Result<APIResponse>(url.error());
  if (!res.ok()) {
    if (log) log->Error("ExchangeCodeForToken API call failed", "error", res.error().message());
    return lib::Errorf("failed to call token endpoint: %w", res.error());
  }
  // Only 200 is success. Any other status, even another 2xx, is handled as a refusal further down.
  if (res->Status == 200) {
    auto token = ParseTokenResponse(res->Body);
    if (!token.ok()) {
      if (log) log->Error("ExchangeCodeForToken failed to parse response", "error", token.error().message());
      return lib::Errorf("failed to parse token response: %w", token.error());
    }
    // A 200 answer can decode well and still lack the token, so callers may rely on a non-empty
    // AccessToken in a successful result.
    if (token->AccessToken.empty()) {
      if (log) log->Error("ExchangeCodeForToken received empty access token");
      return lib::Error("received empty access token");
    }
    if (log) log->Debug("ExchangeCodeForToken completed successfully", "tokenType", token->TokenType, "expiresIn",
                        token->ExpiresIn);
    return token;
  }
  // The provider's refusal is expected as JSON with "error" and "error_description". If the body
  // does not decode, as with an HTML page, the status and the raw body make up the message
  // instead.
  auto failure = ParseTokenError(res->Body);
  if (!failure.ok()) {
    if (log) log->Error("ExchangeCodeForToken received non-OK status", "status", res->Status, "bodySize", res->Body.size());
    return lib::Errorf("token exchange failed with status %d: %s", res->Status, res->Body);
  }
  if (log) {
    log->Error("ExchangeCodeForToken received error", "status", res->Status, "error", failure->Error, "description",
               failure->ErrorDescription);
  }
  return lib::Errorf("token exchange failed: %s - %s", failure->Error, failure->ErrorDescription);
}

lib::Result<UserInfo> FetchUserInfo(const lib::ContextPtr& ctx, std::string_view accessToken) {
  logging::Logger* log = internal::Log();
  // Runs before the check for emptiness, so a missing token appears in the log as "***".
  if (log) log->Debug("FetchUserInfo started", "accessToken", internal::MaskSecretPrefix(accessToken));
  if (accessToken.empty()) return lib::Error("access token is required");
  auto url = EndpointURL(kUserInfoPath);
  // The token travels in the Authorization header, not in the address, so it is no part of the URL
  // that apiCall logs.
  auto res = url.ok() ? apiCall(ctx, *url, "GET", std::nullopt,
                                {{"Authorization", "Bearer " + std::string(accessToken)}})
                      : lib::Result<APIResponse>(url.error());
  if (!res.ok()) {
    if (log) log->Error("FetchUserInfo API call failed", "error", res.error().message());
    return lib::Errorf("failed to call userinfo endpoint: %w", res.error());
  }
  // The returned error includes the response body, whereas the log line has only its size.
  if (res->Status != 200) {
    if (log) log->Error("FetchUserInfo received non-OK status", "status", res->Status, "bodySize", res->Body.size());
    return lib::Errorf("userinfo request failed with status %d: %s", res->Status, res->Body);
  }
  // An empty set of claims still counts as success here, so callers should be ready for a size of
  // 0.
  auto claims = ParseUserInfo(res->Body);
  if (!claims.ok()) {
    if (log) {
      log->Error("FetchUserInfo failed to parse response", "error", claims.error().message(), "bodySize",
                 res->Body.size());
    }
    return lib::Errorf("failed to parse userinfo response: %w", claims.error());
  }
  if (log) log->Debug("FetchUserInfo completed successfully", "claimCount", claims->size());
  return claims;
}

}  // namespace kestova::server::mojeid
