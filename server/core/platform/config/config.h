// The server configuration: one `tConfig` record, kept in "config.json" of
// the data folder and shared by every component behind its read-write lock.
//
//   lib::Duration idle = cfg.GetHTTPIdleTimeout();            // read lock inside
//   {
//     std::unique_lock lock(cfg.lock);                        // writers
//     cfg.saveTransactions = true;
//   }
//   if (auto st = cfg.Save(); !st.ok()) ...                    // never under the lock
//
// Scalar settings are read through the getters, lists and records (groups,
// external CAs, listener settings) under the read lock, copying what is
// kept. The expert settings are declared once in settings.def.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"
#include "logging/handler.h"
#include "server/core/platform/config/group.h"
#include "server/core/platform/config/settings.def"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

#define KESTOVA_SETTING_MEMBER(key, unit, def, ...) std::int64_t key = 0;

struct tConfigTimeouts {
  KESTOVA_TIMEOUT_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigIntervals {
  KESTOVA_INTERVAL_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigRetention {
  KESTOVA_RETENTION_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigThresholds {
  KESTOVA_THRESHOLD_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigDelays {
  KESTOVA_DELAY_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigTTL {
  KESTOVA_TTL_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigCrypto {
  KESTOVA_CRYPTO_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigUploadSizes {
  KESTOVA_UPLOAD_SIZE_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigBufferSizes {
  KESTOVA_BUFFER_SIZE_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

struct tConfigCapacity {
  KESTOVA_CAPACITY_SETTINGS(KESTOVA_SETTING_MEMBER, KESTOVA_SETTING_MEMBER)
  static const lib::RecordInfo& Describe();
};

#undef KESTOVA_SETTING_MEMBER

// The capacity settings with their defaults in place.
struct CapacitySettings {
  std::int64_t maxConnections = 10000;           // open connections on the port
  std::int64_t maxConnectionsPerAddress = 512;   // of them from one client address
  std::int64_t ioThreads = 0;                    // network threads; 0: one per core
  std::int64_t workerThreads = 0;                // blocking-work threads; 0: lib::WorkerPool's default
  std::int64_t systemDatabaseMaxBytes = 64ll << 30;  // how far system.db's map may grow
  // Requests of one client address queued for a worker; one more gets 503.
  std::int64_t maxWaitingRequestsPerAddress = 64;
  // A request body past 64 KiB closes when no byte of it comes for
  // `bodyStall`, or when fewer than `bodyMinBytesPerSecond` arrive on
  // average over `bodyMinRateWindow`.
  lib::Duration bodyStall = std::chrono::seconds(10);
  std::int64_t bodyMinBytesPerSecond = 1024;
  lib::Duration bodyMinRateWindow = std::chrono::seconds(30);
};

struct tConfigLimits {
  tConfigUploadSizes uploadSizes;
  tConfigBufferSizes bufferSizes;
  std::optional<tConfigCapacity> capacity;  // written only when present
  static const lib::RecordInfo& Describe();
};

// Defaults the certificates subsystem uses while a key is empty or 0.
struct tConfigCertificateSettings {
  std::string defaultKeyAlgorithm;  // "ecdsa-p256"
  std::int64_t defaultCAValidityYears = 0;   // 10
  std::int64_t defaultCertValidityDays = 0;  // 365
  std::string crlDistributionPoint;
  std::int64_t crlRegenDays = 0;  // 7
  static const lib::RecordInfo& Describe();
};

// Values marked sealed hold the secret cipher's output, never clear text.
struct tConfigACME {
  std::string directoryUrl;
  std::string email;
  std::string eabKeyId;
  std::string eabHmacKey;  // sealed
  std::string dnsProvider;
  std::string dnsCredentials;  // sealed
  std::int64_t dnsPropagation = 0;  // seconds
  std::string accountKey;  // sealed
  static const lib::RecordInfo& Describe();
};

struct tConfigEST {
  std::string serverUrl;
  std::string authType;  // "basic", "certificate" or "both"
  std::string username;
  std::string password;  // sealed
  std::string clientCertUuid;
  std::string caCertUuid;
  bool skipVerify = false;
  static const lib::RecordInfo& Describe();
};

struct tConfigSCEP {
  std::string serverUrl;
  std::string challengePassword;  // sealed
  std::string caIdentifier;
  std::string caCertUuid;
  bool skipVerify = false;
  static const lib::RecordInfo& Describe();
};

struct tConfigExternalCA {
  std::string uuid;
  std::string name;
  std::string type;  // "acme", "est" or "scep"
  bool enabled = false;
  std::optional<tConfigACME> acme;
  std::optional<tConfigEST> est;
  std::optional<tConfigSCEP> scep;
  bool autoRenew = false;
  std::int64_t renewBeforeDays = 0;
  static const lib::RecordInfo& Describe();
};

struct tConfigStoplists {
  bool czPassportsAutoUpdate = false;
  bool czIdCardsAutoUpdate = false;
  bool euSanctionsAutoUpdate = false;
  static const lib::RecordInfo& Describe();
};

class tConfigWatcher;

// What loading and saving need of the installation and the running server.
// Set once at start-up; every copy of the record shares it.
struct ConfigEnvironment {
  std::string data_dir;                 // "config.json" lives here
  logging::Logger* logger = nullptr;    // nullptr logs nothing
  const lib::Clock* clock = nullptr;    // the system clock when null
  // bcrypt hash of the initial administrator password (installation setting).
  std::string initial_password_hash;
  // Base address of the MojeID callback relay (installation setting); "" while
  // the installation has none.
  std::string mojeid_relay_endpoint;
  // Scheme and host of the eDoklady relying-party API (installation
  // setting); "" while the installation has none.
  std::string edoklady_endpoint;
  // Scheme and host of the MojeID provider and of the mObywatel
  // verification broker (installation settings); "" while the installation
  // has none.
  std::string mojeid_provider_endpoint;
  std::string mobywatel_endpoint;
  // Scheme and host of the Smart-ID relying-party API's demo and production
  // services (installation settings); "" while the installation has none.
  std::string smartid_demo_endpoint;
  std::string smartid_production_endpoint;
  // Host (or base address) of the interior ministry's invalid-document files
  // (installation setting); "" while the installation has none.
  std::string cz_invalid_docs_host;
  // Scheme and host (or a bare host) of the Czech cadastral office's
  // address file service (installation setting); "" takes the source's own.
  std::string ruian_host;
  // Scheme and host (or a bare host) of the Slovak open-data portal, the
  // Polish geoportal's open-data service and the Austrian surveying
  // office's download service (installation settings); "" takes each
  // source's own.
  std::string slovakia_host;
  std::string poland_host;
  std::string austria_host;
  // Scheme and host (or a bare host) of the Danish, Swiss, Norwegian,
  // Luxembourg and Latvian address publishers (installation settings); ""
  // takes the source's own.
  std::string denmark_host;
  std::string switzerland_host;
  std::string norway_host;
  std::string luxembourg_host;
  std::string latvia_host;
  // Scheme and host (or a bare host) of the Belgian, French and Dutch
  // address publishers (installation settings); "" takes each source's own.
  std::string belgium_host;
  std::string france_host;
  std::string netherlands_host;
  // The mirrors of the Slovenian register of spatial units and the Finnish
  // building addresses, and the Portuguese statistics institute's INSPIRE
  // download service (installation settings); "" takes each source's own.
  std::string slovenia_host;
  std::string finland_host;
  std::string portugal_host;
  // Host (or base address) and public access token of the EU sanctions
  // file service (installation settings); "" while the installation has none.
  std::string eu_sanctions_host;
  std::string eu_sanctions_token;
  // Hosts (or base addresses) of the Slovak, Slovenian and Ukrainian
  // document pages of the online checks (installation settings); "" takes
  // each check's default.
  std::string sk_online_check_host;
  std::string si_online_check_host;
  std::string ua_online_check_host;
  // Hosts (or base addresses) of the Google, HERE, Mapy and TomTom
  // geocoding services of address validation (installation settings); ""
  // takes each service's public host.
  std::string google_geocoding_host;
  std::string here_geocoding_host;
  std::string mapy_host;
  std::string tomtom_host;
  // NTP servers of the server time check, "host[:port],..." (installation
  // setting); "" takes the check's built-in list.
  std::string ntp_servers;
  // Scheme and host of the update feed, "https://host" (installation
  // setting); "" while the installation has none.
  std::string update_feed_endpoint;
  std::function<std::string()> machine_guid;     // "" when not available
  std::function<std::string()> host_name;        // "" when the system reports none
  std::function<lib::Result<std::string>()> new_uuid;
  // Posts an administrator notification without waiting (the WebSocket hub,
  // once it exists).
  std::function<void(const std::string& type, json::Value data)> notify;

  // Serialises the saves of this process from encoding to rename.
  std::mutex save_mu;
  // The running watcher, if any.
  std::atomic<tConfigWatcher*> watcher{nullptr};

  // Holds of the watcher (ConfigWatchHold), guarded by hold_mu: while one is
  // held, and for one own-save window after the last has ended, the watcher
  // ignores changes of the file.
  std::mutex hold_mu;
  int watch_holds = 0;
  lib::Time holds_ended;
};
using ConfigEnvironmentPtr = std::shared_ptr<ConfigEnvironment>;

// A read-write lock that a copy of its owner does not share.
struct ConfigLock {
  std::shared_mutex mu;
  ConfigLock() = default;
  ConfigLock(const ConfigLock&) {}
  ConfigLock& operator=(const ConfigLock&) { return *this; }
  void lock() { mu.lock(); }
  void unlock() { mu.unlock(); }
  void lock_shared() { mu.lock_shared(); }
  void unlock_shared() { mu.unlock_shared(); }
};

struct tConfig {
  mutable ConfigLock lock;  // guards every member below

  bool initialized = false;
  std::vector<std::string> grpcServerAddress;
  std::int64_t grpcServerPort = 0;
  std::vector<std::string> grpcServerCerts;
  std::vector<std::string> grpcServerTlsVersions;
  std::string user;
  std::string pwdHash;
  std::string remoteSupportToken;
  bool remoteSupportEnabled = false;
  std::string logLevel;
  bool saveTransactions = false;
  std::string updateChannel;
  // Kept in memory only, set by the relay auto-configuration.
  std::string InstallationID;
  std::string MojeIDRelayURL;
  std::int64_t transactionMaxIdleTime = 0;  // minutes
  tConfigTimeouts timeouts;
  tConfigIntervals intervals;
  tConfigRetention retention;
  tConfigThresholds thresholds;
  tConfigDelays delays;
  tConfigTTL ttl;
  tConfigCrypto crypto;
  tConfigLimits limits;
  tConfigCertificateSettings certificateSettings;
  std::vector<tConfigExternalCA> externalCAs;
  tConfigStoplists stoplists;
  std::vector<tConfigGroup> groups;

  ConfigEnvironmentPtr env;  // not part of the file

  static const lib::RecordInfo& Describe();

  // Getters: each takes the read lock, applies its fallback and returns the
  // value in its unit.
#define KESTOVA_GETTER_DECL(key, unit, def, getter, fallback) lib::Duration getter() const;
#define KESTOVA_NO_GETTER(key, unit, def)
  KESTOVA_TIMEOUT_SETTINGS(KESTOVA_GETTER_DECL, KESTOVA_NO_GETTER)
  KESTOVA_INTERVAL_SETTINGS(KESTOVA_GETTER_DECL, KESTOVA_NO_GETTER)
  KESTOVA_RETENTION_SETTINGS(KESTOVA_GETTER_DECL, KESTOVA_NO_GETTER)
  KESTOVA_THRESHOLD_SETTINGS(KESTOVA_GETTER_DECL, KESTOVA_NO_GETTER)
  KESTOVA_DELAY_SETTINGS(KESTOVA_GETTER_DECL, KESTOVA_NO_GETTER)
  KESTOVA_TTL_SETTINGS(KESTOVA_GETTER_DECL, KESTOVA_NO_GETTER)
#undef KESTOVA_GETTER_DECL
#undef KESTOVA_NO_GETTER
  // A negative value gives 0 (a first check at once).
  lib::Duration GetStoplistImportInitialDelay() const;
  std::int64_t GetRSAKeyBits() const;
  // Minus `certificateNotBeforeHours` hours: how long before now a new
  // certificate's validity starts.
  lib::Duration GetCertificateNotBefore() const;
  // The configured MiB of an upload kind in bytes; 10 MiB for other kinds.
  std::int64_t GetUploadSizeBytes(std::string_view kind) const;
  // "limits" → "capacity", with the default of every key left 0 or out.
  CapacitySettings GetCapacity() const;

  bool IsCZPassportsAutoUpdateEnabled() const;
  bool IsCZIDCardsAutoUpdateEnabled() const;
  bool IsEUSanctionsAutoUpdateEnabled() const;
  // Sets one stop-list switch and saves the file.
  lib::Status SetStoplistAutoUpdate(std::string_view stoplist_id, bool enabled);

  bool IsEdokladyEnabled() const;
  bool IsMojeIDEnabled() const;
  bool IsMobywatelEnabled() const;

  // A copy of the group with exactly this UUID.
  lib::Result<tConfigGroup> getGroupByUUID(std::string_view uuid) const;

  // Puts the defaults in place of every expert setting that is exactly 0
  // and turns all three stop-list switches on when all are off. Reports
  // whether transactionMaxIdleTime had to be set.
  bool FillNumericDefaults();

  // The file's lifecycle (config_file.cc).
  std::string Path() const;  // <data folder>/config.json
  lib::Status Load();
  // Load for the record that the running server shares: the file is read
  // into a fresh record, which then replaces this one under the write lock
  // (the environment stays), so readers see the old or the new settings.
  lib::Status LoadShared();
  lib::Status Save();
  lib::Status Reload();
  void autoConfigureMojeIDRelay();

 private:
  logging::Logger* log() const;
  lib::Time now() const;
  std::string hostName() const;
  lib::Result<std::string> newUUID() const;
  lib::Status saveAfterUpgrade(std::string_view wrap);
  lib::Status encodeForSave(std::string& out);
};

// Removes the temporary files of saves that a killed process left behind
// (".config.json.tmp-*"), then turns a stored "grpcServerAddress" text into
// a one-element list before the configuration is loaded.
lib::Status applicationUpgrade(const std::string& data_dir, logging::Logger* logger);
void removeSaveLeftovers(const std::string& data_dir, logging::Logger* logger);
lib::Status upgradeConfigServerAddress(const std::string& data_dir, logging::Logger* logger);

// The process's debug switch (the -debug flag): every logger at debug level.
void SetDebugMode(bool on);
bool IsDebugMode();

// The logger level of a configured level text.
logging::Level getLogLevel(std::string_view text);

// Watches the data folder and reloads the shared configuration after edits
// made by other programs.
class tConfigWatcher {
 public:
  static constexpr lib::Duration kOwnSaveWindow = std::chrono::seconds(2);

  ~tConfigWatcher();
  // Records that the coming write of the file is this process's own.
  void MarkInternalSave();

 private:
  friend lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(tConfig& cfg,
                                                                         const lib::ContextPtr& root);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(tConfig& cfg, const lib::ContextPtr& root);

// Holds the configuration-file watcher off while the server itself replaces
// the data folder's files (a backup restore): it neither reloads a folder in
// the middle of the swap nor writes the running configuration over a
// briefly missing file. Changes seen within one own-save window after the
// hold ends are ignored too, since their events may come late.
class ConfigWatchHold {
 public:
  explicit ConfigWatchHold(const tConfig& cfg);
  ~ConfigWatchHold();
  ConfigWatchHold(const ConfigWatchHold&) = delete;
  ConfigWatchHold& operator=(const ConfigWatchHold&) = delete;

 private:
  ConfigEnvironmentPtr env_;
  const lib::Clock* clock_;
};

}  // namespace kestova::server
