/*
 * Joins the core's own parts to the server program: the first-run component goes into the
 * subsystem table, and the health and configuration handlers go into a registry. The first-run
 * component and the configuration handlers work on certificate stores built by
 * NewCertificateStore, so srv.DB must be set before they are used. The handlers borrow the
 * Server's config, clock, logger and database, so the Server must outlive them. A reload request
 * is different: it looks up the current program at the moment it is made.
 */
#include "server/program/wire_core.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "datadir/machine_guid.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/admin/configapi/configapi.h"
#include "server/core/admin/firstrun/firstrun.h"
#include "server/core/admin/health/health.h"
#include "server/core/lifecycle/entry.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/http/router/routes.h"

#ifndef KESTOVA_SERVER_VERSION
#define KESTOVA_SERVER_VERSION ""
#endif

namespace kestova::server {

// The returned pointer shares ownership of the whole Holder but points at the store inside it. The
// database adapter therefore lives as long as a caller keeps the store. Every call builds a new
// pair, and srv.DB must not be null.
std::shared_ptr<CertificateStore> NewCertificateStore(Server& srv) {
  struct Holder {
    explicit Holder(Server& s) : db(*s.DB), store(db, s.clock(), s.Logger.get()) {}
    // Members are built in declaration order, and the store is constructed from db, so db has to
    // stay first.
    SystemCertificateDatabase db;
    CertificateStore store;
  };
  auto holder = std::make_shared<Holder>(srv);
  return std::shared_ptr<CertificateStore>(holder, &holder->store);
}

namespace {

// Every address of every interface, in the system's order.
lib::Result<std::vector<std::string>> InterfaceAddresses() {
  auto interfaces = SystemHost().Interfaces();
  if (!interfaces.ok()) return interfaces.error();
  std::vector<std::string> out;
  for (const NetworkInterface& iface : *interfaces) {
    for (const std::string& a : iface.addresses) out.push_back(a);
  }
  return out;
}

class WiredFirstRun final : public FirstRunComponent {
 public:
  lib::Status RunFirstTimeInit(program&, Server& srv) override {
    auto store = NewCertificateStore(srv);
    // The set-up only borrows the store, which the local shared pointer keeps alive until
    // runFirstTimeInit has returned.
    FirstRunSetup setup({.config = &srv.Config, .store = store.get(), .logger = srv.Logger.get(), .clock = &srv.clock()});
    return setup.runFirstTimeInit();
  }
  void ValidateCertificatesAtStartup(Server& srv) override {
    auto store = NewCertificateStore(srv);
    validateCertificatesAtStartup(*store, srv.Config, srv.Logger.get(), srv.clock());
  }
};

}  // namespace

void WireCore(Subsystems& subsystems) { subsystems.firstRun = std::make_shared<WiredFirstRun>(); }

void CoreHandlers(HandlerRegistry& handlers, Server& srv) {
  HealthOptions health;
  health.version = VersionText(KESTOVA_SERVER_VERSION);
  // Evaluated at each call, so the answer follows the present state of the database. A Server
  // without one counts as unavailable.
  health.databaseAvailable = [&srv] { return srv.DB != nullptr && srv.DB->IsAvailable(); };
  health.machineGUID = [] { return datadir::GetMachineGUID(); };
  health.config = &srv.Config;
  health.clock = &srv.clock();
  for (auto& [name, handler] : HealthHandlers(std::move(health))) handlers.Register(name, std::move(handler));

  std::shared_ptr<OperationsComponent> ops = srv.components().operations;
  ConfigAPIOptions config;
  config.config = &srv.Config;
  config.certificates = NewCertificateStore(srv);
  config.interfaceAddresses = InterfaceAddresses;
  // With no current program the request is only logged as a warning, and with no application
  // logger either it does nothing.
  config.scheduleServerReload = [] {
    if (program* p = CurrentProgram()) {
      p->scheduleServerReload();
    } else if (logging::Logger* log = AppLogger()) {
      log->Warn("scheduleServerReload: server not available or terminating");
    }
  };
  // The two callbacks hold the operations component through a shared pointer, so it lives as long
  // as they do. Without the component only start is replaced, by a function that returns the
  // lower-cased "not available" text as an error; stop keeps its default.
  if (ops) {
    config.remoteSupport.stop = [ops] { ops->StopRemoteSupport(); };
    config.remoteSupport.start = [ops](const std::string& token) { return ops->InitRemoteSupport(token); };
  } else {
    config.remoteSupport.start = [](const std::string&) {
      return lib::Status(lib::Error(lib::AsciiLower(NotAvailableText("Remote support"))));
    };
  }
  config.logger = srv.Logger.get();
  config.clock = &srv.clock();
  for (auto& [name, handler] : ConfigHandlers(std::move(config))) handlers.Register(name, std::move(handler));
}

}  // namespace kestova::server
