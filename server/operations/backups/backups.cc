/*
 * Packs "config.json" and "system.db" into ZIP archives, and lists, serves, deletes and ages the
 * archives in the backup folder. The create route and the daily task both go through WriteArchive,
 * which reports the step that failed as an enum value; each caller turns that value into its own
 * message through a table in the same order. Delete and download first pass CheckedFileParam,
 * which sends the refusal itself, so a handler just returns when it gets no name. Manual backups
 * run one after another under `manual_mu_`; automatic ones do without it because their name prefix
 * is refused to manual ones.
 */
#include "server/operations/backups/backups.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "crashhandler/zip_writer.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/filename.h"
#include "server/core/http/router/web_pages.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server::backups {

namespace {

constexpr int kZipLevel = 9;
// Bounds the search for a free name: suffixes "_1" to "_1000" are tried, then the request fails
// instead of looping on.
constexpr int kMaxNameTries = 1000;

// {"name": text} of a manual backup; missing or empty picks a name.
struct apiBackupCreatePayload {
  // Taken without an extension: the handler appends ".zip" whatever the text ends in, so "x.zip"
  // is stored as "x.zip.zip".
  std::string Name;
  static const lib::RecordInfo& Describe() {
    using Self = apiBackupCreatePayload;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid; C++ makes this first initialisation happen once even when threads race for it.
    static const lib::RecordInfo info =
        lib::RecordBuilder<Self>("apiBackupCreatePayload").KESTOVA_FIELD(Name, "name", kAlways).Build();
    return info;
  }
};

struct apiBackupsResponsePayload {
  std::string Status;
  std::vector<tBackup> Backups;
  // The absolute path of the backup folder, or the configured path as it stands when it can't be
  // made absolute.
  std::string Directory;
  static const lib::RecordInfo& Describe() {
    using Self = apiBackupsResponsePayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiBackupsResponsePayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Backups, "backups", kAlways)
        .KESTOVA_FIELD(Directory, "directory", kAlways)
        .Build();
    return info;
  }
};

struct apiBackupCreatedPayload {
  std::string Status;
  tBackup Backup;
  static const lib::RecordInfo& Describe() {
    using Self = apiBackupCreatedPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiBackupCreatedPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Backup, "backup", kAlways)
        .Build();
    return info;
  }
};

// Keeps the nanoseconds, so files written within the same second still sort and compare by age.
// The local zone matters where the time is split into calendar fields, as in the clean-up's log
// line.
lib::Time ModTime(const struct stat& st) {
  return lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
}

// `st` must come from a stat of the same `name`. Callers use stat and not lstat, so for a link the
// size and time are those of its target.
tBackup BackupOf(const std::string& name, const struct stat& st) {
  return {.Filename = name, .Size = st.st_size, .Created = ModTime(st), .IsAutomatic = IsAutomaticBackup(name)};
}

// Uses lstat so that a dangling link counts as a taken name. A failure of lstat for whatever
// reason reads as "free"; the create-only commit in WriteArchive still catches a file that is
// there after all.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names of the entries of `dir` that are no folders (links not followed).
lib::Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overloads keep a read failure from throwing. A failed increment sets `ec` and
  // ends the loop, and the check after the loop turns the partial list into an error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec` so that one entry whose type can't be read doesn't end the listing;
    // such an entry is listed, and callers stat it themselves. A link to a folder is listed too,
    // which is why callers test S_ISDIR again.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return lib::SysError("open", dir, ec.value());
  return names;
}

// Adds an open file to the archive with `info` in its headers.
lib::Status CopyIntoZip(crashhandler::ZipStreamWriter& zip, int fd, const std::string& source, std::string_view entry,
                        const crashhandler::EntryInfo& info) {
  if (auto st = zip.CreateEntry(entry, info); !st.ok()) return lib::Errorf("creating ZIP writer for %s: %w", entry, st.error());
  // One fixed buffer on the heap keeps memory use the same for a small configuration and a
  // database of 2 GiB.
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read before data arrived is no failure; the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Errorf("copying %s to ZIP: %w", source, lib::SysError("read", source, errno));
    // End of file is the way out with success, so an empty source gives an entry without data. A
    // short read merely leads to another round.
    if (n == 0) return {};
    if (auto st = zip.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st.ok()) {
      return lib::Errorf("copying %s to ZIP: %w", source, st.error());
    }
  }
}

// Opens `source` and adds it as `entry`, with the headers of `header_of`
// (the file itself when empty), refusing a file above `limit` bytes.
lib::Status AddFile(crashhandler::ZipStreamWriter& zip, const std::string& source, std::string_view entry,
                    const std::string& header_of, std::uint64_t limit) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Errorf("opening file %s for backup: %w", source, lib::SysError("open", source, errno));
  // Declared right after the open succeeded, so the descriptor is closed on each return below,
  // including those taken while copying.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so size, time and mode belong to the file being
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return lib::Errorf("getting file info for %s: %w", source, lib::SysError("stat", source, errno));
  // Checked before the entry is created, so a refused file adds nothing to the archive. The limit
  // itself is allowed: with kDatabaseLimit, 2147483648 bytes pass and 2147483649 are refused.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return lib::Errorf("%s of %d bytes exceeds the restore limit of %d bytes", entry, st.st_size, limit);
  }
  // Starts as the file's own data and is overwritten when `header_of` names another file. Size and
  // content still come from `source`; just the time and mode are borrowed.
  struct stat head = st;
  if (!header_of.empty() && ::stat(header_of.c_str(), &head) != 0) {
    return lib::Errorf("creating ZIP header for %s: %w", source, lib::SysError("stat", header_of, errno));
  }
  return CopyIntoZip(zip, fd, source, entry, {ModTime(head), static_cast<std::uint32_t>(head.st_mode)});
}

}  // namespace

const lib::RecordInfo& tBackup::Describe() {
  using Self = tBackup;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tBackup")
      .KESTOVA_FIELD(Filename, "filename", kAlways)
      .KESTOVA_FIELD(Size, "size", kAlways)
      .KESTOVA_FIELD(Created, "created", kAlways)
      .KESTOVA_FIELD(IsAutomatic, "isAutomatic", kAlways)
      .Build();
  return info;
}

// Ignores case and looks at the start alone: "Auto_Test" is automatic, "my auto_x" is not. The
// create route and the list share this test; the clean-up repeats the prefix check and also wants
// ".zip".
bool IsAutomaticBackup(std::string_view name) { return lib::StartsWith(lib::AsciiLower(name), "auto_"); }

lib::Status addFileToZip(crashhandler::ZipStreamWriter& zip, const std::string& source, std::string_view entry) {
  // No size can exceed UINT64_MAX, so the limit check is off here, and the empty `header_of` makes
  // the file supply its own time and mode.
  return AddFile(zip, source, entry, "", UINT64_MAX);
}

Backups::Backups(Options opts) : o_(std::move(opts)) {}

logging::Logger* Backups::log() const { return o_.logger; }

std::string Backups::Path(std::string_view name) const { return lib::JoinPath({o_.backupsDir, std::string(name)}); }

// Local time to the second, with hyphens in place of colons so that it can be part of a file name:
// "2025-06-02_08-30-00". Two calls in the same second give the same stamp; automatic backups then
// replace, manual ones get a suffix.
std::string Backups::LocalStamp() const {
  const lib::Time::Civil c = (o_.clock != nullptr ? *o_.clock : lib::SystemClock()).Now().Local().civil();
  return lib::Sprintf("%04d-%02d-%02d_%02d-%02d-%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void Backups::Notify() const {
  // The callback is optional, and calling an empty std::function would throw.
  if (o_.notify) o_.notify("badge_refresh");
}

void Backups::Checkpoint(std::string_view step) const {
  if (o_.checkpoint) o_.checkpoint(step);
}

// Archives -----------------------------------------------------------------------

lib::Status Backups::AddDatabase(crashhandler::ZipStreamWriter& zip) {
  const std::string db_path = lib::JoinPath({o_.dataDir, "system.db"});
  // No store means the database is closed; its file is then archived directly, with its own time
  // and mode.
  SystemStorePtr store = o_.db != nullptr ? o_.db->GetDB() : nullptr;
  if (!store) return AddFile(zip, db_path, "system.db", "", kDatabaseLimit);
  // A consistent copy of the open store, beside the data folder's files
  // (never in the backup folder), removed on every path.
  std::string dir = lib::JoinPath({o_.dataDir, std::string(kBackupSnapshotPrefix) + "XXXXXX"});
  // mkdtemp writes the chosen letters over the six X in place, so `dir` must be a writable string
  // and holds the real folder name afterwards. The folder is created with mode 0700, which keeps
  // other users from the copy.
  if (::mkdtemp(dir.data()) == nullptr) return lib::SysError("create snapshot folder in", o_.dataDir, errno);
  // Removes the snapshot when the function returns, also when CopyTo or AddFile failed. The
  // error_code overload keeps the destructor from throwing; a folder that can't be removed is left
  // without changing the result.
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{dir};
  const std::string snapshot = lib::JoinPath({dir, "system.db"});
  if (auto st = store->CopyTo(snapshot); !st.ok()) return lib::Errorf("taking a snapshot of %s: %w", db_path, st.error());
  // The limit applies to the snapshot, since that is what gets archived. `db_path` supplies the
  // headers: the snapshot's own time would be the moment of the backup and its mode that of a
  // temporary file.
  return AddFile(zip, snapshot, "system.db", db_path, kDatabaseLimit);
}

// Gives nullopt on success, and also when `create_only` found the name taken; such a caller must
// look at `*existed` before it trusts that its archive is there. The restore lock is taken before
// the first source file is read and held until return, so both entries come from the same side of
// a restore. An early return drops the uncommitted file, and the target name stays untouched.
std::optional<Backups::WriteFailure> Backups::WriteArchive(const std::string& path, bool create_only, bool* existed) {
  auto file = lib::AtomicFile::Create(path, 0600);
  if (!file.ok()) return WriteFailure{Step::kCreate, file.error()};
  // The restore swaps the files under this lock held exclusively.
  auto hold = o_.db->HoldForBackup();
  // Holds `file` by reference, so `file` has to be declared before the sink and the ZIP writer and
  // outlive both.
  const crashhandler::Writer sink = [&file](std::string_view bytes) { return file->Write(bytes); };
  crashhandler::ZipStreamWriter zip(sink, kZipLevel);
  if (auto st = addFileToZip(zip, lib::JoinPath({o_.dataDir, "config.json"}), "config.json"); !st.ok()) {
    return WriteFailure{Step::kConfig, st.error()};
  }
  if (auto st = AddDatabase(zip); !st.ok()) return WriteFailure{Step::kDatabase, st.error()};
  // Writes the ZIP's central directory, which readers need to find the entries, so it must come
  // before the commit.
  if (auto st = zip.Close(); !st.ok()) return WriteFailure{Step::kClose, st.error()};
  // At this point the archive is complete but still under its temporary name.
  Checkpoint("backup-written");
  // A failed commit is reported as kClose too, so callers need four messages and not five.
  lib::Status st = file->Commit(create_only ? lib::AtomicWrite::kCreateOnly : lib::AtomicWrite::kReplace, existed);
  if (!st.ok()) return WriteFailure{Step::kClose, st.error()};
  return std::nullopt;
}

lib::Result<std::string> Backups::CreateAutomaticBackup() {
  const std::string name = "auto_" + LocalStamp() + ".zip";
  const std::string path = Path(name);
  if (auto failed = WriteArchive(path, /*create_only=*/false, nullptr)) {
    // Indexed by Step, so the order must match the enum: a failure in AddDatabase is kDatabase,
    // index 2, and gives "adding system.db: %w".
    static constexpr std::array<const char*, 4> kFormats = {"creating ZIP file: %w", "adding config.json: %w",
                                                           "adding system.db: %w", "closing ZIP: %w"};
    return lib::Errorf(kFormats[static_cast<std::size_t>(failed->step)], failed->err);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lib::Errorf("getting backup info: %w", lib::SysError("stat", path, errno));
  if (log() != nullptr) log()->Infof("[AutoBackup] Created automatic backup: %s (size: %d bytes)", name, st.st_size);
  return name;
}

// A file that can't be examined or deleted is logged and passed over; just a folder that can't be
// read gives an error. The count covers the files really removed.
lib::Result<int> Backups::CleanupOldAutomaticBackups() {
  auto names = ListFiles(o_.backupsDir);
  if (!names.ok()) return lib::Errorf("reading backup directory: %w", names.error());
  // 720 hours back: at 2025-06-02 08:30 the cutoff is 2025-05-03 08:30, so a file last modified on
  // 2025-05-02 goes.
  const lib::Time cutoff = (o_.clock != nullptr ? *o_.clock : lib::SystemClock()).Now().Add(-kAutomaticBackupAge);
  int deleted = 0;
  for (const std::string& name : *names) {
    const std::string lower = lib::AsciiLower(name);
    // Needs both ends of the name, without regard to case: "AUTO_upper.zip" is a candidate, while
    // "auto_notes.txt" and "manual.zip" stay at whatever age.
    if (!lib::StartsWith(lower, "auto_") || !lib::EndsWith(lower, ".zip")) continue;
    const std::string path = Path(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (log() != nullptr) log()->Warnf("[AutoBackup] Error getting file info for %s: %v", name, lib::SysError("stat", path, errno));
      continue;
    }
    // The comparison is strict, so a file modified exactly at the cutoff stays. The folder test
    // catches links to folders, which ListFiles lets through.
    if (S_ISDIR(st.st_mode) || !(ModTime(st) < cutoff)) continue;
    if (::unlink(path.c_str()) != 0) {
      if (log() != nullptr) log()->Errorf("[AutoBackup] Error deleting old backup %s: %v", name, lib::SysError("remove", path, errno));
      continue;
    }
    const lib::Time::Civil c = ModTime(st).civil();
    if (log() != nullptr) {
      log()->Infof("[AutoBackup] Deleted old automatic backup: %s (created: %s)", name,
                   lib::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day));
    }
    ++deleted;
  }
  return deleted;
}

// The clean-up runs only after a new backup succeeded, so a series of failing runs doesn't use up
// the older archives. If the clean-up fails, the new archive stays but the task returns the error
// and posts no notification.
lib::Status Backups::AutomaticBackupTask() {
  auto name = CreateAutomaticBackup();
  if (!name.ok()) {
    if (log() != nullptr) log()->Errorf("[AutoBackup] Failed to create automatic backup: %v", name.error());
    return name.error();
  }
  if (log() != nullptr) log()->Infof("[AutoBackup] Successfully created automatic backup: %s", *name);
  auto deleted = CleanupOldAutomaticBackups();
  if (!deleted.ok()) {
    if (log() != nullptr) log()->Errorf("[AutoBackup] Failed to cleanup old backups: %v", deleted.error());
    return deleted.error();
  }
  if (*deleted > 0 && log() != nullptr) log()->Infof("[AutoBackup] Cleaned up %d old automatic backup(s)", *deleted);
  Notify();
  return {};
}

// Routes -------------------------------------------------------------------------

std::vector<std::pair<std::string, HandlerFunc>> Backups::Handlers() {
  // The handlers keep a plain `this`, so the Backups object must outlive the route table they are
  // registered in.
  auto bind = [this](void (Backups::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  return {{"apiBackupsListGET", bind(&Backups::apiBackupsListGET)},
          {"apiBackupsPOST", bind(&Backups::apiBackupsPOST)},
          {"apiBackupDELETE", bind(&Backups::apiBackupDELETE)},
          {"apiBackupDownloadGET", bind(&Backups::apiBackupDownloadGET)},
          {"apiBackupRestorePOST", bind(&Backups::apiBackupRestorePOST)}};
}

void Backups::apiBackupsListGET(Request&, Response& res) {
  auto names = ListFiles(o_.backupsDir);
  if (!names.ok()) {
    if (log() != nullptr) log()->Errorf("API-Backups error reading directory: %v", names.error());
    return respondErrorObject(res, 500, "failed to load list of backups");
  }
  apiBackupsResponsePayload reply{.Status = "success"};
  for (const std::string& name : *names) {
    // Also hides archives still being written: a temporary name such as ".weekly.zip.tmp-a1B2c3"
    // doesn't end in ".zip".
    if (!lib::EndsWith(lib::AsciiLower(name), ".zip")) continue;
    const std::string path = Path(name);
    struct stat st {};
    // A file can vanish between the listing and this call; it is left out with a warning, and the
    // rest of the list is still sent.
    if (::stat(path.c_str(), &st) != 0) {
      if (log() != nullptr) log()->Warnf("API-Backups error getting file info %s: %v", name, lib::SysError("stat", path, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    reply.Backups.push_back(BackupOf(name, st));
  }
  // Newest first. std::sort is not stable, so archives with equal times come in no fixed order.
  std::sort(reply.Backups.begin(), reply.Backups.end(),
            [](const tBackup& a, const tBackup& b) { return a.Created > b.Created; });
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(o_.backupsDir, ec);
  reply.Directory = ec ? o_.backupsDir : absolute.string();
  respondRecord(res, 200, reply);
}

void Backups::apiBackupsPOST(Request& req, Response& res) {
  apiBackupCreatePayload body;
  // On false the reply has been sent already, so nothing more may be written to `res`.
  if (!bindJSON(req, res, body)) return;
  std::string name;
  if (!body.Name.empty()) {
    auto clean = sanitizeFilename(body.Name);
    if (!clean.ok()) {
      if (log() != nullptr) {
        log()->Errorf("API-Backups invalid backup name: %v", clean.error());
        log()->Warn("Invalid backup filename", "error", clean.error().message(), "filename", body.Name);
      }
      return respondErrorObject(res, 400, "Invalid backup filename");
    }
    // Tests the cleaned name, since cleaning can change its start by dropping a path. A manual
    // backup stored as "auto_x.zip" would be deleted by the clean-up once it is 30 days old.
    if (IsAutomaticBackup(*clean)) {
      return respondErrorObject(res, 400,
                                "Backup name cannot start with 'auto_' - this prefix is reserved for automatic backups");
    }
    name = *clean + ".zip";
  } else {
    name = "backup_" + LocalStamp() + ".zip";
  }

  // Held from the search for a free name to the reply. Without it two requests for "weekly" could
  // both settle on "weekly_1.zip", and one would lose its finished archive to the collision.
  std::lock_guard serial(manual_mu_);
  // The free name is taken again when a file of that name appeared while
  // the archive was written (by something other than this server).
  for (int pass = 0;; ++pass) {
    // On a second pass `name` may already carry a suffix, which is then extended: if
    // "weekly_1.zip" was taken meanwhile, the next candidate is "weekly_1_1.zip".
    if (FileExists(Path(name))) {
      // Splits at the last dot, so the number goes before the final extension: "x.zip.zip" has the
      // base "x.zip" and becomes "x.zip_1.zip".
      const std::size_t dot = name.rfind('.');
      const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
      const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
      std::string free;
      for (int n = 1; n <= kMaxNameTries && free.empty(); ++n) {
        std::string candidate = lib::Sprintf("%s_%d%s", base, n, ext);
        if (!FileExists(Path(candidate))) free = std::move(candidate);
      }
      if (free.empty()) return respondErrorObject(res, 500, "failed to find available file name");
      name = std::move(free);
      if (log() != nullptr) log()->Infof("API-Backups auto-renamed backup to: %s", name);
    }
    bool existed = false;
    if (auto failed = WriteArchive(Path(name), /*create_only=*/true, &existed)) {
      struct Reply {
        const char* log;
        const char* text;
      };
      // In the order of Step, like the table of the automatic backup. The client gets the fixed
      // text; paths and system errors go to the log alone.
      static constexpr std::array<Reply, 4> kReplies = {
          Reply{"API-Backups error creating ZIP file: %v", "failed to create backup file"},
          Reply{"API-Backups error adding config.json: %v", "failed to add configuration file to backup"},
          Reply{"API-Backups error adding system.db: %v", "failed to add database to backup"},
          Reply{"API-Backups error closing ZIP: %v", "failed to complete backup"}};
      const Reply& r = kReplies[static_cast<std::size_t>(failed->step)];
      if (log() != nullptr) log()->Errorf(r.log, failed->err);
      return respondErrorObject(res, 500, r.text);
    }
    if (!existed) break;
    // A second collision ends the request, because each further pass would write the whole archive
    // again.
    if (pass > 0) return respondErrorObject(res, 500, "failed to find available file name");
  }

  const std::string path = Path(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (log() != nullptr) log()->Errorf("API-Backups error getting file info: %v", lib::SysError("stat", path, errno));
    return respondErrorObject(res, 500, "failed to get backup information");
  }
  if (log() != nullptr) log()->Infof("API-Backups created new backup: %s (size: %d bytes)", name, st.st_size);
  Notify();
  respondRecord(res, 201, apiBackupCreatedPayload{.Status = "success", .Backup = BackupOf(name, st)});
}

// Checks in a fixed order: empty, malformed and non-ZIP names get 400, and a missing file or a
// folder gets 404. Callers must use the returned name and not the parameter, since cleaning may
// have changed it: "../BACKUP.ZIP" comes back as "BACKUP.ZIP".
std::optional<std::string> Backups::CheckedFileParam(Request& req, Response& res, std::string_view op,
                                                     std::string_view verb) {
  const std::string sent = req.Param("filename");
  if (sent.empty()) {
    respondErrorObject(res, 400, "file name is required");
    return std::nullopt;
  }
  auto clean = sanitizeFilename(sent);
  if (!clean.ok()) {
    if (log() != nullptr) {
      log()->Errorf("API-Backups %s invalid file name '%s': %v", op, sent, clean.error());
      log()->Warn("Invalid backup filename", "error", clean.error().message(), "filename", sent);
    }
    respondErrorObject(res, 400, "Invalid filename");
    return std::nullopt;
  }
  // Keeps the routes away from other files that happen to lie in the backup folder.
  if (!lib::EndsWith(lib::AsciiLower(*clean), ".zip")) {
    respondErrorObject(res, 400, lib::Sprintf("can only %s ZIP files", verb));
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(Path(*clean).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    respondErrorObject(res, 404, "backup not found");
    return std::nullopt;
  }
  return *clean;
}

void Backups::apiBackupDELETE(Request& req, Response& res) {
  auto name = CheckedFileParam(req, res, "DELETE", "delete");
  if (!name) return;
  // If the file vanished after the check above, this fails and the reply is 500, not 404.
  if (::unlink(Path(*name).c_str()) != 0) {
    if (log() != nullptr) log()->Errorf("API-Backups error deleting file: %v", lib::SysError("remove", Path(*name), errno));
    return respondErrorObject(res, 500, "failed to delete backup");
  }
  if (log() != nullptr) log()->Infof("API-Backups deleted backup: %s", *name);
  Notify();
  res.JSONText(200, R"({"status":"success","message":"backup was deleted"})");
}

void Backups::apiBackupDownloadGET(Request& req, Response& res) {
  auto name = CheckedFileParam(req, res, "DOWNLOAD", "download");
  if (!name) return;
  // Set before ServeFile, which sends the headers along with the content.
  const std::string shown = setAttachmentFilenameHeader(req, res, *name, "backup.zip");
  ServeFile(req, res, Path(*name), shown);
}

}  // namespace kestova::server::backups
