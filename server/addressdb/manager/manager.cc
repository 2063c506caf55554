/*
 * Keeps the registry of address sources and runs their search, download, import, clearing,
 * statistics and status reports. An operation named by id takes the source's busy flag as a Lease
 * and then runs its lease form, which calls the source; updates and clearings also store the new
 * status through statusCacheManager. Separate locks guard the registry, the busy set and the
 * status cache. Sources are called outside these locks, except while one is being registered, so a
 * long import does not hold up lookups. NewManager makes the folders and loads the cache before
 * sources are registered, and Close ends the updater before it closes the databases.
 */
#include "server/addressdb/manager/manager.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/record_builder.h"

namespace fs = std::filesystem;

namespace kestova::addressdb::manager {

// One shared object, built on the first call. TryAcquire attaches it as the cause of its error, so
// a caller can recognise a busy source with lib::Is and need not compare texts.
const lib::Error& ErrSourceBusy() {
  static const lib::Error err("operation in progress");
  return err;
}

// Built once, on the first call. The quoted names are the keys of the file, so changing one stops
// it from matching files already written.
const lib::RecordInfo& StatusCache::Describe() {
  using Self = StatusCache;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("StatusCache")
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .KESTOVA_FIELD(Statuses, "statuses", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& Stats::Describe() {
  using Self = Stats;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Stats")
                                          .KESTOVA_FIELD(TotalRecords, "totalRecords", kAlways)
                                          .KESTOVA_FIELD(TotalSize, "totalSize", kAlways)
                                          .KESTOVA_FIELD(Sources, "sources", kAlways)
                                          .Build();
  return info;
}

// Syntax, top-level type and members are checked in turn, and each failure carries the same
// prefix. The members go into a local record, so a failure halfway hands no partly filled cache to
// the caller.
lib::Result<StatusCache> ParseStatusCache(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return lib::Errorf("invalid status cache: %w", v.error());
  if (v->type() != json::Value::Type::kObject) return lib::Error("invalid status cache: not an object");
  StatusCache out;
  if (auto st = lib::FromValue(*v, out); !st.ok()) return lib::Errorf("invalid status cache: %w", st.error());
  return out;
}

statusCacheManager::statusCacheManager(std::string cacheFile, const lib::Clock& clock)
    : cacheFile_(std::move(cacheFile)), clock_(clock) {}

lib::Status statusCacheManager::Load() {
  // Held over the read as well, so that no Save can come between reading the file and replacing
  // cache_.
  std::unique_lock lock(mu_);
  auto text = lib::ReadFile(cacheFile_);
  if (!text.ok()) {
    // Before the first Save there is no file; the cache then stays as it is and the load counts as
    // a success.
    if (lib::Is(text.error(), lib::ErrNotExist())) return {};
    return text.error();
  }
  auto loaded = ParseStatusCache(*text);
  if (!loaded.ok()) return loaded.error();
  cache_ = std::move(*loaded);
  return {};
}

lib::Status statusCacheManager::Save() {
  // Exclusive although the cache is mostly read here: UpdatedAt changes, and two saves must not
  // write the file at the same time.
  std::unique_lock lock(mu_);
  cache_.UpdatedAt = clock_.Now();
  auto text = lib::ToJSON(cache_, /*indent=*/true);
  if (!text.ok()) return text.error();
  return lib::WriteFileAtomic(cacheFile_, *text, 0644);
}

// Copies the status out under the lock, because a later SetStatus may overwrite the entry in the
// map. An id that is not cached leaves `out` untouched.
bool statusCacheManager::GetStatus(const std::string& id, source::SourceStatus& out) const {
  std::shared_lock lock(mu_);
  auto it = cache_.Statuses.find(id);
  if (it == cache_.Statuses.end()) return false;
  out = it->second;
  return true;
}

// Adds the status or replaces the one with the same ID, in memory only; the file follows with the
// next Save.
void statusCacheManager::SetStatus(source::SourceStatus status) {
  std::unique_lock lock(mu_);
  std::string id = status.ID;
  cache_.Statuses[id] = std::move(status);
}

StatusCache statusCacheManager::snapshot() const {
  std::shared_lock lock(mu_);
  return cache_;
}

namespace {

// Creates `dir` with its parents; folders made here get 0755.
lib::Status makeDir(const std::string& dir) {
  std::error_code ec;
  // True only when a folder was made, so one that already existed keeps its mode. The mode is set
  // explicitly because the umask can narrow what creation gives.
  if (fs::create_directories(dir, ec)) {
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  }
  if (ec) return lib::SysError("mkdir", dir, ec.value());
  return {};
}

// Passes reports on rescaled to [base, base + 50] with `prefix` before the text.
source::ProgressFunc scaled(const source::ProgressFunc& progress, int base, std::string prefix) {
  // An empty function stays empty. Wrapped, it would look callable to the source and fail at the
  // first report.
  if (!progress) return {};
  return [progress, base, prefix = std::move(prefix)](int percent, const std::string& message) {
    // Integer halves: 40 with base 0 becomes 20, 41 also becomes 20, and 92 with base 50 becomes
    // 46 + 50 = 96. The result stays in its half only for reports from 0 to 100.
    progress(percent / 2 + base, prefix + message);
  };
}

}  // namespace

lib::Result<std::shared_ptr<Manager>> NewManager(const std::string& serverDataDir, logging::Logger& logger,
                                                 const lib::Clock& clock) {
  const std::string dataDir = (fs::path(serverDataDir) / "addresses").string();
  if (auto st = makeDir(dataDir); !st.ok()) return lib::Errorf("failed to create address data directory: %w", st.error());
  const std::string cacheDir = (fs::path(dataDir) / "cache").string();
  if (auto st = makeDir(cacheDir); !st.ok()) return lib::Errorf("failed to create cache directory: %w", st.error());
  auto m = std::make_shared<Manager>(dataDir, logger, clock);
  // A cache that fails to load does not stop the start, because GetAllStatuses computes what the
  // cache lacks and a refresh writes the file anew.
  if (auto st = m->statusCache().Load(); !st.ok()) {
    logger.Warn("Failed to load status cache, will rebuild", "error", st.message());
  }
  return m;
}

}  // namespace kestova::addressdb::manager

namespace kestova::server {

using addressdb::manager::ErrSourceBusy;

// Taking owner_ out of `o` leaves it without a flag, so its destructor gives nothing back and the
// flag is released once.
AddressDatabaseManager::Lease::Lease(Lease&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)), source_(std::move(o.source_)) {}

AddressDatabaseManager::Lease& AddressDatabaseManager::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The flag held so far is given back first, while id_ still names its source.
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = std::move(o.id_);
    source_ = std::move(o.source_);
  }
  return *this;
}

AddressDatabaseManager::Lease::~Lease() { Release(); }

// Clears owner_ before the call, so a second Release, or the destructor after one, does nothing.
// id_ and source_ stay filled, which is why owner_ alone tells whether the flag is held.
void AddressDatabaseManager::Lease::Release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->release(id_);
}

// Members are built in the order of their declaration, so dataDir_ must stay ahead of cacheDir_
// and statusCache_, which are derived from it. The updater receives *this before mu_, sources_ and
// the busy set exist and must not call the manager until it is started.
AddressDatabaseManager::AddressDatabaseManager(std::string dataDir, logging::Logger& logger, const lib::Clock& clock)
    : dataDir_(std::move(dataDir)),
      cacheDir_((fs::path(dataDir_) / "cache").string()),
      logger_(logger),
      clock_(clock),
      statusCache_((fs::path(dataDir_) / addressdb::manager::kStatusCacheFile).string(), clock),
      autoUpdater_(std::make_unique<addressdb::manager::AutoUpdater>(*this, logger, clock)) {}

// The explicit reset is needed because sources_ is declared after autoUpdater_ and would otherwise
// be destroyed before it.
AddressDatabaseManager::~AddressDatabaseManager() {
  // The updater's loop uses the registry: it ends first.
  autoUpdater_.reset();
}

// The lock covers the check, InitDB and the insertion, so two registrations of one id cannot both
// pass. Lookups wait meanwhile. A source whose database fails to open is not added, and its id
// stays free. `src` must not be null.
lib::Status AddressDatabaseManager::RegisterSource(SourcePtr src) {
  std::unique_lock lock(mu_);
  std::string id = src->ID();
  if (sources_.count(id) != 0) return lib::Errorf("source %s already registered", id);
  if (auto st = src->InitDB(dataDir_); !st.ok()) {
    return lib::Errorf("failed to initialize database for %s: %w", id, st.error());
  }
  // Logged before the insertion, which moves both id and src away.
  logger_.Info("Registered address source", "id", id, "name", src->Name(), "country", src->Country());
  sources_.emplace(std::move(id), std::move(src));
  return {};
}

AddressDatabaseManager::SourcePtr AddressDatabaseManager::GetSource(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second;
}

// Hands out copies of the pointers, so callers can run slow source calls without mu_ and the
// sources stay alive meanwhile.
std::vector<AddressDatabaseManager::SourcePtr> AddressDatabaseManager::GetAllSources() const {
  std::shared_lock lock(mu_);
  std::vector<SourcePtr> out;
  out.reserve(sources_.size());
  for (const auto& [id, src] : sources_) out.push_back(src);
  return out;
}

lib::Result<AddressDatabaseManager::SourcePtr> AddressDatabaseManager::lookup(const std::string& id) const {
  if (SourcePtr src = GetSource(id)) return src;
  return lib::Errorf("unknown source: %s", id);
}

// A cached status wins even when the source has changed since. One computed here is returned but
// not stored. A source whose status fails is logged and left out, so the list can be shorter than
// the registry.
lib::Result<std::vector<AddressDatabaseManager::SourceStatus>> AddressDatabaseManager::GetAllStatuses() const {
  std::vector<SourceStatus> out;
  for (const SourcePtr& src : GetAllSources()) {
    SourceStatus status;
    if (statusCache_.GetStatus(src->ID(), status)) {
      out.push_back(std::move(status));
      continue;
    }
    auto computed = src->GetStatus();
    if (!computed.ok()) {
      logger_.Error("Failed to get status for source", "source", src->ID(), "error", computed.error().message());
      continue;
    }
    out.push_back(std::move(*computed));
  }
  return out;
}

// A source whose count fails is left out altogether, while one whose size fails still counts its
// records. With 100 records in one source, 7 in another without a readable size and a third
// without a count, TotalRecords is 107 and TotalSize is that of the first source alone.
lib::Result<AddressDatabaseManager::Stats> AddressDatabaseManager::GetStats() const {
  Stats stats;
  for (const SourcePtr& src : GetAllSources()) {
    auto count = src->GetRecordCount();
    if (!count.ok()) {
      logger_.Error("Failed to get record count", "source", src->ID(), "error", count.error().message());
      continue;
    }
    stats.Sources[src->ID()] = *count;
    stats.TotalRecords += *count;
    auto size = src->GetDatabaseSize();
    if (!size.ok()) {
      logger_.Error("Failed to get database size", "source", src->ID(), "error", size.error().message());
      continue;
    }
    stats.TotalSize += *size;
  }
  return stats;
}

// An unknown opts.Source is an error, but a known source that fails gives an empty list and a log
// line.
lib::Result<addressdb::SearchResults> AddressDatabaseManager::Search(const lib::ContextPtr& ctx,
                                                                     std::string_view query,
                                                                     const addressdb::SearchOptions& opts) const {
  std::vector<SourcePtr> chosen;
  if (!opts.Source.empty()) {
    auto src = lookup(opts.Source);
    if (!src.ok()) return src.error();
    chosen.push_back(std::move(*src));
  } else {
    chosen = GetAllSources();
  }
  addressdb::SearchResults out;
  for (const SourcePtr& src : chosen) {
    auto found = src->Search(ctx, query, opts);
    if (!found.ok()) {
      logger_.Error("Search failed for source", "source", src->ID(), "error", found.error().message());
      continue;
    }
    out.insert(out.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  // The lists are joined source after source, not ranked together. Hits of 20, 20 and 5 make 45,
  // and a limit of 20 keeps only those of the first source. A limit of zero or less cuts nothing.
  if (opts.Limit > 0 && out.size() > static_cast<std::size_t>(opts.Limit)) out.resize(opts.Limit);
  return out;
}

// Does not wait: insert reports whether the id was new, which tests and sets the flag in one step
// under busyMu_. The lookup has let go of mu_ by then, so the two locks are never nested. The
// lease keeps a plain pointer to this manager and must not outlive it.
lib::Result<AddressDatabaseManager::Lease> AddressDatabaseManager::TryAcquire(const std::string& id) {
  auto src = lookup(id);
  if (!src.ok()) return src.error();
  std::lock_guard lock(busyMu_);
  if (!busy_.insert(id).second) {
    return lib::Error(lib::Sprintf("operation in progress for %s", id), ErrSourceBusy());
  }
  return Lease(this, id, std::move(*src));
}

bool AddressDatabaseManager::IsBusy(const std::string& id) const {
  std::lock_guard lock(busyMu_);
  return busy_.count(id) != 0;
}

void AddressDatabaseManager::release(const std::string& id) {
  std::lock_guard lock(busyMu_);
  busy_.erase(id);
}

lib::Status AddressDatabaseManager::Download(const lib::ContextPtr& ctx, const std::string& id,
                                             const ProgressFunc& progress) {
  // The local lease lives until the return, so the flag covers the whole step and is given back on
  // success and failure alike.
  auto lease = TryAcquire(id);
  if (!lease.ok()) return lease.error();
  return Download(ctx, *lease, progress);
}

lib::Status AddressDatabaseManager::checkLease(const Lease& lease) const {
  // Catches an empty, released or moved-from lease, whose owner_ is null, and a lease taken from
  // another manager, whose flag says nothing about this one's sources.
  if (lease.owner_ != this || lease.source_ == nullptr) return lib::Error("operation without its source's busy flag");
  return {};
}

lib::Status AddressDatabaseManager::Download(const lib::ContextPtr& ctx, const Lease& lease,
                                             const ProgressFunc& progress) {
  if (auto st = checkLease(lease); !st.ok()) return st;
  logger_.Info("Starting download", "source", lease.id());
  return lease.source()->Download(ctx, progress);
}

lib::Status AddressDatabaseManager::Import(const lib::ContextPtr& ctx, const std::string& id,
                                           const ProgressFunc& progress) {
  auto lease = TryAcquire(id);
  if (!lease.ok()) return lease.error();
  return Import(ctx, *lease, progress);
}

lib::Status AddressDatabaseManager::Import(const lib::ContextPtr& ctx, const Lease& lease,
                                           const ProgressFunc& progress) {
  if (auto st = checkLease(lease); !st.ok()) return st;
  logger_.Info("Starting import", "source", lease.id());
  return lease.source()->Import(ctx, progress);
}

lib::Status AddressDatabaseManager::Update(const lib::ContextPtr& ctx, const std::string& id,
                                           const ProgressFunc& progress) {
  auto lease = TryAcquire(id);
  if (!lease.ok()) return lease.error();
  return Update(ctx, *lease, progress);
}

lib::Status AddressDatabaseManager::Update(const lib::ContextPtr& ctx, const Lease& lease,
                                           const ProgressFunc& progress) {
  if (auto st = checkLease(lease); !st.ok()) return st;
  lib::Status result;
  // The lease forms are called because the id forms would try to take the flag again and fail on
  // the one already held. Import runs only after a download that succeeded.
  if (auto st = Download(ctx, lease, addressdb::manager::scaled(progress, 0, "Stahování: ")); !st.ok()) {
    result = lib::Errorf("download failed: %w", st.error());
  } else if (auto st = Import(ctx, lease, addressdb::manager::scaled(progress, 50, "Import: ")); !st.ok()) {
    result = lib::Errorf("import failed: %w", st.error());
  }
  // After a failure too, so that the source list shows the last error.
  updateStatusLogged(lease.id());
  return result;
}

lib::Status AddressDatabaseManager::ClearData(const std::string& id) {
  auto lease = TryAcquire(id);
  if (!lease.ok()) return lease.error();
  return ClearData(*lease);
}

lib::Status AddressDatabaseManager::ClearData(const Lease& lease) {
  if (auto st = checkLease(lease); !st.ok()) return st;
  logger_.Info("Clearing data", "source", lease.id());
  // After a failed clearing the cached status stays as it was.
  if (auto st = lease.source()->ClearData(); !st.ok()) return st;
  updateStatusLogged(lease.id());
  return {};
}

void AddressDatabaseManager::updateStatusLogged(const std::string& id) {
  if (auto st = UpdateSourceStatus(id); !st.ok()) {
    logger_.Warn("Failed to update status cache", "source", id, "error", st.message());
  }
}

// A source whose status fails keeps the entry it had, if any. The file is written once after the
// loop, not once per source.
lib::Status AddressDatabaseManager::RefreshStatusCache() {
  for (const SourcePtr& src : GetAllSources()) {
    auto status = src->GetStatus();
    if (!status.ok()) {
      logger_.Error("Failed to get status for source", "source", src->ID(), "error", status.error().message());
      continue;
    }
    statusCache_.SetStatus(std::move(*status));
  }
  if (auto st = statusCache_.Save(); !st.ok()) {
    logger_.Error("Failed to save status cache", "error", st.message());
    return st;
  }
  logger_.Info("Status cache refreshed");
  return {};
}

lib::Status AddressDatabaseManager::UpdateSourceStatus(const std::string& id) {
  auto src = lookup(id);
  if (!src.ok()) return src.error();
  auto status = (*src)->GetStatus();
  if (!status.ok()) return status.error();
  // Set before the write, so the new status is served from memory even when Save fails.
  statusCache_.SetStatus(std::move(*status));
  return statusCache_.Save();
}

lib::Status AddressDatabaseManager::Close() {
  // Comes first so that the updater starts no new pass while the databases are being closed.
  if (autoUpdater_) autoUpdater_->Stop();
  std::vector<SourcePtr> all;
  {
    // Only the pointers are collected under the lock; CloseDB runs without it.
    std::unique_lock lock(mu_);
    for (const auto& [id, src] : sources_) all.push_back(src);
  }
  lib::Status last;
  for (const SourcePtr& src : all) {
    if (auto st = src->CloseDB(); !st.ok()) {
      logger_.Error("Failed to close database", "source", src->ID(), "error", st.message());
      // A failure does not end the loop, so the remaining databases are closed too; a later
      // failure replaces an earlier one.
      last = st;
    }
  }
  return last;
}

}  // namespace kestova::server
