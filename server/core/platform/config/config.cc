/*
 * Ties the configuration record to its file keys and answers typed questions about the settings it
 * holds. The settings lists expand through macros into field tables, duration getters and default
 * filling, so a key, its unit and its default come from one list entry. Defaults work at two
 * points: FillNumericDefaults writes them into the record, while the getters apply a separate
 * fallback at read time and leave the record alone. The getters take the read lock themselves, so
 * a thread that already holds `lock` must not call them. FillNumericDefaults and AnyGroupOffers
 * take no lock and rely on their caller.
 */
#include "server/core/platform/config/config.h"

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"

namespace kestova::server {

namespace {

// Settings are stored as plain counts and become durations when multiplied by one of these units,
// so 5 * Minutes is five minutes. A day here is exactly 24 hours and ignores clock changes.
constexpr lib::Duration Seconds = std::chrono::seconds(1);
constexpr lib::Duration Minutes = std::chrono::minutes(1);
constexpr lib::Duration Hours = std::chrono::hours(1);
constexpr lib::Duration Days = std::chrono::hours(24);

// Separate from the configuration record and its lock. Being atomic, it can be switched and read
// from different threads without holding anything.
std::atomic<bool> g_debug_mode{false};

// The value in its unit, with the fallback in place of 0 or less.
lib::Duration Setting(std::int64_t value, lib::Duration unit, std::int64_t fallback) {
  // A fallback of 0 means the setting has none, and the stored value then passes through
  // unchanged, even when negative. With a fallback of 15 and the unit Minutes, stored values 0 and
  // -3 both give 15 minutes, while 20 gives 20 minutes.
  if (fallback != 0 && value <= 0) value = fallback;
  return value * unit;
}

}  // namespace

// Affects later getLogLevel calls; a level already returned to a caller does not change with it.
void SetDebugMode(bool on) { g_debug_mode.store(on); }
bool IsDebugMode() { return g_debug_mode.load(); }

// Record tables. Every expert setting is written only when set.

#define KESTOVA_SETTING_FIELD(key, ...) .KESTOVA_FIELD(key, #key, kOmitEmpty)

// LIST takes two macros, one for settings with a getter and one for those without; both kinds
// belong in the file, so the same macro is passed twice. The member name is also the file key, so
// renaming a setting in its list renames it in config.json. The table is a function-local static:
// it is built once, on the first call, and concurrent first calls are safe by the language rules.
#define KESTOVA_DESCRIBE_SETTINGS(Record, LIST)                                              \
  const lib::RecordInfo& Record::Describe() {                                                \
    using Self = Record;                                                                     \
    static const lib::RecordInfo info =                                                      \
        lib::RecordBuilder<Self>(#Record) LIST(KESTOVA_SETTING_FIELD, KESTOVA_SETTING_FIELD) \
            .Build();                                                                        \
    return info;                                                                             \
  }

// One expansion per expert-settings record. A record struct with its own settings list needs a
// line here, or its declared Describe has no definition.
KESTOVA_DESCRIBE_SETTINGS(tConfigTimeouts, KESTOVA_TIMEOUT_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigIntervals, KESTOVA_INTERVAL_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigRetention, KESTOVA_RETENTION_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigThresholds, KESTOVA_THRESHOLD_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigDelays, KESTOVA_DELAY_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigTTL, KESTOVA_TTL_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigCrypto, KESTOVA_CRYPTO_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigUploadSizes, KESTOVA_UPLOAD_SIZE_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigBufferSizes, KESTOVA_BUFFER_SIZE_SETTINGS)
KESTOVA_DESCRIBE_SETTINGS(tConfigCapacity, KESTOVA_CAPACITY_SETTINGS)

#undef KESTOVA_DESCRIBE_SETTINGS
#undef KESTOVA_SETTING_FIELD

const lib::RecordInfo& tConfigLimits::Describe() {
  using Self = tConfigLimits;
  // The two size records are written even if none of their keys is set. `capacity` is optional and
  // left out when absent, so a file without it stays without it after a save.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigLimits")
                                          .KESTOVA_FIELD(uploadSizes, "uploadSizes", kAlways)
                                          .KESTOVA_FIELD(bufferSizes, "bufferSizes", kAlways)
                                          .KESTOVA_FIELD(capacity, "capacity", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tConfigCertificateSettings::Describe() {
  using Self = tConfigCertificateSettings;
  // Empty and 0 values stay out of the file, which keeps "not configured" distinct from a chosen
  // number. FillNumericDefaults does not touch this record either.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigCertificateSettings")
          .KESTOVA_FIELD(defaultKeyAlgorithm, "defaultKeyAlgorithm", kOmitEmpty)
          .KESTOVA_FIELD(defaultCAValidityYears, "defaultCAValidityYears", kOmitEmpty)
          .KESTOVA_FIELD(defaultCertValidityDays, "defaultCertValidityDays", kOmitEmpty)
          .KESTOVA_FIELD(crlDistributionPoint, "crlDistributionPoint", kOmitEmpty)
          .KESTOVA_FIELD(crlRegenDays, "crlRegenDays", kOmitEmpty)
          .Build();
  return info;
}

const lib::RecordInfo& tConfigACME::Describe() {
  using Self = tConfigACME;
  // The sealed members pass through this table as the strings they are; sealing and opening them
  // is not done here.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigACME")
                                          .KESTOVA_FIELD(directoryUrl, "directoryUrl", kAlways)
                                          .KESTOVA_FIELD(email, "email", kAlways)
                                          .KESTOVA_FIELD(eabKeyId, "eabKeyId", kOmitEmpty)
                                          .KESTOVA_FIELD(eabHmacKey, "eabHmacKey", kOmitEmpty)
                                          .KESTOVA_FIELD(dnsProvider, "dnsProvider", kAlways)
                                          .KESTOVA_FIELD(dnsCredentials, "dnsCredentials", kOmitEmpty)
                                          .KESTOVA_FIELD(dnsPropagation, "dnsPropagation", kOmitEmpty)
                                          .KESTOVA_FIELD(accountKey, "accountKey", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tConfigEST::Describe() {
  using Self = tConfigEST;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigEST")
                                          .KESTOVA_FIELD(serverUrl, "serverUrl", kAlways)
                                          .KESTOVA_FIELD(authType, "authType", kAlways)
                                          .KESTOVA_FIELD(username, "username", kOmitEmpty)
                                          .KESTOVA_FIELD(password, "password", kOmitEmpty)
                                          .KESTOVA_FIELD(clientCertUuid, "clientCertUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(caCertUuid, "caCertUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(skipVerify, "skipVerify", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tConfigSCEP::Describe() {
  using Self = tConfigSCEP;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigSCEP")
                                          .KESTOVA_FIELD(serverUrl, "serverUrl", kAlways)
                                          .KESTOVA_FIELD(challengePassword, "challengePassword", kOmitEmpty)
                                          .KESTOVA_FIELD(caIdentifier, "caIdentifier", kOmitEmpty)
                                          .KESTOVA_FIELD(caCertUuid, "caCertUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(skipVerify, "skipVerify", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tConfigExternalCA::Describe() {
  using Self = tConfigExternalCA;
  // The three protocol blocks are optionals, written when present. The table does not tie `type`
  // to the block that is filled in, so code that changes one has to look after the other.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigExternalCA")
                                          .KESTOVA_FIELD(uuid, "uuid", kAlways)
                                          .KESTOVA_FIELD(name, "name", kAlways)
                                          .KESTOVA_FIELD(type, "type", kAlways)
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(acme, "acme", kOmitEmpty)
                                          .KESTOVA_FIELD(est, "est", kOmitEmpty)
                                          .KESTOVA_FIELD(scep, "scep", kOmitEmpty)
                                          .KESTOVA_FIELD(autoRenew, "autoRenew", kAlways)
                                          .KESTOVA_FIELD(renewBeforeDays, "renewBeforeDays", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& tConfigStoplists::Describe() {
  using Self = tConfigStoplists;
  // Written even when false, so a file saved with one switch off shows that choice explicitly.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigStoplists")
          .KESTOVA_FIELD(czPassportsAutoUpdate, "czPassportsAutoUpdate", kAlways)
          .KESTOVA_FIELD(czIdCardsAutoUpdate, "czIdCardsAutoUpdate", kAlways)
          .KESTOVA_FIELD(euSanctionsAutoUpdate, "euSanctionsAutoUpdate", kAlways)
          .Build();
  return info;
}

const lib::RecordInfo& tConfig::Describe() {
  using Self = tConfig;
  // This table decides what reaches config.json: a new member that is not listed here is neither
  // saved nor loaded through it. `lock` and `env` are left out for that reason, and the two kNever
  // entries exist in memory only.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfig")
          .KESTOVA_FIELD(initialized, "initialized", kOmitEmpty)
          .KESTOVA_FIELD(grpcServerAddress, "grpcServerAddress", kAlways)
          .KESTOVA_FIELD(grpcServerPort, "grpcServerPort", kAlways)
          .KESTOVA_FIELD(grpcServerCerts, "grpcServerCerts", kAlways)
          .KESTOVA_FIELD(grpcServerTlsVersions, "grpcServerTlsVersions", kAlways)
          .KESTOVA_FIELD(user, "user", kAlways)
          .KESTOVA_FIELD(pwdHash, "pwdHash", kAlways)
          .KESTOVA_FIELD(remoteSupportToken, "remoteSupportToken", kOmitEmpty)
          .KESTOVA_FIELD(remoteSupportEnabled, "remoteSupportEnabled", kOmitEmpty)
          .KESTOVA_FIELD(logLevel, "logLevel", kOmitEmpty)
          .KESTOVA_FIELD(saveTransactions, "saveTransactions", kOmitEmpty)
          .KESTOVA_FIELD(updateChannel, "updateChannel", kOmitEmpty)
          .KESTOVA_FIELD(InstallationID, "", kNever)
          .KESTOVA_FIELD(MojeIDRelayURL, "", kNever)
          .KESTOVA_FIELD(transactionMaxIdleTime, "transactionMaxIdleTime", kAlways)
          .KESTOVA_FIELD(timeouts, "timeouts", kAlways)
          .KESTOVA_FIELD(intervals, "intervals", kAlways)
          .KESTOVA_FIELD(retention, "retention", kAlways)
          .KESTOVA_FIELD(thresholds, "thresholds", kAlways)
          .KESTOVA_FIELD(delays, "delays", kAlways)
          .KESTOVA_FIELD(ttl, "ttl", kAlways)
          .KESTOVA_FIELD(crypto, "crypto", kAlways)
          .KESTOVA_FIELD(limits, "limits", kAlways)
          .KESTOVA_FIELD(certificateSettings, "certificateSettings", kAlways)
          .KESTOVA_FIELD(externalCAs, "externalCAs", kOmitEmpty)
          .KESTOVA_FIELD(stoplists, "stoplists", kAlways)
          .KESTOVA_FIELD(groups, "groups", kOmitEmpty)
          .Build();
  return info;
}

// Getters.

#define KESTOVA_GETTER_DEF(member, key, unit, def, getter, fallback) \
  lib::Duration tConfig::getter() const {                           \
    std::shared_lock guard(lock);                                   \
    return Setting(member.key, unit, fallback);                     \
  }
// Settings without a getter expand to nothing here, although they still have a member, a file key
// and a default.
#define KESTOVA_NO_GETTER(...)
// The lists pass the key but not the record that holds it, so each wrapper puts its member name in
// front before the arguments reach the shared definition.
#define KESTOVA_TIMEOUT_GETTER(...) KESTOVA_GETTER_DEF(timeouts, __VA_ARGS__)
#define KESTOVA_INTERVAL_GETTER(...) KESTOVA_GETTER_DEF(intervals, __VA_ARGS__)
#define KESTOVA_RETENTION_GETTER(...) KESTOVA_GETTER_DEF(retention, __VA_ARGS__)
#define KESTOVA_THRESHOLD_GETTER(...) KESTOVA_GETTER_DEF(thresholds, __VA_ARGS__)
#define KESTOVA_DELAY_GETTER(...) KESTOVA_GETTER_DEF(delays, __VA_ARGS__)
#define KESTOVA_TTL_GETTER(...) KESTOVA_GETTER_DEF(ttl, __VA_ARGS__)

// Defines one getter for each list entry that names one, matching the declarations the header
// produces from the same lists. The unit and fallback come from the entry, so changing them there
// changes the getter.
KESTOVA_TIMEOUT_SETTINGS(KESTOVA_TIMEOUT_GETTER, KESTOVA_NO_GETTER)
KESTOVA_INTERVAL_SETTINGS(KESTOVA_INTERVAL_GETTER, KESTOVA_NO_GETTER)
KESTOVA_RETENTION_SETTINGS(KESTOVA_RETENTION_GETTER, KESTOVA_NO_GETTER)
KESTOVA_THRESHOLD_SETTINGS(KESTOVA_THRESHOLD_GETTER, KESTOVA_NO_GETTER)
KESTOVA_DELAY_SETTINGS(KESTOVA_DELAY_GETTER, KESTOVA_NO_GETTER)
KESTOVA_TTL_SETTINGS(KESTOVA_TTL_GETTER, KESTOVA_NO_GETTER)

#undef KESTOVA_GETTER_DEF
#undef KESTOVA_TIMEOUT_GETTER
#undef KESTOVA_INTERVAL_GETTER
#undef KESTOVA_RETENTION_GETTER
#undef KESTOVA_THRESHOLD_GETTER
#undef KESTOVA_DELAY_GETTER
#undef KESTOVA_TTL_GETTER

lib::Duration tConfig::GetStoplistImportInitialDelay() const {
  std::shared_lock guard(lock);
  // Setting does not fit here: with a fallback of 0 it would let a negative value through, and
  // with any other it would replace 0, which is a valid delay. So -5 gives 0, 0 stays 0 and 30
  // gives 30 minutes.
  std::int64_t v = intervals.stoplistImportInitialMinutes;
  return (v < 0 ? 0 : v) * Minutes;
}

std::int64_t tConfig::GetRSAKeyBits() const {
  std::shared_lock guard(lock);
  // No fallback is applied on reading; a stored 0 is returned as 0 unless FillNumericDefaults has
  // replaced it beforehand.
  return crypto.rsaKeyBits;
}

lib::Duration tConfig::GetCertificateNotBefore() const {
  std::shared_lock guard(lock);
  // The sign is already included, so callers add the result to the current time: a setting of 24
  // gives minus 24 hours.
  return -crypto.certificateNotBeforeHours * Hours;
}

std::int64_t tConfig::GetUploadSizeBytes(std::string_view kind) const {
  // 1 << 20 is 1,048,576 bytes, so a setting of 5 becomes 5,242,880.
  constexpr std::int64_t kMiB = 1 << 20;
  std::shared_lock guard(lock);
  const tConfigUploadSizes& u = limits.uploadSizes;
  // Kinds are compared exactly, including case. A known kind returns its setting even when that is
  // 0; the 10 MiB at the end serves unknown names and does not stand in for an unset value.
  if (kind == "certificate") return u.certificateMB * kMiB;
  if (kind == "crash_report") return u.crashReportMB * kMiB;
  if (kind == "installer") return u.installerMB * kMiB;
  if (kind == "specimen") return u.specimenMB * kMiB;
  if (kind == "template") return u.templateMB * kMiB;
  if (kind == "translation") return u.translationMB * kMiB;
  if (kind == "stoplist") return u.stoplistDownloadMB * kMiB;
  return 10 * kMiB;
}

CapacitySettings tConfig::GetCapacity() const {
  // Starts from the defaults in CapacitySettings and overwrites just the keys with a positive
  // value. Zero and negative values therefore keep the default, and a missing record returns all
  // of them.
  CapacitySettings c;
  std::shared_lock guard(lock);
  if (!limits.capacity) return c;
  // Refers into the shared record, so it is valid only while the guard is held; the values leave
  // the method by copy in `c`.
  const tConfigCapacity& v = *limits.capacity;
  if (v.maxConnections > 0) c.maxConnections = v.maxConnections;
  if (v.maxConnectionsPerAddress > 0) c.maxConnectionsPerAddress = v.maxConnectionsPerAddress;
  if (v.ioThreads > 0) c.ioThreads = v.ioThreads;
  if (v.workerThreads > 0) c.workerThreads = v.workerThreads;
  // Converts MiB to bytes: 1024 becomes 1,073,741,824, which is 1 GiB.
  if (v.systemDatabaseMaxMB > 0) c.systemDatabaseMaxBytes = v.systemDatabaseMaxMB << 20;
  if (v.maxWaitingRequestsPerAddress > 0) c.maxWaitingRequestsPerAddress = v.maxWaitingRequestsPerAddress;
  if (v.bodyStallSeconds > 0) c.bodyStall = std::chrono::seconds(v.bodyStallSeconds);
  if (v.bodyMinBytesPerSecond > 0) c.bodyMinBytesPerSecond = v.bodyMinBytesPerSecond;
  if (v.bodyMinRateSeconds > 0) c.bodyMinRateWindow = std::chrono::seconds(v.bodyMinRateSeconds);
  return c;
}

// Changes the record without locking, so the caller must either hold the write lock or own a
// record no other thread can see. Capacity is not filled here; GetCapacity supplies its defaults
// on reading.
bool tConfig::FillNumericDefaults() {
// A default of 0 marks a setting for which 0 is meaningful, and it is left alone. Negative values
// are kept too; a getter with a nonzero fallback replaces them when read. The trailing arguments
// absorb the getter name and fallback of entries that have them.
#define KESTOVA_FILL(member, key, unit, def, ...) \
  if ((def) != 0 && member.key == 0) member.key = (def);
#define KESTOVA_FILL_TIMEOUT(...) KESTOVA_FILL(timeouts, __VA_ARGS__)
#define KESTOVA_FILL_INTERVAL(...) KESTOVA_FILL(intervals, __VA_ARGS__)
#define KESTOVA_FILL_RETENTION(...) KESTOVA_FILL(retention, __VA_ARGS__)
#define KESTOVA_FILL_THRESHOLD(...) KESTOVA_FILL(thresholds, __VA_ARGS__)
#define KESTOVA_FILL_DELAY(...) KESTOVA_FILL(delays, __VA_ARGS__)
#define KESTOVA_FILL_TTL(...) KESTOVA_FILL(ttl, __VA_ARGS__)
#define KESTOVA_FILL_CRYPTO(...) KESTOVA_FILL(crypto, __VA_ARGS__)
#define KESTOVA_FILL_UPLOAD(...) KESTOVA_FILL(limits.uploadSizes, __VA_ARGS__)
#define KESTOVA_FILL_BUFFER(...) KESTOVA_FILL(limits.bufferSizes, __VA_ARGS__)
  // Unlike the expert settings, this one also replaces negative values: 0 and -3 both become 15
  // minutes, while 1 is kept.
  bool idle_fixed = transactionMaxIdleTime < 1;
  if (idle_fixed) transactionMaxIdleTime = 15;
  // The same fill macro is given for both kinds of entry, because settings without a getter have
  // defaults as well.
  KESTOVA_TIMEOUT_SETTINGS(KESTOVA_FILL_TIMEOUT, KESTOVA_FILL_TIMEOUT)
  KESTOVA_INTERVAL_SETTINGS(KESTOVA_FILL_INTERVAL, KESTOVA_FILL_INTERVAL)
  KESTOVA_RETENTION_SETTINGS(KESTOVA_FILL_RETENTION, KESTOVA_FILL_RETENTION)
  KESTOVA_THRESHOLD_SETTINGS(KESTOVA_FILL_THRESHOLD, KESTOVA_FILL_THRESHOLD)
  KESTOVA_DELAY_SETTINGS(KESTOVA_FILL_DELAY, KESTOVA_FILL_DELAY)
  KESTOVA_TTL_SETTINGS(KESTOVA_FILL_TTL, KESTOVA_FILL_TTL)
  KESTOVA_CRYPTO_SETTINGS(KESTOVA_FILL_CRYPTO, KESTOVA_FILL_CRYPTO)
  KESTOVA_UPLOAD_SIZE_SETTINGS(KESTOVA_FILL_UPLOAD, KESTOVA_FILL_UPLOAD)
  KESTOVA_BUFFER_SIZE_SETTINGS(KESTOVA_FILL_BUFFER, KESTOVA_FILL_BUFFER)
#undef KESTOVA_FILL
#undef KESTOVA_FILL_TIMEOUT
#undef KESTOVA_FILL_INTERVAL
#undef KESTOVA_FILL_RETENTION
#undef KESTOVA_FILL_THRESHOLD
#undef KESTOVA_FILL_DELAY
#undef KESTOVA_FILL_TTL
#undef KESTOVA_FILL_CRYPTO
#undef KESTOVA_FILL_UPLOAD
#undef KESTOVA_FILL_BUFFER
  if (!stoplists.czPassportsAutoUpdate && !stoplists.czIdCardsAutoUpdate &&
      !stoplists.euSanctionsAutoUpdate) {
    // A record missing from the file leaves all three switches false, so that state is read as
    // "not set". If even one is on, the other two keep their values.
    stoplists.czPassportsAutoUpdate = stoplists.czIdCardsAutoUpdate = stoplists.euSanctionsAutoUpdate = true;
  }
  // Reports the idle time alone; filled expert settings and changed stop-list switches do not show
  // in the result.
  return idle_fixed;
}

// This and the two switch getters below read memory, so a change made by SetStoplistAutoUpdate is
// visible as soon as its write lock is released, before the save has finished.
bool tConfig::IsCZPassportsAutoUpdateEnabled() const {
  std::shared_lock guard(lock);
  return stoplists.czPassportsAutoUpdate;
}

bool tConfig::IsCZIDCardsAutoUpdateEnabled() const {
  std::shared_lock guard(lock);
  return stoplists.czIdCardsAutoUpdate;
}

bool tConfig::IsEUSanctionsAutoUpdateEnabled() const {
  std::shared_lock guard(lock);
  return stoplists.euSanctionsAutoUpdate;
}

lib::Status tConfig::SetStoplistAutoUpdate(std::string_view stoplist_id, bool enabled) {
  {
    // The inner block ends the write lock before Save is called, since Save must not run under it.
    std::unique_lock guard(lock);
    if (stoplist_id == "cz-invalid-docs-cz-passport") {
      stoplists.czPassportsAutoUpdate = enabled;
    } else if (stoplist_id == "cz-invalid-docs-cz-op") {
      stoplists.czIdCardsAutoUpdate = enabled;
    } else if (stoplist_id == "eu-sanctions") {
      stoplists.euSanctionsAutoUpdate = enabled;
    } else {
      // An unknown ID returns here with nothing changed and nothing saved.
      return lib::Errorf("unknown stoplist ID: %s", stoplist_id);
    }
  }
  // By now the switch has changed in memory, and it stays changed if Save returns an error.
  return Save();
}

namespace {
// Reads the groups without locking, so the caller must hold `lock` for the whole call. Names are
// compared exactly, and an empty group list gives false.
bool AnyGroupOffers(const std::vector<tConfigGroup>& groups, std::string_view source) {
  for (const tConfigGroup& g : groups) {
    for (const std::string& s : g.dataSourceEnabled)
      if (s == source) return true;
  }
  return false;
}
}  // namespace

// One group offering the source is enough. The three checks from here on differ just in the source
// name they look for.
bool tConfig::IsEdokladyEnabled() const {
  std::shared_lock guard(lock);
  return AnyGroupOffers(groups, "CZ_EDOKLADY");
}

bool tConfig::IsMojeIDEnabled() const {
  std::shared_lock guard(lock);
  return AnyGroupOffers(groups, "CZ_MOJEID");
}

bool tConfig::IsMobywatelEnabled() const {
  std::shared_lock guard(lock);
  return AnyGroupOffers(groups, "PL_MOBYWATEL");
}

lib::Result<tConfigGroup> tConfig::getGroupByUUID(std::string_view uuid) const {
  // The match is copied into the result while the lock is held; a reference into `groups` could
  // dangle once a writer replaces the list. If two groups share a UUID, the first is returned.
  std::shared_lock guard(lock);
  for (const tConfigGroup& g : groups)
    if (g.uuid == uuid) return g;
  return lib::Errorf("group with UUID %q not found", uuid);
}

logging::Level getLogLevel(std::string_view text) {
  // Debug mode wins over the configured text, so even "error" gives the debug level while it is
  // on.
  if (IsDebugMode()) return logging::kDebug;
  // Case and surrounding spaces do not matter: " Warning " becomes "warning" and gives kWarn.
  // Empty or unrecognised text ends at kInfo instead of failing.
  std::string level = lib::AsciiLower(lib::TrimSpace(text));
  if (level == "debug") return logging::kDebug;
  if (level == "info") return logging::kInfo;
  if (level == "warn" || level == "warning") return logging::kWarn;
  if (level == "error") return logging::kError;
  return logging::kInfo;
}

}  // namespace kestova::server
