/*
 * Holds the handlers that stand in front of a route's own code. A guard is a closure made once
 * with its setting; at a request it either returns, and Request::Next goes on to the next handler,
 * or it writes a reply and calls Abort to end the chain. The request log and the recovery
 * middleware instead call Next themselves and act on what the rest of the chain left behind. The
 * rate-limit guards count attempts in limiters that are shared by all requests, so a limiter keeps
 * its two maps in step under one mutex.
 */
#include "server/core/http/router/guards.h"

#include <chrono>
#include <exception>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/request_origin.h"

namespace kestova::server {

// ---------------------------------------------------------------------------
// ipRateLimiter

ipRateLimiter::ipRateLimiter(lib::Duration window, const lib::Clock* clock)
    : window_(window), clock_(clock != nullptr ? clock : &lib::SystemClock()) {}

ipRateLimiter::Verdict ipRateLimiter::Check(const std::string& address, int limit) {
  std::lock_guard lock(mu_);
  const lib::Time now = clock_->Now();
  // A passed window is forgotten first, so that the lookup below sees the address as new. The
  // comparison is strict: an attempt made exactly window_ after the first one still belongs to the
  // old window.
  if (auto first = first_attempts_.find(address);
      first != first_attempts_.end() && now.Sub(first->second) > window_) {
    first_attempts_.erase(first);
    attempts_.erase(address);
  }
  auto count = attempts_.find(address);
  // The first attempt fills both maps together; its time stays as it is for later attempts, which
  // is what keeps the window from sliding.
  if (count == attempts_.end()) {
    attempts_[address] = 1;
    first_attempts_[address] = now;
    return {true, 0};
  }
  if (count->second >= limit) {
    auto first = first_attempts_.find(address);
    // The wait runs to the end of the window, not from the refused attempt. With a 15-minute
    // window and a first attempt 0.4 s ago, 899.6 s are left and the cast cuts that to 899. In the
    // last second the answer is therefore 0.
    lib::Duration left = window_ - (first != first_attempts_.end() ? now.Sub(first->second) : lib::Duration(0));
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    return {false, seconds < 0 ? 0 : seconds};
  }
  ++count->second;
  return {true, 0};
}

void ipRateLimiter::Reset(const std::string& address) {
  std::lock_guard lock(mu_);
  attempts_.erase(address);
  first_attempts_.erase(address);
}

int ipRateLimiter::CleanupExpired() {
  std::lock_guard lock(mu_);
  const lib::Time now = clock_->Now();
  int removed = 0;
  for (auto it = first_attempts_.begin(); it != first_attempts_.end();) {
    if (now.Sub(it->second) > window_) {
      // The key is read from the first_attempts_ entry, so attempts_ has to be cleared before that
      // entry is erased and its key destroyed.
      attempts_.erase(it->first);
      it = first_attempts_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

ipRateLimiter& loginRateLimiter() {
  // Made at the first call and kept until the process ends, so guards may hold a reference to it.
  static ipRateLimiter limiter(kLoginRateWindow);
  return limiter;
}

ipRateLimiter& crashReportRateLimiter() {
  static ipRateLimiter limiter(kCrashReportRateWindow);
  return limiter;
}

// ---------------------------------------------------------------------------
// Guards

HandlerFunc ValidateRequestSize(std::int64_t limit) {
  // Works in two stages. A declared length is judged here, before the body is read: with a limit
  // of 1024, a Content-Length of 1025 gets 413 and 1024 passes. For a chunked body, which declares
  // nothing, the limit set on the request takes effect while it is read, so this guard has to run
  // before the handler that reads the body.
  return [limit](Request& req, Response& res) {
    if (limit <= 0) return;
    if (auto declared = req.DeclaredLength(); declared && *declared > static_cast<std::uint64_t>(limit)) {
      respondError(req, res, 413, lib::Errorf("request body exceeds %d bytes", limit),
                   lib::Sprintf("request is too large (max %s)", formatByteLimit(limit)));
      req.Abort();
      return;
    }
    req.SetBodyLimit(limit);
  };
}

HandlerFunc ValidateJSONContentType() {
  return [](Request& req, Response& res) {
    if (IsJSONMediaType(req.Header("Content-Type"))) return;
    respondBadRequest(req, res, "Content-Type must be application/json");
    req.Abort();
  };
}

HandlerFunc ValidateMultipartFormContentType() {
  return [](Request& req, Response& res) {
    // Only the beginning is compared, because the boundary parameter follows the media type in the
    // same header.
    if (lib::StartsWith(lib::AsciiLower(req.Header("Content-Type")), "multipart/form-data")) return;
    respondBadRequest(req, res, "Content-Type must be multipart/form-data");
    req.Abort();
  };
}

HandlerFunc ValidateUUIDParam(std::string name) {
  return [name = std::move(name)](Request& req, Response& res) {
    // Param gives an empty text for a name the route does not have, so a name that differs from
    // the route's pattern ends in the "required parameter" reply at each request.
    std::string value = req.Param(name);
    if (value.empty()) {
      respondBadRequest(req, res, name + " is a required parameter");
      req.Abort();
    } else if (!ValidateUUID(value)) {
      respondBadRequest(req, res, "invalid format " + name);
      req.Abort();
    }
  };
}

std::string RateLimitText(std::int64_t seconds) {
  // 899 seconds give 14 and 59, "14 minut a 59 sekund"; 120 leave no rest and give "2 minut"; 45
  // and 0 have no minutes and are written as seconds alone.
  const std::int64_t m = seconds / 60, r = seconds % 60;
  std::string wait;
  if (m > 0) {
    wait = lib::Sprintf("%d minut", m);
    if (r > 0) wait += lib::Sprintf(" a %d sekund", r);
  } else {
    wait = lib::Sprintf("%d sekund", r);
  }
  return lib::Sprintf("Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za %s.", wait);
}

namespace {

// 429 {"error": text(S), "retryAfter": S} once the address has used its attempts.
HandlerFunc RateLimitWith(int limit, ipRateLimiter& limiter, std::string (*text)(std::int64_t seconds)) {
  // The limiter is captured by reference and has to outlive the guard. Check counts the attempt as
  // soon as the guard runs, whatever later handlers answer, so the guard's place in the chain
  // decides which requests are counted: put first, it also counts those that a later guard
  // refuses.
  return [limit, &limiter, text](Request& req, Response& res) {
    auto verdict = limiter.Check(req.ClientIP(), limit);
    if (verdict.allowed) return;
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("error");
    w.String(text(verdict.retryAfterSeconds));
    w.Key("retryAfter");
    w.Int(verdict.retryAfterSeconds);
    w.EndObject();
    res.JSONText(429, std::move(out));
    req.Abort();
  };
}

std::string CrashReportRateLimitText(std::int64_t seconds) {
  return lib::Sprintf("too many crash reports, try again in %d seconds", seconds);
}

}  // namespace

HandlerFunc RateLimitByIP(int limit, ipRateLimiter& limiter) { return RateLimitWith(limit, limiter, RateLimitText); }

HandlerFunc CrashReportRateLimitByIP(int limit, ipRateLimiter& limiter) {
  return RateLimitWith(limit, limiter, CrashReportRateLimitText);
}

namespace {

HandlerFunc RequireManager(std::function<bool()> exists, std::string missing) {
  return [exists = std::move(exists), missing = std::move(missing)](Request& req, Response& res) {
    // An empty function counts as a missing manager. Asking at each request lets a route be
    // registered before its manager exists.
    if (exists && exists()) return;
    respondInternalError(req, res, lib::Error(missing));
    req.Abort();
  };
}

}  // namespace

HandlerFunc RequireManualStoplistManager(std::function<bool()> exists) {
  return RequireManager(std::move(exists), "manual stoplist manager not initialized");
}

HandlerFunc RequireAddressDBManager(std::function<bool()> exists) {
  return RequireManager(std::move(exists), "address database manager not initialized");
}

// ---------------------------------------------------------------------------
// Global middleware

std::string MaskQueryPasswords(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = raw_query.find('&', start);
    const std::string_view part =
        raw_query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Without a '=' the whole piece is the key, so a bare "password" is also written as
    // "password=***". For example "a=1&password=x&b" becomes "a=1&password=***&b".
    const std::string_view key = part.substr(0, part.find('='));
    out += key == "password" ? std::string_view("password=***") : part;
    // The end is tested after the piece is written, so the last piece is not lost and a trailing
    // '&' is kept.
    if (end == std::string_view::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

HandlerFunc RequestLogMiddleware() {
  return [](Request& req, Response& res) {
    const auto start = std::chrono::steady_clock::now();
    // Runs the rest of the chain first, since status, errors and duration are known only
    // afterwards. An exception that leaves Next skips the log line, so RecoveryMiddleware has to
    // come later in the chain than this handler for its 500 to be logged.
    req.Next(res);
    if (req.Path() == "/ws") return;
    logging::Logger* log = req.httpLog();
    if (log == nullptr) return;

    std::string path = req.Path();
    if (!req.RawQuery().empty()) path += "?" + MaskQueryPasswords(req.RawQuery());
    const int status = res.Status();
    const lib::Duration took = std::chrono::steady_clock::now() - start;
    std::string line = lib::Sprintf("%s %s - %d - %v - %s", req.Method(), path, status, took, req.ClientIP());
    if (status >= 500) {
      // Errors collected on the request are added to the line for 5xx replies only, numbered from
      // 1 as "Error #01: ...".
      if (!req.Errors().empty()) {
        std::string errors;
        for (std::size_t i = 0; i < req.Errors().size(); ++i) {
          errors += lib::Sprintf("Error #%02d: %s\n", i + 1, req.Errors()[i].message());
        }
        line = lib::Sprintf("%s - errors: %s", line, errors);
      }
      log->Error(line);
    } else if (status >= 400) {
      log->Warn(line);
    } else if (status >= 200) {
      log->Info(line);
    } else {
      log->Debug(line);
    }
  };
}

HandlerFunc RecoveryMiddleware() {
  return [](Request& req, Response& res) {
    std::string fault;
    try {
      req.Next(res);
      return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    if (auto* log = req.httpLog()) {
      log->Errorf("Panic recovered: %v - path=%s method=%s client=%s", fault, req.Path(), req.Method(), req.ClientIP());
    }
    // After the throw, index_ still stands at the handler that failed. Without Abort, the Next
    // loop that called this middleware would go on with the handlers behind it.
    req.Abort();
    // A hijacked connection has left the HTTP exchange, so no reply may be prepared for it; the
    // fault is only logged.
    if (req.Hijacked()) return;
    // Whatever the chain had put into the reply is dropped.
    res.Reset();
    respondErrorObject(res, 500, "Internal server error");
  };
}

bool IsJSONMediaType(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  return mt && mt->type == "application" && mt->subtype == "json";
}

bool IsStateChangingMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

HandlerFunc RefuseCrossOrigin() {
  return [](Request& req, Response& res) {
    if (!IsStateChangingMethod(req.Method())) return;
    // A missing Origin and an empty one both read as an empty text, so HasHeader has to tell them
    // apart: a request without the header is not foreign by this test.
    const bool foreign_origin =
        req.HasHeader("Origin") && !IsOwnOrigin(req.Header("Origin"), req.Header("Host"), req.IsTLS());
    const bool cross_site = lib::EqualFoldAscii(lib::TrimSpace(req.Header("Sec-Fetch-Site")), "cross-site");
    // Either sign is enough to refuse, so a request whose Origin matches is still turned away when
    // Sec-Fetch-Site says "cross-site".
    if (!foreign_origin && !cross_site) return;
    if (auto* log = req.appLog()) {
      log->Warnf("Cross-origin request refused [%s %s]: origin %q, Sec-Fetch-Site %q, host %q", req.Method(),
                 req.Path(), req.Header("Origin"), req.Header("Sec-Fetch-Site"), req.Header("Host"));
    }
    respondErrorObject(res, 403, "cross-origin request refused");
    req.Abort();
  };
}

HandlerFunc StatisticsMiddleware(NetworkStats* stats) {
  // Keeps the bare pointer, so the counters have to outlive the router's chain; null turns the
  // counting off.
  return [stats](Request& req, Response& res) {
    if (stats != nullptr) stats->AddHTTPRequest();
  };
}

}  // namespace kestova::server
