/*
 * Replaces the live configuration and system database with the two files of a backup archive, in
 * two phases. The first extracts both into a temporary folder and can refuse before any live file
 * is touched. The second closes the database, renames the live files aside, renames the extracted
 * ones into place, then loads the configuration and opens the database. When a rename fails, the
 * files already set aside are moved back; when the load or open fails, the new files stay and the
 * reply is a warning.
 */
#include "server/operations/backups/restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server::backups {

namespace {

// libarchive may have no text for an error, so null gets a fixed one. The text belongs to the
// archive handle and has to be read before that is freed.
lib::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return lib::Error(text != nullptr ? text : "unknown archive error");
}

RestoreRefusal Refuse(int status, std::string error) { return {status, std::move(error)}; }

// Copies at most limit + 1 bytes of the current entry into `fd`; gives the
// number copied.
lib::Result<std::uint64_t> CopyEntry(archive* a, int fd, const std::string& path, std::uint64_t limit) {
  // The buffer bounds memory use, so a large database passes through in pieces of at most 256 KiB.
  std::vector<char> buf(256 * 1024);
  std::uint64_t copied = 0;
  // Reading one byte past the limit is what lets the caller tell a full entry from an oversized
  // one. With a limit of 4096, an entry of exactly 4096 bytes gives 4096, while a longer one stops
  // at 4097.
  while (copied <= limit) {
    // Never asks for more than is left up to limit + 1: with a limit of 4096 and 4000 bytes
    // copied, it asks for 97.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit + 1 - copied));
    const la_ssize_t n = archive_read_data(a, buf.data(), want);
    if (n < 0) return ArchiveError(a);
    if (n == 0) break;
    if (auto st = lib::WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), path); !st.ok()) {
      return st.error();
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

}  // namespace

// The first refusal ends the work at once and leaves files already extracted, possibly an
// oversized one, in the folder for the caller to remove. `log` may be null, so it is tested before
// each use.
std::optional<RestoreRefusal> extractBackupEntries(const std::string& archive_path, const std::string& temp_dir,
                                                   logging::Logger* log, const EntryLimits& limits) {
  const int archive_fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  archive* a = archive_read_new();
  // Releases both handles on every return. The archive is freed first because it reads through the
  // descriptor, which archive_read_open_fd leaves for its caller to close.
  struct Closer {
    archive* a;
    int fd;
    ~Closer() {
      archive_read_free(a);
      if (fd >= 0) ::close(fd);
    }
  } closer{a, archive_fd};
  archive_read_support_format_zip_seekable(a);
  if (archive_fd < 0 || archive_read_open_fd(a, archive_fd, 64 * 1024) != ARCHIVE_OK) {
    const lib::Error err = archive_fd < 0 ? lib::SysError("open", archive_path, errno) : ArchiveError(a);
    if (log != nullptr) log->Errorf("API-Backups error opening ZIP file: %v", err);
    return Refuse(500, "failed to open backup");
  }
  std::error_code ec;
  std::filesystem::create_directories(temp_dir, ec);
  // Sets the mode explicitly, since create_directories applies the umask and leaves a folder that
  // already exists unchanged.
  if (!ec) std::filesystem::permissions(temp_dir, std::filesystem::perms::owner_all, ec);
  if (ec) {
    if (log != nullptr) {
      log->Errorf("API-Backups error creating temporary directory: %v", lib::SysError("mkdir", temp_dir, ec.value()));
    }
    return Refuse(500, "failed to create temporary directory");
  }

  bool found_config = false, found_database = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity, so a mere warning still yields a
    // usable entry and goes on; anything worse ends the restore.
    if (rc < ARCHIVE_WARN) {
      if (log != nullptr) log->Errorf("API-Backups error opening ZIP file: %v", ArchiveError(a));
      return Refuse(500, "failed to open backup");
    }
    const char* raw = archive_entry_pathname(entry);
    // The plain name can be null when it does not convert to the current locale. If the UTF-8 form
    // is null too, the name becomes empty and is skipped below as unknown.
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    const std::string name = raw != nullptr ? raw : "";
    // The test for ".." is on the text anywhere, so "a..b" is skipped as well. The exact
    // comparison below would drop all these names too; this branch gives them their own warning.
    if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      if (log != nullptr) log->Warnf("API-Backups suspicious file in backup: %s", name);
      continue;
    }
    const bool is_config = name == "config.json";
    if (!is_config && name != "system.db") {
      if (log != nullptr) log->Warnf("API-Backups unknown file in backup: %s", name);
      continue;
    }
    const std::uint64_t limit = is_config ? limits.config : limits.database;
    const std::string too_large = lib::Sprintf("file %s exceeds maximum allowed size", name);
    // The central directory's size, checked before anything is extracted.
    const std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // The negative test comes first because the cast would turn such a size into a huge number. A
    // size equal to the limit is accepted.
    if (declared < 0 || static_cast<std::uint64_t>(declared) > limit) {
      if (log != nullptr) log->Errorf("API-Backups file %s exceeds size limit: %d > %d", name, declared, limit);
      return Refuse(400, too_large);
    }
    // An entry can carry an accepted name and still be a folder, which has no content to extract.
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (log != nullptr) log->Errorf("API-Backups error opening file %s in ZIP: %v", name, lib::Error("entry is a folder"));
      return Refuse(500, lib::Sprintf("failed to open file %s in backup", name));
    }
    const std::string path = lib::JoinPath({temp_dir, name});
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_TRUNC means
    // that a second entry of the same name replaces the first one's content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open applies only to a newly created file and is reduced by the umask;
    // fchmod sets exactly 0600 in either case.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      // The error is built before the close below, which could overwrite errno.
      const lib::Error err = lib::SysError(fd < 0 ? "open" : "chmod", path, errno);
      if (fd >= 0) ::close(fd);
      if (log != nullptr) log->Errorf("API-Backups error creating temporary file %s: %v", name, err);
      return Refuse(500, lib::Sprintf("failed to create temporary file %s", name));
    }
    auto copied = CopyEntry(a, fd, path, limit);
    // Closed before any result is looked at, so no return below leaks the descriptor. A failed
    // close counts as a failed extraction, because a write error may show up only then.
    const bool closed = ::close(fd) == 0;
    if (!copied.ok() || !closed) {
      const lib::Error err = copied.ok() ? lib::SysError("close", path, errno) : copied.error();
      if (log != nullptr) log->Errorf("API-Backups error extracting file %s: %v", name, err);
      return Refuse(500, lib::Sprintf("failed to extract file %s", name));
    }
    // Catches an entry whose content is larger than its declared size. One declaring 10 bytes but
    // holding 5000 passes the earlier check with a limit of 4096 and is refused here with 4097
    // copied.
    if (*copied > limit) {
      if (log != nullptr) log->Errorf("API-Backups file %s actual size exceeds limit: %d > %d", name, *copied, limit);
      return Refuse(400, too_large);
    }
    (is_config ? found_config : found_database) = true;
  }
  // Checked only after the whole archive is read, since the entries may come in any order. If both
  // are missing, config.json is the one reported.
  if (!found_config) return Refuse(400, "backup does not contain config.json");
  if (!found_database) return Refuse(400, "backup does not contain system.db");
  return std::nullopt;
}

namespace {

// Renames and makes the rename last: the data folder is synced after each.
lib::Status RenameSynced(const std::string& from, const std::string& to, const std::string& dir) {
  // rename replaces an existing target in one step, so a safety copy left from an earlier restore
  // does not block a new one.
  if (::rename(from.c_str(), to.c_str()) != 0) return lib::SysError("rename", from, errno);
  return lib::SyncDir(dir);
}

// lstat does not follow links, so a dangling symbolic link counts as existing and gets set aside
// too.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Used once the new files are in place: status 500 marks the trouble, while "warning" in the body
// sets it apart from a refusal that restored nothing.
void ReplyWarning(Response& res, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("warning");
  w.Key("message");
  w.String(message);
  w.EndObject();
  res.JSONText(500, std::move(out));
}

}  // namespace

// Steps, each followed by a checkpoint of the same name: "restore-extracted",
// "restore-closed", "restore-config-set-aside", "restore-db-set-aside",
// "restore-config-placed", "restore-db-placed", "restore-loaded",
// "restore-opened", "restore-sessions-deleted".
void Backups::apiBackupRestorePOST(Request& req, Response& res) {
  auto name = CheckedFileParam(req, res, "RESTORE", "restore");
  if (!name) return;

  // One restore at a time, and no backup reads the folder meanwhile; the
  // database watcher skips its rounds while this is held.
  auto exclusive = o_.db->HoldForRestore();
  const std::string temp_dir = lib::JoinPath({o_.dataDir, std::string(kRestoreTempDir)});
  // Declared before the extraction, so the folder goes on every return from here on. It is
  // destroyed before `exclusive`, so the removal ends before another restore can start using the
  // same folder.
  struct TempRemover {
    std::string dir;
    ~TempRemover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{temp_dir};
  if (auto refused = extractBackupEntries(Path(*name), temp_dir, log())) {
    return respondErrorObject(res, refused->status, refused->error);
  }
  Checkpoint("restore-extracted");

  // The file watcher neither reloads a half-swapped folder nor writes the
  // running configuration over a briefly missing file.
  ConfigWatchHold watch_hold(*o_.config);
  if (o_.db->IsAvailable()) {
    if (log() != nullptr) log()->Info("API-Backups closing database connection before restore");
  }
  // Closed before the renames, so that no open handle goes on using the old file under its new
  // name.
  o_.db->Close();
  Checkpoint("restore-closed");

  // One file's three places: `path` is the live file, `copy` the safety copy beside it,
  // `extracted` the new file in the temporary folder. `set_aside` records that the live file has
  // been moved to `copy`.
  struct File {
    std::string name, path, copy, extracted;
    bool set_aside = false;
  };
  std::vector<File> files;
  for (std::string_view f : kBackupFiles) {
    const std::string path = lib::JoinPath({o_.dataDir, std::string(f)});
    files.push_back({std::string(f), path, path + std::string(kBeforeRestoreSuffix),
                     lib::JoinPath({temp_dir, std::string(f)})});
  }
  // Undoes the set-aside step and overwrites anything already placed: if config.json was placed
  // and system.db then fails, the old config.json replaces the new one. Files without the flag are
  // left alone, and clearing it makes a second call do nothing.
  auto put_back = [&] {
    for (File& f : files) {
      if (f.set_aside) (void)RenameSynced(f.copy, f.path, o_.dataDir);
      f.set_aside = false;
    }
  };
  // Taken from the configuration still in memory, for reopening the old database if setting files
  // aside fails. The restored database is opened with the value read after LoadShared.
  const lib::Duration open_timeout = o_.config->GetDatabaseOpenTimeout();
  // The current files become the safety copies; without a copy of each the
  // restore does not go on, and what was moved goes back.
  for (File& f : files) {
    // A live file that does not exist needs no copy, so a restore also works into a folder that
    // lacks one.
    if (!Exists(f.path)) continue;
    if (auto st = RenameSynced(f.path, f.copy, o_.dataDir); !st.ok()) {
      if (log() != nullptr) log()->Errorf("API-Backups error backing up current %s: %v", f.name, st);
      put_back();
      if (auto open = o_.db->Open(open_timeout); !open.ok() && log() != nullptr) {
        log()->Errorf("API-Backups error reopening database: %v", open);
      }
      return respondErrorObject(res, 500, "failed to back up current files");
    }
    f.set_aside = true;
    Checkpoint(f.name == "config.json" ? "restore-config-set-aside" : "restore-db-set-aside");
  }
  // Indexed like `files`, which follows kBackupFiles; this and the checkpoint choice below rely on
  // config.json being first there.
  static constexpr const char* kPlaceFailed[] = {"failed to restore configuration", "failed to restore database"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    File& f = files[i];
    // Both extracted files exist at this point, because extractBackupEntries refuses an archive
    // that lacks either.
    if (auto st = RenameSynced(f.extracted, f.path, o_.dataDir); !st.ok()) {
      if (log() != nullptr) log()->Errorf("API-Backups error restoring %s: %v", f.name, st);
      // The database stays closed; the database watcher opens it again once
      // this restore has ended.
      put_back();
      return respondErrorObject(res, 500, kPlaceFailed[i]);
    }
    Checkpoint(i == 0 ? "restore-config-placed" : "restore-db-placed");
  }
  if (log() != nullptr) log()->Infof("API-Backups backup %s successfully restored", *name);

  if (log() != nullptr) log()->Info("API-Backups loading restored configuration");
  // Loaded before the database is opened, since the open timeout comes from the restored
  // configuration. On failure the function returns with the new files in place and without opening
  // the database.
  if (auto st = o_.config->LoadShared(); !st.ok()) {
    if (log() != nullptr) log()->Errorf("API-Backups error loading restored configuration: %v", st);
    return ReplyWarning(res, "backup was restored, but failed to load configuration. Restart the application.");
  }
  Checkpoint("restore-loaded");
  if (log() != nullptr) log()->Info("API-Backups opening restored database");
  if (auto st = o_.db->Open(o_.config->GetDatabaseOpenTimeout()); !st.ok()) {
    if (log() != nullptr) log()->Errorf("API-Backups error opening restored database: %v", st);
    return ReplyWarning(res, "backup was restored, but failed to open database. Restart the application.");
  }
  Checkpoint("restore-opened");
  if (log() != nullptr) log()->Info("API-Backups deleting all sessions from restored database");
  // Runs after the open because it works on the restored database. A missing store or a failed
  // deletion is only logged; the files are already swapped, and the reply stays a success.
  if (!o_.deleteAllSessions) {
    if (log() != nullptr) log()->Warn("API-Backups session store is not available, sessions were not deleted");
  } else if (auto st = o_.deleteAllSessions(); !st.ok()) {
    if (log() != nullptr) log()->Warnf("API-Backups error deleting sessions: %v", st);
  }
  Checkpoint("restore-sessions-deleted");
  // Reached only after the configuration has loaded and the database has opened. Both warning
  // replies return earlier and so leave the safety copies on disk.
  removeRestoreCopies(o_.dataDir);
  if (log() != nullptr) log()->Info("API-Backups logging out user after backup restore");
  res.JSONText(200,
               R"({"status":"success","message":"backup was successfully restored and configuration loaded",)"
               R"("requireLogout":true})");
}

}  // namespace kestova::server::backups
