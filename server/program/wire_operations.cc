/*
 * Connects the operations code to the server from two sides: components that the start-up and stop
 * sequences drive, and handler sets that the router set-up calls. Backups and crash reports are
 * built on demand from the parts of a Server and keep raw pointers into it, so the Server has to
 * outlive them. Two things last beyond a single call, the remote-support tunnel and the backup
 * checkpoint, and each has its own mutex.
 */
#include "server/program/wire_operations.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/paths.h"
#include "lib/text.h"
#include "lib/worker_pool.h"
#include "logging/logger.h"
#include "server/core/lifecycle/entry.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/http/router/routes.h"
#include "server/core/lifecycle/server.h"
#include "server/core/platform/config/config.h"
#include "server/operations/backups/backups.h"
#include "server/operations/badges/badges.h"
#include "server/operations/crashreports/crashreports.h"
#include "server/operations/diagnostics/report.h"
#include "server/operations/installers/installers.h"
#include "server/operations/logviewer/logviewer.h"
#include "server/operations/metrics/metrics.h"
#include "server/operations/scheduler/scheduler.h"
#include "server/operations/tunnel/tunnel.h"
#include "server/operations/updates/updates.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/lifecycle/program.h"
#include "server/program/wire_core.h"
#include "server/program/wire_notify.h"

#ifndef KESTOVA_SERVER_VERSION
// Lets the file compile when the build defines no version; VersionText then receives an empty
// text.
#define KESTOVA_SERVER_VERSION ""
#endif

namespace kestova::server {

namespace {

class WiredScheduler final : public SchedulerComponent {
 public:
  std::unique_ptr<TaskScheduler> NewScheduler(logging::Logger* logger, const lib::Clock& clock) override {
    // The qualifier is needed: inside the class the plain name finds this method first, and the
    // call would recurse without end.
    return server::NewScheduler(logger, clock);
  }
};

// The CPU and memory samples of the server, from the system's /proc.
class WiredMetrics final : public MetricsComponent {
 public:
  std::shared_ptr<MetricsCollector> New(lib::Duration retention) override {
    MetricsOptions o;
    // A retention that is not positive would keep nothing: the default.
    if (retention > lib::Duration::zero()) o.retention = retention;
    return std::make_shared<MetricsCollector>(std::move(o));
  }
  void Start(Server& srv, lib::Duration interval) override {
    // A Server without a collector is accepted, and starting or stopping then does nothing.
    if (srv.Metrics) srv.Metrics->Start(interval);
  }
  void Stop(Server& srv) override {
    if (srv.Metrics) srv.Metrics->Stop();
  }
};

// The tasks and calls of the operations subsystem that the start-up and
// stop sequences drive.
class OperationsComponentImpl final : public OperationsComponent {
 public:
  lib::Status InitRemoteSupport(const std::string& token) override {
    // support_ is not reset once it is set, so the raw pointer stays valid after Support() has
    // released mu_. Init therefore runs outside the lock and does not block StopRemoteSupport on
    // it.
    tunnel::RemoteSupport* support = Support();
    if (support == nullptr) return lib::Error(lib::AsciiLower(NotAvailableText("Remote support")));
    return support->Init(token);
  }
  void StopRemoteSupport() override {
    std::lock_guard lock(mu_);
    // Uses support_ directly and not Support(), so that a stop without an earlier Init does not
    // build a tunnel just to stop it.
    if (support_) support_->Stop();
  }
  lib::Status CleanupOldCrashReports(Server& srv, const std::string& reports_dir) override {
    return crashreports::cleanupOldCrashReports(reports_dir, srv.Config.GetCrashReportRetention(), srv.clock(),
                                                srv.Logger.get());
  }
  lib::Status AutomaticBackup(Server& srv, const lib::ContextPtr&) override {
    return NewBackups(srv)->AutomaticBackupTask();
  }

 private:
  // The process's one tunnel slot, over the running program's configuration
  // and the listener's certificates from the certificate store.
  tunnel::RemoteSupport* Support() {
    // The lock covers both the check and the creation, so two first calls at the same time cannot
    // build two tunnels.
    std::lock_guard lock(mu_);
    if (support_) return support_.get();
    program* p = CurrentProgram();
    // Nothing is stored in this case, so a later call, once a program runs, can still create the
    // tunnel.
    if (p == nullptr) return nullptr;
    tunnel::Options o;
    o.config = &p->config();
    o.logger = AppLogger();
    // Evaluated when the tunnel asks for the certificates, so it reads the configured list as it
    // is then and not as it was at creation.
    o.serverCertificates = [p] {
      std::vector<std::string> pems;
      Server* srv = p->server();
      if (srv == nullptr || !srv->DB) return pems;
      std::vector<std::string> uuids;
      {
        // The identifiers are copied under the configuration lock, and the lock is released at the
        // end of the block so that it is not held during the store lookups below.
        std::shared_lock lock(p->config().lock);
        uuids = p->config().grpcServerCerts;
      }
      std::shared_ptr<CertificateStore> store = NewCertificateStore(*srv);
      for (const std::string& uuid : uuids) {
        auto view = store->getCertificate(uuid);
        // A certificate that is missing, cannot be decoded or has no content is left out without
        // an error. With three configured and one deleted, the result holds two.
        if (!view) continue;
        auto material = view->decodedMaterial();
        if (material.ok() && !material->cert.empty()) pems.push_back(material->cert);
      }
      return pems;
    };
    support_ = std::make_unique<tunnel::RemoteSupport>(std::move(o));
    return support_.get();
  }

  std::mutex mu_;
  std::unique_ptr<tunnel::RemoteSupport> support_;  // guarded by mu_
};

struct CheckpointSlot {
  std::mutex mu;
  std::function<void(std::string_view)> hook;  // guarded by mu
};

CheckpointSlot& Checkpoint() {
  // Built at first use, which C++ makes thread-safe, so the slot is ready no matter how early a
  // caller sets the hook.
  static CheckpointSlot slot;
  return slot;
}

}  // namespace

// Takes effect for Backups objects made afterwards; existing ones keep the hook that NewBackups
// copied into them. An empty function removes the hook.
void SetBackupCheckpoint(std::function<void(std::string_view step)> checkpoint) {
  std::lock_guard lock(Checkpoint().mu);
  Checkpoint().hook = std::move(checkpoint);
}

std::shared_ptr<backups::Backups> NewBackups(Server& srv) {
  backups::Options o;
  o.dataDir = srv.dataDir();
  o.backupsDir = BackupsDir();
  o.db = srv.DB.get();
  o.config = &srv.Config;
  o.clock = &srv.clock();
  o.logger = srv.Logger.get();
  // The lambda supplies NotifyHub's default data, since default arguments are lost when a function
  // is stored as a callable.
  o.notify = [](const std::string& type) { NotifyHub(type); };
  if (const auto& sessions = srv.components().sessions) {
    // The session component is shared, but the Server is captured by reference and has to be alive
    // when the callback runs. Without a session component the option stays unset.
    o.deleteAllSessions = [sessions, &srv] { return sessions->DeleteAllSessions(srv); };
  }
  {
    std::lock_guard lock(Checkpoint().mu);
    // Copied under the lock and later called without it, so a running checkpoint may itself call
    // SetBackupCheckpoint without a deadlock.
    o.checkpoint = Checkpoint().hook;
  }
  return std::make_shared<backups::Backups>(std::move(o));
}

std::shared_ptr<crashreports::CrashReports> NewCrashReports(Server& srv) {
  crashreports::Options o;
  o.reportsDir = lib::JoinPath({srv.dataDir(), std::string(kCrashReportsDir)});
  o.config = &srv.Config;
  o.clock = &srv.clock();
  o.logger = srv.Logger.get();
  o.notify = [](const std::string& type) { NotifyHub(type); };
  // Captures the worker pool and not the Server. If there is no pool or it refuses the task, the
  // work runs at once on the calling thread.
  o.runInBackground = [workers = srv.Workers](std::function<void()> task) {
    if (!workers || !workers->Post(task)) task();
  };
  return std::make_shared<crashreports::CrashReports>(std::move(o));
}

void MetricsRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  for (auto& [name, handler] : MetricsHandlers(srv.Metrics)) handlers.Register(name, std::move(handler));
}

namespace {

// Each handler keeps its owner, and what the owner uses (`keep`), alive.
template <class T>
void RegisterOwned(HandlerRegistry& handlers, std::shared_ptr<T> owner, std::shared_ptr<const void> keep = nullptr) {
  // `keep` is a pointer to const void so that it can hold an object of any type; the shared
  // pointer still destroys that object with its proper deleter.
  for (auto& [name, handler] : owner->Handlers()) {
    handlers.Register(name, [owner, keep, h = std::move(handler)](Request& req, Response& res) { h(req, res); });
  }
}

}  // namespace

void DiagnosticsRouteHandlers(HandlerRegistry& handlers, Server& srv) {
  // Without a database the diagnostics names are left out of the registry and the other sets are
  // not affected.
  if (!srv.DB) return;
  diagnostics::DiagnosticsOptions o;
  o.config = &srv.Config;
  o.db = srv.DB.get();
  o.metrics = srv.Metrics;
  o.netStats = srv.NetStats.get();
  o.connections = srv.GRPCConns.get();
  o.transactions = srv.Transactions.get();
  o.certificates = NewCertificateStore(srv);
  o.version = VersionText(KESTOVA_SERVER_VERSION);
  o.startTime = ProcessStartTime();
  o.clock = &srv.clock();
  o.logger = srv.Logger.get();
  RegisterOwned(handlers, std::make_shared<diagnostics::Diagnostics>(std::move(o)));
}

void OperationsToolHandlers(HandlerRegistry& handlers, Server& srv) {
  installers::Options in;
  in.dir = InstallersDir();
  in.indexPath = InstallersIndexPath();
  in.clock = &srv.clock();
  in.logger = srv.Logger.get();
  RegisterOwned(handlers, std::make_shared<installers::Installers>(std::move(in)));

  updates::Options up;
  up.config = &srv.Config;
  if (srv.Config.env) up.endpoint = srv.Config.env->update_feed_endpoint;
  up.logger = srv.Logger.get();
  RegisterOwned(handlers, std::make_shared<updates::Updates>(std::move(up)));

  logviewer::Options lv;
  lv.logsDir = lib::JoinPath({srv.dataDir(), "logs"});
  lv.clock = &srv.clock();
  lv.logger = srv.Logger.get();
  RegisterOwned(handlers, std::make_shared<logviewer::LogViewer>(std::move(lv)));

  // The badges also work from a null store, given when there is no database for it to read.
  std::shared_ptr<CertificateStore> store = srv.DB ? NewCertificateStore(srv) : nullptr;
  badges::Options bo;
  bo.db = srv.DB.get();
  bo.certificates = store.get();
  bo.logger = srv.Logger.get();
  bo.dataDir = srv.dataDir();
  bo.clock = &srv.clock();
  // The options hold the store only as a raw pointer. Passing it as `keep` ties it to the
  // handlers; otherwise it could be destroyed when this function returns.
  RegisterOwned(handlers, std::make_shared<badges::Badges>(std::move(bo)), store);
}

// Creating the components starts nothing: the scheduler, the metrics collector and the tunnel are
// made when the components' methods are called.
void WireOperations(Subsystems& subsystems) {
  subsystems.scheduler = std::make_shared<WiredScheduler>();
  subsystems.metrics = std::make_shared<WiredMetrics>();
  subsystems.operations = std::make_shared<OperationsComponentImpl>();
}

}  // namespace kestova::server
