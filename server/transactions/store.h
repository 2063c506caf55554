// The table of live transactions: every transaction lives here from its
// creation until the clean-up removes it. Records are shared, not copied:
// a look-up hands out the record that is in the table.
//
//   server::TransactionStore store(clock);
//   auto tx = std::make_shared<document::Transaction>();
//   tx->TransactionInfo.ID = id;                     // not shared yet: no lock needed
//   store.Set(id, tx);
//   lib::Status st = store.UpdateIfNotStatus(id, server::FinalStatuses(),
//       [](document::Transaction& t) { t.TransactionInfo.Status = "CONFIRM"; });
//   std::string status;
//   store.Read(tx, [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
//
// The look-ups by device read only that device's records: beside the table,
// each device's records are listed under the DeviceID each had when it was
// put in or last changed through the store.
//
// One read-write lock guards the table, the clean-up figures and the fields
// of every record handed out: once a record is in the table, change its
// fields only inside a change function (the Update family, `Mutate`) and read
// fields another task may change only inside `Read`, `Range` or on a
// `Snapshot`. Change, visit and read functions run under the lock and must
// not call back into the store or wait for other tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document/document.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::server {

using TransactionPtr = std::shared_ptr<document::Transaction>;

// A record found by device, with the key it lies under; empty id and no
// record when nothing matched.
struct TransactionMatch {
  std::string id;
  TransactionPtr tx;
  explicit operator bool() const { return tx != nullptr; }
};

struct CleanupStats {
  lib::Time lastCleanup;  // zero time before the first run
  std::int64_t lastCleanupCount = 0;
  std::int64_t totalCleanedUp = 0;
};

class TransactionStore {
 public:
  using ChangeFunc = std::function<void(document::Transaction&)>;
  using ReadFunc = std::function<void(const document::Transaction&)>;
  // Returns true to go on with the next record.
  using VisitFunc = std::function<bool(const std::string& id, const TransactionPtr& tx)>;

  // `clock` gives the times of CancelByDevice and CleanupOld; it must
  // outlive the store.
  explicit TransactionStore(const lib::Clock& clock = lib::SystemClock());
  TransactionStore(const TransactionStore&) = delete;
  TransactionStore& operator=(const TransactionStore&) = delete;

  TransactionPtr Get(std::string_view id) const;
  // Puts the record under `id` (always the record's own id), replacing
  // what was there.
  void Set(const std::string& id, TransactionPtr tx);
  // True when a record was there and is now removed.
  bool Delete(std::string_view id);

  // Runs `fn` on the record under the write lock; "transaction %s not found".
  lib::Status Update(std::string_view id, const ChangeFunc& fn);
  // Only when the record's status equals `expected`; else
  // "status mismatch: expected %s, got %s" and `fn` does not run.
  lib::Status UpdateIfStatus(std::string_view id, std::string_view expected, const ChangeFunc& fn);
  // Only when the record's status is in none of `excluded`; else
  // "status %s is excluded" and `fn` does not run.
  lib::Status UpdateIfNotStatus(std::string_view id, const std::vector<std::string>& excluded,
                                const ChangeFunc& fn);

  // Visits every record under the read lock until `fn` returns false.
  void Range(const VisitFunc& fn) const;

  // The newest record of the device (latest CreatedAt; records without
  // CreatedAt are never taken). An empty `hostname` matches every record;
  // otherwise it must equal DeviceHostname exactly.
  TransactionMatch FindByDevice(std::string_view deviceId, std::string_view hostname, bool skipFinal) const;
  TransactionMatch FindByDeviceInFinalState(std::string_view deviceId, std::string_view hostname) const;
  TransactionMatch FindByDeviceInStates(std::string_view deviceId, std::string_view hostname,
                                        const std::vector<std::string>& statuses) const;
  // The first record met with these three values; no host name filter and
  // no ordering by time.
  TransactionMatch FindByDeviceAndStatus(std::string_view deviceId, std::string_view status,
                                         std::string_view dataSourceType) const;

  // Cancels every active record of the device that passes the host name
  // filter: status "CANCELED", Error = reason, CompletedAt = one time taken
  // at the start. Gives the cancelled records in the order met.
  std::vector<TransactionPtr> CancelByDevice(std::string_view deviceId, std::string_view hostname,
                                             std::string_view reason);
  // Removes final records whose LastUsage lies more than `maxIdle` in the
  // past; gives the number removed and updates the clean-up figures.
  std::int64_t CleanupOld(lib::Duration maxIdle);

  std::int64_t Count() const;
  std::int64_t CountByStatus(std::string_view status) const;
  CleanupStats GetCleanupStats() const;

  // Per-record access under the store's lock, for holders of a record
  // (also one that has meanwhile left the table).
  void Read(const TransactionPtr& tx, const ReadFunc& fn) const;
  void Mutate(const TransactionPtr& tx, const ChangeFunc& fn);
  // A copy of the whole record taken under the read lock.
  document::Transaction Snapshot(const TransactionPtr& tx) const;

 private:
  enum class StateFilter { kAny, kActive, kFinal, kListed };
  struct Entry {
    TransactionPtr tx;
    std::string device;  // the key of byDevice_ that lists this record
  };
  using Table = std::unordered_map<std::string, Entry>;
  // Each needs mu_ held for writing.
  void Index(const std::string& id, Entry& e);
  void Unindex(const std::string& id, const Entry& e);
  // After a change function: files the record under its DeviceID again when
  // the function changed it.
  void Reindex(Table::iterator it);
  Table::iterator Erase(Table::iterator it);
  // The Update family: runs `fn` on the record under the write lock once
  // `check` (when set) passes its status, then files the record again.
  using StatusCheck = std::function<lib::Status(const std::string& status)>;
  lib::Status Change(std::string_view id, const StatusCheck& check, const ChangeFunc& fn);
  // Calls fn(id, tx) for each record of the device while it returns true.
  template <typename Fn>
  void ForDevice(std::string_view deviceId, Fn&& fn) const;

  TransactionMatch FindNewest(std::string_view deviceId, std::string_view hostname, StateFilter filter,
                              const std::vector<std::string>* statuses) const;

  const lib::Clock& clock_;
  mutable std::shared_mutex mu_;
  // All guarded by mu_, as are the fields of the records in the table.
  Table transactions_;
  // DeviceID -> its records with their ids, in the order they were filed.
  std::unordered_map<std::string, std::vector<std::pair<std::string, TransactionPtr>>> byDevice_;
  lib::Time lastCleanup_;
  std::int64_t lastCleanupCount_ = 0;
  std::int64_t totalCleanedUp_ = 0;
};

}  // namespace kestova::server
