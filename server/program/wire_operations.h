// Wiring of the operations subsystem into the server program: the task
// scheduler that runs the maintenance tasks, the operations component (the
// daily automatic backup) and the backups behind their routes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

namespace backups {
class Backups;
}
namespace crashreports {
class CrashReports;
}

class HandlerRegistry;

// Fills the scheduler, metrics and operations slots.
void WireOperations(Subsystems& subsystems);

// "apiMetricsGET" over the Server's metrics collector.
void MetricsRouteHandlers(HandlerRegistry& handlers, Server& srv);

// The diagnostics report, the database browser and the live lists.
void DiagnosticsRouteHandlers(HandlerRegistry& handlers, Server& srv);
// The installer store, the update check, the log viewer and the menu badges
// of the Server's data folder, database and application logger.
void OperationsToolHandlers(HandlerRegistry& handlers, Server& srv);

// The backups of the Server's data folder, posting "badge_refresh" to the
// program's hub.
std::shared_ptr<backups::Backups> NewBackups(Server& srv);

// The crash reports of the Server's data folder, posting "badge_refresh"
// to the program's hub; the clean-up after an upload runs on its workers.
std::shared_ptr<crashreports::CrashReports> NewCrashReports(Server& srv);

// A test's hook on the named steps of every backup and restore of this
// process from now on (tests stop or kill a server there); none: no hook.
void SetBackupCheckpoint(std::function<void(std::string_view step)> checkpoint);

}  // namespace kestova::server
