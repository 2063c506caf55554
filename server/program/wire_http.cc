/*
 * Builds the administrator HTTP router. SetupRouter runs the functions of kHandlerSets in order;
 * they put named handlers into one HandlerRegistry or configure an identity client, and the
 * registry then goes with the router options to setupHTTPRouter. Handlers reach server state in
 * two ways: through pointers into the Server taken at set-up, and through lookups with
 * CurrentProgram() at call time for parts that can appear or be replaced later. Because of the
 * first kind the Server has to outlive the handlers.
 */
#include "server/program/wire_http.h"

#include <functional>
#include <memory>
#include <string>

#include "iso3166/iso3166.h"
#include "lib/worker_pool.h"
#include "logging/logger.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/addressdb/api/routes.h"
#include "server/catalogues/specimens/routes.h"
#include "server/certificates/externalca/routes.h"
#include "server/checks/manual/routes.h"
#include "server/checks/officiallists/routes.h"
#include "server/core/http/router/routes.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/deps.h"
#include "server/devicelink/devices_routes.h"
#include "server/devicelink/events.h"
#include "server/identity/backendtest/routes.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/routes.h"
#include "server/identity/smartid/client.h"
#include "server/identity/groups/routes.h"
#include "server/program/wire_catalogues.h"
#include "server/program/wire_certificates.h"
#include "server/program/wire_core.h"
#include "server/program/wire_identity.h"
#include "server/program/wire_notify.h"
#include "server/program/wire_operations.h"
#include "server/operations/backups/backups.h"
#include "server/operations/crashreports/crashreports.h"
#include "server/program/wire_sessions.h"

namespace kestova::server {

namespace {

// Each area registers its handlers under their names in the route table;
// routes whose handler is not registered answer 501.
using HandlerSet = void (*)(HandlerRegistry& handlers, Server& srv);

void CountryHandlers(HandlerRegistry& handlers, Server&) {
  handlers.Register("apiISO3166CountriesGET", [](Request& req, Response& res) {
    // A request without lang passes an empty string on, so the choice of language for that case
    // belongs to the iso3166 call.
    res.JSONText(200, iso3166::apiISO3166CountriesGET(req.Query("lang").value_or("")));
  });
}

void SpecimenRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  SpecimenRoutesOptions o;
  o.db = srv.DB.get();
  o.dataDir = srv.dataDir();
  o.clock = &srv.clock();
  o.logger = srv.Logger.get();
  // The options are moved away here, so they have to be complete before this line. The same loop
  // closes most of the functions below: it moves each handler out of the returned container into
  // the registry.
  for (auto& [name, handler] : SpecimenHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The manager and importer are the program's, asked at each request.
void ManualStoplistRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  manual::RoutesOptions o;
  // Null stands both for no running program and for a program without a manager, so the handlers
  // have a single case to deal with.
  o.manager = []() -> std::shared_ptr<ManualStoplistManager> {
    program* p = CurrentProgram();
    return p != nullptr ? p->manualStoplistManager() : nullptr;
  };
  o.importer = []() -> std::shared_ptr<ManualStoplistImporter> {
    program* p = CurrentProgram();
    return p != nullptr ? p->manualStoplistImporter() : nullptr;
  };
  // The signal is fetched when a handler asks for it, since the program that owns it may not be
  // the current one at set-up. Without a program the context is null.
  o.stopSignal = []() -> lib::ContextPtr {
    program* p = CurrentProgram();
    return p != nullptr ? p->exitSignal() : nullptr;
  };
  o.logger = srv.Logger.get();
  for (auto& [name, handler] : manual::ManualStoplistHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The address routes; the manager is the program's, asked at each request.
void AddressRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  addressdb::api::RoutesOptions o;
  o.manager = []() -> std::shared_ptr<AddressDatabaseManager> {
    program* p = CurrentProgram();
    return p != nullptr ? p->addressDatabase() : nullptr;
  };
  // The address routes get the shared logger itself, not a raw pointer as most other sets do, so
  // their options hold a share in its ownership.
  o.logger = srv.Logger;
  o.clock = &srv.clock();
  for (auto& [name, handler] : addressdb::api::AddressHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The official lists' routes over the program's checkers and settings.
void OfficialListRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  officiallists::RoutesOptions o;
  o.dataDir = srv.dataDir();
  o.config = &srv.Config;
  o.stoplistChecker = []() -> std::shared_ptr<StoplistChecker> {
    program* p = CurrentProgram();
    return p != nullptr ? p->stoplistChecker() : nullptr;
  };
  // Hands a checker from the routes back to the program. When no program runs the call does
  // nothing, and the checker goes away with its last owner.
  o.setStoplistChecker = [](std::shared_ptr<StoplistChecker> c) {
    if (program* p = CurrentProgram()) p->setStoplistChecker(std::move(c));
  };
  o.sanctionsChecker = []() -> std::shared_ptr<SanctionsChecker> {
    program* p = CurrentProgram();
    return p != nullptr ? p->sanctionsChecker() : nullptr;
  };
  o.setSanctionsChecker = [](std::shared_ptr<SanctionsChecker> c) {
    if (program* p = CurrentProgram()) p->setSanctionsChecker(std::move(c));
  };
  // Hosts and token are read once at set-up, not at each request. Without an environment the
  // fields keep the defaults of RoutesOptions.
  if (srv.Config.env) {
    o.czInvalidDocsHost = srv.Config.env->cz_invalid_docs_host;
    o.euSanctionsHost = srv.Config.env->eu_sanctions_host;
    o.euSanctionsToken = srv.Config.env->eu_sanctions_token;
  }
  o.stopSignal = []() -> lib::ContextPtr {
    program* p = CurrentProgram();
    return p != nullptr ? p->exitSignal() : nullptr;
  };
  o.clock = &srv.clock();
  o.logger = srv.Logger.get();
  for (auto& [name, handler] : officiallists::OfficialListHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The external CAs: configuration, catalogues, test and requests.
void ExternalCAHandlers(HandlerRegistry& handlers, Server& srv) {
  externalca::RoutesOptions o;
  o.config = &srv.Config;
  o.store = NewCertificateStore(srv);
  o.hub = []() -> std::shared_ptr<WSHub> {
    program* p = CurrentProgram();
    return p != nullptr ? p->hub() : nullptr;
  };
  o.logger = srv.Logger.get();
  auto routes = std::make_shared<externalca::Routes>(std::move(o));
  // Each handler keeps the routes alive.
  for (auto& [name, handler] : routes->Handlers()) {
    // The local pointer ends with this function, and from then on the copies captured here hold
    // the Routes object. It goes away when the last of these handlers does.
    handlers.Register(name, [routes, h = std::move(handler)](Request& req, Response& res) { h(req, res); });
  }
}

// The groups; after a change the notices go out on the program's workers
// through the running Events streams.
void GroupRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  GroupRoutesOptions o;
  o.config = &srv.Config;
  // Shared pointers are copied out of the Server so that a notice still waiting in the queue keeps
  // the streams alive until it has run.
  std::shared_ptr<EventStreams> streams = srv.Streams;
  std::shared_ptr<lib::WorkerPool> workers = srv.Workers;
  auto start = [workers](std::function<void()> task) {
    // With no pool, or a pool that refuses the task, the notice is sent on the calling thread: the
    // request takes longer, but the notice is not lost. The task is passed without std::move so
    // that it can still be called after a refusal.
    if (!workers || !workers->Post(task)) task();
  };
  // Without running streams both callbacks stay unset, as GroupRoutesOptions leaves them.
  if (streams) {
    o.notifyClients = [streams, start](const std::string& group, std::string_view event) {
      EventMessage m;
      // The event is only a view, and the task may run after the caller's text is gone, so the
      // text is copied into the message before queueing. The lambda below copies the group name
      // for the same reason.
      m.Message = std::string(event);
      start([streams, group, m] { streams->notifyClientsInGroupWithPayload(group, "", m); });
    };
    o.notifyDrivers = [streams, start](const std::string& group, std::string_view event) {
      EventMessage m;
      m.Message = std::string(event);
      start([streams, group, m] { streams->notifyDriversInGroupPayload(group, m); });
    };
  }
  o.logger = srv.Logger.get();
  o.clock = &srv.clock();
  for (auto& [name, handler] : GroupHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The device records, with "device_disconnected" to the hub.
void DeviceRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  // The device handlers need the database, the devices and the streams. If one of them is missing
  // no name is registered, and the rest of the router is still built.
  if (!srv.DB || !srv.Devices || !srv.Streams) return;
  DeviceLinkDeps d = BuildDeviceLinkDeps(srv.Config, srv.DB.get(), srv.Devices.get(), srv.GRPCConns.get(),
                                         srv.Streams.get(), srv.Transactions.get(), srv.Processor.get(),
                                         srv.DriverQueue.get(), srv.Logger.get(), srv.clock());
  // The builder takes no notifier, so it is attached here, before the dependencies are moved into
  // the handlers.
  d.Notify = NotifyHub;
  for (auto& [name, handler] : DeviceHandlers(std::move(d))) handlers.Register(name, std::move(handler));
}

// The backups of the data folder; each handler keeps them alive.
void BackupHandlers(HandlerRegistry& handlers, Server& srv) {
  // This object serves the routes only. The automatic backup builds its own with NewBackups at
  // each run, so anything kept just inside the object is not shared between the two.
  std::shared_ptr<backups::Backups> b = NewBackups(srv);
  for (auto& [name, handler] : b->Handlers()) {
    handlers.Register(name, [b, h = std::move(handler)](Request& req, Response& res) { h(req, res); });
  }
}

// The eDoklady client takes the installation's endpoint with the routes of
// the certificates' virtual service counters.
void EDokladyHandlers(HandlerRegistry& handlers, Server& srv) {
  edoklady::Settings s;
  // The settings are applied even without an environment, then with the defaults of the Settings
  // type.
  if (srv.Config.env) s.Endpoint = srv.Config.env->edoklady_endpoint;
  edoklady::SetSettings(std::move(s));
  edoklady::VirtualServiceRoutesOptions o;
  o.config = &srv.Config;
  o.store = NewCertificateStore(srv);
  o.logger = srv.Logger.get();
  for (auto& [name, handler] : edoklady::VirtualServiceHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The Smart-ID client takes the installation's endpoints and the folder of
// its trust anchors, smartid-ca/ in the data folder.
void SmartIDHandlers(HandlerRegistry&, Server& srv) {
  // No handler is registered here. The function stands among the handler sets so that the client
  // is configured during the router set-up, before its connection test is registered.
  smartid::Settings s;
  if (srv.Config.env) {
    s.DemoEndpoint = srv.Config.env->smartid_demo_endpoint;
    s.ProductionEndpoint = srv.Config.env->smartid_production_endpoint;
    // A data_dir of "/srv/data" gives "/srv/data/smartid-ca". An empty one is skipped, because
    // joining it would give "/smartid-ca", a folder at the root of the file system.
    if (!srv.Config.env->data_dir.empty()) s.AnchorsDir = srv.Config.env->data_dir + "/smartid-ca";
    s.Clock = srv.Config.env->clock;
  }
  smartid::SetSettings(std::move(s));
}

// The connection tests of the identity services and the MojeID relay
// checks, after the clients are configured.
void BackendTestRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  BackendTestRoutesOptions o;
  o.config = &srv.Config;
  o.store = NewCertificateStore(srv);
  o.logger = srv.Logger.get();
  for (auto& [name, handler] : BackendTestHandlers(std::move(o))) handlers.Register(name, std::move(handler));
}

// The crash reports: the workstations' upload and the management routes.
void CrashReportHandlers(HandlerRegistry& handlers, Server& srv) {
  std::shared_ptr<crashreports::CrashReports> c = NewCrashReports(srv);
  for (auto& [name, handler] : c->Handlers()) {
    handlers.Register(name, [c, h = std::move(handler)](Request& req, Response& res) { h(req, res); });
  }
}

// SetupRouter calls these from top to bottom. EDokladyHandlers, IdentityHandlers and
// SmartIDHandlers have to stay above BackendTestRouteHandlers, which expects configured clients. A
// new area has to be added here, or SetupRouter does not register its handlers.
constexpr HandlerSet kHandlerSets[] = {
    CountryHandlers,
    CoreHandlers,
    SessionHandlers,
    CatalogueHandlers,
    CertificateHandlers,
    ExternalCAHandlers,
    SpecimenRouteHandlers,
    ManualStoplistRouteHandlers,
    OfficialListRouteHandlers,
    AddressRouteHandlers,
    GroupRouteHandlers,
    EDokladyHandlers,
    IdentityHandlers,
    SmartIDHandlers,
    BackendTestRouteHandlers,
    DeviceRouteHandlers,
    BackupHandlers,
    CrashReportHandlers,
    MetricsRouteHandlers,
    DiagnosticsRouteHandlers,
    OperationsToolHandlers,
};

// The router with the route table and the handlers of every area.
class WiredHTTP final : public HTTPComponent {
 public:
  std::shared_ptr<HTTPRouter> SetupRouter(Server& srv) override {
    // The registry is local, so each set-up starts with no names and reads the parts the Server
    // has at that moment.
    HandlerRegistry handlers;
    for (HandlerSet set : kHandlerSets) set(handlers, srv);

    RouterOptions opts;
    opts.env = {.appLog = srv.Logger.get(), .httpLog = srv.HTTPLogger.get()};
    opts.stats = srv.NetStats.get();
    SessionRouterOptions(opts, srv);
    // A function and not a fixed bool: the answer follows the program's state at the time of the
    // call, so a manager created after the router still counts.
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
      // The caller sees only a null router, so this log line is the one place where the reason for
      // the failure is kept.
      if (srv.Logger) srv.Logger->Errorf("Failed to build HTTP router: %v", router.error());
      return nullptr;
    }
    return *router;
  }
  // Both limiters are reached through functions and not through this object, so the clean-up does
  // not depend on an earlier SetupRouter.
  void CleanupRateLimiter() override {
    loginRateLimiter().CleanupExpired();
    crashReportRateLimiter().CleanupExpired();
  }
  void CloseSSEShutdown() override { closeSSEShutdown(); }
};

}  // namespace

// Only installs the component. The handlers and the router are made later, when SetupRouter is
// called with a Server.
void WireHTTP(Subsystems& subsystems) { subsystems.http = std::make_shared<WiredHTTP>(); }

}  // namespace kestova::server
