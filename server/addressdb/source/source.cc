/*
 * Manages one source's address database through its whole life: opening, downloading, importing,
 * searching, clearing and closing. Download notes the fetched file's path in the live database's
 * metadata; Import reads it there, builds a second database beside the live one and swaps the two
 * once the new one is complete. The mutex mu_ guards the paths, settings, flags and live handles,
 * while downloads, parsing and filter building run outside it on copies or shared references.
 * Methods ending in Locked expect it to be held exclusively. InitDB has to come first, as it sets
 * the paths the others work on.
 */
#include "server/addressdb/source/source.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/street_filter.h"

namespace kestova::addressdb::source {

namespace fs = std::filesystem;

const lib::RecordInfo& UpdateInfo::Describe() {
  using Self = UpdateInfo;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("UpdateInfo")
                                          .KESTOVA_FIELD(Available, "available", kAlways)
                                          .KESTOVA_FIELD(CurrentDate, "currentDate", kAlways)
                                          .KESTOVA_FIELD(LatestDate, "latestDate", kAlways)
                                          .KESTOVA_FIELD(DownloadURL, "downloadUrl", kOmitEmpty)
                                          .KESTOVA_FIELD(Size, "size", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& SourceStatus::Describe() {
  using Self = SourceStatus;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SourceStatus")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(RecordCount, "recordCount", kAlways)
                                          .KESTOVA_FIELD(LastImport, "lastImport", kAlways)
                                          .KESTOVA_FIELD(LastImportStatus, "lastImportStatus", kAlways)
                                          .KESTOVA_FIELD(LastError, "lastError", kOmitEmpty)
                                          .KESTOVA_FIELD(DatabaseSize, "databaseSize", kAlways)
                                          .KESTOVA_FIELD(SourceVersion, "sourceVersion", kOmitEmpty)
                                          .KESTOVA_FIELD(SourceDate, "sourceDate", kAlways)
                                          .KESTOVA_FIELD(AutoUpdateEnabled, "autoUpdateEnabled", kAlways)
                                          .KESTOVA_FIELD(AutoUpdateInterval, "autoUpdateInterval", kAlways)
                                          .KESTOVA_FIELD(NextUpdate, "nextUpdate", kAlways)
                                          .KESTOVA_FIELD(Downloading, "downloading", kAlways)
                                          .KESTOVA_FIELD(Importing, "importing", kAlways)
                                          .Build();
  return info;
}

const lib::Error& ErrNotInitialized() {
  static const lib::Error err("database not initialized");
  return err;
}

const lib::Error& ErrNoDownload() {
  static const lib::Error err("no downloaded file found, run download first");
  return err;
}

const lib::Error& ErrNoRecords() {
  static const lib::Error err("no address records imported");
  return err;
}

void Report(const ProgressFunc& progress, int percent, const std::string& message) {
  if (progress) progress(percent, message);
}

namespace {

void RemoveQuiet(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The file and its "-wal" and "-shm" files, failures ignored.
void RemoveWithSides(const std::string& path) {
  for (const char* side : {"", "-wal", "-shm"}) RemoveQuiet(path + side);
}

lib::Status Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return lib::Errorf("rename %s %s: %s", from, to, ec.message());
  return {};
}

// Either side file may be absent, as after a clean close, so a failed rename is not treated as an
// error here.
void RenameSides(const std::string& from, const std::string& to) {
  for (const char* side : {"-wal", "-shm"}) (void)Rename(from + side, to + side);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Moves the write-ahead log's content into the main database file and cuts the log to zero length,
// so that a rename of the main file need not rely on its log following.
void Checkpoint(Database& db) { (void)db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

std::string LocalDate(const lib::Time& now) { return lib::FormatLayout(now.Local(), "2006-01-02"); }

// Takes the whole text or nothing: "24" gives 24, while "24h", " 24", "0", "-5" and a number too
// large for int give nullopt.
std::optional<int> ParsePositive(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

// The interval reads config_, not the parameter, which has been moved from by then; config_
// therefore has to stay declared before autoUpdateInterval_. A default of zero or less falls back
// to kDefaultAutoUpdateHours.
BaseSource::BaseSource(SourceConfig config, const lib::Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      autoUpdateInterval_(config_.DefaultAutoUpdateInterval > 0 ? config_.DefaultAutoUpdateInterval
                                                                : kDefaultAutoUpdateHours) {
  std::tie(stopCtx_, stop_) = lib::WithCancel(lib::Background());
}

// Stopping comes first so that a removal task still waiting out its delay can end early. The wait
// must finish before the members go, because such a task uses this object's clock.
BaseSource::~BaseSource() {
  stop_();
  removals_.Wait();
  (void)CloseDB();
}

std::shared_ptr<BaseSource> NewBaseSource(SourceConfig config, const lib::Clock& clock) {
  return std::make_shared<BaseSource>(std::move(config), clock);
}

SharedDatabase BaseSource::GetDB() const {
  std::shared_lock lock(mu_);
  return db_;
}

std::string BaseSource::GetCacheDir() const {
  std::shared_lock lock(mu_);
  return cacheDir_;
}

// Takes mu_ itself, so a caller must not hold it already, or the thread would lock it twice.
void BaseSource::setError(const std::string& text) {
  std::unique_lock lock(mu_);
  lastError_ = text;
}

// For the folder "/data" and the ID "xx" the database is "/data/xx.db" and the cache folder
// "/data/cache/xx". An existing file is opened, a missing one created.
lib::Status BaseSource::InitDB(const std::string& addressDir) {
  std::unique_lock lock(mu_);
  dbPath_ = (fs::path(addressDir) / (config_.ID + ".db")).string();
  cacheDir_ = (fs::path(addressDir) / "cache" / config_.ID).string();
  std::error_code ec;
  fs::create_directories(cacheDir_, ec);
  if (ec) return lib::Errorf("failed to create cache directory: %s", ec.message());
  if (!Exists(dbPath_)) {
    auto db = CreateDatabase(dbPath_);
    if (!db.ok()) return lib::Errorf("failed to create database: %w", db.error());
    db_ = SharedDatabase(std::move(*db));
  } else {
    auto db = OpenDatabase(dbPath_);
    if (!db.ok()) return lib::Errorf("failed to open database: %w", db.error());
    db_ = SharedDatabase(std::move(*db));
  }
  // Only the exact words count; with other text or no entry the value the object already has
  // stays. The same goes for a stored interval that is not a positive number.
  if (auto v = GetMetadata(*db_, kMetaAutoUpdateEnabled); v.ok()) {
    if (*v == "true") autoUpdateEnabled_ = true;
    if (*v == "false") autoUpdateEnabled_ = false;
  }
  if (auto v = GetMetadata(*db_, kMetaAutoUpdateInterval); v.ok()) {
    if (auto hours = ParsePositive(*v)) autoUpdateInterval_ = *hours;
  }
  return {};
}

// Needs mu_ held exclusively. Close is called explicitly because others may still hold references
// to the database: Import, for one, keeps its own through the swap, so resetting db_ alone would
// not close it.
void BaseSource::dropLiveLocked() {
  if (searchCache_) (void)searchCache_->Close();
  searchCache_.reset();
  if (bloomFilter_) bloomFilter_->Reset();
  bloomFilter_.reset();
  if (db_) {
    Checkpoint(*db_);
    db_->Close();
    db_.reset();
  }
}

lib::Status BaseSource::CloseDB() {
  std::unique_lock lock(mu_);
  if (searchCache_) (void)searchCache_->Close();
  searchCache_.reset();
  bloomFilter_.reset();
  if (db_) {
    db_->Close();
    db_.reset();
  }
  return {};
}

// A failure leaves db_ empty and is not returned, as the callers are already reporting an earlier
// one. The swap passes false, so that no empty database takes the place of data that could not be
// moved back; ClearData passes true, since its data was meant to go.
void BaseSource::reopenLocked(bool createWhenMissing) {
  if (Exists(dbPath_)) {
    if (auto db = OpenDatabase(dbPath_); db.ok()) db_ = SharedDatabase(std::move(*db));
  } else if (createWhenMissing) {
    if (auto db = CreateDatabase(dbPath_); db.ok()) db_ = SharedDatabase(std::move(*db));
  }
}

lib::Result<SourceStatus> BaseSource::GetStatus() const {
  std::shared_lock lock(mu_);
  SourceStatus st;
  st.ID = config_.ID;
  st.Name = config_.Name;
  st.Country = config_.Country;
  st.Description = config_.Description;
  st.LastImportStatus = "never";
  st.AutoUpdateEnabled = autoUpdateEnabled_;
  st.AutoUpdateInterval = autoUpdateInterval_;
  st.Downloading = downloading_;
  st.Importing = importing_;
  st.LastError = lastError_;
  if (!db_) return st;
  if (auto n = addressdb::GetRecordCount(*db_); n.ok()) st.RecordCount = *n;
  if (auto size = addressdb::GetDatabaseSize(dbPath_); size.ok()) st.DatabaseSize = *size;
  // An import time counts only when there are records, so an empty database stays at "never".
  // NextUpdate is that time plus the interval: noon with 24 hours gives noon the next day.
  if (auto v = GetMetadata(*db_, kMetaLastImport); v.ok() && !v->empty() && st.RecordCount > 0) {
    if (auto t = lib::ParseRFC3339(*v); t.ok()) {
      st.LastImport = *t;
      st.LastImportStatus = "success";
      st.NextUpdate = t->Add(std::chrono::hours(autoUpdateInterval_));
    }
  }
  if (auto v = GetMetadata(*db_, kMetaSourceDate); v.ok() && !v->empty()) {
    if (auto t = lib::ParseDate(*v); t.ok()) st.SourceDate = *t;
  }
  if (auto v = GetMetadata(*db_, kMetaSourceVersion); v.ok()) st.SourceVersion = *v;
  return st;
}

lib::Result<UpdateInfo> BaseSource::CheckForUpdates(const lib::ContextPtr& ctx) {
  if (!checkUpdatesFn_) return UpdateInfo{};
  // Stays at its default when there is no database, no stored date or one that cannot be parsed;
  // the check runs all the same.
  lib::Time current;
  if (SharedDatabase db = GetDB()) {
    if (auto v = GetMetadata(*db, kMetaSourceDate); v.ok() && !v->empty()) {
      if (auto t = lib::ParseDate(*v); t.ok()) current = *t;
    }
  }
  return checkUpdatesFn_(ctx, current);
}

// Sets the flag and clears the last error under one lock, so GetStatus sees both changes together.
// The Busy is built directly in the caller's variable, so its destructor lowers the flag once, on
// whatever path the operation returns.
BaseSource::Busy BaseSource::startBusy(bool BaseSource::*flag) {
  std::unique_lock lock(mu_);
  this->*flag = true;
  lastError_.clear();
  return Busy{this, flag};
}

BaseSource::Busy::~Busy() {
  std::unique_lock lock(source->mu_);
  source->*flag = false;
}

lib::Status BaseSource::Download(const lib::ContextPtr& ctx, const ProgressFunc& progress) {
  if (!downloadFn_) return lib::Errorf("download not implemented for %s", config_.ID);
  Busy busy = startBusy(&BaseSource::downloading_);
  auto got = downloadFn_(ctx, GetCacheDir(), progress);
  if (!got.ok()) {
    setError(got.error().message());
    return got.error();
  }
  if (SharedDatabase db = GetDB()) {
    (void)SetMetadata(*db, kMetaDownloadedFile, got->Path);
    (void)SetMetadata(*db, kMetaDownloadDate, got->Date);
  }
  Report(progress, 100, "Stahování dokončeno");
  return {};
}

lib::Status BaseSource::Import(const lib::ContextPtr& ctx, const ProgressFunc& progress) {
  if (!importFn_) return lib::Errorf("import not implemented for %s", config_.ID);
  Busy busy = startBusy(&BaseSource::importing_);
  SharedDatabase live;
  bool autoUpdate = false;
  int interval = 0;
  {
    // Copies what the import needs and lets go of the lock, because runImport takes it again
    // through setError and swapDatabase. The reference in live keeps the database object alive
    // meanwhile.
    std::shared_lock lock(mu_);
    live = db_;
    autoUpdate = autoUpdateEnabled_;
    interval = autoUpdateInterval_;
  }
  if (!live) return ErrNotInitialized();
  return runImport(ctx, progress, *live, autoUpdate, interval);
}

lib::Status BaseSource::runImport(const lib::ContextPtr& ctx, const ProgressFunc& progress, Database& live,
                                  bool autoUpdate, int interval) {
  auto downloaded = GetMetadata(live, kMetaDownloadedFile);
  if (!downloaded.ok() || downloaded->empty()) return ErrNoDownload();
  std::string dataDate;
  if (auto v = GetMetadata(live, kMetaDownloadDate); v.ok()) dataDate = *v;
  if (dataDate.empty()) dataDate = LocalDate(clock_.Now());

  Report(progress, 1, "Příprava nové databáze...");
  std::string dbPath;
  {
    std::shared_lock lock(mu_);
    dbPath = dbPath_;
  }
  const std::string newPath = dbPath + ".new";
  // Leftovers of an import that was cut short go first, so that an old log is not paired with the
  // new file.
  RemoveWithSides(newPath);
  auto created = CreateDatabase(newPath);
  if (!created.ok()) {
    setError(lib::Errorf("failed to create new database: %w", created.error()).message());
    return lib::Errorf("failed to create new database: %w", created.error());
  }
  DatabasePtr fresh = std::move(*created);
  bool swapped = false;
  // Declared after fresh, so it runs before fresh is destroyed, on every return below. Until
  // swapped is set, it closes the new database and only then deletes its files.
  struct Cleanup {
    DatabasePtr& db;
    const std::string& path;
    bool& swapped;
    ~Cleanup() {
      if (swapped) return;
      if (db) db->Close();
      db.reset();
      RemoveWithSides(path);
    }
  } cleanup{fresh, newPath, swapped};
  // The failure of a step from here on is both the source's last error and
  // the operation's result.
  auto fail = [this](std::string_view context, const lib::Error& cause) -> lib::Status {
    lib::Error err = lib::Wrap(context, cause);
    setError(err.message());
    return err;
  };
  auto onConnection = [&](lib::Status (*op)(Connection&)) -> lib::Status {
    auto lease = fresh->Borrow(ctx);
    if (!lease.ok()) return lease.error();
    return op(**lease);
  };

  if (lib::Status st = onConnection(DisableSyncForImport); !st.ok()) {
    return fail("failed to optimize for import", st.error());
  }
  Report(progress, 5, "Parsování a import dat...");
  auto count = importFn_(ctx, *fresh, *downloaded, progress);
  if (!count.ok()) {
    setError(count.error().message());
    return lib::Errorf("import failed: %w", count.error());
  }
  // An import that gives nothing counts as a failure, so a file without usable addresses does not
  // replace the existing data.
  if (*count == 0) {
    setError(ErrNoRecords().message());
    return lib::Errorf("import failed: %w", ErrNoRecords());
  }

  (void)SetMetadata(*fresh, kMetaLastImport, lib::FormatRFC3339(clock_.Now()));
  (void)SetMetadata(*fresh, kMetaSourceDate, dataDate);
  (void)SetMetadata(*fresh, kMetaSourceVersion, fs::path(*downloaded).filename().string());
  (void)SetMetadata(*fresh, kMetaRecordCount, std::to_string(*count));
  (void)SetMetadata(*fresh, kMetaDownloadedFile, *downloaded);
  (void)SetMetadata(*fresh, kMetaDownloadDate, dataDate);
  // The new file starts without the live one's metadata, so what must survive the swap is written
  // into it: the settings here, and above them the downloaded file's path and date, without which
  // the next import would end with ErrNoDownload.
  if (autoUpdate) (void)SetMetadata(*fresh, kMetaAutoUpdateEnabled, "true");
  if (interval > 0) (void)SetMetadata(*fresh, kMetaAutoUpdateInterval, std::to_string(interval));

  Report(progress, 92, "Optimalizace databáze...");
  if (lib::Status st = onConnection(RestoreSyncAfterImport); !st.ok()) {
    return fail("failed to enable sync", st.error());
  }
  Report(progress, 94, "Sestavování vyhledávacího indexu...");
  if (lib::Status st = RebuildFTSIndex(*fresh); !st.ok()) return fail("FTS rebuild failed", st.error());
  Report(progress, 96, "Analýza databáze...");
  if (lib::Status st = RunAnalyze(*fresh); !st.ok()) return fail("ANALYZE failed", st.error());
  Report(progress, 98, "Finalizace databáze...");
  // The file is about to be renamed, so its log is folded in and the database closed. Emptying
  // fresh leaves Cleanup with only files to delete, should the swap fail.
  Checkpoint(*fresh);
  fresh->Close();
  fresh.reset();
  Report(progress, 99, "Přepínání databáze...");
  if (lib::Status st = swapDatabase(dbPath, newPath); !st.ok()) return fail("database swap failed", st.error());
  swapped = true;
  Report(progress, 100, lib::Sprintf("Import dokončen: %d adres", *count));
  return {};
}

// Holds mu_ exclusively throughout, so methods that need the lock wait and then find the new
// database or, after a failure, the old one if it could be reopened. The live file becomes ".old",
// then ".new" becomes live; a failure undoes the earlier renames in reverse order.
lib::Status BaseSource::swapDatabase(const std::string& livePath, const std::string& newPath) {
  std::unique_lock lock(mu_);
  const std::string oldPath = livePath + ".old";
  dropLiveLocked();
  // An earlier ".old" must go before the backup is made; otherwise restoreOld could bring back
  // outdated data, or a stale log could end up beside the new backup.
  RemoveWithSides(oldPath);
  if (Exists(livePath)) {
    if (lib::Status st = Rename(livePath, oldPath); !st.ok()) {
      reopenLocked(false);
      return lib::Errorf("failed to backup old database: %w", st.error());
    }
    RenameSides(livePath, oldPath);
  }
  auto restoreOld = [&] {
    (void)Rename(oldPath, livePath);
    RenameSides(oldPath, livePath);
    reopenLocked(false);
  };
  if (lib::Status st = Rename(newPath, livePath); !st.ok()) {
    restoreOld();
    return lib::Errorf("failed to swap database: %w", st.error());
  }
  RenameSides(newPath, livePath);
  auto opened = OpenDatabase(livePath);
  // Opening is the last test of the new file. If it fails, the file gets its ".new" name back,
  // which frees the live name for the old database and lets Cleanup in runImport delete the
  // rejected one.
  if (!opened.ok()) {
    (void)Rename(livePath, newPath);
    RenameSides(livePath, newPath);
    restoreOld();
    return lib::Errorf("failed to open new database: %w", opened.error());
  }
  db_ = SharedDatabase(std::move(*opened));
  // The old files are deleted in the background after a delay, so the lock is not held for it.
  // When SleepFor returns false they stay, and the next swap clears them before making its backup.
  removals_.Go([this, oldPath, stop = stopCtx_] {
    if (clock_.SleepFor(kOldFileLinger, *stop)) RemoveWithSides(oldPath);
  });
  return {};
}

lib::Status BaseSource::ClearData() {
  std::unique_lock lock(mu_);
  dropLiveLocked();
  // By the time a step fails the database file may already be gone, for instance when only the
  // cache cannot be deleted. The source then goes on with a newly created, empty database.
  auto recover = [&](lib::Error err) -> lib::Status {
    reopenLocked(true);
    return err;
  };
  if (lib::Status st = DeleteDatabaseFiles(dbPath_); !st.ok()) {
    return recover(lib::Errorf("failed to delete database files: %w", st.error()));
  }
  if (lib::Status st = DeleteCacheDir(cacheDir_); !st.ok()) {
    return recover(lib::Errorf("failed to delete cache: %w", st.error()));
  }
  std::error_code ec;
  fs::create_directories(cacheDir_, ec);
  if (ec) return recover(lib::Errorf("failed to recreate cache directory: %s", ec.message()));
  auto db = CreateDatabase(dbPath_);
  if (!db.ok()) return recover(lib::Errorf("failed to recreate database: %w", db.error()));
  db_ = SharedDatabase(std::move(*db));
  if (autoUpdateEnabled_) (void)SetMetadata(*db_, kMetaAutoUpdateEnabled, "true");
  if (autoUpdateInterval_ > 0) (void)SetMetadata(*db_, kMetaAutoUpdateInterval, std::to_string(autoUpdateInterval_));
  return {};
}

lib::Result<std::int64_t> BaseSource::GetRecordCount() const {
  std::shared_lock lock(mu_);
  if (!db_) return std::int64_t{0};
  return addressdb::GetRecordCount(*db_);
}

lib::Result<std::int64_t> BaseSource::GetDatabaseSize() const {
  std::shared_lock lock(mu_);
  return addressdb::GetDatabaseSize(dbPath_);
}

lib::Status BaseSource::SetAutoUpdate(bool enabled, int intervalHours) {
  std::unique_lock lock(mu_);
  autoUpdateEnabled_ = enabled;
  // Zero or less keeps the interval: after 24, a call with (true, 0) still leaves 24, and that is
  // the value stored. With no open database the change lasts only in memory.
  if (intervalHours > 0) autoUpdateInterval_ = intervalHours;
  if (db_) {
    (void)SetMetadata(*db_, kMetaAutoUpdateEnabled, enabled ? "true" : "false");
    (void)SetMetadata(*db_, kMetaAutoUpdateInterval, std::to_string(autoUpdateInterval_));
  }
  return {};
}

AddressSource::AutoUpdateConfig BaseSource::GetAutoUpdateConfig() const {
  std::shared_lock lock(mu_);
  return {autoUpdateEnabled_, autoUpdateInterval_};
}

lib::Result<std::shared_ptr<SearchCache>> BaseSource::getOrCreateSearchCache() {
  {
    std::shared_lock lock(mu_);
    if (searchCache_) return searchCache_;
    if (!db_) return ErrNotInitialized();
  }
  // The shared lock has to be released before the exclusive one is taken. In between, another
  // thread may have made the cache or dropped the database, so both are checked again.
  std::unique_lock lock(mu_);
  if (searchCache_) return searchCache_;
  if (!db_) return ErrNotInitialized();
  auto cache = NewSearchCache(db_);
  if (!cache.ok()) return lib::Errorf("failed to create search cache: %w", cache.error());
  searchCache_ = *cache;
  return searchCache_;
}

// Returns null when there is no database or while another search is filling the filter; the caller
// then searches without one. The build runs outside the lock so that it does not hold up other
// searches.
std::shared_ptr<StreetBloomFilter> BaseSource::getOrCreateBloomFilter(const lib::ContextPtr& ctx) {
  {
    std::shared_lock lock(mu_);
    if (bloomFilter_ && bloomFilter_->IsBuilt()) return bloomFilter_;
    if (!db_) return nullptr;
  }
  std::shared_ptr<StreetBloomFilter> filter;
  SharedDatabase db;
  {
    std::unique_lock lock(mu_);
    if (!db_) return nullptr;
    if (bloomFilter_ && bloomFilter_->IsBuilt()) return bloomFilter_;
    if (!bloomFilter_) bloomFilter_ = std::make_shared<StreetBloomFilter>();
    if (bloomFilling_ == bloomFilter_.get()) return nullptr;  // another search fills it
    // Marks by address which filter is being filled. The local reference in filter keeps that
    // address from being reused until the mark is cleared.
    bloomFilling_ = bloomFilter_.get();
    filter = bloomFilter_;
    db = db_;
  }
  (void)filter->BuildFromDatabase(ctx, *db);
  {
    std::unique_lock lock(mu_);
    // A swap or clear during the build may have led to a new filter that another search is now
    // filling; its mark must stay.
    if (bloomFilling_ == filter.get()) bloomFilling_ = nullptr;
  }
  return filter;
}

lib::Result<SearchResults> BaseSource::Search(const lib::ContextPtr& ctx, std::string_view query,
                                              const SearchOptions& opts) {
  SharedDatabase db = GetDB();
  if (!db) return ErrNotInitialized();
  auto cache = getOrCreateSearchCache();
  // A cache that cannot be created does not fail the search, which then runs straight on the
  // database.
  if (!cache.ok()) return SearchInDatabase(ctx, db, config_.ID, query, opts);
  std::shared_ptr<StreetBloomFilter> filter = opts.SmartSearch ? getOrCreateBloomFilter(ctx) : nullptr;
  return SearchInDatabaseCached(ctx, db, *cache, filter, config_.ID, query, opts);
}

}  // namespace kestova::addressdb::source
