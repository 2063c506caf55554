// "config.json": the start-up upgrade, loading with defaults and in-place
// upgrades, saving, reloading, the MojeID relay auto-configuration and the
// watcher that takes in edits made by other programs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "filewatch/filewatch.h"
#include "lib/fs.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/config/certificate_settings.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/external_cas.h"

namespace kestova::server {

namespace {

constexpr std::string_view kConfigFileName = "config.json";
// Owner read and write only, because the file carries the administrator's password hash. Both the
// address upgrade and the normal save pass this mode.
constexpr unsigned kConfigFileMode = 0600;
constexpr std::int64_t kDefaultPort = 51201;
constexpr std::string_view kDefaultHotkey = "Alt+Shift+G";

// An empty data_dir gives a bare file name, which the system resolves against the working
// directory; "/srv/data" gives "/srv/data/config.json". The start-up upgrade and tConfig::Path
// both build the name here, so they act on the same file.
std::string ConfigPath(const std::string& data_dir) {
  if (data_dir.empty()) return std::string(kConfigFileName);
  return data_dir + "/" + std::string(kConfigFileName);
}

// Follows symbolic links and is true for a directory too. A stat that fails for any reason, not
// just absence, counts as no file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// These four wrappers let the code log without checking for a logger each time; with a null logger
// the message is dropped.
template <class... A>
void Infof(logging::Logger* log, logging::Message fmt, const A&... args) {
  if (log != nullptr) log->Infof(fmt, args...);
}
template <class... A>
void Warnf(logging::Logger* log, logging::Message fmt, const A&... args) {
  if (log != nullptr) log->Warnf(fmt, args...);
}
template <class... A>
void Errorf(logging::Logger* log, logging::Message fmt, const A&... args) {
  if (log != nullptr) log->Errorf(fmt, args...);
}
template <class... A>
void Debugf(logging::Logger* log, logging::Message fmt, const A&... args) {
  if (log != nullptr) log->Debugf(fmt, args...);
}

// Fills the reader's empty LED and buzzer settings; true when it filled any.
template <class Led>
bool FillLed(Led& led, std::string_view color, std::int64_t brightness) {
  // The colour alone decides whether the LED counts as unset. An empty colour with brightness 30
  // has that 30 overwritten along with the colour, while a set colour with brightness 0 is left as
  // it is.
  if (!led.color.empty()) return false;
  led.color = std::string(color);
  led.brightness = brightness;
  return true;
}

template <class Buzzer>
bool FillBuzzer(Buzzer& buzzer, std::int64_t frequency, std::int64_t duration) {
  // As with the LEDs, one field decides for both: frequency 0 means unset and replaces the
  // duration as well.
  if (buzzer.frequency != 0) return false;
  buzzer.frequency = frequency;
  buzzer.duration = duration;
  return true;
}

// Groups whose quendra switch is off are left untouched and report no change, so Load does not
// save on their account.
bool FillQuendraDefaults(tConfigDatasourceMRZ& mrz) {
  if (!mrz.quendra) return false;
  bool filled = false;
  // The |= evaluates its right side each time, so the five fills all run. A short-circuiting ||
  // would stop at the first one that filled something and leave the rest empty.
  filled |= FillLed(mrz.quendraLedIdle, "#00FF00", 50);
  filled |= FillLed(mrz.quendraLedSuccess, "#0000FF", 80);
  filled |= FillLed(mrz.quendraLedError, "#FF0000", 80);
  filled |= FillBuzzer(mrz.quendraBuzzerSuccess, 2000, 200);
  filled |= FillBuzzer(mrz.quendraBuzzerError, 800, 500);
  return filled;
}

}  // namespace

// May return null, for a record without an environment or an environment without a logger. The
// wrappers above accept that.
logging::Logger* tConfig::log() const { return env ? env->logger : nullptr; }

// Takes the environment's clock when there is one, which lets tests fix the time, and the system
// clock otherwise.
lib::Time tConfig::now() const {
  return (env && env->clock != nullptr ? *env->clock : lib::SystemClock()).Now();
}

std::string tConfig::hostName() const { return env && env->host_name ? env->host_name() : std::string(); }

// Without a source this is an error instead of an empty string, since an empty UUID is what Load
// treats as still to be filled in.
lib::Result<std::string> tConfig::newUUID() const {
  if (env && env->new_uuid) return env->new_uuid();
  return lib::Error("no UUID source configured");
}

std::string tConfig::Path() const { return ConfigPath(env ? env->data_dir : std::string()); }

// Start-up upgrade ----------------------------------------------------------

lib::Status upgradeConfigServerAddress(const std::string& data_dir, logging::Logger* log) {
  // Works on the raw JSON and not on tConfig, because the record holds this key as a list of
  // addresses. It therefore has to run before Load decodes the file.
  const std::string path = ConfigPath(data_dir);
  auto text = lib::ReadFile(path);
  if (!text.ok()) {
    // No file yet is a success: the first Load creates it with the list form. Any other read error
    // is returned and stops the upgrade.
    if (lib::Is(text.error(), lib::ErrNotExist())) {
      Infof(log, "No config file found, skipping server address upgrade");
      return {};
    }
    Errorf(log, "Failed to read config file: %v", text.error());
    return text.error();
  }
  auto parsed = json::ParseFirst(*text);
  // Valid JSON that is not an object, such as a bare list, has no error of its own to report, so
  // one is made here.
  if (!parsed.ok() || !parsed->is_object()) {
    lib::Error err = parsed.ok() ? lib::Error("config is not a JSON object") : parsed.error();
    Errorf(log, "Failed to parse config as JSON: %v", err);
    return err;
  }
  json::Value* address = parsed->Find("grpcServerAddress");
  // An absent key takes this path as well, as does a list. Repeating the upgrade is therefore
  // harmless: the second run finds a list and writes nothing.
  if (address == nullptr || !address->is_string()) {
    Infof(log, "Config server address already in new format, skipping upgrade");
    return {};
  }
  Infof(log, "Upgrading: converting grpcServerAddress from string to array");
  json::Value list = json::Value::Array{*address};
  parsed->Set("grpcServerAddress", std::move(list));
  // As a free-form object its keys come out in alphabetical order; the
  // next save restores the record's order.
  auto encoded = json::Serialize(*parsed, /*indent=*/true);
  if (!encoded.ok()) {
    Errorf(log, "Failed to marshal updated config: %v", encoded.error());
    return encoded.error();
  }
  if (lib::Status st = lib::WriteFileAtomic(path, *encoded, kConfigFileMode); !st.ok()) {
    Errorf(log, "Failed to write updated config: %v", st.error());
    return st;
  }
  Infof(log, "Config server address upgraded successfully");
  return {};
}

// Matches by name and cannot tell an abandoned temporary file from one still being written, so it
// must run before any save begins. Its failures are logged and not returned, so a leftover that
// cannot be deleted does not stop the start.
void removeSaveLeftovers(const std::string& data_dir, logging::Logger* log) {
  // A save writes ".config.json.tmp-XXXXXX" and renames it over the file; a
  // process killed in between leaves the temporary file, and nothing but
  // this start would ever remove it.
  const std::string dir = data_dir.empty() ? std::string(".") : data_dir;
  // Gives ".config.json.tmp-", with the leading dot, so "config.json.tmp-1" does not match.
  const std::string prefix = "." + std::string(kConfigFileName) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A data directory that does not exist yet has nothing to clear and is passed over without a
    // warning.
    if (errno != ENOENT) Warnf(log, "Failed to look for leftovers of configuration saves in %s: %s", dir, lib::ErrnoText(errno));
    return;
  }
  // Names are gathered first and deleted after the directory is closed, so that entries are not
  // removed while readdir is still walking them.
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The strict size comparison asks for at least one character after the prefix; a file named
    // exactly like the prefix stays.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) leftovers.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : leftovers) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is skipped and not
    // followed. Directories and other special files are skipped the same way.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      Warnf(log, "Failed to remove leftover of an interrupted configuration save %s: %s", path, lib::ErrnoText(errno));
      continue;
    }
    Infof(log, "Removed leftover of an interrupted configuration save: %s", path);
  }
}

// Meant to run before the first Load. Leftovers go first, before the address upgrade does an
// atomic write of its own. An error from the address upgrade is passed on, so the caller learns
// that the file could not be read, parsed or rewritten.
lib::Status applicationUpgrade(const std::string& data_dir, logging::Logger* log) {
  Infof(log, "Application upgrade started");
  removeSaveLeftovers(data_dir, log);
  if (lib::Status st = upgradeConfigServerAddress(data_dir, log); !st.ok()) {
    Errorf(log, "Config server address upgrade failed: %v", st.error());
    return st;
  }
  Infof(log, "Application upgrade finished successfully");
  return {};
}

// Loading -------------------------------------------------------------------

lib::Status tConfig::saveAfterUpgrade(std::string_view wrap) {
  // Shared by the upgrade steps of Load. The wrap text tells the caller which step could not be
  // saved, with the cause kept behind it.
  lib::Status st = Save();
  if (!st.ok()) {
    Errorf(log(), "Error saving upgraded configuration: %v", st.error());
    return lib::Errorf("%s: %w", wrap, st.error());
  }
  return {};
}

// Resets this record, sets defaults, lays the file over them and then repairs what is empty or
// invalid. Most repair steps save as soon as they change something, so an upgrade already written
// survives a failure in a later step. It takes no lock for its own changes, while Save takes both,
// so the caller must hold neither. The environment must supply a UUID source, and a password hash
// whenever none is stored.
lib::Status tConfig::Load() {
  // 1. A new configuration.
  {
    // The environment is set aside and put back because the reset assigns a blank record over this
    // one. Without it the path, logger, clock and UUID source would be lost for the rest of the
    // load.
    ConfigEnvironmentPtr keep = env;
    *this = tConfig();
    env = std::move(keep);
  }
  user = "admin";
  logLevel = "INFO";
  grpcServerAddress = {"0.0.0.0", "::0"};
  // The plain group below gets its URL from this default port, since the file's own port is not
  // known yet. The Default group of step 5 is built after decoding and uses the port from the
  // file.
  grpcServerPort = kDefaultPort;
  // A UUID is drawn on each load, even when the file then brings its own groups. A record without
  // a UUID source therefore fails here, before the file is opened.
  auto plain_uuid = newUUID();
  if (!plain_uuid.ok()) return lib::Errorf("generating group UUID: %w", plain_uuid.error());
  groups.push_back(NewPlainGroup(*plain_uuid, GroupServerUrl(hostName(), kDefaultPort)));

  logging::Logger* lg = log();
  const std::string path = Path();
  Infof(lg, "Loading configuration file: %s", path);

  // 2-3. No file: a new configuration with the initial password.
  auto text = lib::ReadFile(path);
  if (!text.ok()) {
    if (!lib::Is(text.error(), lib::ErrNotExist())) {
      // An existing file that cannot be read is never taken for a missing
      // one: that would overwrite it with defaults.
      Errorf(lg, "Failed to open configuration file: %v", text.error());
      return lib::Errorf("failed to open config: %w", text.error());
    }
    Warnf(lg, "Failed to open configuration file %v - using default values.", text.error());
    // The server does not start a configuration without an administrator password. With no hash at
    // hand the load fails and no file is written.
    if (!env || env->initial_password_hash.empty()) {
      lib::Error err("initial administrator password is not available");
      Errorf(lg, "Error generating default password: %v", err);
      return lib::Errorf("failed to generate default password: %w", err);
    }
    pwdHash = env->initial_password_hash;
    // Done before the save so that the first file already shows the numeric settings. The steps
    // further down are not run on this path; the plain group gets its shortcuts on the next load.
    FillNumericDefaults();
    Infof(lg, "Created a new configuration with the initial administrator password");
    return Save();
  }

  // 4. The file's values over the new configuration.
  {
    auto parsed = json::ParseFirst(*text);
    // By now the record has already been reset, so a decoding error leaves no earlier settings in
    // it. Callers with a running configuration load into a separate record for that reason, as
    // LoadShared and Reload do.
    lib::Status st = parsed.ok() ? lib::FromValue(*parsed, *this) : lib::Status(parsed.error());
    if (!st.ok()) {
      Errorf(lg, "Failed to decode configuration file: %v", st.error());
      return lib::Errorf("failed to decode config: %w", st.error());
    }
  }

  // 5. A built-in Default group when the file lists none.
  if (groups.empty()) {
    Infof(lg, "No groups found, creating default 'Default' group");
    auto uuid = newUUID();
    if (!uuid.ok()) return lib::Errorf("generating group UUID: %w", uuid.error());
    // The Default group needs two identifiers, one for itself and one for the dataset it contains.
    // Both are drawn before the group is added, so a failure leaves the list empty.
    auto dataset_uuid = newUUID();
    if (!dataset_uuid.ok()) return lib::Errorf("generating group UUID: %w", dataset_uuid.error());
    groups.push_back(NewDefaultGroup(*uuid, now(), GroupServerUrl(hostName(), grpcServerPort), *dataset_uuid));
    // Saved at once, so that the group keeps its UUID across restarts.
    if (auto st = saveAfterUpgrade("saving configuration after adding the default group"); !st.ok()) return st;
  }

  // 6. Trim the eDoklady references.
  for (tConfigGroup& g : groups) g.datasourceCzEdoklady.normalize();

  // 7. Group UUIDs.
  bool changed = false;
  for (tConfigGroup& g : groups) {
    // A UUID that is present is kept, whatever its form. Groups filled here get a new modifiedAt,
    // and one save after the loop covers them together.
    if (!g.uuid.empty()) continue;
    auto uuid = newUUID();
    if (!uuid.ok()) return lib::Errorf("generating group UUID: %w", uuid.error());
    g.uuid = *uuid;
    g.modifiedAt = now();
    Infof(lg, "Added UUID for group '%s': %s", g.name, g.uuid);
    changed = true;
  }
  if (changed) {
    Infof(lg, "Configuration upgraded - UUIDs added to groups, saving...");
    if (auto st = saveAfterUpgrade("saving configuration after adding group UUIDs"); !st.ok()) return st;
  }

  // 8. Keyboard shortcuts.
  changed = false;
  for (tConfigGroup& g : groups) {
    // Only a group with both shortcuts empty is filled. If one system has a shortcut, the other
    // stays empty and the enabled flags keep their values. Clearing both does not last: the next
    // load fills and enables them again.
    if (!g.desktop.windowsHotkey.empty() || !g.desktop.macOsHotkey.empty()) continue;
    g.desktop.windowsHotkeyEnabled = true;
    g.desktop.macOsHotkeyEnabled = true;
    g.desktop.windowsHotkey = std::string(kDefaultHotkey);
    g.desktop.macOsHotkey = std::string(kDefaultHotkey);
    g.modifiedAt = now();
    Infof(lg, "Added default keyboard shortcuts for group '%s'", g.name);
    changed = true;
  }
  if (changed) {
    Infof(lg, "Configuration upgraded - default keyboard shortcuts added, saving...");
    if (auto st = saveAfterUpgrade("saving configuration after adding keyboard shortcuts");
        !st.ok()) {
      return st;
    }
  }

  // 9. Reader LED and buzzer defaults.
  changed = false;
  for (tConfigGroup& g : groups) {
    if (FillQuendraDefaults(g.datasourceMrz)) {
      g.modifiedAt = now();
      Infof(lg, "Added default Quendra LED/Buzzer configuration for group '%s'", g.name);
      changed = true;
    }
  }
  if (changed) {
    Infof(lg, "Configuration upgraded - Quendra LED/Buzzer defaults added, saving...");
    if (auto st = saveAfterUpgrade("saving configuration after adding Quendra defaults"); !st.ok()) {
      return st;
    }
  }

  // 10. Administrator password.
  if (pwdHash.empty()) {
    Warnf(lg, "Administrator password is not set, setting the initial administrator password");
    // The same condition as for a new file: without a prepared hash the load fails instead of
    // running with an empty password.
    if (!env || env->initial_password_hash.empty()) {
      lib::Error err("initial administrator password is not available");
      Errorf(lg, "Error generating default password: %v", err);
      return lib::Errorf("failed to generate default password: %w", err);
    }
    pwdHash = env->initial_password_hash;
    if (lib::Status st = Save(); !st.ok()) {
      Errorf(lg, "Error saving configuration with default password: %v", st.error());
      return lib::Errorf("saving configuration with default password: %w", st.error());
    }
    Infof(lg, "Initial administrator password set");
  }

  // 11. Log level. "warn" is accepted besides "warning", so that what the
  // configuration route stores survives a restart.
  if (!logLevel.empty()) {
    // Upper case is used for the comparison only, and an accepted level keeps its spelling:
    // "Warning" stays "Warning". An unknown one such as "verbose" is replaced by "INFO" and saved,
    // so the warning does not return at the next start.
    std::string upper = lib::AsciiUpper(logLevel);
    if (upper != "DEBUG" && upper != "INFO" && upper != "WARNING" && upper != "WARN" && upper != "ERROR") {
      Warnf(lg, "Invalid log level '%s', setting default value 'INFO'", logLevel);
      logLevel = "INFO";
      if (lib::Status st = Save(); !st.ok()) {
        Errorf(lg, "Error saving configuration with corrected log level: %v", st.error());
        return lib::Errorf("saving configuration with corrected log level: %w", st.error());
      }
    }
  } else {
    logLevel = "INFO";
    Infof(lg, "Log level not set, setting default value 'INFO'");
    if (lib::Status st = Save(); !st.ok()) {
      Errorf(lg, "Error saving configuration with default log level: %v", st.error());
      return lib::Errorf("saving configuration with default log level: %w", st.error());
    }
  }

  // 12. MojeID relay.
  autoConfigureMojeIDRelay();

  // 13-14. Numeric defaults.
  if (FillNumericDefaults()) {
    if (lib::Status st = Save(); !st.ok()) {
      Errorf(lg, "Error saving configuration with default expert settings values: %v", st.error());
      return st;
    }
  }

  Infof(lg, "Configuration loaded successfully");
  return {};
}

// Loads into a private record and holds the lock just for the swap, so readers keep the old
// settings during file access and see the new ones in one step. A failed load leaves this record
// as it was. The swap keeps this record's own environment.
lib::Status tConfig::LoadShared() {
  tConfig fresh;
  fresh.env = env;
  if (lib::Status st = fresh.Load(); !st.ok()) return st;
  std::unique_lock guard(lock);
  ConfigEnvironmentPtr keep = env;
  *this = std::move(fresh);
  env = std::move(keep);
  return {};
}

// Saving --------------------------------------------------------------------

namespace {

// Needs the exclusive lock although it looks like a read, because it updates the relay settings
// and trims the eDoklady references before encoding. What reaches the file then matches what stays
// in memory. The output is set on success only.
lib::Status EncodeConfig(tConfig& cfg, std::string& out) {
  std::unique_lock guard(cfg.lock);
  cfg.autoConfigureMojeIDRelay();
  for (tConfigGroup& g : cfg.groups) g.datasourceCzEdoklady.normalize();
  auto encoded = lib::ToJSON(cfg, /*indent=*/true);
  if (!encoded.ok()) return encoded.error();
  out = std::move(*encoded);
  return {};
}

// Writes the record to its file; the caller holds the environment's save_mu.
lib::Status SaveHeld(tConfig& cfg) {
  logging::Logger* lg = cfg.env ? cfg.env->logger : nullptr;
  if (cfg.env) {
    // Announced before anything is written. The rename can reach the watch thread at once, and the
    // event has to find the mark already set, or the server would reload its own save.
    if (tConfigWatcher* w = cfg.env->watcher.load()) w->MarkInternalSave();
  }
  std::string text;
  if (lib::Status st = EncodeConfig(cfg, text); !st.ok()) {
    Errorf(lg, "Failed to marshal configuration: %v", st.error());
    return lib::Errorf("failed to marshal config: %w", st.error());
  }
  // Written beside the file and renamed over it: a crash never leaves a
  // truncated configuration behind.
  auto file = lib::AtomicFile::Create(cfg.Path(), kConfigFileMode);
  if (!file.ok()) {
    Errorf(lg, "Failed to create configuration file: %v", file.error());
    return lib::Errorf("failed to create config file: %w", file.error());
  }
  lib::Status st = file->Write(text);
  // Commit comes only after a complete write; it puts the new text in place of the old file. If
  // the write fails, the old configuration stays.
  if (st.ok()) st = file->Commit();
  if (!st.ok()) {
    Errorf(lg, "Failed to write configuration file: %v", st.error());
    return lib::Errorf("failed to write config: %w", st.error());
  }
  Infof(lg, "Configuration saved successfully");
  return {};
}

// The mutex belongs to the environment and not to the record, so a temporary copy and the live
// record with the same environment wait for each other. A record without an environment gets an
// empty lock and is not serialised.
std::unique_lock<std::mutex> SaveLock(const tConfig& cfg) {
  return cfg.env ? std::unique_lock<std::mutex>(cfg.env->save_mu) : std::unique_lock<std::mutex>();
}

}  // namespace

lib::Status tConfig::encodeForSave(std::string& out) { return EncodeConfig(*this, out); }

lib::Status tConfig::Save() {
  // One save at a time, from encoding to rename, so that a slower save
  // never puts older settings in place of newer ones.
  std::unique_lock<std::mutex> serial = SaveLock(*this);
  // The order is save mutex first, record lock second, as in the functions below. A caller that
  // already holds cfg.lock must release it first, since encoding takes it again.
  return SaveHeld(*this);
}

// Edits and saves a copy, and changes the running list only once the file is written, so an error
// from the callback or the save leaves the running list as it was. The save mutex is held
// throughout, which keeps another save from writing the old list in between. The callback runs
// under that mutex and must not call Save.
lib::Status ChangeExternalCAs(tConfig& cfg,
                              const std::function<lib::Status(std::vector<tConfigExternalCA>&)>& change) {
  std::unique_lock<std::mutex> serial = SaveLock(cfg);
  tConfig copy;
  {
    std::shared_lock guard(cfg.lock);
    copy = cfg;
  }
  if (lib::Status st = change(copy.externalCAs); !st.ok()) return st;
  if (lib::Status st = SaveHeld(copy); !st.ok()) return st;
  std::unique_lock guard(cfg.lock);
  // Just this list is moved back. Changes that other threads made to other fields while the copy
  // was being written stay in place.
  cfg.externalCAs = std::move(copy.externalCAs);
  return {};
}

// Follows the same path as ChangeExternalCAs: save a copy first, publish afterwards. On a failed
// save the running certificate settings keep their old value.
lib::Status ChangeCertificateSettings(tConfig& cfg, const tConfigCertificateSettings& settings) {
  std::unique_lock<std::mutex> serial = SaveLock(cfg);
  tConfig copy;
  {
    std::shared_lock guard(cfg.lock);
    copy = cfg;
  }
  copy.certificateSettings = settings;
  if (lib::Status st = SaveHeld(copy); !st.ok()) return st;
  std::unique_lock guard(cfg.lock);
  cfg.certificateSettings = settings;
  return {};
}

// Works the other way round from ChangeExternalCAs: the running list changes first and is then
// saved, so the change stays in memory even when this returns an error. The callback runs under
// the exclusive record lock and must not call anything that takes it.
lib::Status ChangeExternalCAsLive(tConfig& cfg, const std::function<void(std::vector<tConfigExternalCA>&)>& change) {
  std::unique_lock<std::mutex> serial = SaveLock(cfg);
  {
    std::unique_lock guard(cfg.lock);
    change(cfg.externalCAs);
  }
  return SaveHeld(cfg);
}

// Reloading -----------------------------------------------------------------

lib::Status tConfig::Reload() {
  logging::Logger* lg = log();
  Infof(lg, "Reloading configuration from file...");
  tConfig fresh;
  fresh.env = env;
  if (lib::Status st = fresh.Load(); !st.ok()) {
    Errorf(lg, "Config reload failed - validation error: %v", st.error());
    return lib::Errorf("failed to load new config: %w", st.error());
  }
  const lib::Time stamp = now();
  // Each group gets the same new stamp, whether or not the edit touched it.
  for (tConfigGroup& g : fresh.groups) g.modifiedAt = stamp;
  {
    std::unique_lock guard(lock);
    // These two are set aside because they are not stored in the file, and the swap would
    // otherwise replace the running values with whatever the fresh load worked out.
    std::string installation_id = std::move(InstallationID);
    std::string relay_url = std::move(MojeIDRelayURL);
    ConfigEnvironmentPtr keep = env;
    *this = std::move(fresh);
    InstallationID = std::move(installation_id);
    MojeIDRelayURL = std::move(relay_url);
    env = std::move(keep);
  }
  // Made after the record lock is released, as Save takes it again. A failure is only a warning:
  // the new settings are already in use and just the stamps are not on disk.
  if (lib::Status st = Save(); !st.ok()) {
    Warnf(lg, "Config reloaded but failed to save ModifiedAt: %v", st.error());
  }
  // Sent after the swap, so a receiver that reads the configuration in response finds the new
  // values.
  if (env && env->notify) {
    json::Value data;
    data.Set("timestamp", json::Value(lib::FormatRFC3339(stamp)));
    env->notify("config_reloaded", std::move(data));
  }
  Infof(lg, "Configuration reloaded successfully");
  return {};
}

// MojeID relay --------------------------------------------------------------

namespace {
bool UsesRelay(const tConfigGroup& g) {
  // Both conditions count: a group with the relay switched on but CZ_MOJEID not among its enabled
  // sources does not use it.
  if (!g.datasourceCzMojeId.useRelayServer) return false;
  for (const std::string& s : g.dataSourceEnabled)
    if (s == "CZ_MOJEID") return true;
  return false;
}
}  // namespace

// Takes no lock itself. Saving calls it under the exclusive record lock; other callers must make
// sure that nobody else is using the record. Without a relay group it clears the two identifiers
// but leaves the groups' redirect addresses alone.
void tConfig::autoConfigureMojeIDRelay() {
  logging::Logger* lg = log();
  bool any = false;
  for (const tConfigGroup& g : groups) any = any || UsesRelay(g);
  if (!any) {
    if (!InstallationID.empty() || !MojeIDRelayURL.empty()) {
      InstallationID.clear();
      MojeIDRelayURL.clear();
      Debugf(lg, "mojeID relay server: Settings cleared (not in use)");
    }
    return;
  }
  const std::string endpoint = env ? env->mojeid_relay_endpoint : std::string();
  // With no endpoint, or no machine identifier below, it returns before changing anything, so
  // values from an earlier run stay.
  if (endpoint.empty()) {
    Warnf(lg, "mojeID relay server enabled but no relay endpoint is configured for this installation");
    return;
  }
  const std::string guid = env && env->machine_guid ? env->machine_guid() : std::string();
  if (guid.empty()) {
    Warnf(lg, "mojeID relay server enabled but HW identifier not available");
    return;
  }
  // This runs on each save, so values are compared first and the debug line appears only on a real
  // change.
  if (InstallationID != guid) {
    InstallationID = guid;
    Debugf(lg, "mojeID relay server: InstallationID auto-configured from HW identifier");
  }
  if (MojeIDRelayURL != endpoint) {
    MojeIDRelayURL = endpoint;
    Debugf(lg, "mojeID relay server: URL auto-configured to %s", endpoint);
  }
  const std::string redirect = lib::Sprintf("%s/api/v1/callback/%s", endpoint, guid);
  for (tConfigGroup& g : groups) {
    // Replaces any other redirect address in a group that uses the relay, including one typed by
    // hand. Groups that do not use it keep theirs.
    if (!UsesRelay(g) || g.datasourceCzMojeId.redirectUrl == redirect) continue;
    g.datasourceCzMojeId.redirectUrl = redirect;
    Debugf(lg, "mojeID relay server: RedirectURL auto-configured for group '%s'", g.name);
  }
}

// Watcher -------------------------------------------------------------------

struct tConfigWatcher::Impl {
  // A plain pointer: the configuration has to outlive the watcher, whose thread reloads and saves
  // through it.
  tConfig* cfg = nullptr;
  logging::Logger* log = nullptr;
  const lib::Clock* clock = nullptr;
  // Cancelling this context ends the wait in HandleEvent early. It may be null, in which case a
  // removal is judged without waiting.
  lib::ContextPtr root;
  std::unique_ptr<filewatch::FileWatcher> files;

  std::mutex mu;               // guards the two fields below
  lib::Time last_own_save;
  bool ignore_next_change = false;

  void HandleEvent(bool removal);
};

tConfigWatcher::~tConfigWatcher() {
  if (!impl_) return;
  if (impl_->cfg->env) {
    tConfigWatcher* self = this;
    // Clears the registration only if it still points here, so a watcher registered later is not
    // cut off by the end of an older one.
    impl_->cfg->env->watcher.compare_exchange_strong(self, nullptr);
  }
  impl_->files.reset();  // joins the watch thread
}

// Leaves two marks. The flag swallows the next event however late it comes, and the time covers
// further events from the same save within the own-save window.
void tConfigWatcher::MarkInternalSave() {
  std::lock_guard guard(impl_->mu);
  impl_->last_own_save = impl_->clock->Now();
  impl_->ignore_next_change = true;
}

lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(tConfig& cfg, const lib::ContextPtr& root) {
  auto impl = std::make_unique<tConfigWatcher::Impl>();
  impl->cfg = &cfg;
  impl->log = cfg.env ? cfg.env->logger : nullptr;
  impl->clock = cfg.env && cfg.env->clock != nullptr ? cfg.env->clock : &lib::SystemClock();
  impl->root = root;
  // The start counts like a save, so events that arrive just after it are ignored for one window.
  impl->last_own_save = impl->clock->Now();
  // The handlers keep this plain pointer. It stays valid when the unique_ptr moves into the
  // watcher, and the destructor joins the watch thread before the Impl is freed.
  tConfigWatcher::Impl* p = impl.get();
  filewatch::Handlers handlers;
  // A completed write or a rename into place counts as a write, a deletion
  // or a rename away as a removal; creation, modification in progress and
  // attribute changes do not count.
  handlers.OnChange = [p](filewatch::Change c) { p->HandleEvent(c == filewatch::Change::kRemoval); };
  handlers.OnError = [p](const lib::Error& err) {
    if (p->log != nullptr) p->log->Errorf("File watcher error: %v", err);
  };
  handlers.OnStopped = [p] {
    if (p->log != nullptr) p->log->Infof("Stopping configuration file monitoring");
  };
  auto files = filewatch::FileWatcher::Start(cfg.env ? cfg.env->data_dir : std::string("."),
                                             std::string(kConfigFileName), std::move(handlers), root);
  if (!files.ok()) return files.error();
  auto watcher = std::unique_ptr<tConfigWatcher>(new tConfigWatcher());
  watcher->impl_ = std::move(impl);
  // From here on saves made through this environment mark themselves with this watcher.
  if (cfg.env) cfg.env->watcher.store(watcher.get());
  if (p->log != nullptr) p->log->Infof("Started monitoring configuration file: %s", cfg.Path());
  p->files = std::move(*files);
  return watcher;
}

// Holds are counted, so they may overlap, and the watcher stays off until the last one ends. The
// environment is kept by shared pointer, so the destructor can reach the counter.
ConfigWatchHold::ConfigWatchHold(const tConfig& cfg)
    : env_(cfg.env), clock_(cfg.env && cfg.env->clock != nullptr ? cfg.env->clock : &lib::SystemClock()) {
  if (!env_) return;
  std::lock_guard guard(env_->hold_mu);
  ++env_->watch_holds;
}

ConfigWatchHold::~ConfigWatchHold() {
  if (!env_) return;
  std::lock_guard guard(env_->hold_mu);
  --env_->watch_holds;
  // The end is stamped because events from the swap may be delivered after the hold is gone;
  // HandleEvent ignores changes for one window from this time.
  env_->holds_ended = clock_->Now();
}

// Runs on the watch thread. The checks go from holds, to the next-change flag, to the time since
// the last own save, and only a change that passes these leads to a reload or a rewrite.
void tConfigWatcher::Impl::HandleEvent(bool removal) {
  if (cfg->env) {
    std::lock_guard guard(cfg->env->hold_mu);
    // The IsZero test covers the case where no hold has ended yet, so there is no time to measure
    // from.
    if (cfg->env->watch_holds > 0 || (!cfg->env->holds_ended.IsZero() &&
                                      clock->Now().Sub(cfg->env->holds_ended) < kOwnSaveWindow)) {
      if (log != nullptr) log->Infof("Configuration file change ignored (files replaced by the server)");
      return;
    }
  }
  // Declared outside so that mu is released before the work below. Reload and Save end up in
  // MarkInternalSave, which locks mu again on this same thread and would block.
  lib::Duration since;
  {
    std::lock_guard guard(mu);
    if (ignore_next_change) {
      ignore_next_change = false;
      if (log != nullptr) log->Infof("Configuration file change ignored (own save)");
      return;
    }
    since = clock->Now().Sub(last_own_save);
  }
  if (since < kOwnSaveWindow) {
    if (log != nullptr) log->Infof("Configuration file change ignored (too soon after save: %v)", since);
    return;
  }
  if (log != nullptr) log->Warnf("Configuration file was modified by external application - reloading...");
  if (removal) {
    // Editors and restores replace the file by renaming: look again after
    // one own-save window before deciding that it is gone.
    if (root) {
      // A wait cut short by a cancelled context means shutdown, so the event is dropped and
      // nothing is written.
      if (clock->SleepFor(kOwnSaveWindow, *root) == false && root->Done()) return;
    }
    // If the file is back, it was replaced and falls through to the reload. If not, reloading
    // would take the path for a new installation and write defaults over the administrator's
    // settings.
    if (!FileExists(cfg->Path())) {
      // Never fall back to defaults because the file vanished: write the
      // running configuration again.
      if (lib::Status st = cfg->Save(); !st.ok() && log != nullptr) {
        log->Errorf("Failed to reload configuration: %v", st.error());
      }
      return;
    }
  }
  // An error here changes nothing in the running record, and the watcher goes on, so a later
  // corrected file is taken in.
  if (lib::Status st = cfg->Reload(); !st.ok() && log != nullptr) {
    log->Errorf("Failed to reload configuration: %v", st.error());
    log->Errorf("Server continues using previous configuration");
  }
}

}  // namespace kestova::server
