// The client of the eDoklady relying-party API: the Czech state service at
// which the holder of the eDoklady mobile application presents identity
// data to a relying party at one of its virtual service counters. The
// relying party is known only by its TLS client certificate.
//
//   edoklady::SetLogger(logger);                       // before use; none: no log lines
//   edoklady::SetSettings({.Endpoint = "https://api.edoklady.example"});
//   auto res = edoklady::apiCall(ctx, "/integration/virtualServiceCounters", "size=100", "GET",
//                                std::nullopt, signer);
//   if (!res.ok()) return res.error();
//   if (res->Status != 200) return edoklady::UnexpectedStatus(res->Status);
//
// Every call builds a new HTTP client (TLS 1.3 only, the system's roots,
// the environment's proxy), asks the signer once for the client identity
// before connecting, sends "Connection: close" and never retries. TLS
// sessions are kept in one process-wide cache of 64, keyed by host, port
// and the client certificate, so the next call resumes the session while
// a renewed certificate makes a full handshake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/certificates/signers/signer.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::edoklady {

inline constexpr std::string_view kUserAgent = "Kestova-eDoklady (Quorvant s.r.o.)";

// What every call of the package shares, set once at start-up (tests set
// their own).
struct Settings {
  // Scheme and host of the API ("https://host[:port]"); "" fails every
  // call with "eDoklady endpoint is not configured".
  std::string Endpoint;
  // Trusted roots in place of the system's (tests); "" for the system's.
  std::string RootsPEM;
  lib::Duration Timeout = std::chrono::seconds(30);         // the whole request
  lib::Duration ConnectTimeout = std::chrono::seconds(10);  // TCP and TLS set-up
  // The clock of GetWait's pauses; the system clock when null.
  const lib::Clock* Clock = nullptr;
};

void SetSettings(Settings settings);
Settings CurrentSettings();

// Replaces the package logger (null: no log lines). The first call builds
// the country converter of normalizeNationality with that logger.
void SetLogger(std::shared_ptr<logging::Logger> logger);

// The answer of one call, not judged.
struct APIResponse {
  int Status = 0;
  std::string Body;
  httpclient::Headers Header;
};

// "unexpected response code: %d".
lib::Error UnexpectedStatus(int status);

// The HTTP client of one call under `identity`.
lib::Result<httpclient::Client> httpClient(const std::shared_ptr<const TLSClientIdentity>& identity);

// The client identity of one call: asked of the signer once.
lib::Result<std::shared_ptr<const TLSClientIdentity>> clientIdentity(const TLSCertificateSigner& signer);

// One request: `path` from "/", `query` without "?" (may be empty), a body
// or none. Transport failures come back as errors; the status is the
// caller's to judge.
lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, std::string_view path, std::string_view query,
                                 std::string_view method, const std::optional<std::string>& body,
                                 const TLSCertificateSigner& signer);

}  // namespace kestova::server::edoklady
