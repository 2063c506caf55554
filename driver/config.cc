/*
 * Settles where the driver keeps its files, then reads and writes its configuration and device id
 * there. The calls share one Driver: initDataDir sets shared and dataDir, and the others build
 * their paths from dataDir, so it has to succeed first. Load replaces d.config on every path, even
 * when it returns an error, and turns to Save when there is no file. Save writes the values it is
 * given and leaves d.config alone.
 */
#include "driver/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "datadir/datadir.h"
#include "datadir/machine_guid.h"
#include "driver/config_watcher.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "logging/logger.h"

namespace kestova::driver {

namespace {

// The config tool, run by root, saves what the root service trusts: the file
// is root's and nobody else may change it.
constexpr unsigned kConfigFileMode = 0644;

lib::Status LookUpUser(FolderRule& rule) {
  const uid_t uid = ::geteuid();
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns its error number directly and reports an unknown user as 0 with a null
  // result, so both are checked.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return lib::Errorf("failed to get current user: %w", lib::SysError("getpwuid", "", rc));
  if (found == nullptr) return lib::Errorf("failed to get current user: unknown user id %d", static_cast<unsigned>(uid));
  rule.uid = uid;
  rule.home = found->pw_dir;
  return {};
}

// Depends on d.shared, so it is right only once initDataDir has set that.
datadir::Profile FolderProfile(const Driver& d) { return d.shared ? datadir::Profile::kPublic : datadir::Profile::kUser; }

}  // namespace

Driver::Driver() : machineGUID([] { return datadir::GetMachineGUID(); }) {}
// The body runs before the members are destroyed, so the link goes while the rest of the Driver
// still exists.
Driver::~Driver() { link.reset(); }

lib::Status initDataDir(Driver& d) {
  // A copy, so a looked-up uid and home do not end up in d.folder. A rule with a preset uid skips
  // the lookup and must bring its own home, unless the uid is 0.
  FolderRule rule = d.folder;
  if (!rule.uid) {
    if (auto st = LookUpUser(rule); !st.ok()) return st;
  }
  // Set before FolderProfile(d) reads it below. With uid 1000 and home /home/a the path is
  // /home/a/.kestova-desktop.
  d.shared = *rule.uid == 0;
  const std::string path = d.shared ? lib::JoinPath({rule.root, std::string(datadir::kWorkstationAppName)})
                                    : lib::JoinPath({rule.home, ".kestova-desktop"});
  d.log->Debug("Data directory (shared with Desktop)", "path", path);
  if (auto st = datadir::InitAt(path, FolderProfile(d), d.log, /*useElevation=*/d.shared); !st.ok()) return st;
  d.dataDir = path;
  return {};
}

std::string configPath(const Driver& d) {
  return lib::JoinPath({d.dataDir, std::string(clientconfig::kConfigFileName)});
}

lib::Status Load(Driver& d) {
  d.log->Debug("Loading configuration...");
  clientconfig::tConfig cfg;
  const std::string path = configPath(d);
  d.log->Debug("Config file path", "path", path);
  auto text = lib::ReadFile(path);
  if (!text.ok() && lib::Is(text.error(), lib::ErrNotExist())) {
    d.log->Info("Config file not found, creating with defaults", "error", text.error().message());
    // Done before saving, so the defaults are in force even if the write fails.
    d.config.Replace(cfg);
    return Save(d, cfg);
  }
  if (!text.ok()) {
    // An existing file that cannot be read is never replaced by the defaults.
    d.log->Error("Failed to read config file", "error", text.error().message());
    d.config.Replace(cfg);
    return lib::Errorf("failed to read config: %w", text.error());
  }
  lib::Status st = clientconfig::DecodeConfig(*text, cfg);
  // Stored before the status is checked, so a faulty file still leaves d.config filled.
  d.config.Replace(cfg);
  if (!st.ok()) {
    d.log->Error("Failed to decode config file", "error", st.message());
    return lib::Errorf("failed to decode config: %w", st.error());
  }
  d.log->Info("Configuration loaded", "serverURL", cfg.ServerURL, "validateCert", cfg.ValidateCert);
  return {};
}

lib::Status Save(Driver& d, const clientconfig::tConfig& cfg) {
  // Marked before the file changes; afterwards the watcher could see the change first and take it
  // for an outside edit.
  if (tConfigWatcher* w = d.watcher.load()) w->MarkInternalSave();
  const std::string path = configPath(d);
  d.log->Debug("Saving configuration", "path", path);
  // Repeated on each save, so a folder removed since the start is there again before the write.
  if (auto st = datadir::InitAt(d.dataDir, FolderProfile(d), d.log, d.shared); !st.ok()) {
    d.log->Error("Failed to create config directory", "error", st.message());
    return lib::Errorf("failed to create config directory: %w", st.error());
  }
  if (auto st = lib::WriteFileAtomic(path, clientconfig::DriverConfigText(cfg), kConfigFileMode); !st.ok()) {
    d.log->Error("Failed to create config file", "error", st.message());
    return lib::Errorf("failed to create config file: %w", st.error());
  }
  d.log->Info("Configuration saved successfully");
  return {};
}

// An unreadable id.txt and one that yields no id are treated alike: both fall through to the
// system's GUID.
std::string loadMachineGUID(const Driver& d) {
  auto text = lib::ReadFile(lib::JoinPath({d.dataDir, std::string(clientconfig::kDeviceIDFileName)}));
  if (text.ok()) {
    if (std::string id = clientconfig::DeviceIDFromText(*text); !id.empty()) {
      d.log->Debug("Machine GUID loaded from id.txt", "guid", id);
      return id;
    }
  }
  if (std::string guid = d.machineGUID(); !guid.empty()) {
    d.log->Debug("Machine GUID loaded from system", "guid", guid);
    return guid;
  }
  d.log->Warn("Could not load machine GUID from id.txt or system");
  return "";
}

}  // namespace kestova::driver
