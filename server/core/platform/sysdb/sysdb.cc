/*
 * Guards one store file with two locks: lifecycle_mu_ puts opens and closes in sequence, while mu_
 * covers the fields and is released before the store is opened, used or closed. Open publishes a
 * fresh store, creates the buckets and prunes old device records, dropping the store again when
 * either step fails. Reads and writes copy the store pointer under mu_ and run the caller's
 * function after releasing it. Closing takes the pointer out first and closes the store
 * afterwards, so new operations are turned away while running ones finish.
 */
#include "server/core/platform/sysdb/sysdb.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "datadir/datadir.h"
#include "lib/paths.h"
#include "logging/logger.h"

namespace kestova::server {

const lib::Error& ErrDatabaseNotAvailable() {
  static const lib::Error err("database not available");
  return err;
}

const lib::Error& ErrDatabaseShutDown() {
  static const lib::Error err("database has been shut down");
  return err;
}

namespace {

constexpr auto kDefaultDeviceRetention = std::chrono::hours(24 * 30);

}  // namespace

tSystemDatabase::tSystemDatabase(std::string databaseFile, SystemDatabaseOptions opts)
    : databaseFile_(std::move(databaseFile)), opts_(std::move(opts)) {}

tSystemDatabase::~tSystemDatabase() {
  SystemStorePtr store;
  {
    std::unique_lock lock(mu_);
    store = std::move(db_);
    db_.reset();
    isAvailable_ = false;
  }
  // Anyone still holding the store from GetDB sees it closed.
  if (store) store->Close();
}

const lib::Clock& tSystemDatabase::clock() const {
  return opts_.Clock != nullptr ? *opts_.Clock : lib::SystemClock();
}

// An environment variable that is set but empty counts as unset.
std::string tSystemDatabase::DefaultDataDir() const {
  if (!opts_.DataDir.empty()) return opts_.DataDir;
  const char* env = std::getenv("KSSERVICE_DATA_DIR");
  if (env != nullptr && *env != '\0') return env;
  return datadir::GetDataDir("Kestova-Server");
}

// The new hook takes effect at the next maintenance run; a run already under way keeps the copy it
// took.
void tSystemDatabase::SetDeviceMaintenance(DeviceMaintenanceHook hook) {
  std::unique_lock lock(mu_);
  maintenance_ = std::move(hook);
}

lib::Status tSystemDatabase::Open(lib::Duration lockTimeout) {
  std::lock_guard life(lifecycle_mu_);
  std::string path;
  SystemStorePtr previous;
  {
    std::unique_lock lock(mu_);
    if (closedForGood_) return ErrDatabaseShutDown();
    // Resolved once and kept, so later opens use the same file even if the environment has
    // changed.
    if (databaseFile_.empty()) databaseFile_ = lib::JoinPath({DefaultDataDir(), "system.db"});
    // Stamped before the outcome is known, so failed attempts count too; an open refused after
    // CloseFinal does not.
    lastAttempt_ = clock().Now();
    previous = std::move(db_);
    db_.reset();
    isAvailable_ = false;
    path = databaseFile_;
  }
  // Our own open store would hold the file lock against this open.
  if (previous) {
    previous->Close();
    if (opts_.Logger != nullptr) opts_.Logger->Info("System database closed");
  }

  auto store = SystemStore::Open(path, lockTimeout, opts_.Store);
  {
    std::unique_lock lock(mu_);
    if (!store.ok()) {
      isAvailable_ = false;
      lastError_ = store.error();
      return store.error();
    }
    // Published before the steps below because DevicesMaintenance goes through updateOperation,
    // which refuses to run while the database is unavailable.
    db_ = *store;
    isAvailable_ = true;
    lastError_ = lib::Status();
  }
  if (opts_.Logger != nullptr) opts_.Logger->Info("System database loaded");

  std::vector<std::string> names(kSystemBuckets.begin(), kSystemBuckets.end());
  if (auto st = (*store)->CreateBuckets(names); !st.ok()) {
    FailOpen(st.error());
    return st;
  }
  if (auto st = DevicesMaintenance(); !st.ok()) {
    FailOpen(st.error());
    return st;
  }
  return {};
}

// Runs with lifecycle_mu_ already held by Open, so it must not take that lock or call Close, which
// would. The error is recorded before the store is taken out, so operations refused from then on
// report the cause.
void tSystemDatabase::FailOpen(const lib::Error& err) {
  setErrorState(err);
  SystemStorePtr store;
  {
    std::unique_lock lock(mu_);
    store = std::move(db_);
    db_.reset();
  }
  // Releases the file lock, so the next attempt can take it.
  if (store) store->Close();
}

void tSystemDatabase::Close() { CloseStore(false); }

void tSystemDatabase::CloseFinal() { CloseStore(true); }

void tSystemDatabase::CloseStore(bool final) {
  std::lock_guard life(lifecycle_mu_);
  SystemStorePtr store;
  {
    std::unique_lock lock(mu_);
    // Set even when no store is open, so a final close of an already closed database still bars
    // Open.
    if (final) closedForGood_ = true;
    store = std::move(db_);
    db_.reset();
    if (store) isAvailable_ = false;
  }
  if (!store) return;
  // Outside mu_: waiting for running transactions must not block the
  // availability getters that those transactions may call.
  store->Close();
  if (opts_.Logger != nullptr) opts_.Logger->Info("System database closed");
}

bool tSystemDatabase::IsAvailable() const {
  std::shared_lock lock(mu_);
  return isAvailable_ && db_ != nullptr;
}

lib::Status tSystemDatabase::GetLastError() const {
  std::shared_lock lock(mu_);
  return lastError_;
}

lib::Time tSystemDatabase::GetLastAttempt() const {
  std::shared_lock lock(mu_);
  return lastAttempt_;
}

// Empty until the first Open if the object was built without a file name.
std::string tSystemDatabase::GetDatabasePath() const {
  std::shared_lock lock(mu_);
  return databaseFile_;
}

SystemStorePtr tSystemDatabase::GetDB() const {
  std::shared_lock lock(mu_);
  return db_;
}

// Leaves the store itself open and in db_; a later successful Open clears the error and restores
// availability.
void tSystemDatabase::setErrorState(lib::Error err) {
  std::unique_lock lock(mu_);
  isAvailable_ = false;
  lastError_ = std::move(err);
}

lib::Status tSystemDatabase::checkAvailable() const {
  std::shared_lock lock(mu_);
  if (isAvailable_ && db_ != nullptr) return {};
  if (!lastError_.ok()) return lastError_;
  return ErrDatabaseNotAvailable();
}

// The local pointer keeps the store object alive if a close empties db_ meanwhile. With mu_
// released, `fn` may call the availability getters.
lib::Status tSystemDatabase::viewOperation(const std::function<lib::Status(ReadTxn&)>& fn) const {
  SystemStorePtr store;
  {
    std::shared_lock lock(mu_);
    if (!isAvailable_ || db_ == nullptr) return !lastError_.ok() ? lastError_ : ErrDatabaseNotAvailable();
    store = db_;
  }
  return store->View(fn);
}

lib::Status tSystemDatabase::updateOperation(const std::function<lib::Status(WriteTxn&)>& fn) {
  SystemStorePtr store;
  {
    std::shared_lock lock(mu_);
    if (!isAvailable_ || db_ == nullptr) return !lastError_.ok() ? lastError_ : ErrDatabaseNotAvailable();
    store = db_;
  }
  return store->Update(fn);
}

lib::Status tSystemDatabase::deferredUpdateOperation(const std::function<lib::Status(WriteTxn&)>& fn) {
  SystemStorePtr store;
  {
    std::shared_lock lock(mu_);
    if (!isAvailable_ || db_ == nullptr) return !lastError_.ok() ? lastError_ : ErrDatabaseNotAvailable();
    store = db_;
  }
  return store->UpdateDeferred(fn);
}

// Copies the hook under mu_ and calls it unlocked, since updateOperation takes mu_ itself.
lib::Status tSystemDatabase::DevicesMaintenance() {
  DeviceMaintenanceHook hook;
  {
    std::shared_lock lock(mu_);
    hook = maintenance_;
  }
  if (!hook.RecordTimestamp) return {};
  logging::Logger* log = opts_.Logger;
  if (log != nullptr) log->Info("Device database maintenance started");

  lib::Duration retention = hook.Retention ? hook.Retention() : lib::Duration(kDefaultDeviceRetention);
  // With a 720-hour retention and a clock at 31 March 12:00 UTC, the cutoff is 1 March 12:00; a
  // record stamped exactly then stays, as only earlier ones are removed.
  const lib::Time cutoff = clock().Now().Add(-retention);
  std::size_t removed = 0;
  std::vector<std::pair<std::string, lib::Error>> undecodable;
  lib::Status st = updateOperation([&](WriteTxn& txn) -> lib::Status {
    removed = 0;  // the function may run twice
    // Without this a second run would list each broken record twice.
    undecodable.clear();
    auto bucket = getBucket(txn, kDevicesBucket);
    if (!bucket.ok()) return {};
    // Collected first: the bucket must not change under its own walk.
    std::vector<std::string> old;
    lib::Status walk = bucket->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
      auto ts = hook.RecordTimestamp(key, value);
      // One broken record must not keep the database from opening; it is
      // kept for the administrator to inspect or delete.
      if (!ts.ok()) {
        // The key is copied because the warnings are written after the transaction has ended.
        undecodable.emplace_back(std::string(key), ts.error());
        return {};
      }
      if (*ts < cutoff) old.emplace_back(key);
      return {};
    });
    if (!walk.ok()) return walk;
    for (const auto& key : old) {
      if (auto del = bucket->Delete(key); !del.ok()) return del;
    }
    // Reached only when each deletion succeeded, so a failed run leaves the count at zero.
    removed = old.size();
    return {};
  });
  // Logged before the status is checked, so broken records are reported even when the transaction
  // fails.
  if (log != nullptr) {
    for (const auto& [key, err] : undecodable)
      log->Warnf("Device database maintenance: skipping undecodable record %s: %v", key, err);
  }
  if (!st.ok()) return st;
  if (removed > 0 && log != nullptr) log->Infof("Device database maintenance: removed %d old records", removed);
  return {};
}

// Unlike the maintenance, a missing bucket is an error here.
lib::Status deleteItem(tSystemDatabase& db, std::string_view bucketName, std::string_view key) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, bucketName);
    if (!bucket.ok()) return bucket.error();
    return bucket->Delete(key);
  });
}

}  // namespace kestova::server
