// The one object through which the server reaches its national address
// sources: the registry of sources, search over one or all of them,
// download, import and the combined update on one progress scale, clearing,
// statistics, the status cache ("status_cache.json") that spares the
// administration pages a row count per request, the per-source busy flag
// that keeps two operations of one source apart, and the automatic updater.
//
//   auto m = addressdb::manager::NewManager(dataDir, *srv.Logger, srv.clock());
//   if (!m.ok()) ...                                  // folders could not be made
//   (*m)->RegisterSource(ruian::New({.Host = settings.ruianHost}));
//   (*m)->autoUpdater().Start();
//   lib::Status st = (*m)->Update(ctx, "ruian", progress);   // 0-50 download, 50-100 import
//   (*m)->Close();                                    // stops the updater, closes every database
//
// A caller that must know at once whether an operation can start (a route
// that answers before the work runs) takes the busy flag itself and hands
// the lease to the operation:
//
//   auto lease = m->TryAcquire(id);     // "operation in progress for %s"
//   if (!lease.ok()) ...
//   tasks.Go([m, l = std::move(*lease)] { m->Update(ctx, l, progress); });
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/task_group.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/source/source.h"

namespace kestova::server {
class AddressDatabaseManager;
}

namespace kestova::addressdb::manager {

using Manager = server::AddressDatabaseManager;
using SourcePtr = std::shared_ptr<source::AddressSource>;

// The file of the status cache inside the address folder.
inline constexpr std::string_view kStatusCacheFile = "status_cache.json";
// The time between two passes of the automatic updater.
inline constexpr lib::Duration kCheckInterval = std::chrono::hours(24);
// From the updater's start to its first pass.
inline constexpr lib::Duration kFirstPassDelay = std::chrono::seconds(60);
// The limit of one automatic update and of one update check.
inline constexpr lib::Duration kAutoUpdateLimit = std::chrono::hours(2);
inline constexpr lib::Duration kUpdateCheckLimit = std::chrono::minutes(10);
// How long Stop waits for the updater's loop to end.
inline constexpr lib::Duration kStopWait = std::chrono::seconds(10);

// The cause of "operation in progress for %s".
const lib::Error& ErrSourceBusy();  // "operation in progress"

// The content of "status_cache.json".
struct StatusCache {
  lib::Time UpdatedAt;                                     // when the file was last written
  std::map<std::string, source::SourceStatus> Statuses;  // by source id

  static const lib::RecordInfo& Describe();
};

// The content of a status file. Errors: "invalid status cache: %w".
lib::Result<StatusCache> ParseStatusCache(std::string_view text);

// The answer of GetStats, computed live.
struct Stats {
  std::int64_t TotalRecords = 0;
  std::int64_t TotalSize = 0;  // bytes
  std::map<std::string, std::int64_t> Sources;  // record count by id

  static const lib::RecordInfo& Describe();
};

// The last status of each source, in memory and in its file.
class statusCacheManager {
 public:
  statusCacheManager(std::string cacheFile, const lib::Clock& clock);

  // A missing file is no error; any other failure leaves the cache as it was.
  lib::Status Load();
  // Stamps UpdatedAt and writes the whole cache (indented, mode 0644) so
  // that a reader sees the old file or the new one.
  lib::Status Save();
  bool GetStatus(const std::string& id, source::SourceStatus& out) const;
  void SetStatus(source::SourceStatus status);
  // A copy of the cache now in force.
  StatusCache snapshot() const;
  const std::string& cacheFile() const { return cacheFile_; }

 private:
  const std::string cacheFile_;
  const lib::Clock& clock_;
  mutable std::shared_mutex mu_;
  StatusCache cache_;  // guarded by mu_
};

// Keeps the databases current without an administrator: a pass 60 s after
// Start and then every 24 hours updates each source whose switch is on,
// whose interval has passed since its last import and whose publisher has
// newer data. One automatic update at a time, each limited to 2 hours.
class AutoUpdater {
 public:
  // Not running. `manager`, `logger` and `clock` must outlive it.
  AutoUpdater(Manager& manager, logging::Logger& logger, const lib::Clock& clock,
              lib::Duration checkInterval = kCheckInterval);
  // Stops the loop and waits for it.
  ~AutoUpdater();
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  // Starts the loop; does nothing while it runs.
  void Start();
  // Ends the loop and cancels the running automatic update; waits up to
  // 10 s for the loop. Does nothing while stopped.
  void Stop();
  bool running() const;
  lib::Duration checkInterval() const { return checkInterval_; }
  // Passes finished since the updater was made.
  int passes() const { return passes_.load(); }

  // One pass over every registered source.
  void checkAllSources();

 private:
  struct Loop;
  void run(const std::shared_ptr<Loop>& loop);
  void updateSource(const SourcePtr& src);

  Manager& manager_;
  logging::Logger& logger_;
  const lib::Clock& clock_;
  const lib::Duration checkInterval_;

  mutable std::mutex mu_;
  bool running_ = false;              // guarded by mu_
  std::shared_ptr<Loop> loop_;        // guarded by mu_; the loop now running
  lib::CancelFunc cancelFunc_;        // guarded by mu_; the running update's
  std::atomic<int> passes_{0};
  lib::TaskGroup tasks_;              // the loops; joined at the end
};

}  // namespace kestova::addressdb::manager

namespace kestova::server {

// The national address sources of the server (Manager of the address database).
class AddressDatabaseManager {
 public:
  using SourcePtr = addressdb::manager::SourcePtr;
  using ProgressFunc = addressdb::source::ProgressFunc;
  using SourceStatus = addressdb::source::SourceStatus;
  using Stats = addressdb::manager::Stats;

  // The busy flag of one source, held until the lease goes. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    bool held() const { return owner_ != nullptr; }
    const std::string& id() const { return id_; }
    const SourcePtr& source() const { return source_; }
    void Release();

   private:
    friend class AddressDatabaseManager;
    Lease(AddressDatabaseManager* owner, std::string id, SourcePtr source)
        : owner_(owner), id_(std::move(id)), source_(std::move(source)) {}
    AddressDatabaseManager* owner_ = nullptr;
    std::string id_;
    SourcePtr source_;
  };

  // Use NewManager.
  AddressDatabaseManager(std::string dataDir, logging::Logger& logger, const lib::Clock& clock);
  ~AddressDatabaseManager();
  AddressDatabaseManager(const AddressDatabaseManager&) = delete;
  AddressDatabaseManager& operator=(const AddressDatabaseManager&) = delete;

  // Opens the source's database in the address folder and adds it.
  // Errors: "source %s already registered", "failed to initialize database
  // for %s: %w".
  lib::Status RegisterSource(SourcePtr src);
  SourcePtr GetSource(const std::string& id) const;  // null when unknown
  std::vector<SourcePtr> GetAllSources() const;      // no defined order

  // The cached status of each source, or one computed now for a source the
  // cache does not hold.
  lib::Result<std::vector<SourceStatus>> GetAllStatuses() const;
  lib::Result<Stats> GetStats() const;
  // One source (`opts.Source`; "unknown source: %s") or all; failed
  // sources are logged and give nothing; the joined list is cut to the limit.
  lib::Result<addressdb::SearchResults> Search(const lib::ContextPtr& ctx, std::string_view query,
                                               const addressdb::SearchOptions& opts) const;

  // The busy flag of a source, tried once. Errors: "unknown source: %s",
  // "operation in progress for %s" (wrapping ErrSourceBusy).
  lib::Result<Lease> TryAcquire(const std::string& id);
  bool IsBusy(const std::string& id) const;

  // Each takes the source's busy flag for its length; the forms with a
  // lease run under a flag the caller already holds.
  lib::Status Download(const lib::ContextPtr& ctx, const std::string& id, const ProgressFunc& progress);
  lib::Status Download(const lib::ContextPtr& ctx, const Lease& lease, const ProgressFunc& progress);
  lib::Status Import(const lib::ContextPtr& ctx, const std::string& id, const ProgressFunc& progress);
  lib::Status Import(const lib::ContextPtr& ctx, const Lease& lease, const ProgressFunc& progress);
  // Download (0-50, "Stahování: ") and import (50-100, "Import: "), then the
  // cached status; errors "download failed: %w", "import failed: %w".
  lib::Status Update(const lib::ContextPtr& ctx, const std::string& id, const ProgressFunc& progress);
  lib::Status Update(const lib::ContextPtr& ctx, const Lease& lease, const ProgressFunc& progress);
  lib::Status ClearData(const std::string& id);
  lib::Status ClearData(const Lease& lease);

  // Every source's status computed anew, stored and written to the file.
  lib::Status RefreshStatusCache();
  // One source's status computed anew, stored and written.
  lib::Status UpdateSourceStatus(const std::string& id);

  // Stops the updater and closes every database (the sources stay
  // registered); the last failure is returned.
  lib::Status Close();

  const std::string& dataDir() const { return dataDir_; }
  const std::string& cacheDir() const { return cacheDir_; }
  logging::Logger& logger() const { return logger_; }
  const lib::Clock& clock() const { return clock_; }
  addressdb::manager::AutoUpdater& autoUpdater() { return *autoUpdater_; }
  addressdb::manager::statusCacheManager& statusCache() { return statusCache_; }

 private:
  lib::Result<SourcePtr> lookup(const std::string& id) const;
  void release(const std::string& id);
  // UpdateSourceStatus with its failure logged as a warning.
  // An error unless `lease` is one of this manager's, held.
  lib::Status checkLease(const Lease& lease) const;
  void updateStatusLogged(const std::string& id);

  const std::string dataDir_;
  const std::string cacheDir_;
  logging::Logger& logger_;
  const lib::Clock& clock_;
  addressdb::manager::statusCacheManager statusCache_;
  std::unique_ptr<addressdb::manager::AutoUpdater> autoUpdater_;

  mutable std::shared_mutex mu_;
  std::map<std::string, SourcePtr> sources_;  // guarded by mu_

  mutable std::mutex busyMu_;
  std::set<std::string> busy_;  // guarded by busyMu_; ids with an operation under way
};

}  // namespace kestova::server

namespace kestova::addressdb::manager {

// Makes "addresses" and "addresses/cache" in `serverDataDir` (0755), loads
// the status cache (an unreadable file costs a warning) and creates the
// updater, not started. Errors: "failed to create address data directory:
// %w", "failed to create cache directory: %w". `logger` and `clock` must
// outlive the manager.
lib::Result<std::shared_ptr<Manager>> NewManager(const std::string& serverDataDir, logging::Logger& logger,
                                                 const lib::Clock& clock = lib::SystemClock());

}  // namespace kestova::addressdb::manager
