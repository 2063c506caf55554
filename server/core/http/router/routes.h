// The administrator API's route table and the building of the router.
//
// Every route of every area is in the table with its guards. Handlers are
// found by the name the table gives them; a subsystem registers its
// handlers, and a route whose handler nobody registered answers 501
// {"status":"error","error":"function not available yet"}:
//
//   server::HandlerRegistry handlers;
//   handlers.Register("apiConfigGET", [&srv](server::Request& req, server::Response& res) { ... });
//
//   server::RouterOptions opts;
//   opts.env = {.appLog = srv.Logger.get(), .httpLog = srv.HTTPLogger.get()};
//   opts.stats = srv.NetStats.get();
//   auto router = server::setupHTTPRouter(opts, handlers);   // an HTTPHandler for the one port
//
// Middleware order: request log, recovery, statistics, the refusal of
// cross-origin state-changing requests; "/ws" with its own
// login check; the cookie-session middleware; the no-route handler (web
// pages); the public routes; "/api/v1" behind the login check with the
// groups "/manual-stoplists" and "/addresses" inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/http.h"
#include "server/core/http/router/router.h"

namespace kestova::server {

struct NetworkStats;

// Handlers by their names in the route table.
class HandlerRegistry {
 public:
  // Replaces an earlier handler of that name.
  void Register(std::string name, HandlerFunc handler);
  const HandlerFunc* Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, HandlerFunc, std::less<>> handlers_;
};

struct RouterOptions {
  RequestEnv env;                   // the application and HTTP logs
  NetworkStats* stats = nullptr;    // request counters; none when null
  ipRateLimiter* limiter = nullptr; // loginRateLimiter() when null
  ipRateLimiter* crashReportLimiter = nullptr;  // crashReportRateLimiter() when null
  // The web archive; "" for "admin.tgz" beside the program.
  std::string archivePath;
  // Login sessions (cookie "login"). Until the sessions are built nobody is
  // logged in: the "/api/v1" check answers 401 {"status":"error","error":
  // "unauthorized"} (a bare 401 to a WebSocket request) and "/ws" a bare 401.
  HandlerFunc sessionMiddleware;  // runs on every route but "/ws"; none when empty
  HandlerFunc checkSession;       // the guard of "/api/v1"
  HandlerFunc websocketAuth;      // the guard of "/ws"
  // Whether the manual stoplist manager and the address database exist.
  std::function<bool()> hasManualStoplistManager;
  std::function<bool()> hasAddressDBManager;
};

// Builds the router. Fails only on a broken table: a registered handler
// name that no route uses, or two routes with the same method and path.
lib::Result<std::shared_ptr<HTTPRouter>> setupHTTPRouter(const RouterOptions& opts, const HandlerRegistry& handlers);

// One route as registered, for diagnostics and tests.
struct RouteInfo {
  std::string method;
  std::string path;     // full path: "/api/v1/certificate/:uuid"
  std::string handler;  // "apiCertificateDetailGET"
  bool loginRequired = false;
  int rateLimit = 0;          // RateLimitByIP(n), 0 when none
  int uploadRateLimit = 0;    // CrashReportRateLimitByIP(n), 0 when none
  bool json = false;          // ValidateJSONContentType
  bool multipart = false;     // ValidateMultipartFormContentType
  std::int64_t sizeLimit = 0; // ValidateRequestSize(n), 0 when none
  std::vector<std::string> uuidParams;  // ValidateUUIDParam(p) in their order
  std::string groupGuard;     // "stoplist manager", "address manager", "WebSocket login" or ""
};
std::vector<RouteInfo> RouteTable();

// The reply of a route whose handler is not built yet.
void respondNotAvailable(Request& req, Response& res);

// Connection contains "upgrade" and Upgrade is "websocket" (letter case ignored).
bool IsWebSocketRequest(const Request& req);

// The address progress streams end when this signal ends; null before the
// router was built. closeSSEShutdown ends it, once however often it is called.
lib::ContextPtr SSEShutdownSignal();
void closeSSEShutdown();

}  // namespace kestova::server
