#include "server/program/wire_http.h"

#include <memory>
#include <mutex>
#include <optional>

#include "iso3166/iso3166.h"
#include "logging/logger.h"
#include "server/core/program/globals.h"
#include "server/core/program/program.h"
#include "server/core/program/server.h"
#include "server/core/listener/listener_config.h"
#include "server/core/listener/peer_addresses.h"
#include "server/core/listener/serve_loop.h"
#include "server/core/router/routes.h"

namespace kestova::server {

namespace {

// Each area registers its handlers under their names in the route table;
// routes whose handler is not registered answer 501.
using HandlerSet = void (*)(HandlerRegistry& handlers, Server& srv);

void CountryHandlers(HandlerRegistry& handlers, Server&) {
  handlers.Register("apiISO3166CountriesGET", [](Request& req, Response& res) {
    res.JSONText(200, iso3166::apiISO3166CountriesGET(req.Query("lang").value_or("")));
  });
}

constexpr HandlerSet kHandlerSets[] = {
    CountryHandlers,
};

// The running serve loop, for the stop sequence and reloads.
struct ServeState {
  std::mutex mu;             // guards loop
  ServeLoop* loop = nullptr;  // set while Serve runs
  GRPCPeerAddresses peers;
};

ServeState& Serving() {
  static ServeState state;
  return state;
}

void Serve(program& p) {
  Server* srv = p.server();
  ServeLoopOptions opts;
  tConfig* cfg = &p.config();
  opts.config = [cfg] { return ReadListenerConfig(*cfg); };
  // Listener certificates come from the certificate store once it serves
  // them; until then a configured certificate is not found.
  opts.certificates = [](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
    return std::optional<ServerCertificate>();
  };
  opts.stats = srv->NetStats.get();
  opts.peers = &Serving().peers;
  opts.http = p.router().get();
  opts.logger = srv->Logger.get();
  ServeLoop loop(std::move(opts));
  {
    std::lock_guard lock(Serving().mu);
    Serving().loop = &loop;
  }
  loop.Run(p.exitSignal());
  std::lock_guard lock(Serving().mu);
  Serving().loop = nullptr;
}

}  // namespace

void WireHTTP(ServerComponents& components) {
  components.http.SetupRouter = [](Server& srv) -> std::shared_ptr<HTTPRouter> {
    HandlerRegistry handlers;
    for (HandlerSet set : kHandlerSets) set(handlers, srv);

    RouterOptions opts;
    opts.env = {.appLog = srv.Logger.get(), .httpLog = srv.HTTPLogger.get()};
    opts.stats = srv.NetStats.get();
    opts.hasManualStoplistManager = [] {
      program* p = CurrentProgram();
      return p != nullptr && p->manualStoplistManager() != nullptr;
    };
    opts.hasAddressDBManager = [] {
      program* p = CurrentProgram();
      return p != nullptr && p->addressDatabase() != nullptr;
    };
    auto router = setupHTTPRouter(opts, handlers);
    if (!router.ok()) {
      if (srv.Logger) srv.Logger->Errorf("Failed to build HTTP router: %v", router.error());
      return nullptr;
    }
    return *router;
  };
  components.http.CleanupRateLimiter = [] { loginRateLimiter().CleanupExpired(); };
  components.http.Serve = Serve;
  components.http.ShutdownHTTPServer = [](program&) {
    std::lock_guard lock(Serving().mu);
    if (Serving().loop != nullptr) Serving().loop->shutdownHTTPServer();
  };
  components.http.ScheduleServerReload = [](program&) {
    std::lock_guard lock(Serving().mu);
    if (Serving().loop != nullptr) Serving().loop->scheduleServerReload();
  };
  components.http.CloseSSEShutdown = [] { closeSSEShutdown(); };
}

}  // namespace kestova::server
