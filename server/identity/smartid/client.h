// The client of the Smart-ID relying-party API, version 3: device-link
// authentication sessions of one relying party, their status and a
// connection test.
//
//   smartid::SetLogger(logger);                       // before use; none: no log lines
//   smartid::Client c = smartid::NewClient({.BaseURL = smartid::BaseURLFor(group.environment),
//                                           .RelyingPartyUUID = uuid, .RelyingPartyName = name});
//   auto qr = c.CreateDeviceLinkAuthentication(ctx, displayText);   // QR code: qr->DeviceLinkURL
//   auto st = c.GetSessionStatus(ctx, *qr);          // none while running
//   if (st.ok() && *st && (*st)->EndResult == "OK" && (*st)->VerifyError.empty()) ...
//
// Every call builds a new HTTP client (TLS 1.2 or 1.3, the system's roots,
// the environment's proxy, 150 s for the whole request), sends
// "Connection: close" and never retries; polling is the caller's. A call
// ends early when its context ends, with the context's error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/identity/smartid/wire.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::smartid {

inline constexpr std::string_view kUserAgent = "Kestova-SmartID (Quorvant s.r.o.)";
// The version paths the endpoints' scheme and host are given.
inline constexpr std::string_view kDemoPath = "/smart-id-rp/v3";
inline constexpr std::string_view kProductionPath = "/v3";

// What every call of the package shares, set once at start-up (tests set
// their own).
struct Settings {
  // Scheme and host ("https://host[:port]") of the demo and the production
  // API; "" leaves that environment unconfigured, and its calls fail with
  // "Smart-ID endpoint is not configured".
  std::string DemoEndpoint;
  std::string ProductionEndpoint;
  // The folder of the trust anchors (PEM certificates) that authentication
  // certificates must chain to; "" holds none.
  std::string AnchorsDir;
  // Trusted roots of the TLS connection in place of the system's (tests);
  // "" for the system's.
  std::string RootsPEM;
  lib::Duration Timeout = std::chrono::seconds(150);  // the whole request
  // The clock of the certificate checks; the system clock when null.
  const lib::Clock* Clock = nullptr;
};

void SetSettings(Settings settings);
Settings CurrentSettings();

// Replaces the package logger (null: no log lines).
void SetLogger(std::shared_ptr<logging::Logger> logger);

// The base URLs with their version paths; "" for an unconfigured endpoint.
std::string DemoBaseURL();
std::string ProductionBaseURL();
// "DEMO" (exactly) selects the demo API, anything else the production one.
std::string BaseURLFor(std::string_view environment);

// What the caller keeps of an opened session (in memory only; the session
// secret and the challenge are secrets).
struct QRCodeData {
  std::string DeviceLinkURL;  // "deviceLinkBase" as received: the QR code
  std::string SessionID;
  std::string SessionToken;
  std::string SessionSecret;
  // The challenge sent (standard Base64 of 32 random bytes); the answer's
  // signature is checked against it.
  std::string RPChallenge;
};

// The answer of one call, not judged.
struct APIResponse {
  int Status = 0;
  std::string Body;
  httpclient::Headers Header;
};

// The settings of one relying party, made per use.
struct Client {
  std::string BaseURL;  // with its version path, no trailing "/"
  std::string RelyingPartyUUID;
  std::string RelyingPartyName;
  std::string CertificateLevel;     // "QUALIFIED" when empty
  std::int64_t PollTimeoutMs = 0;   // 120000 when zero; sent as "timeoutMs"
  std::int64_t PollIntervalMs = 0;  // 2000 when zero; the polling caller's pause

  // Opens a device-link authentication session. A display text, when
  // given, must have 60 to 200 bytes ("display text must be 60-200
  // characters, got N", before any request). Errors: "Smart-ID API error
  // %d: %s", "failed to parse response: %w", transport errors.
  lib::Result<QRCodeData> CreateDeviceLinkAuthentication(const lib::ContextPtr& ctx,
                                                         std::string_view displayText = {}) const;

  // Asks for the session's status, which the service may hold for up to
  // PollTimeoutMs: none while it runs, its outcome once it has ended.
  // For the end result "OK" the outcome is verified (VerifyError). Errors:
  // "Smart-ID API error %d: %s", "failed to parse status response: %w",
  // "session complete but no result", transport errors, the context's.
  lib::Result<std::optional<AuthenticationData>> GetSessionStatus(const lib::ContextPtr& ctx,
                                                                  const QRCodeData& session) const;

  // Opens a session without interactions and reports how the service
  // answered; never fails as a call.
  ConnectionTestResult TestConnection(const lib::ContextPtr& ctx) const;
};

// The client with the defaults filled in.
Client NewClient(Client settings);

// The text of the HTTP status when an error answer has no message; "" for
// a status not in the table.
std::string_view smartIDStatusText(int status);
// None for 2xx; else "Smart-ID API error %d: %s" with the answer's message,
// the status's text or the raw body.
lib::Status parseErrorResponse(int status, std::string_view body);
// "" is accepted; else 60 to 200 bytes.
lib::Status validateDisplayText(std::string_view text);
// 32 random bytes in standard Base64 with padding.
lib::Result<std::string> generateChallenge();
// "/session/<id>" with the id escaped as one path segment.
std::string buildSessionStatusURL(std::string_view sessionID);

// One request to `baseURL` + `path` with a JSON body or none, and headers
// that replace those of the same name. Transport failures come back as
// errors; the status is the caller's to judge.
lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, std::string_view baseURL, std::string_view path,
                                 std::string_view method, const std::optional<std::string>& body,
                                 const httpclient::Headers& extraHeaders = {});

// Reads a status answer's body into the caller's outcome: none for
// "RUNNING", else the AuthenticationData of `sessionID` (unverified).
// Errors: "failed to parse status response: %w", "session complete but no
// result".
lib::Result<std::optional<AuthenticationData>> parseSessionStatus(std::string_view sessionID, std::string_view body,
                                                                  std::optional<SessionResult>* result = nullptr);

}  // namespace kestova::server::smartid
