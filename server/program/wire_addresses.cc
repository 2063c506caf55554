/*
 * Builds the address database manager at server start, registers the national sources with it and
 * runs its background work until the stop. The table at the end pairs each country with a function
 * that makes its source from the server's clock and, for nearly all, a configured host. Init walks
 * that table first and only then starts the status refresh, the updater and the progress clean-up,
 * so these find the sources already registered. Close shuts the manager and then ends and waits
 * for the tasks started here.
 */
#include "server/program/wire_addresses.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/task_group.h"
#include "logging/logger.h"
#include "server/addressdb/api/progress.h"
#include "server/addressdb/manager/manager.h"
#include "server/addressdb/sources/austria/austria.h"
#include "server/addressdb/sources/belgium/belgium.h"
#include "server/addressdb/sources/denmark/denmark.h"
#include "server/addressdb/sources/estonia/estonia.h"
#include "server/addressdb/sources/finland/finland.h"
#include "server/addressdb/sources/france/france.h"
#include "server/addressdb/sources/latvia/latvia.h"
#include "server/addressdb/sources/luxembourg/luxembourg.h"
#include "server/addressdb/sources/netherlands/netherlands.h"
#include "server/addressdb/sources/norway/norway.h"
#include "server/addressdb/sources/poland/poland.h"
#include "server/addressdb/sources/portugal/portugal.h"
#include "server/addressdb/sources/ruian/ruian.h"
#include "server/addressdb/sources/slovakia/slovakia.h"
#include "server/addressdb/sources/slovenia/slovenia.h"
#include "server/addressdb/sources/switzerland/switzerland.h"
#include "server/core/lifecycle/server.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

namespace {

using SourcePtr = std::shared_ptr<addressdb::source::AddressSource>;

// A source made with the server's clock and, where its publisher's host is
// an installation setting, that host.
template <class Options, auto New>
SourcePtr Make(Server& srv) {
  Options o;
  o.Clock = &srv.clock();
  return New(std::move(o));
}
// The host setting is a template argument, so each country gets a plain function of its own that
// fits the `make` pointer of a table row.
template <class Options, auto New, std::string ConfigEnvironment::*Host>
SourcePtr MakeOnHost(Server& srv) {
  Options o;
  // Without an environment section the host keeps the default of the source's Options.
  if (srv.Config.env) o.Host = (*srv.Config.env).*Host;
  o.Clock = &srv.clock();
  return New(std::move(o));
}

// For example, (poland, poland_host) gives MakeOnHost with addressdb::poland::Options,
// addressdb::poland::New and ConfigEnvironment::poland_host, so the namespace must have both
// names.
#define KESTOVA_SOURCE_ON_HOST(ns, host) \
  MakeOnHost<addressdb::ns::Options, &addressdb::ns::New, &ConfigEnvironment::host>

class WiredAddresses final : public AddressDatabaseComponent {
 public:
  ~WiredAddresses() override { StopTasks(); }

  lib::Result<std::shared_ptr<AddressDatabaseManager>> Init(Server& srv) override {
    logging::Logger& log = *srv.Logger;
    log.Info("[Address DB] Initializing address database manager...");
    auto created = addressdb::manager::NewManager(srv.dataDir(), log, srv.clock());
    // On failure no task has been started and `stopCleanup_` is still empty, so a later StopTasks
    // has nothing to cancel.
    if (!created.ok()) {
      log.Errorf("[Address DB] Failed to initialize manager: %v", created.error());
      return created.error();
    }
    std::shared_ptr<AddressDatabaseManager> m = *created;
    for (const AddressSourceRow& row : AddressSourceTable()) {
      if (row.make == nullptr) continue;
      // A source that fails to register is logged and left out, and the loop goes on: one
      // unreadable database costs one country.
      if (auto st = m->RegisterSource(row.make(srv)); !st.ok()) {
        log.Errorf("[Address DB] Failed to register %s source: %v", row.label, st.error());
      }
    }
    log.Info("[Address DB] Address database manager initialized successfully");

    std::shared_ptr<logging::Logger> logger = srv.Logger;
    const lib::Clock& clock = srv.clock();
    // Held until Init returns, so a StopTasks on another thread cannot take the cancel function
    // before it is stored.
    std::lock_guard lock(mu_);
    // Runs beside the start, which does not wait for it; a failure is only logged. The captured
    // pointers keep manager and logger alive until it ends.
    tasks_.Go([m, logger] {
      if (auto st = m->RefreshStatusCache(); !st.ok()) {
        logger->Errorf("[Address DB] Failed to refresh status cache: %v", st.error());
      }
    });
    m->autoUpdater().Start();
    log.Info("[Address DB] Auto-updater started");
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    stopCleanup_ = cancel;
    // The context is copied into the task, but the clock is held by reference and must outlive it.
    tasks_.Go([ctx = ctx, &clock] { addressdb::api::startProgressCleanup(ctx, clock); });
    log.Info("[Address DB] Progress cleanup task started");
    return m;
  }

  // A null manager gives an OK status, and the tasks are ended all the same. The manager's own
  // status is returned after that wait.
  lib::Status Close(const std::shared_ptr<AddressDatabaseManager>& manager) override {
    lib::Status st = manager ? manager->Close() : lib::Status{};
    StopTasks();
    return st;
  }

 private:
  // The clean-up ends with the streams' shutdown signal at stop; here it
  // ends at the latest, and the status refresh is waited for.
  void StopTasks() {
    lib::CancelFunc stop;
    {
      // The lock covers only the taking of the function, so `mu_` is free while the cancel runs
      // and Wait blocks.
      std::lock_guard lock(mu_);
      stop = std::move(stopCleanup_);
    }
    if (stop) stop();
    tasks_.Wait();
  }

  std::mutex mu_;
  lib::CancelFunc stopCleanup_;  // guarded by mu_
  lib::TaskGroup tasks_;
};

}  // namespace

const std::vector<AddressSourceRow>& AddressSourceTable() {
  // Built once, on the first call. Intervals are in hours: 168 is a week, 720 is 30 days, 2160 is
  // 90 days and 8760 is 365 days. Estonia has no host setting and uses Make.
  static const std::vector<AddressSourceRow> rows = {
      {"ruian", "RUIAN", 720, KESTOVA_SOURCE_ON_HOST(ruian, ruian_host)},
      {"slovakia", "Slovakia", 720, KESTOVA_SOURCE_ON_HOST(slovakia, slovakia_host)},
      {"poland", "Poland", 720, KESTOVA_SOURCE_ON_HOST(poland, poland_host)},
      {"austria", "Austria", 2160, KESTOVA_SOURCE_ON_HOST(austria, austria_host)},
      {"belgium", "Belgium", 168, KESTOVA_SOURCE_ON_HOST(belgium, belgium_host)},
      {"france", "France", 24, KESTOVA_SOURCE_ON_HOST(france, france_host)},
      {"netherlands", "Netherlands", 720, KESTOVA_SOURCE_ON_HOST(netherlands, netherlands_host)},
      {"denmark", "Denmark", 24, KESTOVA_SOURCE_ON_HOST(denmark, denmark_host)},
      {"switzerland", "Switzerland", 168, KESTOVA_SOURCE_ON_HOST(switzerland, switzerland_host)},
      {"norway", "Norway", 168, KESTOVA_SOURCE_ON_HOST(norway, norway_host)},
      {"estonia", "Estonia", 720, (Make<addressdb::estonia::Options, &addressdb::estonia::New>)},
      {"luxembourg", "Luxembourg", 168, KESTOVA_SOURCE_ON_HOST(luxembourg, luxembourg_host)},
      {"latvia", "Latvia", 168, KESTOVA_SOURCE_ON_HOST(latvia, latvia_host)},
      {"slovenia", "Slovenia", 720, KESTOVA_SOURCE_ON_HOST(slovenia, slovenia_host)},
      {"finland", "Finland", 8760, KESTOVA_SOURCE_ON_HOST(finland, finland_host)},
      {"portugal", "Portugal", 8760, KESTOVA_SOURCE_ON_HOST(portugal, portugal_host)},
  };
  return rows;
}

void WireAddresses(Subsystems& subsystems) { subsystems.addresses = std::make_shared<WiredAddresses>(); }

}  // namespace kestova::server
