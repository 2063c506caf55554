#include "server/program/wire_checks.h"

#include <memory>

#include "server/checks/czlists/czlists.h"
#include "server/checks/online/online.h"
#include "server/core/platform/config/config.h"
#include "logging/logger.h"
#include "server/core/lifecycle/server.h"

namespace kestova::server {

namespace {

class WiredChecks final : public CheckListsComponent {
 public:
  lib::Result<OnlineCheckServices> InitOnlineCheck(Server& srv) override {
    online::PageHosts hosts;
    if (srv.Config.env) {
      hosts.Slovakia = srv.Config.env->sk_online_check_host;
      hosts.Slovenia = srv.Config.env->si_online_check_host;
      hosts.Ukraine = srv.Config.env->ua_online_check_host;
    }
    online::Services made = online::initOnlineCheck(srv.Logger, hosts);
    return OnlineCheckServices{std::move(made.Slovakia), std::move(made.Slovenia), std::move(made.Ukraine)};
  }
  lib::Result<std::shared_ptr<SanctionsChecker>> InitEUSanctionsChecker(Server& srv) override {
    if (srv.Logger) srv.Logger->Info(NotAvailableText("EU Sanctions offline checker"));
    return lib::Error(NotAvailableText("EU Sanctions offline checker"));
  }
  lib::Status CloseSanctionsChecker(const std::shared_ptr<SanctionsChecker>&) override { return {}; }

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

  lib::Result<std::shared_ptr<ManualStoplistManager>> NewManualStoplistManager(const std::string&) override {
    return lib::Error(NotAvailableText("Manual stoplist manager"));
  }
  lib::Result<std::shared_ptr<ManualStoplistImporter>> StartManualStoplistImports(std::shared_ptr<ManualStoplistManager>,
                                                                                 lib::Duration) override {
    return lib::Error(NotAvailableText("Manual stoplist importer"));
  }
};

}  // namespace

void WireChecks(Subsystems& subsystems) { subsystems.checks = std::make_shared<WiredChecks>(); }

}  // namespace kestova::server
