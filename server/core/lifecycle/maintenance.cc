/*
 * Prepares the server's folders at start and tidies up what earlier runs left behind: half-written
 * archives, restores cut short and crash folders not yet packed. The two init functions fix the
 * folder paths under one mutex, and the getters hand out copies of them. Restore recovery judges
 * only by which files exist in the data folder, so recoverInterruptedRestore has to run before
 * interruptedRestorePending is asked. A crash folder is deleted only once a package of its name is
 * in place, so a run that stops halfway can be repeated.
 */
#include "server/core/lifecycle/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "crashhandler/crashhandler.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::server {

namespace {

std::mutex g_dirs_mu;
std::string g_installers_dir, g_installers_index, g_backups_dir;  // guarded by g_dirs_mu

}  // namespace

lib::Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return lib::Error("empty path");
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/srv/data" gives "/srv" and then, when no
    // slash is left, the whole path.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is the normal case for the upper folders, and also covers another process creating
    // the same folder at this moment.
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return lib::SysError("mkdir", partial, errno);
    }
  }
  // EEXIST also comes back for a plain file, so the end of the path is checked once more. stat
  // follows links, so a link to a folder is accepted.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lib::SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return lib::SysError("mkdir", path, ENOTDIR);
  return {};
}

namespace {

constexpr std::string_view kEmptyInstallersIndex = "{\n  \"installers\": []\n}";

}  // namespace

lib::Status initInstallersDir(const std::string& data_dir) {
  const std::string dir = lib::JoinPath({data_dir, "install"});
  const std::string index = lib::JoinPath({dir, "index.json"});
  {
    // The lock covers only the assignments and not the disk work. The paths are set before the
    // folder is made, so the getters give them even when a step below fails.
    std::lock_guard lock(g_dirs_mu);
    g_installers_dir = dir;
    g_installers_index = index;
  }
  if (auto st = MakeDirs(dir, 0755); !st.ok()) {
    return lib::Errorf("failed to create installers directory: %v", st);
  }
  // Never replaces an index that exists, even one written meanwhile.
  if (auto st = lib::WriteFileAtomic(index, kEmptyInstallersIndex, 0644, lib::AtomicWrite::kCreateOnly);
      !st.ok()) {
    return lib::Errorf("failed to create index.json: %v", st);
  }
  return {};
}

lib::Status initBackupsDir(const std::string& data_dir) {
  const std::string dir = lib::JoinPath({data_dir, "backup"});
  {
    std::lock_guard lock(g_dirs_mu);
    g_backups_dir = dir;
  }
  if (auto st = MakeDirs(dir, 0755); !st.ok()) {
    return lib::Errorf("failed to create backups directory: %v", st);
  }
  // An archive is written under a temporary name and renamed when complete:
  // what is left under such a name was never finished.
  std::error_code ec;
  // Goes by the name alone and cannot tell an abandoned file from one still being written, so this
  // must run before a backup starts. If the folder cannot be read, the loop has no entries and the
  // call still succeeds.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (lib::IsAtomicFileTemp(entry.path().filename().string())) std::filesystem::remove(entry.path(), ec);
  }
  return {};
}

std::string InstallersDir() {
  // The returned copy is made before the lock is released, so the caller can use it freely.
  std::lock_guard lock(g_dirs_mu);
  return g_installers_dir;
}

std::string InstallersIndexPath() {
  std::lock_guard lock(g_dirs_mu);
  return g_installers_index;
}

std::string BackupsDir() {
  std::lock_guard lock(g_dirs_mu);
  return g_backups_dir;
}

// Crash folders of earlier runs --------------------------------------------------

namespace {

// The names of the sub-folders (not following links) of `dir`, sorted.
lib::Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return lib::SysError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir gives null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // Saved first, because closedir may change errno.
      const int e = errno;
      ::closedir(d);
      if (e != 0) return lib::SysError("readdirent", dir, e);
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A link to a folder reports itself as a link here and is left out, as is an entry that
    // vanished since it was read.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  // readdir has no fixed order. Sorting decides which of several crashes of the same second gets
  // the short package name.
  std::sort(names.begin(), names.end());
  return names;
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
lib::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return lib::SysError("remove", path, ec.value());
  return {};
}

// Uses lstat, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void recoverInterruptedRestore(const std::string& data_dir, logging::Logger* logger) {
  // Both flags are gathered over all files before anything is renamed. With "system.db" missing
  // and "config.json" already swapped, both copies go back, so that the two files come from the
  // same state.
  bool copies = false, missing = false;
  for (std::string_view file : kBackupFiles) {
    const std::string path = lib::JoinPath({data_dir, std::string(file)});
    copies = copies || Exists(path + std::string(kBeforeRestoreSuffix));
    missing = missing || !Exists(path);
  }
  if (copies && missing) {
    for (std::string_view file : kBackupFiles) {
      const std::string path = lib::JoinPath({data_dir, std::string(file)});
      const std::string copy = path + std::string(kBeforeRestoreSuffix);
      if (!Exists(copy)) continue;
      if (::rename(copy.c_str(), path.c_str()) != 0) {
        if (logger != nullptr) logger->Errorf("Failed to recover %s from interrupted restore: %v", file,
                                              lib::SysError("rename", copy, errno));
        // One failed rename does not stop the other file from being recovered; the copy stays
        // where it is.
        continue;
      }
      if (logger != nullptr) logger->Warnf("Recovered %s from interrupted restore", file);
    }
    (void)lib::SyncDir(data_dir);
  }
  // Runs whether or not anything was recovered. Errors are ignored, as these are only leftovers.
  std::error_code ec;
  std::filesystem::remove_all(lib::JoinPath({data_dir, std::string(kRestoreTempDir)}), ec);
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
    if (lib::StartsWith(entry.path().filename().string(), kBackupSnapshotPrefix)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

bool interruptedRestorePending(const std::string& data_dir) {
  // One copy is enough. It does not look at the files themselves, so the answer means a completed
  // swap only after recoverInterruptedRestore has put back the copies of an incomplete one.
  for (std::string_view file : kBackupFiles) {
    if (Exists(lib::JoinPath({data_dir, std::string(file)}) + std::string(kBeforeRestoreSuffix))) return true;
  }
  return false;
}

void removeRestoreCopies(const std::string& data_dir) {
  // The result of unlink is ignored, so a missing copy does no harm.
  for (std::string_view file : kBackupFiles) {
    ::unlink((lib::JoinPath({data_dir, std::string(file)}) + std::string(kBeforeRestoreSuffix)).c_str());
  }
  (void)lib::SyncDir(data_dir);
}

lib::Status processServerCrashReports(const std::string& data_dir, logging::Logger* logger) {
  const std::string reports_dir = lib::JoinPath({data_dir, std::string(kCrashReportsDir)});
  const std::string crash_dir = lib::JoinPath({data_dir, "crash"});
  if (auto st = MakeDirs(reports_dir, 0755); !st.ok()) {
    return lib::Errorf("failed to create error-reports directory: %w", st.error());
  }
  auto folders = ListFolders(crash_dir);
  if (!folders.ok()) {
    if (lib::Is(folders.error(), lib::ErrNotExist())) return {};
    return lib::Errorf("failed to read crash directory: %w", folders.error());
  }

  int processed = 0;
  for (const std::string& name : *folders) {
    if (!lib::StartsWith(name, "crash_")) continue;
    const std::vector<std::string> fields = lib::Split(name, "_");
    // "crash", date and time are needed for the package name; the process id may be absent.
    if (fields.size() < 3) {
      if (logger != nullptr) logger->Warnf("Invalid crash report directory name: %s", name);
      continue;
    }
    const std::string stamp = "crash-report_Server_" + fields[1] + "_" + fields[2];
    std::string report = stamp + ".zip";
    if (fields.size() > 3 && Exists(lib::JoinPath({reports_dir, report}))) {
      // Another crash of the same second: the name takes the process id.
      const std::size_t pid_at = fields[0].size() + fields[1].size() + fields[2].size() + 3;
      report = stamp + "_" + name.substr(pid_at) + ".zip";
    }
    const std::string report_path = lib::JoinPath({reports_dir, report});
    const std::string folder_path = lib::JoinPath({crash_dir, name});

    // Reached when the longer name is taken too, or when a folder without a process id finds its
    // package present.
    if (Exists(report_path)) {
      if (logger != nullptr) logger->Debugf("Crash report already processed: %s", name);
      if (auto st = RemoveTree(folder_path); !st.ok() && logger != nullptr) {
        logger->Warnf("Failed to remove processed crash directory %s: %v", name, st);
      }
      continue;
    }

    // Written under a temporary name, so that a start cut short never
    // leaves a partial package that the next start takes as done.
    auto file = lib::AtomicFile::Create(report_path, 0644);
    if (!file.ok()) {
      if (logger != nullptr) logger->Errorf("Failed to create ZIP file %s: %v", report, file.error());
      continue;
    }
    lib::Status packed =
        crashhandler::CreateReportPackage([&file](std::string_view chunk) { return file->Write(chunk); }, {name});
    // The package gets its final name only here. On a failure the folder is kept, so the next
    // start tries again.
    if (packed.ok()) packed = file->Commit();
    if (!packed.ok()) {
      if (logger != nullptr) logger->Errorf("Failed to create crash report package for %s: %v", name, packed);
      continue;
    }
    if (logger != nullptr) logger->Infof("Processed server crash report: %s -> %s", name, report);
    // A folder that cannot be removed is only logged, as its package is already complete.
    if (auto st = RemoveTree(folder_path); !st.ok() && logger != nullptr) {
      logger->Warnf("Failed to remove crash directory %s: %v", name, st);
    }
    ++processed;
  }
  if (processed > 0 && logger != nullptr) logger->Infof("Processed %d server crash report(s)", processed);
  return {};
}

}  // namespace kestova::server
