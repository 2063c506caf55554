/*
 * Connects the program's generic check interfaces to the concrete checkers: the online page
 * services, the EU sanctions index, the Czech lists, and the manual stoplists with their imports.
 * The program receives base-class pointers and hands them back to the Close methods, which recover
 * the concrete type with dynamic_cast. Failures come back as error results, so the caller decides
 * whether to go on. The manual manager has to be made before the imports are started, because the
 * importer works on it.
 */
#include "server/program/wire_checks.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "server/checks/czlists/czlists.h"
#include "server/checks/manual/importer.h"
#include "server/checks/manual/manual.h"
#include "server/checks/sanctions/sanctions.h"
#include "server/checks/online/online.h"
#include "logging/logger.h"
#include "server/core/lifecycle/server.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

namespace {

// Used when the server has no logger, because initEUSanctionsChecker is given a logger object and
// not a pointer that could be null.
class NoLog final : public sanctions::Logger {
 protected:
  void Write(Level, const std::string&) override {}
};

class WiredChecks final : public CheckListsComponent {
 public:
  lib::Result<OnlineCheckServices> InitOnlineCheck(Server& srv) override {
    online::PageHosts hosts;
    // Without an env record the hosts keep their default values.
    if (srv.Config.env) {
      hosts.Slovakia = srv.Config.env->sk_online_check_host;
      hosts.Slovenia = srv.Config.env->si_online_check_host;
      hosts.Ukraine = srv.Config.env->ua_online_check_host;
    }
    online::Services made = online::initOnlineCheck(srv.Logger, hosts);
    return OnlineCheckServices{std::move(made.Slovakia), std::move(made.Slovenia), std::move(made.Ukraine)};
  }
  lib::Result<std::shared_ptr<SanctionsChecker>> InitEUSanctionsChecker(Server& srv) override {
    bool enabled = false;
    {
      // The groups are reduced to one flag under the shared lock, which is released before the
      // index is opened. One enabling group is enough: false, true, false gives true.
      std::shared_lock lock(srv.Config.lock);
      for (const tConfigGroup& g : srv.Config.groups) enabled = enabled || g.onlineCheck.euSanctions.enabled;
    }
    std::shared_ptr<sanctions::SanctionsChecker> checker;
    if (srv.Logger) {
      sanctions::LoggerAdapter<logging::Logger> log(*srv.Logger);
      checker = sanctions::initEUSanctionsChecker(srv.dataDir(), enabled, log);
    } else {
      NoLog log;
      checker = sanctions::initEUSanctionsChecker(srv.dataDir(), enabled, log);
    }
    if (!checker) return lib::Error("EU Sanctions checker not initialized");
    return std::shared_ptr<SanctionsChecker>(checker);
  }
  lib::Status CloseSanctionsChecker(const std::shared_ptr<SanctionsChecker>& checker) override {
    // A null checker, or one of another type, makes the cast give null; there is then nothing to
    // close and the result is success.
    auto* list = dynamic_cast<sanctions::SanctionsChecker*>(checker.get());
    if (list == nullptr) return {};
    return list->Close();
  }

  lib::Result<std::shared_ptr<StoplistChecker>> NewStoplistChecker(const std::string& data_dir) override {
    auto checker = czlists::NewStoplistChecker(data_dir);
    if (!checker.ok()) return checker.error();
    return std::shared_ptr<StoplistChecker>(*checker);
  }
  lib::Status CloseStoplistChecker(const std::shared_ptr<StoplistChecker>& checker) override {
    auto* lists = dynamic_cast<czlists::StoplistChecker*>(checker.get());
    if (lists == nullptr) return {};
    return lists->Close();
  }

  lib::Result<std::shared_ptr<ManualStoplistManager>> NewManualStoplistManager(
      Server& srv, const std::string& data_dir) override {
    tConfig* cfg = &srv.Config;  // the process-wide record outlives the manager
    // The database timeout is passed as a callback, so it is read from the configuration when
    // asked for and is not fixed here.
    manual::ManagerOptions opts{
        .DbTimeout = [cfg] { return cfg->GetStoplistDbTimeout(); }, .Log = srv.Logger, .Clock = &srv.clock()};
    auto manager = manual::NewManualStoplistManager(data_dir, std::move(opts));
    if (!manager.ok()) return manager.error();
    return std::shared_ptr<ManualStoplistManager>(*manager);
  }
  lib::Result<std::shared_ptr<ManualStoplistImporter>> StartManualStoplistImports(
      Server& srv, std::shared_ptr<ManualStoplistManager> manager, lib::Duration timeout,
      const ExitTaskStarter& start_exit_task) override {
    // The importer needs the concrete manager. A null manager or another implementation ends here
    // with an error, before any task is started.
    auto concrete = std::dynamic_pointer_cast<manual::ManualStoplistManager>(manager);
    if (!concrete) return lib::Error(NotAvailableText("Manual stoplist importer"));
    tConfig* cfg = &srv.Config;  // the process-wide record outlives the importer
    // The request timeout is fixed when the importer is made, while the check interval and the
    // initial delay are read through callbacks.
    auto importer = std::make_shared<manual::ManualStoplistImporter>(
        std::move(concrete),
        manual::ImporterOptions{.Timeout = timeout,
                                .CheckInterval = [cfg] { return cfg->GetStoplistImportCheckInterval(); },
                                .InitialDelay = [cfg] { return cfg->GetStoplistImportInitialDelay(); },
                                .Log = srv.Logger,
                                .Clock = &srv.clock()});
    // Each task keeps the importer alive until it has returned.
    importer->ScheduleImports([importer, start_exit_task](std::function<void(const lib::ContextPtr&)> task) {
      // The starter supplies the program's exit context, which is passed on so that the import
      // task can end when the program stops.
      start_exit_task([importer, task = std::move(task)](const lib::ContextPtr& exit) { task(exit); });
    });
    return std::shared_ptr<ManualStoplistImporter>(importer);
  }
};

}  // namespace

// Fills only the checks slot and replaces whatever was there.
void WireChecks(Subsystems& subsystems) { subsystems.checks = std::make_shared<WiredChecks>(); }

}  // namespace kestova::server
