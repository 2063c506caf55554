// The embedded store under the system database: one LMDB file whose named
// databases are the buckets, each mapping text keys to JSON values.
//
//   auto store = server::SystemStore::Open(dir + "/system.db", std::chrono::seconds(5));
//   if (!store.ok()) return store.error();
//   lib::Status st = (*store)->Update([](server::WriteTxn& txn) -> lib::Status {
//     auto bucket = server::getBucket(txn, "devices");
//     if (!bucket.ok()) return bucket.error();
//     return bucket->Put("W1", R"({"deviceId":"W1"})");
//   });
//
// The file is opened with MDB_NOSUBDIR (LMDB keeps its reader table in
// "<file>-lock" beside it) and created with mode 0600. LMDB lets several
// processes share a file, which the server must not allow, so `Open` also
// takes an exclusive flock(2) on a descriptor of its own for the data file
// and polls for it until the lock time-out. The lock belongs to that open
// file description alone: no other open or close of the file in this process
// (a backup reading it, for one) can release it, and a second `Open` of the
// same file in this process is refused like one from another process.
//
// Transactions are callbacks. Every transaction holds the store's handle
// guard shared; `Close`, bucket creation and deletion and the growth of the
// memory map take it exclusively, so LMDB's handle is never released or
// remapped under a running transaction. The guard prefers its exclusive
// takers: while one waits, no new transaction starts (one nested in a
// transaction its thread already runs excepted), so a steady read load
// cannot keep the map from growing. A transaction that starts after `Close`
// fails with `ErrDatabaseNotOpen`.
//
// The memory map starts at `StoreOptions::InitialMapSize` (address space
// only; the file grows with its content) and grows up to
// `StoreOptions::MaxMapSize`. When a read-write transaction runs out of map,
// it is rolled back, the map is doubled (at most to the maximum) and the
// function runs once more (`SystemStore::Update`), so update functions must
// be safe to run twice: they may only change the database and state they
// reset at their start. A write that does not fit in the largest map fails
// with ErrDatabaseFull, writes nothing, and the store stays usable.
//
// Durability: `Update` commits synchronously (LMDB flushes the pages to the
// disk before the commit returns). `UpdateDeferred` commits into the file's
// pages in the page cache and returns without waiting for the disk: what it
// wrote survives a kill of the process at once, and a power loss only until
// the store's syncer has flushed it, which it does right after the commit in
// the background (the next synchronous commit flushes it as well), so a
// power loss can lose at most the deferred writes of the last moment
// (`StoreOptions::DeferredSyncInterval` at most once the disk keeps up).
// Writers are serialised by the store (LMDB has one writer anyway), so each
// commit is made with its own durability. `Close` flushes what is left.
//
// Reader slots: the store opens LMDB with MDB_NOTLS, so a slot belongs to a
// read transaction while it runs, not to a thread, and a thread holds two at
// once while it reads inside another transaction. `StoreOptions::MaxReaders`
// bounds the read transactions open at one time.
//
// Rules for the functions given to `View` and `Update`:
//   - Buckets, cursors and values handed to them are valid only inside the
//     call; `Bucket::Get` returns copies, `ForEach` lends views.
//   - They must not start a read-write transaction while already inside one
//     on the same thread (LMDB allows one writer per thread), and must not
//     call `Close`. A read transaction inside another transaction is fine.
//   - They must not wait for another thread that is about to start a
//     transaction on the store: while the map grows, that thread waits for
//     this transaction to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

struct MDB_env;
struct MDB_txn;

namespace kestova::server {

// A transaction or maintenance call on a store that has been closed.
const lib::Error& ErrDatabaseNotOpen();      // "database not open"
// The file lock could not be taken within the time-out.
const lib::Error& ErrDatabaseLockTimeout();  // "timeout"
// A write in a read transaction.
const lib::Error& ErrTxNotWritable();        // "transaction not writable"
// An empty key.
const lib::Error& ErrKeyRequired();          // "key required"
// A key longer than the store allows (see SystemStore::MaxKeySize).
const lib::Error& ErrKeyTooLarge();          // "key too large"
// Returned by a ForEach callback to end the walk early without an error.
const lib::Error& ErrStopIteration();        // "stop iteration"
// A write that does not fit in the largest map the store may have; the
// error given wraps it with the limit ("system database is full: its map
// may not grow beyond 64 GiB (limits.capacity.systemDatabaseMaxMB)").
const lib::Error& ErrDatabaseFull();         // "system database is full"

struct StoreOptions {
  // Size of the memory map when the store is opened; LMDB rounds it to
  // whole pages and raises it to what an existing file needs.
  std::uint64_t InitialMapSize = std::uint64_t{1} << 30;
  // How far the map may grow; a smaller initial size is raised to it. An
  // existing file larger than this opens with a map of its own size and
  // takes no write that needs more.
  std::uint64_t MaxMapSize = std::uint64_t{64} << 30;
  // How many read transactions may be open at one time (see above).
  unsigned MaxReaders = kMinReaders;
  // How many buckets the file may hold.
  unsigned MaxBuckets = 32;
  // The longest time the syncer lets a deferred write wait for the disk
  // while earlier ones are being flushed; it flushes once per interval at
  // most when writes keep coming, else right after each.
  lib::Duration DeferredSyncInterval = std::chrono::milliseconds(200);

  static constexpr unsigned kMinReaders = 1024;
};

// The reader slots for a server whose `threads` (worker pool, network
// threads) and `streams` (one per connection at most) may each run a read
// transaction, with one more nested inside it: twice their sum, at least
// StoreOptions::kMinReaders, at most 1 << 20.
unsigned ReaderSlotsFor(std::uint64_t threads, std::uint64_t streams);

// The store's handle guard: a shared lock whose exclusive takers go first.
// std::shared_mutex (glibc's rwlock) lets readers in while a writer waits,
// so overlapping reads can hold a writer off for as long as they keep
// coming. Here a waiting writer stops new readers, except a reader whose
// thread already runs a transaction (on any store): holding that one back
// would wait for itself. Works with std::shared_lock and std::unique_lock.
class HandleGuard {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // Exclusive takers waiting now.
  std::size_t writers_waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;  // exclusive_ and writers_waiting_ changed
  std::condition_variable writers_cv_;  // shared_ reached 0, or exclusive_ was released
  std::size_t shared_ = 0;              // guarded by mu_
  std::size_t writers_waiting_ = 0;     // guarded by mu_
  bool exclusive_ = false;              // guarded by mu_
};

struct BucketStats {
  std::string Name;
  std::uint64_t Entries = 0;
  std::uint32_t Depth = 0;
  std::uint64_t BranchPages = 0;
  std::uint64_t LeafPages = 0;
  std::uint64_t OverflowPages = 0;
};

struct StoreStats {
  std::string Path;
  std::uint64_t FileSize = 0;   // bytes on disk
  std::uint64_t MapSize = 0;    // current memory map
  std::uint32_t PageSize = 0;
  std::uint64_t LastPage = 0;   // highest page number in use
  std::uint64_t LastTxnID = 0;  // id of the last committed read-write transaction
  std::uint32_t MaxReaders = 0;
  std::uint32_t Readers = 0;    // reader slots in use
  std::vector<BucketStats> Buckets;  // ascending byte order of the names
};

class SystemStore;
class Bucket;

// A read transaction; also the base of WriteTxn, so helpers that only read
// take a ReadTxn&.
class ReadTxn {
 public:
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  bool writable() const { return writable_; }
  // The number of the snapshot this transaction reads: that of the last
  // committed read-write transaction when it began.
  std::uint64_t ID() const;
  // The names of the buckets, in ascending byte order.
  std::vector<std::string> BucketNames() const;

 protected:
  ReadTxn(SystemStore* store, MDB_txn* txn, bool writable)
      : store_(store), txn_(txn), writable_(writable) {}

 private:
  friend class SystemStore;
  friend class Bucket;
  friend lib::Result<Bucket> getBucket(ReadTxn& txn, std::string_view name);

  SystemStore* store_;
  MDB_txn* txn_;
  bool writable_;
  bool map_full_ = false;  // a write ran out of map: grow and run again
};

class WriteTxn : public ReadTxn {
 private:
  friend class SystemStore;
  WriteTxn(SystemStore* store, MDB_txn* txn) : ReadTxn(store, txn, true) {}
};

// One top-level bucket inside a transaction. Keys are byte strings of 1 to
// MaxKeySize bytes; values are any bytes (the system stores compact JSON).
class Bucket {
 public:
  const std::string& name() const { return name_; }

  // A copy of the value under `key`, or no value. A key that cannot be
  // stored (empty, too long) simply has no value.
  lib::Result<std::optional<std::string>> Get(std::string_view key) const;
  // Errors: ErrTxNotWritable, ErrKeyRequired, ErrKeyTooLarge (wrapped with
  // the sizes), or the store's own error text.
  lib::Status Put(std::string_view key, std::string_view value);
  // Removes the key; a key that is not stored is no error.
  lib::Status Delete(std::string_view key);
  // Removes every pair; the bucket stays. Part of the transaction, so a
  // rollback brings the pairs back.
  lib::Status Clear();

  using VisitFunc = std::function<lib::Status(std::string_view key, std::string_view value)>;
  // Calls `fn` for every pair in ascending byte order of the keys; the views
  // are valid during the call only and the bucket must not be changed from
  // inside it. The first error of `fn` ends the walk and is given, except
  // ErrStopIteration, which ends it with success.
  lib::Status ForEach(const VisitFunc& fn) const;
  // The same, starting at the first key not less than `from` (all keys when
  // `from` is empty).
  lib::Status ForEachFrom(std::string_view from, const VisitFunc& fn) const;

  lib::Result<BucketStats> Stats() const;
  lib::Result<std::uint64_t> Count() const;

 private:
  friend lib::Result<Bucket> getBucket(ReadTxn& txn, std::string_view name);
  Bucket(ReadTxn* txn, unsigned dbi, std::string name) : txn_(txn), dbi_(dbi), name_(std::move(name)) {}

  ReadTxn* txn_;
  unsigned dbi_;
  std::string name_;
};

// The top-level bucket `name`, or the error "bucket %s does not exist".
lib::Result<Bucket> getBucket(ReadTxn& txn, std::string_view name);

using SystemStorePtr = std::shared_ptr<SystemStore>;

class SystemStore {
 public:
  // Opens (creating when missing, mode 0600) the store file at `path`.
  // A file locked by another store fails after `lockTimeout` with an error
  // wrapping ErrDatabaseLockTimeout; a time-out of zero or less tries once.
  static lib::Result<SystemStorePtr> Open(const std::string& path, lib::Duration lockTimeout,
                                          const StoreOptions& opts = {});
  ~SystemStore();
  SystemStore(const SystemStore&) = delete;
  SystemStore& operator=(const SystemStore&) = delete;

  // Runs `fn` in a read transaction and gives its result.
  lib::Status View(const std::function<lib::Status(ReadTxn&)>& fn);
  // Runs `fn` in a read-write transaction: committed when `fn` gives none,
  // rolled back when it gives an error. On a full map: rolled back, the map
  // doubled (at most to StoreOptions::MaxMapSize), `fn` run once more; a map
  // that may not grow gives ErrDatabaseFull.
  lib::Status Update(const std::function<lib::Status(WriteTxn&)>& fn);
  // The same, committed without waiting for the disk (see "Durability").
  lib::Status UpdateDeferred(const std::function<lib::Status(WriteTxn&)>& fn);
  // Flushes every commit to the disk now.
  lib::Status Sync();
  // Deferred commits made so far and flushes of the syncer, for statistics.
  std::uint64_t DeferredCommits() const { return deferred_commits_.load(); }
  std::uint64_t SyncerFlushes() const { return syncer_flushes_.load(); }

  // Creates the missing buckets among `names` in one read-write transaction;
  // the first failure rolls all of them back and gives
  // "creating %s bucket: %w". Waits for running transactions.
  lib::Status CreateBuckets(const std::vector<std::string>& names);
  // Removes a bucket with its content ("bucket %s does not exist" when
  // there is none). Waits for running transactions.
  lib::Status DeleteBucket(std::string_view name);

  // File, map and per-bucket figures.
  lib::Result<StoreStats> Stats();
  // Writes a consistent, compacted copy of the store to a new file (mode
  // 0600; an existing file is not replaced). Runs beside other transactions.
  lib::Status CopyTo(const std::string& path);

  // Waits for the running transactions, closes the store and releases the
  // file lock. Later transactions fail with ErrDatabaseNotOpen. A second call
  // does nothing.
  void Close();

  bool IsOpen() const { return open_.load(); }
  const std::string& Path() const { return path_; }
  std::uint64_t MapSize() const { return map_size_.load(); }
  std::uint64_t MaxMapSize() const { return max_map_size_; }
  // The longest key the store accepts, in bytes.
  std::size_t MaxKeySize() const { return max_key_size_; }

 private:
  friend class Bucket;
  friend class ReadTxn;
  friend lib::Result<Bucket> getBucket(ReadTxn& txn, std::string_view name);
  friend struct SystemStoreTestAccess;
  friend class ListStoreRegistry;

  // Opens LMDB on a file whose lock the caller holds on `lock_fd` (handed
  // to the store, which closes it with itself; -1 when the caller keeps the
  // lock). On failure the descriptor stays the caller's.
  static lib::Result<SystemStorePtr> OpenEnv(const std::string& path, int lock_fd, const StoreOptions& opts);
  SystemStore(std::string path, int lock_fd, MDB_env* env, std::uint64_t max_map_size, lib::Duration sync_interval);
  // Opens the handles of every bucket already in the file. Guard held
  // exclusively (or the store not yet shared).
  lib::Status LoadBucketsLocked();
  lib::Status UpdateWith(const std::function<lib::Status(WriteTxn&)>& fn, bool deferred);
  // Marks a deferred commit for the syncer, starting it when it is not running.
  void NoteDeferredCommit();
  void RunSyncer();
  void StopSyncer();
  // Doubles the map, at most to the maximum, when it still has the size
  // `seen`; ErrDatabaseFull when it has reached the maximum.
  lib::Status Grow(std::uint64_t seen);
  lib::Status GrowLocked();
  lib::Error FullError() const;

  const std::string path_;
  int lock_fd_;  // holds the flock (-1: the list store registry holds it); guarded by guard_
  MDB_env* env_;  // null once closed; guarded by guard_ (changed only exclusively)
  // Shared by every transaction; exclusive for close, bucket creation and
  // deletion and map growth.
  mutable HandleGuard guard_;
  // Bucket handles by name; changed only with guard_ held exclusively, so a
  // transaction (which holds it shared) reads it without further locking.
  std::map<std::string, unsigned, std::less<>> buckets_;
  std::atomic<bool> open_{true};
  std::atomic<std::uint64_t> map_size_{0};
  std::size_t max_key_size_ = 0;
  const std::uint64_t max_map_size_;
  const lib::Duration sync_interval_;

  // Held from the start of a read-write transaction of `Update` to its
  // commit, so that LMDB's no-sync flag is set only for the commit that
  // asked for it.
  std::mutex write_mu_;
  // The syncer; guarded by sync_mu_.
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  std::thread syncer_;
  bool unsynced_ = false;    // a deferred commit has not reached the disk
  bool stop_syncer_ = false;
  std::atomic<std::uint64_t> deferred_commits_{0};
  std::atomic<std::uint64_t> syncer_flushes_{0};
};

}  // namespace kestova::server
