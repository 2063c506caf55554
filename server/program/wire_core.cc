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
#include "server/core/config/config.h"
#include "server/core/configapi/configapi.h"
#include "server/core/firstrun/firstrun.h"
#include "server/core/health/health.h"
#include "server/core/listener/serve_loop.h"
#include "server/core/program/entry.h"
#include "server/core/program/globals.h"
#include "server/core/program/program.h"
#include "server/core/program/server.h"
#include "server/core/router/routes.h"

#ifndef KESTOVA_SERVER_VERSION
#define KESTOVA_SERVER_VERSION ""
#endif

namespace kestova::server {

namespace {

// The certificate store over the Server's system database.
std::shared_ptr<CertificateStore> NewCertificateStore(Server& srv) {
  struct Holder {
    explicit Holder(Server& s) : db(*s.DB), store(db, s.clock(), s.Logger.get()) {}
    SystemCertificateDatabase db;
    CertificateStore store;
  };
  auto holder = std::make_shared<Holder>(srv);
  return std::shared_ptr<CertificateStore>(holder, &holder->store);
}

// The running serve loop, for the reload and the stop. Callers use it
// outside the lock (a graceful shutdown waits for requests, which may
// themselves ask for a reload); the loop is destroyed only once no caller
// uses it.
struct ServeState {
  std::mutex mu;
  std::condition_variable changed;
  ServeLoop* loop = nullptr;  // guarded by mu; set while the loop runs
  int users = 0;              // guarded by mu; callers inside WithLoop
  GRPCPeerAddresses peers;
};

// Runs fn on the running loop; false when none runs.
template <class F>
bool WithLoop(ServeState& state, F fn) {
  ServeLoop* loop;
  {
    std::lock_guard lock(state.mu);
    if (state.loop == nullptr) return false;
    loop = state.loop;
    ++state.users;
  }
  fn(*loop);
  {
    std::lock_guard lock(state.mu);
    --state.users;
  }
  state.changed.notify_all();
  return true;
}

void Serve(ServeState& state, program& p) {
  Server* srv = p.server();
  std::shared_ptr<HTTPRouter> router = p.router();
  std::shared_ptr<CertificateStore> certificates = NewCertificateStore(*srv);
  tConfig* cfg = &p.config();

  ServeLoopOptions o;
  o.config = [cfg] { return ReadListenerConfig(*cfg); };
  o.certificates = [certificates](const std::string& uuid) -> lib::Result<std::optional<ServerCertificate>> {
    auto view = certificates->getCertificate(uuid);
    if (!view) return std::optional<ServerCertificate>();
    auto material = view->decodedMaterial();
    if (!material.ok()) return material.error();
    return std::optional<ServerCertificate>(ServerCertificate{material->cert, material->key});
  };
  o.stats = srv->NetStats.get();
  o.peers = &state.peers;
  // HTTP/2 connections are closed until a gRPC server is handed over with
  // SetGRPCServer.
  o.grpc = nullptr;
  o.http = router.get();
  o.logger = srv->Logger.get();
  o.clock = &p.clock();

  ServeLoop loop(std::move(o));
  {
    std::lock_guard lock(state.mu);
    state.loop = &loop;
  }
  loop.Run(p.exitSignal());
  {
    std::unique_lock lock(state.mu);
    state.loop = nullptr;
    state.changed.wait(lock, [&] { return state.users == 0; });
  }
  state.changed.notify_all();
}

// The stop sequence's graceful shutdown. The exit signal is already
// closed, so the loop ends with the cycle this shuts down; a cycle that
// was still opening its listeners when the first shutdown came is shut
// down by the next attempt.
void ShutdownHTTPServer(ServeState& state) {
  while (WithLoop(state, [](ServeLoop& loop) { loop.shutdownHTTPServer(); })) {
    std::unique_lock lock(state.mu);
    if (state.changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return state.loop == nullptr; })) break;
  }
}

void ScheduleServerReload(ServeState& state) {
  if (WithLoop(state, [](ServeLoop& loop) { loop.scheduleServerReload(); })) return;
  if (logging::Logger* log = AppLogger()) log->Warn("scheduleServerReload: HTTP server not set");
}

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

}  // namespace

void WireCore(ServerComponents& c) {
  c.core.RunFirstTimeInit = [](program&, Server& srv) -> lib::Status {
    auto store = NewCertificateStore(srv);
    FirstRunSetup setup({.config = &srv.Config, .store = store.get(), .logger = srv.Logger.get(), .clock = &srv.clock()});
    return setup.runFirstTimeInit();
  };
  c.certificates.ValidateCertificatesAtStartup = [](Server& srv) {
    auto store = NewCertificateStore(srv);
    validateCertificatesAtStartup(*store, srv.Config, srv.Logger.get(), srv.clock());
  };

  auto state = std::make_shared<ServeState>();
  c.http.Serve = [state](program& p) { Serve(*state, p); };
  c.http.ShutdownHTTPServer = [state](program&) { ShutdownHTTPServer(*state); };
  c.http.ScheduleServerReload = [state](program&) { ScheduleServerReload(*state); };
}

void CoreHandlers(HandlerRegistry& handlers, Server& srv) {
  HealthOptions health;
  health.version = VersionText(KESTOVA_SERVER_VERSION);
  health.databaseAvailable = [&srv] { return srv.DB != nullptr && srv.DB->IsAvailable(); };
  health.machineGUID = [] { return datadir::GetMachineGUID(); };
  health.config = &srv.Config;
  health.clock = &srv.clock();
  for (auto& [name, handler] : HealthHandlers(std::move(health))) handlers.Register(name, std::move(handler));

  const OperationsComponents& ops = srv.components().operations;
  ConfigAPIOptions config;
  config.config = &srv.Config;
  config.certificates = NewCertificateStore(srv);
  config.interfaceAddresses = InterfaceAddresses;
  config.scheduleServerReload = [] {
    if (program* p = CurrentProgram()) {
      p->scheduleServerReload();
    } else if (logging::Logger* log = AppLogger()) {
      log->Warn("scheduleServerReload: server not available or terminating");
    }
  };
  config.remoteSupport.stop = ops.StopRemoteSupport;
  if (ops.InitRemoteSupport) {
    config.remoteSupport.start = ops.InitRemoteSupport;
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
