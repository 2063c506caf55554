// The EU consolidated financial-sanctions list: its download as one XML
// file, the rebuild of the sanctions index from it, and the look-ups of the
// transaction engine.
//
//   // a list update (the list routes):
//   sanctions::LoggerAdapter<logging::Logger> log(*app_logger);
//   sanctions::Downloader dl(dataDir, &log, {.Host = host, .Token = token});
//   checker->Close();                               // the rebuild needs the file alone
//   auto xml = dl.Download();                       // stop-list/eu-sanctions/eu-sanctions_2024-03-05.xml
//   if (xml.ok() && dl.ParseAndIndex(*xml).ok()) checker->Reopen();
//
//   // at start, and for every transaction:
//   auto checker = sanctions::NewSanctionsChecker(dataDir);
//   auto hits = (*checker)->Check({.LastName = "PETROV", .FirstName = "IVAN"});
//
// Files under the data folder: stop-list/eu-sanctions/eu-sanctions_<date>.xml
// (the downloads, never removed) and eu-sanctions.db, a list store file with
// the buckets "entities" (logicalId -> the person's JSON), "idx-name",
// "idx-birthyear", "idx-nationality", "idx-document" (key -> JSON array of
// logicalIds, each once, in the order added) and "metadata".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/time.h"
#include "server/checks/checkers.h"
#include "server/checks/sanctions/records.h"
#include "server/core/platform/sysdb/liststore.h"

namespace kestova::server::sanctions {

// Installation settings of the list's address: the file service's host (or
// a base address with its scheme) and its public access token.
inline constexpr std::string_view kHostSettingKey = "euSanctionsHost";
inline constexpr std::string_view kTokenSettingKey = "euSanctionsToken";

inline constexpr std::string_view kBucketEntities = "entities";
inline constexpr std::string_view kBucketNames = "idx-name";
inline constexpr std::string_view kBucketBirthYears = "idx-birthyear";
inline constexpr std::string_view kBucketNationalities = "idx-nationality";
inline constexpr std::string_view kBucketDocuments = "idx-document";
inline constexpr std::string_view kBucketMetadata = "metadata";

// What the package logs through; the shared logger meets it through
// LoggerAdapter.
class Logger {
 public:
  enum class Level { kInfo, kWarn, kError };
  virtual ~Logger() = default;

  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Write(Level::kError, lib::Sprintf(format, args...));
  }
  void Info(std::string_view message) { Write(Level::kInfo, std::string(message)); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Write(Level::kInfo, lib::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Write(Level::kWarn, lib::Sprintf(format, args...));
  }
  void Warning(std::string_view message) { Write(Level::kWarn, std::string(message)); }

 protected:
  virtual void Write(Level level, const std::string& message) = 0;
};

// Any logger with Infof, Warnf and Errorf taking a format (the shared
// logging::Logger). `target` must outlive it.
template <class L>
class LoggerAdapter final : public Logger {
 public:
  explicit LoggerAdapter(L& target) : target_(target) {}

 protected:
  void Write(Level level, const std::string& message) override {
    switch (level) {
      case Level::kInfo: target_.Infof("%s", message); break;
      case Level::kWarn: target_.Warnf("%s", message); break;
      case Level::kError: target_.Errorf("%s", message); break;
    }
  }

 private:
  L& target_;
};

// stop-list/eu-sanctions under the data folder, and eu-sanctions.db in it.
std::string BaseDir(const std::string& dataDir);
std::string DatabasePath(const std::string& dataDir);
// "<host>/fsd/fsf/public/files/xmlFullSanctionsList_1_1/content?token=<token>",
// https:// put in front of a host given without a scheme; "" without a host.
std::string ListURL(std::string_view host, std::string_view token);
// The cause of a download that has no address to go to, told apart by
// identity: the administrator mends it in the installation settings.
const lib::Error& ErrNoListAddress();

// Trimmed of Unicode white space at both ends, then lower-cased.
std::string normalizeString(std::string_view s);

// Appends `id` to the JSON array under `key` unless it is there already;
// an empty key does nothing. A stored value that is no array of texts is
// the error. (The rebuild gathers its arrays in memory and stores each
// once, which gives the same values.)
lib::Status addToIndex(Bucket& bucket, std::string_view key, std::string_view id);

struct DownloaderOptions {
  std::string Host;   // installation setting euSanctionsHost
  std::string Token;  // installation setting euSanctionsToken
  lib::Duration Timeout = std::chrono::seconds(60);      // the whole request
  std::uint64_t MaxBytes = std::uint64_t{256} << 20;     // the body, declared or counted
  httpclient::ProxyMode Proxy = httpclient::ProxyMode::kEnvironment;
  lib::Duration DbWait = std::chrono::seconds(5);        // the rebuild's open of the index
  const lib::Clock* Clock = nullptr;                     // the system clock when null
};

// Download and rebuild; no state between calls, so one may be made per use.
class Downloader {
 public:
  Downloader(std::string dataDir, Logger* log, DownloaderOptions opts = {})
      : data_dir_(std::move(dataDir)), log_(log), opts_(std::move(opts)) {}

  // Fetches the list (not bound to any caller's request; the time-out is
  // the only limit) and stores it as eu-sanctions_<local date>.xml, replacing
  // a download of the same day. Errors: "failed to create downloads
  // directory: %w", "failed to download EU sanctions list: %w" (also
  // "... HTTP %d" for a status other than 200), "failed to read EU sanctions
  // list: response too large: %d bytes", "failed to write file: %w".
  lib::Result<std::string> Download() const;

  // Replaces the whole index with the persons of the file in one write
  // transaction: a failure leaves the previous index complete. Errors:
  // "failed to read XML: %w", "failed to parse XML: %w", "failed to create
  // base directory: %w", "failed to open BoltDB: %w" (also after DbWait
  // while another handle holds the file), "failed to delete old %s bucket:
  // %w", "failed to index entities: %w".
  lib::Status ParseAndIndex(const std::string& xmlPath) const;

 private:
  void Log(Logger::Level level, const std::string& message) const;
  const std::string data_dir_;
  Logger* log_;
  const DownloaderOptions opts_;
};

std::shared_ptr<Downloader> NewDownloader(const std::string& dataDir, Logger* log, DownloaderOptions opts = {});

// The list routes' wrapper over a Downloader.
class EUSanctionsParser {
 public:
  EUSanctionsParser(std::string dataDir, Logger* log, DownloaderOptions opts = {})
      : downloader_(std::move(dataDir), log, std::move(opts)) {}
  lib::Result<std::string> DownloadEUSanctions() const { return downloader_.Download(); }
  lib::Status ParseAndIndexEUSanctions(const std::string& xmlPath) const { return downloader_.ParseAndIndex(xmlPath); }

 private:
  Downloader downloader_;
};

std::shared_ptr<EUSanctionsParser> NewEUSanctionsParser(const std::string& dataDir, Logger* log,
                                                        DownloaderOptions opts = {});

// A stored person as the engine sees it: score 0, no matched fields; Latin
// names computed again, country codes as alpha-3 where the table knows them.
SanctionMatch convertEntityToMatch(const SanctionEntity& entity);

// Exact look-ups in the index, opened read-only. Any number of Check calls
// run at once (shared lock); Close and Reopen take the lock alone.
class SanctionsChecker final : public server::SanctionsChecker {
 public:
  explicit SanctionsChecker(std::string dataDir) : data_dir_(std::move(dataDir)) {}

  // Full name (else the first name, a blank and the last name, trimmed) and
  // the last name alone in "idx-name" (score 90, "name"), then the document
  // number in "idx-document" (95, "document"); each person once, in that
  // order. Errors: "database not initialized", "<bucket> bucket not found",
  // "entities bucket not found", an index value that does not decode.
  lib::Result<SanctionsResult> Check(const SanctionsQuery& query) override;

  // Forgets the handle (later checks fail until Reopen); nothing without one.
  lib::Status Close();
  // Closes and opens again, waiting without limit for a rebuild that holds
  // the file; the open's error.
  lib::Status Reopen();
  // Opens the index; "failed to open eu-sanctions.db: %w".
  lib::Status Open();

 private:
  lib::Status OpenLocked();  // mu_ held exclusively

  const std::string data_dir_;
  // Check shared; Open, Close and Reopen exclusive. A waiting Close or
  // Reopen stops new checks, so a steady check load cannot hold it off.
  HandleGuard mu_;
  ListStorePtr db_;       // guarded by mu_
};

// The checker with the index open, or "failed to open database: %w".
lib::Result<std::shared_ptr<SanctionsChecker>> NewSanctionsChecker(const std::string& dataDir);

// The server start's checker: made whenever the index file exists, and
// tried (to log why it fails) when a group enables the check; null when
// there is none.
std::shared_ptr<SanctionsChecker> initEUSanctionsChecker(const std::string& dataDir, bool enabledInAnyGroup,
                                                         Logger& log);

}  // namespace kestova::server::sanctions
