// The common form of a national address source: its life cycle (opening,
// download, import into a fresh file swapped in while searches go on,
// clearing, status, search, automatic-update setting) in BaseSource, with
// the country's download, import and update check passed in as functions.
//
//   auto base = source::NewBaseSource({.ID = "ruian", .Name = "RÚIAN", .Country = "CZE"});
//   base->SetDownloadFunc(download);    // → path and data date
//   base->SetImportFunc(importData);    // loads the new database, → count
//   base->SetCheckUpdatesFunc(check);
//   if (auto st = base->InitDB(dataDir + "/addresses"); !st.ok()) ...
//   st = base->Download(ctx, progress);  // then base->Import(ctx, progress)
//
// A country source derives from DelegatingSource, which answers every
// operation of AddressSource through its BaseSource, and overrides what it
// does differently (Import). Operations report through results, errors
// and progress and log nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/task_group.h"
#include "lib/time.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/db/search.h"

namespace kestova::addressdb {
class SearchCache;
class StreetBloomFilter;
}  // namespace kestova::addressdb

namespace kestova::addressdb::source {

// The interval of a source whose config gives none.
inline constexpr int kDefaultAutoUpdateHours = 720;
// How long the previous file stays after a swap.
inline constexpr lib::Duration kOldFileLinger = std::chrono::seconds(5);

struct SourceConfig {
  std::string ID;  // lower-case word; names the file and the download folder
  std::string Name;
  std::string Country;  // ISO 3166-1 alpha-3
  std::string Description;
  int DefaultAutoUpdateInterval = 0;  // hours; 0 or less: 720
};

struct UpdateInfo {
  bool Available = false;
  lib::Time CurrentDate;
  lib::Time LatestDate;
  std::string DownloadURL;
  std::int64_t Size = 0;

  static const lib::RecordInfo& Describe();
};

struct SourceStatus {
  std::string ID;
  std::string Name;
  std::string Country;
  std::string Description;
  std::int64_t RecordCount = 0;
  lib::Time LastImport;
  std::string LastImportStatus;  // "success" or "never"
  std::string LastError;
  std::int64_t DatabaseSize = 0;
  std::string SourceVersion;
  lib::Time SourceDate;
  bool AutoUpdateEnabled = false;
  int AutoUpdateInterval = 0;
  lib::Time NextUpdate;
  bool Downloading = false;
  bool Importing = false;

  static const lib::RecordInfo& Describe();
};

// Percentage 0 to 100 and a Czech message; may be empty (no reports).
using ProgressFunc = std::function<void(int percent, const std::string& message)>;

struct Downloaded {
  std::string Path;  // the downloaded file (or folder)
  std::string Date;  // the data's date, year-month-day
};
using DownloadFunc =
    std::function<lib::Result<Downloaded>(const lib::ContextPtr& ctx, const std::string& cacheDir, const ProgressFunc&)>;
// Fills the new database from the downloaded path; → the records imported.
using ImportFunc = std::function<lib::Result<std::int64_t>(const lib::ContextPtr& ctx, Database& db,
                                                           const std::string& path, const ProgressFunc&)>;
// `current`: the date of the data now imported, the zero time when unknown.
using CheckUpdatesFunc = std::function<lib::Result<UpdateInfo>(const lib::ContextPtr& ctx, lib::Time current)>;

// The error of every operation that needs a database while none is open.
const lib::Error& ErrNotInitialized();  // "database not initialized"
// The error of an import before anything was downloaded.
const lib::Error& ErrNoDownload();  // "no downloaded file found, run download first"
// The cause of an import whose function loaded nothing.
const lib::Error& ErrNoRecords();  // "no address records imported"

// What the manager holds of every source.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  virtual lib::Result<UpdateInfo> CheckForUpdates(const lib::ContextPtr& ctx) = 0;
  virtual lib::Status ClearData() = 0;
  virtual lib::Status CloseDB() = 0;
  virtual std::string Country() const = 0;
  virtual std::string Description() const = 0;
  virtual lib::Status Download(const lib::ContextPtr& ctx, const ProgressFunc& progress) = 0;
  struct AutoUpdateConfig {
    bool Enabled = false;
    int Interval = 0;  // hours
  };
  virtual AutoUpdateConfig GetAutoUpdateConfig() const = 0;
  virtual SharedDatabase GetDB() const = 0;  // null when none is open
  virtual lib::Result<std::int64_t> GetDatabaseSize() const = 0;
  virtual lib::Result<std::int64_t> GetRecordCount() const = 0;
  virtual lib::Result<SourceStatus> GetStatus() const = 0;
  virtual std::string ID() const = 0;
  virtual lib::Status Import(const lib::ContextPtr& ctx, const ProgressFunc& progress) = 0;
  virtual lib::Status InitDB(const std::string& addressDir) = 0;
  virtual std::string Name() const = 0;
  virtual lib::Result<SearchResults> Search(const lib::ContextPtr& ctx, std::string_view query,
                                            const SearchOptions& opts) = 0;
  virtual lib::Status SetAutoUpdate(bool enabled, int intervalHours) = 0;
};

class BaseSource final : public AddressSource {
 public:
  // `clock` gives "now" and times the removal of the previous file; it
  // must outlive the source.
  explicit BaseSource(SourceConfig config, const lib::Clock& clock = lib::SystemClock());
  // Closes the database; a pending removal of a previous file is dropped
  // (the next swap removes it).
  ~BaseSource() override;
  BaseSource(const BaseSource&) = delete;
  BaseSource& operator=(const BaseSource&) = delete;

  std::string ID() const override { return config_.ID; }
  std::string Name() const override { return config_.Name; }
  std::string Country() const override { return config_.Country; }
  std::string Description() const override { return config_.Description; }
  const lib::Clock& clock() const { return clock_; }

  // Set once while the source is built, before it is shared.
  void SetDownloadFunc(DownloadFunc fn) { downloadFn_ = std::move(fn); }
  void SetImportFunc(ImportFunc fn) { importFn_ = std::move(fn); }
  void SetCheckUpdatesFunc(CheckUpdatesFunc fn) { checkUpdatesFn_ = std::move(fn); }

  SharedDatabase GetDB() const override;
  std::string GetCacheDir() const;
  // Errors: "failed to create cache directory: %w", "failed to create
  // database: %w", "failed to open database: %w".
  lib::Status InitDB(const std::string& addressDir) override;
  lib::Status CloseDB() override;
  lib::Result<SourceStatus> GetStatus() const override;  // never fails
  lib::Result<UpdateInfo> CheckForUpdates(const lib::ContextPtr& ctx) override;
  lib::Status Download(const lib::ContextPtr& ctx, const ProgressFunc& progress) override;
  lib::Status Import(const lib::ContextPtr& ctx, const ProgressFunc& progress) override;
  lib::Result<SearchResults> Search(const lib::ContextPtr& ctx, std::string_view query,
                                    const SearchOptions& opts) override;
  lib::Status ClearData() override;
  lib::Result<std::int64_t> GetRecordCount() const override;
  lib::Result<std::int64_t> GetDatabaseSize() const override;
  lib::Status SetAutoUpdate(bool enabled, int intervalHours) override;
  AutoUpdateConfig GetAutoUpdateConfig() const override;
  // Null without a database; a filter that another search is filling now
  // is not handed out (the search goes without it).
  std::shared_ptr<StreetBloomFilter> GetBloomFilter(const lib::ContextPtr& ctx) { return getOrCreateBloomFilter(ctx); }

  lib::Result<std::shared_ptr<SearchCache>> getOrCreateSearchCache();
  std::shared_ptr<StreetBloomFilter> getOrCreateBloomFilter(const lib::ContextPtr& ctx);
  // Replaces the live file by the new one, keeping the live one as
  // livePath + ".old" for kOldFileLinger. Errors: "failed to backup old
  // database: %w", "failed to swap database: %w", "failed to open new
  // database: %w"; after one the previous file is open again when it can be.
  lib::Status swapDatabase(const std::string& livePath, const std::string& newPath);
  void setError(const std::string& text);

 private:
  // Under the write lock: the cache and the filter go, the live database
  // is checkpointed, closed and forgotten.
  void dropLiveLocked();
  // Under the write lock: opens the file at dbPath_ again when it exists.
  void reopenLocked(bool createWhenMissing);
  // Steps of Import from the data date on, with `importing` set.
  lib::Status runImport(const lib::ContextPtr& ctx, const ProgressFunc& progress, Database& live, bool autoUpdate,
                        int interval);
  // An operation under way: its informative flag is set and the last
  // error cleared at the start, the flag cleared again at the end.
  struct Busy {
    BaseSource* source;
    bool BaseSource::*flag;
    ~Busy();
  };
  Busy startBusy(bool BaseSource::*flag);

  const SourceConfig config_;
  const lib::Clock& clock_;
  DownloadFunc downloadFn_;
  ImportFunc importFn_;
  CheckUpdatesFunc checkUpdatesFn_;

  mutable std::shared_mutex mu_;  // guards everything below
  SharedDatabase db_;
  std::string dbPath_;
  std::string cacheDir_;
  std::shared_ptr<SearchCache> searchCache_;
  std::shared_ptr<StreetBloomFilter> bloomFilter_;
  const StreetBloomFilter* bloomFilling_ = nullptr;  // the filter a search is filling
  bool downloading_ = false;
  bool importing_ = false;
  std::string lastError_;
  bool autoUpdateEnabled_ = false;
  int autoUpdateInterval_;

  // Ends the pending removals at the source's end.
  lib::ContextPtr stopCtx_;
  lib::CancelFunc stop_;
  lib::TaskGroup removals_;
};

std::shared_ptr<BaseSource> NewBaseSource(SourceConfig config, const lib::Clock& clock = lib::SystemClock());

// A source that answers every operation through its BaseSource; country
// sources derive from it and override what they do otherwise.
class DelegatingSource : public AddressSource {
 public:
  explicit DelegatingSource(std::shared_ptr<BaseSource> base) : base_(std::move(base)) {}
  const std::shared_ptr<BaseSource>& base() const { return base_; }

  lib::Result<UpdateInfo> CheckForUpdates(const lib::ContextPtr& ctx) override { return base_->CheckForUpdates(ctx); }
  lib::Status ClearData() override { return base_->ClearData(); }
  lib::Status CloseDB() override { return base_->CloseDB(); }
  std::string Country() const override { return base_->Country(); }
  std::string Description() const override { return base_->Description(); }
  lib::Status Download(const lib::ContextPtr& ctx, const ProgressFunc& progress) override {
    return base_->Download(ctx, progress);
  }
  AutoUpdateConfig GetAutoUpdateConfig() const override { return base_->GetAutoUpdateConfig(); }
  SharedDatabase GetDB() const override { return base_->GetDB(); }
  lib::Result<std::int64_t> GetDatabaseSize() const override { return base_->GetDatabaseSize(); }
  lib::Result<std::int64_t> GetRecordCount() const override { return base_->GetRecordCount(); }
  lib::Result<SourceStatus> GetStatus() const override { return base_->GetStatus(); }
  std::string ID() const override { return base_->ID(); }
  lib::Status Import(const lib::ContextPtr& ctx, const ProgressFunc& progress) override {
    return base_->Import(ctx, progress);
  }
  lib::Status InitDB(const std::string& addressDir) override { return base_->InitDB(addressDir); }
  std::string Name() const override { return base_->Name(); }
  lib::Result<SearchResults> Search(const lib::ContextPtr& ctx, std::string_view query,
                                    const SearchOptions& opts) override {
    return base_->Search(ctx, query, opts);
  }
  lib::Status SetAutoUpdate(bool enabled, int intervalHours) override {
    return base_->SetAutoUpdate(enabled, intervalHours);
  }

 private:
  std::shared_ptr<BaseSource> base_;
};

// Reports through `progress` when it is set.
void Report(const ProgressFunc& progress, int percent, const std::string& message);

}  // namespace kestova::addressdb::source
