/*
 * Opens Smart-ID device-link sessions over HTTPS and polls them to their end.
 * CreateDeviceLinkAuthentication sends a random challenge and returns it with the session's data;
 * the caller hands that data back to GetSessionStatus, which needs its session secret for the
 * request and its challenge to verify the signed answer. Requests go through apiCall, which
 * reports transport failures only, so its callers judge the HTTP status themselves. Settings and
 * logger are shared by the whole process behind one mutex, and functions work on copies taken from
 * it.
 */
#include "server/identity/smartid/client.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/core/http/router/api.h"
#include "server/identity/smartid/certificate.h"
#include "server/identity/smartid/internal.h"
#include "server/identity/smartid/verify.h"
#include "sslutil/sslutil.h"

namespace kestova::server::smartid {

namespace {

// The process-wide state. Its accessors hold mu just long enough to copy or replace a member, so
// no request or log call runs under the lock.
struct PackageState {
  std::mutex mu;
  Settings settings;                        // guarded by mu
  std::shared_ptr<logging::Logger> logger;  // guarded by mu
};

PackageState& State() {
  // C++ runs this initialisation once, even with several threads. The object is never deleted, so
  // code that runs during static destruction can still use it.
  static PackageState* state = new PackageState();  // lives to the process's end
  return *state;
}

constexpr std::int64_t kDefaultPollTimeoutMs = 120000;
constexpr std::int64_t kDefaultPollIntervalMs = 2000;
constexpr std::size_t kDisplayTextMin = 60;
constexpr std::size_t kDisplayTextMax = 200;
constexpr std::string_view kAuthenticationPath = "/authentication/device-link";

struct StatusText {
  int status;
  std::string_view text;
};

// smartIDStatusText searches this list in order. The array's size is written out, so a new entry
// needs the 13 raised as well, or the code does not compile.
constexpr std::array<StatusText, 13> kStatusTexts{{
    {400, "Bad Request - RP request was invalid"},
    {401, "Unauthorized - RP authentication failed"},
    {403, "Forbidden - RP has no permission to issue the request"},
    {404, "Not Found - User has no active Smart-ID account"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout - Session timeout"},
    {429, "Too Many Requests - RP must slow down request rate"},
    {471, "No suitable account of requested type found"},
    {472, "Person should view Smart-ID app"},
    {480, "Client not supported - Old Smart-ID app version"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable - Temporary technical error"},
    {580, "System under maintenance"},
}};

// An empty endpoint stays empty instead of becoming a bare path, which is how apiCall and
// TestConnection recognise that nothing is configured. Trailing slashes go first, so "host//" and
// "/v3" join as "host/v3".
std::string WithPath(const std::string& endpoint, std::string_view path) {
  if (endpoint.empty()) return {};
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Each call builds a new client from the current settings, so a changed timeout or root
// certificate applies from the next request on.
lib::Result<httpclient::Client> httpClient() {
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
  o.RootsPEM = s.RootsPEM;
  return httpclient::Client(std::move(o));
}

// The body that opens a session, with the client's party and `challenge`.
DeviceLinkAuthRequest AuthRequest(const Client& c, std::string challenge) {
  // Interactions are left alone here; CreateDeviceLinkAuthentication adds one when there is a text
  // to display.
  DeviceLinkAuthRequest req;
  req.RelyingPartyUUID = c.RelyingPartyUUID;
  req.RelyingPartyName = c.RelyingPartyName;
  req.CertificateLevel = c.CertificateLevel;
  req.RPChallenge = std::move(challenge);
  return req;
}

}  // namespace

namespace internal {

// Returns a shared pointer by value, so a caller's logger stays alive even if SetLogger replaces
// it meanwhile. It may be null, which is why each use tests it first.
std::shared_ptr<logging::Logger> Log() {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  return st.logger;
}

lib::Error OpenSSLError() { return lib::Error(sslutil::OpenSSLError("unknown OpenSSL error")); }

}  // namespace internal

void SetSettings(Settings settings) {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  st.settings = std::move(settings);
}

Settings CurrentSettings() {
  PackageState& st = State();
  // The copy is made under the lock, so the caller gets one consistent set of values even while
  // SetSettings runs on another thread.
  std::lock_guard lock(st.mu);
  return st.settings;
}

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  st.logger = std::move(logger);
}

std::string DemoBaseURL() { return WithPath(CurrentSettings().DemoEndpoint, kDemoPath); }
std::string ProductionBaseURL() { return WithPath(CurrentSettings().ProductionEndpoint, kProductionPath); }
std::string BaseURLFor(std::string_view environment) {
  // Only the exact text "DEMO" selects the demo service; "demo", "" or any other name gives
  // production.
  return environment == "DEMO" ? DemoBaseURL() : ProductionBaseURL();
}

// Replaces only an empty level and zero times; other values, negative ones included, pass through
// unchanged. A Client built without this function keeps its zeros.
Client NewClient(Client c) {
  if (c.CertificateLevel.empty()) c.CertificateLevel = "QUALIFIED";
  if (c.PollTimeoutMs == 0) c.PollTimeoutMs = kDefaultPollTimeoutMs;
  if (c.PollIntervalMs == 0) c.PollIntervalMs = kDefaultPollIntervalMs;
  return c;
}

// An unknown status gives an empty view, which parseErrorResponse takes as the sign to fall back
// to the raw body.
std::string_view smartIDStatusText(int status) {
  for (const auto& s : kStatusTexts) {
    if (s.status == status) return s.text;
  }
  return {};
}

// Any 2xx status is a success. Otherwise the text is the first one available: the message in the
// JSON body, then the fixed text for the status, then the body as it came. A 471 without a usable
// message reads "Smart-ID API error 471: No suitable account of requested type found".
lib::Status parseErrorResponse(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  ErrorResponse er;
  if (lib::FromJSON(body, er).ok() && !er.Message.empty()) {
    return lib::Errorf("Smart-ID API error %d: %s", status, er.Message);
  }
  if (std::string_view text = smartIDStatusText(status); !text.empty()) {
    return lib::Errorf("Smart-ID API error %d: %s", status, text);
  }
  return lib::Errorf("Smart-ID API error %d: %s", status, body);
}

lib::Status validateDisplayText(std::string_view text) {
  // An empty text means that no text is to be shown, so it passes despite the minimum length.
  if (text.empty()) return {};
  // Both limits are inclusive: sizes 60 and 200 pass, 59 and 201 do not.
  if (text.size() < kDisplayTextMin || text.size() > kDisplayTextMax) {
    return lib::Errorf("display text must be %d-%d characters, got %d", kDisplayTextMin, kDisplayTextMax,
                       text.size());
  }
  return {};
}

lib::Result<std::string> generateChallenge() {
  // 32 random bytes become 44 characters of Base64. RAND_bytes returns 1 only on success, so with
  // any other result the zeroed buffer is not used as a challenge.
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return internal::OpenSSLError();
  return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string buildSessionStatusURL(std::string_view sessionID) {
  // The ID comes from the service's answer, so it is escaped to stay a single path segment.
  return "/session/" + EscapePathSegment(sessionID);
}

// An answer with any HTTP status is a success here, a 500 too; the error result means that no
// answer arrived. Callers pass the status to parseErrorResponse or sort it out themselves.
lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, std::string_view baseURL, std::string_view path,
                                 std::string_view method, const std::optional<std::string>& body,
                                 const httpclient::Headers& extraHeaders) {
  auto log = internal::Log();
  const std::string url = std::string(baseURL) + std::string(path);
  if (log) log->Debug("Smart-ID API call", "url", url, "method", method);
  // Tests baseURL and not url, because url already has the path appended and would not be empty.
  if (baseURL.empty()) {
    lib::Error err("Smart-ID endpoint is not configured");
    if (log) log->Error("Failed to create request", "error", err.message());
    return err;
  }
  auto client = httpClient();
  if (!client.ok()) {
    if (log) log->Error("Failed to create HTTP client", "error", client.error().message());
    return client.error();
  }

  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = url;
  req.Header = {{"Content-Type", "application/json"},
                {"Accept", "application/json"},
                {"User-Agent", std::string(kUserAgent)},
                {"Connection", "close"}};
  for (const auto& extra : extraHeaders) {
    // An extra header replaces the default of the same name, whatever its case. Appending alone
    // would send both.
    std::erase_if(req.Header, [&](const auto& h) { return lib::EqualFoldAscii(h.first, extra.first); });
    req.Header.push_back(extra);
  }
  if (body) req.Body = *body;

  auto res = client->Do(ctx, req);
  if (!res.ok()) {
    if (log) log->Error("API call failed", "error", res.error().message());
    return res.error();
  }
  // Logs the size of the body but not its content, since the answer that opens a session carries
  // the session token and secret.
  if (log) log->Debug("API call completed", "status", res->Status, "responseSize", res->Body.size());
  return APIResponse{res->Status, std::move(res->Body), std::move(res->Header)};
}

lib::Result<QRCodeData> Client::CreateDeviceLinkAuthentication(const lib::ContextPtr& ctx,
                                                               std::string_view displayText) const {
  auto log = internal::Log();
  if (log) log->Debug("Creating device-link authentication session");
  auto challenge = generateChallenge();
  if (!challenge.ok()) return lib::Errorf("failed to generate challenge: %w", challenge.error());
  // The challenge is copied into the request, not moved, because it is needed again for the
  // returned data.
  DeviceLinkAuthRequest body = AuthRequest(*this, *challenge);
  if (!displayText.empty()) {
    // A text of the wrong length is refused here, before anything is sent.
    if (auto st = validateDisplayText(displayText); !st.ok()) return st.error();
    body.Interactions.push_back({"displayTextAndPIN", std::string(displayText)});
  }
  auto encoded = lib::ToJSON(body);
  if (!encoded.ok()) {
    if (log) log->Error("Failed to marshal request", "error", encoded.error().message());
    return lib::Errorf("failed to marshal request: %w", encoded.error());
  }
  auto res = apiCall(ctx, BaseURL, kAuthenticationPath, "POST", *encoded);
  if (!res.ok()) return res.error();
  if (auto st = parseErrorResponse(res->Status, res->Body); !st.ok()) return st.error();
  SessionResponse session;
  if (auto st = lib::FromJSON(res->Body, session); !st.ok()) return lib::Errorf("failed to parse response: %w", st.error());
  // The fields are filled by position, so this order must follow the declaration of QRCodeData.
  // The challenge goes along because GetSessionStatus later checks the signature against it.
  QRCodeData out{session.DeviceLinkBase, session.SessionID, session.SessionToken, session.SessionSecret,
                 std::move(*challenge)};
  if (log) log->Debug("Device-link session created", "sessionID", out.SessionID);
  return out;
}

// There are three outcomes: an error for a body that does not read or has no result, an empty
// optional while the session runs, and the data once it has ended. Any state other than "RUNNING"
// counts as ended. Nothing is verified here; the raw result goes out through `result` so that the
// caller can do it.
lib::Result<std::optional<AuthenticationData>> parseSessionStatus(std::string_view sessionID, std::string_view body,
                                                                  std::optional<SessionResult>* result) {
  SessionStatusResponse status;
  if (auto st = lib::FromJSON(body, status); !st.ok()) {
    return lib::Errorf("failed to parse status response: %w", st.error());
  }
  if (status.State == "RUNNING") return std::optional<AuthenticationData>();
  if (!status.Result) return lib::Error("session complete but no result");
  const SessionResult& r = *status.Result;
  AuthenticationData data;
  data.SessionID = std::string(sessionID);
  data.EndResult = r.EndResult;
  data.InteractionFlowUsed = r.InteractionFlowUsed;
  data.Signature = r.Sig;
  data.RawData = {{"end_result", r.EndResult}, {"interaction_flow_used", r.InteractionFlowUsed}};
  // A certificate that does not parse is logged and leaves data.Certificate at its defaults; the
  // session's result is still returned.
  if (r.Cert) {
    auto parsed = ParseCertificate(*r.Cert);
    if (parsed.ok()) {
      data.Certificate = std::move(*parsed);
    } else if (auto log = internal::Log()) {
      log->Error("Failed to parse certificate", "error", parsed.error().message());
    }
  }
  // This comes last because r refers into status.Result, and moving from it earlier would leave r
  // with emptied fields.
  if (result != nullptr) *result = std::move(status.Result);
  return std::optional<AuthenticationData>(std::move(data));
}

lib::Result<std::optional<AuthenticationData>> Client::GetSessionStatus(const lib::ContextPtr& ctx,
                                                                        const QRCodeData& session) const {
  auto log = internal::Log();
  const std::string path = buildSessionStatusURL(session.SessionID);
  // The poll timeout travels as a JSON body, although the request is a GET.
  auto body = lib::ToJSON(SessionStatusRequest{PollTimeoutMs});
  if (!body.ok()) return lib::Errorf("failed to marshal request: %w", body.error());
  auto res = apiCall(ctx, BaseURL, path, "GET", *body, {{"X-Session-Secret", session.SessionSecret}});
  if (!res.ok()) return res.error();
  if (auto st = parseErrorResponse(res->Status, res->Body); !st.ok()) return st.error();
  std::optional<SessionResult> result;
  auto data = parseSessionStatus(session.SessionID, res->Body, &result);
  // Errors and a session that is still running go back unchanged, so the lines below can rely on
  // both the data and the filled result.
  if (!data.ok() || !*data) return data;
  // A reference into the value that is returned, so setting VerifyError below reaches the caller.
  AuthenticationData& d = **data;
  // Only an "OK" session is verified. A failed check does not turn the return value into an error
  // and EndResult stays "OK"; the reason is in VerifyError, so a caller must look at both before
  // accepting the login.
  if (d.EndResult == "OK") {
    const Settings s = CurrentSettings();
    // A clock in the settings replaces the system clock, which lets the time used for verification
    // be fixed.
    const lib::Time now = (s.Clock != nullptr ? *s.Clock : lib::SystemClock()).Now();
    if (auto st = verifyAuthentication(*result, session.RPChallenge, s.AnchorsDir, now); !st.ok()) {
      d.VerifyError = st.error().message();
      if (log) log->Warn("Smart-ID answer not verified", "sessionID", d.SessionID, "error", d.VerifyError);
    }
  }
  if (log) log->Debug("Session completed", "sessionID", d.SessionID, "result", d.EndResult);
  return data;
}

// Opens a real authentication session, with no interaction and a challenge that is not kept, and
// judges the service by its answer. It returns no error: each outcome is a flag and a message for
// the user.
ConnectionTestResult Client::TestConnection(const lib::ContextPtr& ctx) const {
  auto log = internal::Log();
  if (log) log->Debug("Testing connection to Smart-ID API", "baseURL", BaseURL);
  // The steady clock is unaffected by changes to the system time, so the measured duration cannot
  // turn negative.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  ConnectionTestResult out;
  const std::string demo = DemoBaseURL();
  // The test for an empty demo URL stops an unconfigured client from matching an unconfigured demo
  // endpoint. Any URL other than the demo one is reported as "Production".
  out.Environment = !demo.empty() && BaseURL == demo ? "Demo" : "Production";
  if (BaseURL.empty()) {
    out.Message = "Smart-ID endpoint is not configured";
    if (log) log->Warn("Connection test failed", "error", out.Message, "responseTime", std::int64_t{0});
    return out;
  }
  auto challenge = generateChallenge();
  if (!challenge.ok()) {
    out.Message = lib::Sprintf("Chyba při generování challenge: %v", challenge.error());
    out.ResponseTime = elapsed();
    return out;
  }
  auto encoded = lib::ToJSON(AuthRequest(*this, std::move(*challenge)));
  // A request that could not be encoded becomes a failed result of the same type, so one branch
  // below handles it together with transport errors.
  auto res = encoded.ok() ? apiCall(ctx, BaseURL, kAuthenticationPath, "POST", *encoded)
                          : lib::Result<APIResponse>(encoded.error());
  // Taken right after the call, so logging and message building do not count. Every branch below
  // reports this same value.
  out.ResponseTime = elapsed();
  if (!res.ok()) {
    if (log) log->Warn("Connection test failed", "error", res.error().message(), "responseTime", out.ResponseTime);
    out.Message = lib::Sprintf("Nelze se připojit k API: %v", res.error());
    return out;
  }
  const int code = res->Status;
  // Success is narrower here than in parseErrorResponse: only 200 and 201 count, so a 204 falls
  // through to the general message.
  switch (code) {
    case 200:
    case 201:
      if (log) log->Info("Connection test successful", "statusCode", code, "responseTime", out.ResponseTime);
      out.Success = true;
      out.Message = lib::Sprintf("Spojení s Smart-ID API (%s) je funkční (odpověď: %dms)", out.Environment,
                                 out.ResponseTime);
      return out;
    case 401:
      if (log) log->Warn("Connection test failed - unauthorized", "statusCode", code);
      out.Message = "Neplatné přihlašovací údaje. Zkontrolujte Relying Party UUID.";
      return out;
    case 403:
      if (log) log->Warn("Connection test failed - forbidden", "statusCode", code);
      out.Message = "Přístup zamítnut. Relying Party nemá oprávnění.";
      return out;
    case 404:
      if (log) log->Warn("Connection test failed - not found (possibly invalid endpoint)", "statusCode", code);
      out.Message = "API endpoint nenalezen. Zkontrolujte URL serveru.";
      return out;
    default:
      break;
  }
  // The default text, kept when the body is not a JSON object or offers nothing better. A
  // "message" that is missing, empty or not a string gives way to "error", which has to pass the
  // same checks.
  out.Message = lib::Sprintf("API vrátilo chybu: HTTP %d", code);
  if (auto v = json::Parse(res->Body); v.ok() && v->is_object()) {
    const json::Value* message = v->Find("message");
    const json::Value* error = v->Find("error");
    if (message != nullptr && message->is_string() && !message->as_string().empty()) {
      out.Message = message->as_string();
    } else if (error != nullptr && error->is_string() && !error->as_string().empty()) {
      out.Message = error->as_string();
    }
  }
  if (log) log->Warn("Connection test failed", "statusCode", code, "message", out.Message);
  return out;
}

}  // namespace kestova::server::smartid
