// Backups of the server's state: ZIP archives in the backup folder holding
// "config.json" and "system.db" of the data folder, their four
// administrator routes, the daily automatic backup with the clean-up of old
// ones, and the restore of an archive while the server runs (restore.h).
//
//   backups::Options o;
//   o.dataDir = srv.dataDir();
//   o.backupsDir = BackupsDir();
//   o.db = srv.DB.get();
//   o.config = &srv.Config;
//   o.notify = [](const std::string& type) { NotifyHub(type); };
//   auto b = std::make_shared<backups::Backups>(std::move(o));
//   for (auto& [name, h] : b->Handlers()) handlers.Register(name, h);
//   scheduler task: [b](const lib::ContextPtr&) { return b->AutomaticBackupTask(); }
//
// An archive is written under a temporary name and renamed into place once
// complete (mode 0600), so a half-written backup never carries a ".zip"
// name. Its "system.db" entry is a consistent snapshot of the open database
// (taken beside the data folder's files and removed afterwards), or the file
// as it is while the database is closed; both entries carry their file's
// modification time and mode. A backup holds the database's restore lock
// shared, so it never reads a folder in the middle of a restore.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::crashhandler {
class ZipStreamWriter;
}

namespace kestova::server {

class tSystemDatabase;
struct tConfig;

namespace backups {

// The largest "system.db" a restore takes; no backup writes a larger one.
inline constexpr std::uint64_t kDatabaseLimit = 2147483648ull;  // 2 GiB
// The largest "config.json" a restore takes.
inline constexpr std::uint64_t kConfigLimit = 10485760ull;  // 10 MiB
// Automatic backups older than this are deleted by the daily run.
inline constexpr lib::Duration kAutomaticBackupAge = std::chrono::hours(720);

struct Options {
  std::string dataDir;                // "config.json", "system.db", "temp_restore"
  std::string backupsDir;             // where the archives live
  tSystemDatabase* db = nullptr;      // the system database (required)
  tConfig* config = nullptr;          // loaded again by a restore (required)
  const lib::Clock* clock = nullptr;  // none: the system clock
  logging::Logger* logger = nullptr;  // none: nothing is logged
  // Posts an administrator notification ("badge_refresh") without waiting.
  std::function<void(const std::string& type)> notify;
  // Deletes every login session; none: the server has no session store.
  std::function<lib::Status()> deleteAllSessions;
  // Called at the named steps of a backup and a restore (tests stop a
  // server there); see restore.cc and backups.cc for the names.
  std::function<void(std::string_view step)> checkpoint;
};

// One backup as listed and returned.
struct tBackup {
  std::string Filename;
  std::int64_t Size = 0;
  lib::Time Created;  // the file's modification time
  bool IsAutomatic = false;
  static const lib::RecordInfo& Describe();
};

// True when the name, lower-cased, starts with "auto_".
bool IsAutomaticBackup(std::string_view name);

// Adds the file at `source` to the archive as `entry`, with the file's time
// and mode. Errors: "opening file %s for backup: %w", "getting file info
// for %s: %w", "creating ZIP header for %s: %w", "creating ZIP writer for
// %s: %w", "copying %s to ZIP: %w".
lib::Status addFileToZip(crashhandler::ZipStreamWriter& zip, const std::string& source, std::string_view entry);

class Backups {
 public:
  explicit Backups(Options opts);

  // Writes "auto_<local time>.zip" (replacing a file of that name); gives
  // the file name. Errors: "creating ZIP file: %w", "adding config.json:
  // %w", "adding system.db: %w", "closing ZIP: %w", "getting backup info: %w".
  lib::Result<std::string> CreateAutomaticBackup();
  // Deletes the automatic backups modified more than 30 days ago; gives how
  // many. Error: "reading backup directory: %w".
  lib::Result<int> CleanupOldAutomaticBackups();
  // The daily "automatic-backup" task: backup, clean-up, "badge_refresh".
  lib::Status AutomaticBackupTask();

  // The route handlers under their names in the route table.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiBackupsListGET(Request& req, Response& res);
  void apiBackupsPOST(Request& req, Response& res);
  void apiBackupDELETE(Request& req, Response& res);
  void apiBackupDownloadGET(Request& req, Response& res);
  void apiBackupRestorePOST(Request& req, Response& res);  // restore.cc

 private:
  // Which step of writing an archive failed.
  enum class Step { kCreate, kConfig, kDatabase, kClose };
  struct WriteFailure {
    Step step;
    lib::Error err;
  };
  // Writes the archive to `path` (kReplace or, for manual ones, kCreateOnly
  // reporting an existing file through `existed`).
  std::optional<WriteFailure> WriteArchive(const std::string& path, bool create_only, bool* existed);
  // Adds the database: a snapshot of the open store, else the file.
  lib::Status AddDatabase(crashhandler::ZipStreamWriter& zip);
  // The checked file name of the delete, download and restore routes, or
  // nullopt after the reply. `op` names the route in the log ("DELETE").
  std::optional<std::string> CheckedFileParam(Request& req, Response& res, std::string_view op,
                                              std::string_view verb);
  std::string Path(std::string_view name) const;
  std::string LocalStamp() const;
  void Notify() const;
  void Checkpoint(std::string_view step) const;
  logging::Logger* log() const;

  Options o_;
  std::mutex manual_mu_;  // one manual backup at a time: from its free name to its rename
};

}  // namespace backups
}  // namespace kestova::server
