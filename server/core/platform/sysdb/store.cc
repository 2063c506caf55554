#include "server/core/platform/sysdb/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/format.h"
#include "server/core/platform/sysdb/file_lock.h"

namespace kestova::server {

const lib::Error& ErrDatabaseNotOpen() {
  static const lib::Error err("database not open");
  return err;
}
const lib::Error& ErrDatabaseLockTimeout() {
  static const lib::Error err("timeout");
  return err;
}
const lib::Error& ErrTxNotWritable() {
  static const lib::Error err("transaction not writable");
  return err;
}
const lib::Error& ErrKeyRequired() {
  static const lib::Error err("key required");
  return err;
}
const lib::Error& ErrKeyTooLarge() {
  static const lib::Error err("key too large");
  return err;
}
const lib::Error& ErrStopIteration() {
  static const lib::Error err("stop iteration");
  return err;
}
const lib::Error& ErrDatabaseFull() {
  static const lib::Error err("system database is full");
  return err;
}

unsigned ReaderSlotsFor(std::uint64_t threads, std::uint64_t streams) {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
  const std::uint64_t wanted = 2 * (std::min(threads, kMost) + std::min(streams, kMost));
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, StoreOptions::kMinReaders, kMost));
}

namespace {

// How often a waiting Open looks at the file lock again.
constexpr auto kLockPollInterval = std::chrono::milliseconds(25);

// Transactions this thread is running on any store. Work that needs the
// handle guard exclusively would wait for the thread's own transaction
// forever, so it is refused while this is not zero.
thread_local int t_running_txns = 0;

struct RunningTxn {
  RunningTxn() { ++t_running_txns; }
  ~RunningTxn() { --t_running_txns; }
};

lib::Error StoreError(int rc) { return lib::Error(mdb_strerror(rc)); }

// Aborts the transaction unless it was handed on (committed).
struct TxnCloser {
  MDB_txn* txn;
  ~TxnCloser() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
};

struct CursorCloser {
  MDB_cursor* cursor;
  ~CursorCloser() { mdb_cursor_close(cursor); }
};

MDB_val AsVal(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view AsView(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

lib::Status ValidBucketName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return lib::Errorf("invalid bucket name %q", name);
  }
  return {};
}

// "64 GiB", "8 MiB", "512 KiB": the largest unit that divides the size.
std::string SizeText(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return lib::Sprintf("%d %s", bytes, kUnits[unit]);
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

lib::Status WaitForFileLock(int fd, int op, std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::string& path) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return lib::Errorf("locking %s: %s", path, ErrnoText(err));
    auto pause = std::chrono::steady_clock::duration(kLockPollInterval);
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return lib::Errorf("%s is in use by another process: %w", path, ErrDatabaseLockTimeout());
      pause = std::min(pause, *deadline - now);
    }
    std::this_thread::sleep_for(pause);
  }
}

// ---- HandleGuard -----------------------------------------------------------

void HandleGuard::lock_shared() {
  // Checked before the caller counts its own transaction, so this is about
  // transactions further out on this thread.
  const bool nested = t_running_txns > 0;
  std::unique_lock lock(mu_);
  readers_cv_.wait(lock, [&] { return !exclusive_ && (nested || writers_waiting_ == 0); });
  ++shared_;
}

void HandleGuard::unlock_shared() {
  std::lock_guard lock(mu_);
  if (--shared_ == 0 && writers_waiting_ > 0) writers_cv_.notify_all();
}

void HandleGuard::lock() {
  std::unique_lock lock(mu_);
  ++writers_waiting_;
  writers_cv_.wait(lock, [&] { return !exclusive_ && shared_ == 0; });
  --writers_waiting_;
  exclusive_ = true;
}

void HandleGuard::unlock() {
  std::lock_guard lock(mu_);
  exclusive_ = false;
  // Another exclusive taker goes first when there is one; the readers
  // waiting for it wake with it and check again.
  if (writers_waiting_ > 0) writers_cv_.notify_all();
  readers_cv_.notify_all();
}

std::size_t HandleGuard::writers_waiting() const {
  std::lock_guard lock(mu_);
  return writers_waiting_;
}

// ---- Bucket --------------------------------------------------------------

lib::Result<Bucket> getBucket(ReadTxn& txn, std::string_view name) {
  // The transaction holds the store's guard shared, so the handle table
  // cannot change under this look-up.
  auto it = txn.store_->buckets_.find(name);
  if (it == txn.store_->buckets_.end()) return lib::Errorf("bucket %s does not exist", name);
  return Bucket(&txn, it->second, it->first);
}

std::uint64_t ReadTxn::ID() const { return static_cast<std::uint64_t>(mdb_txn_id(txn_)); }

std::vector<std::string> ReadTxn::BucketNames() const {
  std::vector<std::string> names;
  names.reserve(store_->buckets_.size());
  for (const auto& [name, dbi] : store_->buckets_) names.push_back(name);
  return names;
}

lib::Result<std::optional<std::string>> Bucket::Get(std::string_view key) const {
  if (key.empty() || key.size() > txn_->store_->max_key_size_) return std::optional<std::string>();
  MDB_val k = AsVal(key);
  MDB_val v;
  int rc = mdb_get(txn_->txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return StoreError(rc);
  return std::optional<std::string>(std::string(AsView(v)));
}

lib::Status Bucket::Put(std::string_view key, std::string_view value) {
  if (!txn_->writable_) return ErrTxNotWritable();
  if (key.empty()) return ErrKeyRequired();
  if (key.size() > txn_->store_->max_key_size_) {
    return lib::Errorf("%w: %d bytes, at most %d", ErrKeyTooLarge(), key.size(), txn_->store_->max_key_size_);
  }
  MDB_val k = AsVal(key);
  MDB_val v = AsVal(value);
  int rc = mdb_put(txn_->txn_, dbi_, &k, &v, 0);
  if (rc == MDB_MAP_FULL) txn_->map_full_ = true;
  if (rc != 0) return StoreError(rc);
  return {};
}

lib::Status Bucket::Delete(std::string_view key) {
  if (!txn_->writable_) return ErrTxNotWritable();
  if (key.empty() || key.size() > txn_->store_->max_key_size_) return {};
  MDB_val k = AsVal(key);
  int rc = mdb_del(txn_->txn_, dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return {};
  if (rc == MDB_MAP_FULL) txn_->map_full_ = true;
  if (rc != 0) return StoreError(rc);
  return {};
}

lib::Status Bucket::Clear() {
  if (!txn_->writable_) return ErrTxNotWritable();
  int rc = mdb_drop(txn_->txn_, dbi_, 0);
  if (rc == MDB_MAP_FULL) txn_->map_full_ = true;
  if (rc != 0) return StoreError(rc);
  return {};
}

lib::Status Bucket::ForEach(const VisitFunc& fn) const { return ForEachFrom({}, fn); }

lib::Status Bucket::ForEachFrom(std::string_view from, const VisitFunc& fn) const {
  if (from.size() > txn_->store_->max_key_size_) {
    return lib::Errorf("%w: %d bytes, at most %d", ErrKeyTooLarge(), from.size(), txn_->store_->max_key_size_);
  }
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn_->txn_, dbi_, &cursor);
  if (rc != 0) return StoreError(rc);
  CursorCloser closer{cursor};
  MDB_val k = AsVal(from);
  MDB_val v;
  rc = mdb_cursor_get(cursor, &k, &v, from.empty() ? MDB_FIRST : MDB_SET_RANGE);
  while (rc == 0) {
    lib::Status st = fn(AsView(k), AsView(v));
    if (!st.ok()) {
      if (lib::Is(st, ErrStopIteration())) return {};
      return st;
    }
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) return StoreError(rc);
  return {};
}

lib::Result<BucketStats> Bucket::Stats() const {
  MDB_stat st;
  int rc = mdb_stat(txn_->txn_, dbi_, &st);
  if (rc != 0) return StoreError(rc);
  BucketStats out;
  out.Name = name_;
  out.Entries = st.ms_entries;
  out.Depth = st.ms_depth;
  out.BranchPages = st.ms_branch_pages;
  out.LeafPages = st.ms_leaf_pages;
  out.OverflowPages = st.ms_overflow_pages;
  return out;
}

lib::Result<std::uint64_t> Bucket::Count() const {
  auto st = Stats();
  if (!st.ok()) return st.error();
  return st->Entries;
}

// ---- SystemStore -----------------------------------------------------------

SystemStore::SystemStore(std::string path, int lock_fd, MDB_env* env, std::uint64_t max_map_size,
                         lib::Duration sync_interval)
    : path_(std::move(path)),
      lock_fd_(lock_fd),
      env_(env),
      max_map_size_(max_map_size),
      sync_interval_(sync_interval) {}

SystemStore::~SystemStore() { Close(); }

lib::Result<SystemStorePtr> SystemStore::Open(const std::string& path, lib::Duration lockTimeout,
                                              const StoreOptions& opts) {
  // LMDB takes an existing empty file as a new store, so creating it here
  // first gives it our mode and a descriptor to lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lib::Errorf("open %s: %s", path, ErrnoText(errno));

  if (auto st = WaitForFileLock(fd, LOCK_EX, std::chrono::steady_clock::now() + lockTimeout, path); !st.ok()) {
    ::close(fd);
    return st;
  }

  auto store = OpenEnv(path, fd, opts);
  if (!store.ok()) ::close(fd);
  return store;
}

lib::Result<SystemStorePtr> SystemStore::OpenEnv(const std::string& path, int lock_fd, const StoreOptions& opts) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, opts.MaxBuckets);
  if (rc == 0) rc = mdb_env_set_mapsize(env, std::min(opts.InitialMapSize, opts.MaxMapSize));
  // MDB_NOTLS: reader slots belong to transactions, not threads, so a
  // thread may run a read transaction inside another one; the table needs
  // a slot for every read transaction open at one time.
  if (rc == 0) rc = mdb_env_set_maxreaders(env, std::max(opts.MaxReaders, 1u));
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    return lib::Errorf("opening %s: %s", path, mdb_strerror(rc));
  }

  SystemStorePtr store(new SystemStore(path, lock_fd, env, opts.MaxMapSize, opts.DeferredSyncInterval));
  MDB_envinfo info;
  mdb_env_info(env, &info);
  store->map_size_ = info.me_mapsize;
  store->max_key_size_ = static_cast<std::size_t>(mdb_env_get_maxkeysize(env));
  if (auto st = store->LoadBucketsLocked(); !st.ok()) {
    store->lock_fd_ = -1;  // the caller keeps its descriptor on failure
    store->Close();
    return lib::Errorf("opening %s: %w", path, st.error());
  }
  return store;
}

lib::Status SystemStore::LoadBucketsLocked() {
  buckets_.clear();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return StoreError(rc);
  TxnCloser closer{txn};
  MDB_dbi main_dbi;
  rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi);
  if (rc != 0) return StoreError(rc);
  std::vector<std::string> names;
  {
    MDB_cursor* cursor = nullptr;
    rc = mdb_cursor_open(txn, main_dbi, &cursor);
    if (rc != 0) return StoreError(rc);
    CursorCloser cc{cursor};
    MDB_val k, v;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      std::string name(AsView(k));
      if (ValidBucketName(name).ok()) names.push_back(std::move(name));
    }
    if (rc != MDB_NOTFOUND) return StoreError(rc);
  }
  std::map<std::string, unsigned, std::less<>> opened;
  for (const auto& name : names) {
    MDB_dbi dbi;
    rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    // Keys of the main database that are not buckets are left alone.
    if (rc == MDB_INCOMPATIBLE || rc == MDB_NOTFOUND) continue;
    if (rc != 0) return lib::Errorf("opening bucket %s: %s", name, mdb_strerror(rc));
    opened.emplace(name, dbi);
  }
  closer.txn = nullptr;
  rc = mdb_txn_commit(txn);
  if (rc != 0) return StoreError(rc);
  buckets_ = std::move(opened);
  return {};
}

lib::Status SystemStore::View(const std::function<lib::Status(ReadTxn&)>& fn) {
  std::shared_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  RunningTxn running;
  MDB_txn* raw = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &raw);
  if (rc != 0) return lib::Errorf("starting read transaction: %s", mdb_strerror(rc));
  // Read transactions change nothing; ending one is always an abort.
  TxnCloser closer{raw};
  ReadTxn txn(this, raw, false);
  return fn(txn);
}

lib::Status SystemStore::Update(const std::function<lib::Status(WriteTxn&)>& fn) { return UpdateWith(fn, false); }

lib::Status SystemStore::UpdateDeferred(const std::function<lib::Status(WriteTxn&)>& fn) {
  return UpdateWith(fn, true);
}

lib::Status SystemStore::UpdateWith(const std::function<lib::Status(WriteTxn&)>& fn, bool deferred) {
  // The one place where a caller's write runs again. A transaction that ran
  // out of map is rolled back whole (LMDB leaves nothing of it), the map
  // grows with no transaction of this process running, and `fn` runs once
  // more from its start on the larger map. Only once: a write that does not
  // fit in the doubled map fails rather than drive the map to its maximum.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t seen = 0;
    lib::Status full;
    {
      std::shared_lock guard(guard_);
      if (env_ == nullptr) return ErrDatabaseNotOpen();
      RunningTxn running;
      seen = map_size_.load();
      std::lock_guard writing(write_mu_);
      MDB_txn* raw = nullptr;
      int rc = mdb_txn_begin(env_, nullptr, 0, &raw);
      if (rc != 0) return lib::Errorf("starting read-write transaction: %s", mdb_strerror(rc));
      TxnCloser closer{raw};
      WriteTxn txn(this, raw);
      lib::Status st = fn(txn);
      if (txn.map_full_) {
        full = st.ok() ? lib::Status(StoreError(MDB_MAP_FULL)) : st;
      } else {
        if (!st.ok()) return st;
        closer.txn = nullptr;
        // No other commit runs while the flag is set: writers hold write_mu_.
        if (deferred) mdb_env_set_flags(env_, MDB_NOSYNC, 1);
        rc = mdb_txn_commit(raw);  // frees the transaction in every case
        if (deferred) mdb_env_set_flags(env_, MDB_NOSYNC, 0);
        if (rc == 0) {
          if (deferred) NoteDeferredCommit();
          return {};
        }
        if (rc != MDB_MAP_FULL) return lib::Errorf("committing transaction: %s", mdb_strerror(rc));
        full = StoreError(rc);
      }
    }
    if (map_size_.load() >= max_map_size_) return FullError();
    // A transaction of this thread further out holds the guard: growing
    // would wait for it forever.
    if (attempt > 0 || t_running_txns > 0) return full;
    if (auto st = Grow(seen); !st.ok()) return st;
  }
}

lib::Error SystemStore::FullError() const {
  return lib::Errorf("%w: its map may not grow beyond %s (limits.capacity.systemDatabaseMaxMB)", ErrDatabaseFull(),
                     SizeText(max_map_size_));
}

lib::Status SystemStore::Grow(std::uint64_t seen) {
  // Waits for the running transactions; new ones wait for the growth.
  std::unique_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  if (map_size_.load() != seen) return {};  // another writer grew it meanwhile
  return GrowLocked();
}

lib::Status SystemStore::GrowLocked() {
  const std::uint64_t size = map_size_.load();
  if (size >= max_map_size_) return FullError();
  const std::uint64_t next = std::min(size * 2, max_map_size_);
  int rc = mdb_env_set_mapsize(env_, next);
  if (rc != 0) return lib::Errorf("growing the database map to %d bytes: %s", next, mdb_strerror(rc));
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  map_size_ = info.me_mapsize;
  return {};
}

lib::Status SystemStore::CreateBuckets(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto st = ValidBucketName(name); !st.ok()) return lib::Errorf("creating %s bucket: %w", name, st.error());
  }
  if (t_running_txns > 0) return lib::Error("buckets cannot be created inside a transaction");
  std::unique_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  for (int attempt = 0;; ++attempt) {
    int rc = 0;
    std::string failed;
    {
      MDB_txn* txn = nullptr;
      rc = mdb_txn_begin(env_, nullptr, 0, &txn);
      if (rc != 0) return lib::Errorf("starting read-write transaction: %s", mdb_strerror(rc));
      TxnCloser closer{txn};
      std::vector<std::pair<std::string, unsigned>> opened;
      for (const auto& name : names) {
        if (buckets_.count(name) != 0) continue;
        MDB_dbi dbi;
        rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &dbi);
        if (rc != 0) {
          failed = name;
          break;
        }
        opened.emplace_back(name, dbi);
      }
      if (opened.empty() && rc == 0) return {};  // all there already; nothing to commit
      if (rc == 0) {
        closer.txn = nullptr;
        rc = mdb_txn_commit(txn);
        if (rc == 0) {
          for (auto& [name, dbi] : opened) buckets_.emplace(std::move(name), dbi);
          return {};
        }
        failed = opened.front().first;
      }
    }  // an unfinished transaction is rolled back here, before any growth
    // Grows and runs once more as Update does, with the guard held throughout.
    if (rc != MDB_MAP_FULL || attempt > 0) return lib::Errorf("creating %s bucket: %w", failed, StoreError(rc));
    if (auto st = GrowLocked(); !st.ok()) return lib::Errorf("creating %s bucket: %w", failed, st.error());
  }
}

lib::Status SystemStore::DeleteBucket(std::string_view name) {
  if (t_running_txns > 0) return lib::Error("buckets cannot be deleted inside a transaction");
  std::unique_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  auto it = buckets_.find(name);
  if (it == buckets_.end()) return lib::Errorf("bucket %s does not exist", name);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return lib::Errorf("starting read-write transaction: %s", mdb_strerror(rc));
  TxnCloser closer{txn};
  // With del=1 LMDB releases the handle at once, whatever becomes of the
  // transaction; the table is rebuilt from the file when it fails.
  rc = mdb_drop(txn, it->second, 1);
  buckets_.erase(it);
  if (rc == 0) {
    closer.txn = nullptr;
    rc = mdb_txn_commit(txn);
  }
  if (rc != 0) {
    if (closer.txn != nullptr) {
      mdb_txn_abort(closer.txn);
      closer.txn = nullptr;
    }
    (void)LoadBucketsLocked();
    return lib::Errorf("deleting bucket %s: %s", name, mdb_strerror(rc));
  }
  return {};
}

lib::Result<StoreStats> SystemStore::Stats() {
  std::shared_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  RunningTxn running;
  StoreStats out;
  out.Path = path_;
  struct stat fst {};
  if (::stat(path_.c_str(), &fst) == 0) out.FileSize = static_cast<std::uint64_t>(fst.st_size);
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  MDB_stat est;
  mdb_env_stat(env_, &est);
  out.MapSize = info.me_mapsize;
  out.PageSize = est.ms_psize;
  out.LastPage = info.me_last_pgno;
  out.LastTxnID = info.me_last_txnid;
  out.MaxReaders = info.me_maxreaders;
  out.Readers = info.me_numreaders;
  MDB_txn* raw = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &raw);
  if (rc != 0) return lib::Errorf("starting read transaction: %s", mdb_strerror(rc));
  TxnCloser closer{raw};
  for (const auto& [name, dbi] : buckets_) {
    MDB_stat st;
    rc = mdb_stat(raw, dbi, &st);
    if (rc != 0) return lib::Errorf("reading statistics of bucket %s: %s", name, mdb_strerror(rc));
    BucketStats b;
    b.Name = name;
    b.Entries = st.ms_entries;
    b.Depth = st.ms_depth;
    b.BranchPages = st.ms_branch_pages;
    b.LeafPages = st.ms_leaf_pages;
    b.OverflowPages = st.ms_overflow_pages;
    out.Buckets.push_back(std::move(b));
  }
  return out;
}

lib::Status SystemStore::CopyTo(const std::string& path) {
  std::shared_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  RunningTxn running;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return lib::Errorf("creating %s: %s", path, ErrnoText(errno));
  int rc = mdb_env_copyfd2(env_, fd, MDB_CP_COMPACT);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) {
    ::unlink(path.c_str());
    return lib::Errorf("copying the database to %s: %s", path, mdb_strerror(rc));
  }
  return {};
}

void SystemStore::NoteDeferredCommit() {
  deferred_commits_.fetch_add(1);
  std::lock_guard lock(sync_mu_);
  unsynced_ = true;
  if (stop_syncer_) return;  // closing: Close flushes what is left
  if (!syncer_.joinable()) {
    syncer_ = std::thread([this] { RunSyncer(); });
  } else {
    sync_cv_.notify_one();
  }
}

void SystemStore::RunSyncer() {
  std::unique_lock lock(sync_mu_);
  while (true) {
    sync_cv_.wait(lock, [&] { return stop_syncer_ || unsynced_; });
    if (stop_syncer_) return;
    unsynced_ = false;  // commits from now on set it again
    lock.unlock();
    lib::Status st = Sync();
    syncer_flushes_.fetch_add(1);
    lock.lock();
    if (!st.ok()) unsynced_ = true;  // tried again after the pause
    // At most one flush per interval while writes keep coming; a stop ends the pause.
    sync_cv_.wait_for(lock, sync_interval_, [&] { return stop_syncer_; });
  }
}

void SystemStore::StopSyncer() {
  std::thread syncer;
  {
    std::lock_guard lock(sync_mu_);
    stop_syncer_ = true;
    syncer = std::move(syncer_);
  }
  sync_cv_.notify_all();
  if (syncer.joinable()) syncer.join();
}

lib::Status SystemStore::Sync() {
  std::shared_lock guard(guard_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  int rc = mdb_env_sync(env_, 1);
  if (rc != 0) return lib::Errorf("flushing the database to disk: %s", mdb_strerror(rc));
  return {};
}

void SystemStore::Close() {
  // The syncer takes the guard shared to flush, so it ends before the guard
  // is taken here.
  StopSyncer();
  std::unique_lock guard(guard_);
  if (env_ == nullptr) return;
  open_ = false;
  bool unsynced = false;
  {
    std::lock_guard lock(sync_mu_);
    unsynced = unsynced_;
    unsynced_ = false;
  }
  if (unsynced) (void)mdb_env_sync(env_, 1);
  mdb_env_close(env_);
  env_ = nullptr;
  buckets_.clear();
  // Only now may another store take the file.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

}  // namespace kestova::server
