// The Desktop service: its Events stream, the configuration and data-source
// calls, and the periodic clean-up of finished transactions. The calls
// that end a transaction are in desktop_calls.cc, the start in
// desktop_start.cc.
#include <grpcpp/grpcpp.h>
#include <malloc.h>

#include <mutex>
#include <shared_mutex>

#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/icons/data_source_icons.h"
#include "server/devicelink/desktop_config.h"
#include "server/devicelink/services.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

constexpr std::int64_t kDefaultMaxIdleMinutes = 15;

DesktopCallDeps ConfigDepsOf(const DeviceLinkDeps& d) { return {d.DB, d.Devices, d.Certificates, d.Logger}; }

}  // namespace

grpcDesktop::grpcDesktop(proto::CallGuard<CallerIdentity>* chain, DeviceLinkDeps deps)
    : DesktopServiceBase(chain, deps.Workers), deps_(deps) {
  // The pictures of the data sources are drawn once, here, rather than in
  // the first desktop's call.
  (void)DataSourceIcons();
}

proto::EventsReactor<CallerIdentity>* grpcDesktop::NewEvents(grpc::CallbackServerContext* ctx) {
  return NewEventsStream(deps_, ctx, /*driver=*/false);
}

grpc::Status grpcDesktop::GetConfig(const CallerIdentity& caller, grpc::ServerContextBase*, const ::Empty*,
                                    ::DesktopConfigResponse* reply) {
  return GrpcStatusOf(DesktopGetConfig(ConfigDepsOf(deps_), caller.Sent, caller.Device, reply));
}

grpc::Status grpcDesktop::GetDataSources(const CallerIdentity& caller, grpc::ServerContextBase*, const ::Empty*,
                                         ::DataSourcesResponse* reply) {
  return GrpcStatusOf(DesktopGetDataSources(ConfigDepsOf(deps_), caller.Sent, caller.Device, reply));
}

void grpcDesktop::startTransactionCleanup(const lib::ContextPtr& ctx) {
  const lib::Clock& clock = deps_.clock();
  const lib::Duration interval = deps_.Config->GetTransactionCleanupInterval();
  if (deps_.Logger != nullptr) deps_.Logger->Infof("Started periodic transaction cleanup (every %v)", interval);
  lib::Time next = clock.Now().Add(interval);
  while (!ctx->Done() && clock.SleepUntil(next, *ctx)) {
    cleanupOldTransactions();
    // A run that took longer than the interval drops the ticks it missed.
    next = next.Add(interval);
    const lib::Time now = clock.Now();
    if (next.Sub(now) <= lib::Duration::zero()) next = now.Add(interval);
  }
  if (deps_.Logger != nullptr) deps_.Logger->Info("Stopping transaction cleanup");
}

std::int64_t grpcDesktop::cleanupOldTransactions() {
  if (deps_.Store == nullptr) return 0;
  std::int64_t minutes = 0;
  {
    std::shared_lock lock(deps_.Config->lock);
    minutes = deps_.Config->transactionMaxIdleTime;
  }
  if (minutes <= 0) minutes = kDefaultMaxIdleMinutes;
  const std::int64_t removed = deps_.Store->CleanupOld(std::chrono::minutes(minutes));
  if (removed > 0) {
    if (deps_.Logger != nullptr) {
      deps_.Logger->Infof("Cleaned up %d inactive transactions (%d minutes without access)", removed, minutes);
    }
    // The records may have held large scan images.
    malloc_trim(0);
  }
  return removed;
}

}  // namespace kestova::server
