// The system database: the server's one store file "system.db" with its
// seven buckets, its availability state, and the helpers through which every
// subsystem reads and writes its own bucket.
//
//   server::SystemDatabaseOptions opts;
//   opts.Logger = logger;
//   server::tSystemDatabase db(lib::JoinPath({dataDir, "system.db"}), opts);
//   if (auto st = db.Open(cfg.GetDatabaseOpenTimeout()); !st.ok())
//     return lib::Errorf("failed to open database: %w", st.error());
//
//   tDeviceDatabaseClient dev;
//   lib::Status st = db.viewOperation([&](server::ReadTxn& txn) -> lib::Status {
//     auto bucket = server::getBucket(txn, server::kDevicesBucket);
//     if (!bucket.ok()) return bucket.error();
//     return server::getItem(*bucket, id, "device", dev);   // "device W1 not found"
//   });
//   st = db.updateOperation([&](server::WriteTxn& txn) -> lib::Status {
//     auto bucket = server::getBucket(txn, server::kDevicesBucket);
//     if (!bucket.ok()) return bucket.error();
//     return server::putItem(*bucket, id, dev);               // compact JSON
//   });
//
// While the database is unavailable (never opened, closed, or its last open
// failed) `viewOperation` and `updateOperation` run nothing and give the last
// open failure, else ErrDatabaseNotAvailable(). A transaction that had
// already taken the store when another task closed it fails with
// ErrDatabaseNotOpen(); `Close` waits for transactions already running.
// Update functions may run twice (see store.h) and must not call `Open` or
// `Close`.
//
// A failed `Open` leaves no store open and no file lock held, so a later
// `Open` (the database watcher's) starts afresh. `Close` is the close of a
// backup restore, after which `Open` may run again; `CloseFinal` is the
// server's last close, after which `Open` is refused.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/format.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/platform/sysdb/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

inline constexpr std::string_view kDevicesBucket = "devices";
inline constexpr std::string_view kCertificatesBucket = "certificates";
inline constexpr std::string_view kSpecimensBucket = "specimens";
inline constexpr std::string_view kTemplatesBucket = "templates";
inline constexpr std::string_view kSessionsBucket = "sessions";
inline constexpr std::string_view kTranslationsBucket = "translations";
inline constexpr std::string_view kTransactionsBucket = "transactions";

// The buckets `Open` creates when missing, in this order.
inline constexpr std::array<std::string_view, 7> kSystemBuckets = {
    kDevicesBucket, kCertificatesBucket, kSpecimensBucket, kTemplatesBucket,
    kSessionsBucket, kTranslationsBucket, kTransactionsBucket};

// "database not available": an unavailable database with no failure
// recorded. One value for the whole process, so callers can test with lib::Is.
const lib::Error& ErrDatabaseNotAvailable();
// `Open` after `CloseFinal`: "database has been shut down".
const lib::Error& ErrDatabaseShutDown();

// What the device maintenance needs from the device link, which owns the
// device record. Without `RecordTimestamp` the maintenance does nothing.
struct DeviceMaintenanceHook {
  // Decodes one stored device record and gives its "timestamp", or the
  // decoding error, after which the record is logged and kept.
  std::function<lib::Result<lib::Time>(std::string_view key, std::string_view value)> RecordTimestamp;
  // The device-record retention, read at each run; 30 days when unset.
  std::function<lib::Duration()> Retention;
};

struct SystemDatabaseOptions {
  // The data folder, used when the database file is empty at the first
  // open; when this is empty too: $KSSERVICE_DATA_DIR, else the server's
  // default data folder.
  std::string DataDir;
  logging::Logger* Logger = nullptr;  // nullptr: log nothing
  const lib::Clock* Clock = nullptr;  // nullptr: the system clock
  StoreOptions Store;
};

class tSystemDatabase {
 public:
  explicit tSystemDatabase(std::string databaseFile, SystemDatabaseOptions opts = {});
  // Closes the store (without logging) when it is still open.
  ~tSystemDatabase();
  tSystemDatabase(const tSystemDatabase&) = delete;
  tSystemDatabase& operator=(const tSystemDatabase&) = delete;

  // Installs the device maintenance that `Open` runs; the device link sets
  // it before the first `Open`.
  void SetDeviceMaintenance(DeviceMaintenanceHook hook);

  // Opens the file (waiting up to `lockTimeout` for a file that another
  // process or another open holds), creates the missing buckets and runs the
  // device maintenance. An open store is closed first.
  lib::Status Open(lib::Duration lockTimeout);
  // Closes the store and marks the database unavailable; `Open` may follow.
  void Close();
  // The last close at server stop: as `Close`, and `Open` is refused from
  // then on, so nothing reopens the database behind the stop sequence.
  void CloseFinal();

  bool IsAvailable() const;
  lib::Status GetLastError() const;    // ok when none is recorded
  lib::Time GetLastAttempt() const;    // zero time before the first attempt
  std::string GetDatabasePath() const;
  // The open store (statistics, bucket browsing), or nullptr.
  SystemStorePtr GetDB() const;

  // Marks the database unavailable with `err`.
  void setErrorState(lib::Error err);
  // None when available, else the recorded failure, else ErrDatabaseNotAvailable().
  lib::Status checkAvailable() const;

  // The restore lock: a backup holds it shared while it reads the files, a
  // restore of a backup exclusively while it swaps them, and the database
  // watcher skips a round in which it cannot take it shared (TryHoldShared
  // gives a lock that owns nothing then).
  std::shared_lock<std::shared_mutex> HoldForBackup() const { return std::shared_lock(restore_mu_); }
  std::unique_lock<std::shared_mutex> HoldForRestore() const { return std::unique_lock(restore_mu_); }
  std::shared_lock<std::shared_mutex> TryHoldShared() const { return std::shared_lock(restore_mu_, std::try_to_lock); }

  lib::Status viewOperation(const std::function<lib::Status(ReadTxn&)>& fn) const;
  lib::Status updateOperation(const std::function<lib::Status(WriteTxn&)>& fn);
  // As `updateOperation`, committed without waiting for the disk: the write
  // survives a kill of the process, and a power loss only once the store's
  // syncer has flushed it moments later (store.h, "Durability"). For the
  // transaction copies alone; configuration, certificates and sessions are
  // written synchronously.
  lib::Status deferredUpdateOperation(const std::function<lib::Status(WriteTxn&)>& fn);

  // Removes the device records older than the retention, in one read-write
  // transaction; a missing devices bucket is no error. A record that cannot
  // be decoded is logged as a warning and kept. Gives none, or the first
  // deletion error, with nothing deleted.
  lib::Status DevicesMaintenance();

 private:
  void CloseStore(bool final);
  // A failed bucket creation or maintenance: record the error, drop the store.
  void FailOpen(const lib::Error& err);
  std::string DefaultDataDir() const;
  const lib::Clock& clock() const;

  // Fields as the rest of the server knows them; all guarded by mu_.
  std::string databaseFile_;
  SystemStorePtr db_;
  mutable std::shared_mutex mu_;
  bool isAvailable_ = false;
  lib::Status lastError_;
  lib::Time lastAttempt_;
  bool closedForGood_ = false;
  DeviceMaintenanceHook maintenance_;

  mutable std::shared_mutex restore_mu_;  // the restore lock (HoldForRestore)

  // Serialises Open and Close. Held while a close waits for running
  // transactions, which never take it, so mu_ stays free for them.
  std::mutex lifecycle_mu_;
  const SystemDatabaseOptions opts_;
};

// Reads the record under `key`: decoded from JSON into `target` (a decoding
// error is given unchanged), or "%s %s not found" with `kind` and the key.
template <class R>
lib::Status getItem(const Bucket& bucket, std::string_view key, std::string_view kind, R& target) {
  auto value = bucket.Get(key);
  if (!value.ok()) return value.error();
  if (!value->has_value()) return lib::Errorf("%s %s not found", kind, key);
  return lib::FromJSON(**value, target);
}

// Writes `record` as compact JSON under `key`. An encoding failure gives
// "marshaling item %s: %w" and writes nothing; the store's failure is given
// unchanged.
template <class R>
lib::Status putItem(Bucket& bucket, std::string_view key, const R& record) {
  auto text = lib::ToJSON(record, /*indent=*/false);
  if (!text.ok()) return lib::Errorf("marshaling item %s: %w", key, text.error());
  return bucket.Put(key, *text);
}

// One record of a bucket in a transaction of its own: read (getItem's
// errors), written (putItem's) or removed (an absent key is no error); each
// also gives the database's availability error and "bucket %s does not
// exist".
template <class R>
lib::Result<R> viewItem(const tSystemDatabase& db, std::string_view bucketName, std::string_view key,
                        std::string_view kind) {
  R record{};
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, bucketName);
    if (!bucket.ok()) return bucket.error();
    return getItem(*bucket, key, kind, record);
  });
  if (!st.ok()) return st.error();
  return record;
}

template <class R>
lib::Status updateItem(tSystemDatabase& db, std::string_view bucketName, std::string_view key, const R& record) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, bucketName);
    if (!bucket.ok()) return bucket.error();
    return putItem(*bucket, key, record);
  });
}

lib::Status deleteItem(tSystemDatabase& db, std::string_view bucketName, std::string_view key);

}  // namespace kestova::server
