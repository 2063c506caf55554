// Folders of the operations subsystem that the server prepares at start,
// and the packing of the server's own crash folders of earlier runs.
//
//   if (auto st = server::processServerCrashReports(dataDir, logger); !st.ok())
//     logger->Warnf("Failed to process server crash reports: %v", st);
//   if (auto st = server::initInstallersDir(dataDir); !st.ok()) ... fatal
//   if (auto st = server::initBackupsDir(dataDir); !st.ok()) ... fatal
#pragma once

#include <string>

#include "lib/error.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// Creates <data>/install (0755) and, when missing, its index.json holding
// {"installers": []} (two-space form, mode 0644); an existing index is never
// rewritten. Errors: "failed to create installers directory: %v",
// "failed to create index.json: %v".
lib::Status initInstallersDir(const std::string& data_dir);
// Creates <data>/backup with its parents. Error: "failed to create backups
// directory: %v".
lib::Status initBackupsDir(const std::string& data_dir);

// The folders fixed by the two calls above ("" before).
std::string InstallersDir();
std::string InstallersIndexPath();
std::string BackupsDir();

// Packs every crash_<date>_<time>_<pid> folder of <data>/crash into
// <data>/error-reports/crash-report_Server_<date>_<time>.zip and removes the
// folder. Failures of single folders are logged and the folder stays.
// Errors: "failed to create error-reports directory: %w", "failed to read
// crash directory: %w" (a missing crash folder is none).
lib::Status processServerCrashReports(const std::string& data_dir, logging::Logger* logger);

}  // namespace kestova::server
