#include "server/program/wire_serve.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "logging/logger.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/transport/grpc/grpc_server.h"
#include "server/core/transport/listener/listener_config.h"
#include "server/core/transport/listener/serve_loop.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/http/router/router.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

namespace {

// The PEM pair of a stored certificate, opened from its sealed form.
CertificateSource StoredCertificates(Server& srv) {
  tSystemDatabase* db = srv.DB.get();
  logging::Logger* log = srv.Logger.get();
  const lib::Clock* clock = &srv.clock();
  return [db, log, clock](const std::string& uuid) -> lib::Result<std::optional<ServerCertificate>> {
    SystemCertificateDatabase certs(*db);
    CertificateStore store(certs, *clock, log);
    auto view = store.getCertificate(uuid);
    if (!view) return std::optional<ServerCertificate>();
    // Still served, so that the port stays up, but someone must choose another.
    if (view->Revoked && log != nullptr) {
      log->Warnf("TLS server certificate %s (UUID: %s) is revoked; choose another one", view->Name, uuid);
    }
    auto material = view->decodedMaterial();
    if (!material.ok()) return material.error();
    if (material->cert.empty()) return std::optional<ServerCertificate>();
    return std::optional<ServerCertificate>(ServerCertificate{material->cert, material->key});
  };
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
  tConfig* cfg = &p.config();

  ServeLoopOptions o;
  o.config = [cfg] { return ReadListenerConfig(*cfg); };
  o.certificates = StoredCertificates(*srv);
  o.stats = srv->NetStats.get();
  o.peers = srv->GRPCPeers.get();
  if (auto grpc = p.grpcServer()) {
    o.grpc = grpc->Start();
    if (o.grpc == nullptr) srv->Logger->Error("Failed to start gRPC server; gRPC connections are refused");
  }
  o.http = router.get();
  o.logger = srv->Logger.get();
  o.clock = &p.clock();
  // Handlers run on the program's one pool of blocking work, which the stop
  // sequence stops before the database closes.
  o.workers = srv->Workers.get();
  o.ioThreads = cfg->GetCapacity().ioThreads;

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

class WiredServeLoop final : public ServeLoopComponent {
 public:
  void Serve(program& p) override { server::Serve(state_, p); }
  void ShutdownHTTPServer(program&) override { server::ShutdownHTTPServer(state_); }
  void ScheduleServerReload(program&) override { server::ScheduleServerReload(state_); }
  // The serve loop stops handing connections over before the gRPC server
  // goes away.
  void StopGRPCServer(GRPCServer& g) override {
    WithLoop(state_, [](ServeLoop& loop) { loop.SetGRPCServer(nullptr); });
    g.Stop();
  }

 private:
  ServeState state_;
};

}  // namespace

void WireServe(Subsystems& subsystems) { subsystems.serveLoop = std::make_shared<WiredServeLoop>(); }

}  // namespace kestova::server
