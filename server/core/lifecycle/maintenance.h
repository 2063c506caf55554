// Folders of the operations subsystem that the server prepares at start,
// and the packing of the server's own crash folders of earlier runs.
//
//   if (auto st = server::processServerCrashReports(dataDir, logger); !st.ok())
//     logger->Warnf("Failed to process server crash reports: %v", st);
//   if (auto st = server::initInstallersDir(dataDir); !st.ok()) ... fatal
//   if (auto st = server::initBackupsDir(dataDir); !st.ok()) ... fatal
#pragma once

#include <string>
#include <string_view>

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
// Creates <data>/backup with its parents and removes the temporary files of
// backups that a process left half-written. Error: "failed to create backups
// directory: %v".
lib::Status initBackupsDir(const std::string& data_dir);

// The folders fixed by the two calls above ("" before).
std::string InstallersDir();
std::string InstallersIndexPath();
std::string BackupsDir();

// The files of a backup and of its restore in the data folder: the restore's
// extraction folder, the suffix of the safety copies of "config.json" and
// "system.db" made just before the swap, and the prefix of the folders that
// hold a backup's database snapshot while it is packed.
inline constexpr std::string_view kRestoreTempDir = "temp_restore";
inline constexpr std::string_view kBeforeRestoreSuffix = ".before_restore";
inline constexpr std::string_view kBackupSnapshotPrefix = ".backup-snapshot-";
// "config.json" and "system.db", the two files a backup holds, in that order.
inline constexpr std::string_view kBackupFiles[] = {"config.json", "system.db"};

// Puts the data folder in order after a restore or a backup that a kill cut
// short, before anything reads "config.json" or "system.db": when a safety
// copy exists and either file is missing, every copy is renamed back over
// its file (the state before the restore wins; WARNING "Recovered %s from
// interrupted restore"); the restore's extraction folder and the backups'
// database snapshots are removed. Copies beside both files mean that the
// swap was complete: they stay for completeInterruptedRestore.
void recoverInterruptedRestore(const std::string& data_dir, logging::Logger* logger);
// Whether safety copies of a completed swap are left (see above).
bool interruptedRestorePending(const std::string& data_dir);
// Removes the safety copies, once the restored database is open and its
// login sessions are deleted.
void removeRestoreCopies(const std::string& data_dir);

// The folder of the data folder that keeps the crash reports.
inline constexpr std::string_view kCrashReportsDir = "error-reports";

// mkdir -p with `mode` for every folder it creates; fails when `path` is
// no folder at the end.
lib::Status MakeDirs(const std::string& path, unsigned mode);

// Packs every crash_<date>_<time>_<pid> folder of <data>/crash into
// <data>/error-reports/crash-report_Server_<date>_<time>.zip and removes the
// folder. When that name is taken (another crash of the same second), the
// package is named crash-report_Server_<date>_<time>_<pid>.zip; only when
// that name is taken too does the folder count as packed already and goes.
// Failures of single folders are logged and the folder stays.
// Errors: "failed to create error-reports directory: %w", "failed to read
// crash directory: %w" (a missing crash folder is none).
lib::Status processServerCrashReports(const std::string& data_dir, logging::Logger* logger);

}  // namespace kestova::server
