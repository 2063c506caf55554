/*
 * Builds the certificate component and the certificate handlers from a Server and hands them to
 * the program. The CRL tasks and the HTTP handlers both go through NewCertificateRoutes, which
 * makes a fresh instance over the server's configuration, store and data folder; the renewal
 * service gets a store in the same way. The hub and the reload belong to the running program and
 * are looked up through CurrentProgram at the time of use, so the wiring also works while there is
 * no program.
 */
#include "server/program/wire_certificates.h"

#include <memory>

#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/renewal/renewal.h"
#include "server/certificates/routes/certificate_routes.h"
#include "server/core/http/router/routes.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/program/wire_core.h"

namespace kestova::server {

namespace {

// Every user shares the process's locks (CertificateLocks), so the routes
// and the tasks may each have an instance of their own.
std::shared_ptr<CertificateRoutes> NewCertificateRoutes(Server& srv) {
  // The configuration, logger and clock go in as raw pointers taken from srv, so the server must
  // outlive the routes.
  CertificateRoutesOptions o;
  o.config = &srv.Config;
  o.store = NewCertificateStore(srv);
  o.dataDir = srv.dataDir();
  o.hub = []() -> std::shared_ptr<WSHub> {
    program* p = CurrentProgram();
    return p != nullptr ? p->hub() : nullptr;
  };
  o.logger = srv.Logger.get();
  o.clock = &srv.clock();
  o.scheduleServerReload = [] {
    if (program* p = CurrentProgram()) {
      p->scheduleServerReload();
    } else if (logging::Logger* log = AppLogger()) {
      log->Warn("scheduleServerReload: server not available or terminating");
    }
  };
  return std::make_shared<CertificateRoutes>(std::move(o));
}

class WiredCertificates final : public CertificatesComponent {
 public:
  lib::Status RegenerateAllCRLs(Server& srv, const lib::ContextPtr& ctx) override {
    return NewCertificateRoutes(srv)->RegenerateAllCRLs(ctx);
  }
  lib::Status CleanupExpiredRevokedCertificates(Server& srv, const lib::ContextPtr& ctx) override {
    return NewCertificateRoutes(srv)->CleanupExpiredRevokedCertificates(ctx);
  }
  // The service holds raw pointers into srv, so the server must outlive the scheduled task as
  // well.
  void InitCertRenewalService(Server& srv, TaskScheduler& scheduler) override {
    CertRenewalOptions o;
    o.config = &srv.Config;
    o.store = NewCertificateStore(srv);
    o.clock = &srv.clock();
    o.logger = srv.Logger.get();
    o.hub = []() -> std::shared_ptr<WSHub> {
      program* p = CurrentProgram();
      return p != nullptr ? p->hub() : nullptr;
    };
    o.scheduleServerReload = [] {
      if (program* p = CurrentProgram()) p->scheduleServerReload();
    };
    initCertRenewalService(scheduler, std::make_shared<CertRenewalService>(std::move(o)), srv.Logger.get());
  }
};

}  // namespace

void WireCertificates(Subsystems& subsystems) { subsystems.certificates = std::make_shared<WiredCertificates>(); }

void CertificateHandlers(HandlerRegistry& handlers, Server& srv) {
  // One instance serves every handler registered here, unlike the tasks above, which build a new
  // one for each run.
  std::shared_ptr<CertificateRoutes> routes = NewCertificateRoutes(srv);
  // Each handler keeps the routes alive.
  for (auto& [name, handler] : routes->Handlers()) {
    handlers.Register(name, [routes, h = std::move(handler)](Request& req, Response& res) { h(req, res); });
  }
}

}  // namespace kestova::server
