// Route guards, the login rate limiter and the router's global middleware.
//
// A guard is made with its parameter when the router is built; it passes
// the request on or replies and ends the chain:
//
//   api.Handle("PUT", "/config", {ValidateJSONContentType(), ValidateRequestSize(1 << 20), apiConfigPUT});
//   r.Handle("POST", "api/login", {RateLimitByIP(5), ValidateJSONContentType(), ValidateRequestSize(1024), apiLoginPOST});
//
//   auto [allowed, wait] = loginRateLimiter().Check("192.0.2.7", 5);
//   loginRateLimiter().Reset("192.0.2.7");    // after a successful login
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

struct NetworkStats;

// Attempts per client address in a fixed window that starts with the
// address's first counted attempt and does not slide.
class ipRateLimiter {
 public:
  // `clock` must outlive the limiter; the system clock when null.
  explicit ipRateLimiter(lib::Duration window, const lib::Clock* clock = nullptr);

  struct Verdict {
    bool allowed = false;
    std::int64_t retryAfterSeconds = 0;  // when refused: whole seconds left of the window
  };
  // Counts an attempt when the address is below `limit` in its window;
  // refused attempts neither count nor extend the window.
  Verdict Check(const std::string& address, int limit);
  void Reset(const std::string& address);
  // Drops every address whose window has passed; gives how many.
  int CleanupExpired();

 private:
  std::mutex mu_;  // guards attempts_ and first_attempts_
  std::map<std::string, std::int64_t> attempts_;
  std::map<std::string, lib::Time> first_attempts_;
  lib::Duration window_;
  const lib::Clock* clock_;
};

// The window of the login rate limiter: 15 minutes.
inline constexpr lib::Duration kLoginRateWindow = std::chrono::minutes(15);
// The process's login rate limiter, shared by the login and support-login-id
// routes; empty at every start.
ipRateLimiter& loginRateLimiter();

// The window of the crash-report upload's limiter: 15 minutes.
inline constexpr lib::Duration kCrashReportRateWindow = std::chrono::minutes(15);
// The process's limiter of the public crash-report upload, shared with no
// other route; empty at every start.
ipRateLimiter& crashReportRateLimiter();

// 413 for a declared body longer than `limit`, and a body that cannot be
// read past it; a limit of 0 or less does nothing.
HandlerFunc ValidateRequestSize(std::int64_t limit);
// 400 unless "Content-Type" is the media type application/json (letter
// case as written, parameters such as a charset allowed).
HandlerFunc ValidateJSONContentType();
bool IsJSONMediaType(std::string_view content_type);
// 400 unless "Content-Type", lower-cased, begins with "multipart/form-data".
HandlerFunc ValidateMultipartFormContentType();
// 400 for an empty path parameter or one that is not a UUID text.
HandlerFunc ValidateUUIDParam(std::string name);
// 429 {"error": "...", "retryAfter": S} once an address has used `limit`
// attempts of the limiter's window.
HandlerFunc RateLimitByIP(int limit, ipRateLimiter& limiter = loginRateLimiter());
// The same for the crash-report upload: 429 {"error": "too many crash
// reports, try again in S seconds", "retryAfter": S}.
HandlerFunc CrashReportRateLimitByIP(int limit, ipRateLimiter& limiter = crashReportRateLimiter());
// 500 (the internal-error reply) when the manager is missing; `exists` is
// asked at every request.
HandlerFunc RequireManualStoplistManager(std::function<bool()> exists);
HandlerFunc RequireAddressDBManager(std::function<bool()> exists);

// "Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 59 sekund."
std::string RateLimitText(std::int64_t seconds);

// Global middleware: the request log ("http.log"; nothing for "/ws"), the
// recovery from faults in the rest of the chain, and the request counters.
// The raw query with the value of every parameter named "password" written
// as "***"; everything else as sent.
std::string MaskQueryPasswords(std::string_view raw_query);

HandlerFunc RequestLogMiddleware();
HandlerFunc RecoveryMiddleware();
HandlerFunc StatisticsMiddleware(NetworkStats* stats);

// Global middleware against requests that a page of another origin makes
// the administrator's browser send: the login cookie alone does not tell
// them apart, since another port of the same host gets it too. A POST,
// PUT, PATCH or DELETE whose Origin is present and not the server's own
// (the connection's scheme with the Host header's host and port), or whose
// Sec-Fetch-Site is "cross-site", gets 403 {"error": "cross-origin request
// refused"}. Clients that send neither header (the workstations) pass.
bool IsStateChangingMethod(std::string_view method);
HandlerFunc RefuseCrossOrigin();

}  // namespace kestova::server
