/*
 * Holds transactions in memory in a table by id, with a second index by device that serves the
 * device searches and the cancelling. One reader-writer lock guards both and the cleanup figures:
 * lookups share it, changes take it exclusively. Each entry remembers the device it is filed
 * under, so the store can tell after a callback whether the record must move in the index.
 * Pointers handed out lead to the stored records themselves, so their fields should be read or
 * changed through the methods that take the lock.
 */
#include "server/transactions/store.h"

#include <algorithm>
#include <mutex>

#include "lib/format.h"
#include "server/transactions/status.h"

namespace kestova::server {
namespace {

bool InList(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

TransactionStore::TransactionStore(const lib::Clock& clock) : clock_(clock) {}

// The lock covers the lookup and ends on return. Use Read, Mutate or Snapshot to reach the fields
// afterwards. Null means either an unknown id or an entry stored without a record.
TransactionPtr TransactionStore::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = transactions_.find(std::string(id));
  return it == transactions_.end() ? nullptr : it->second.tx;
}

// The caller holds the exclusive lock and has removed any earlier index record of this id, because
// this appends without looking for duplicates.
void TransactionStore::Index(const std::string& id, Entry& e) {
  if (e.tx == nullptr) return;
  e.device = e.tx->TransactionInfo.DeviceID;
  byDevice_[e.device].emplace_back(id, e.tx);
}

// Searches under the remembered e.device, not the record's present DeviceID, which a callback may
// already have changed.
void TransactionStore::Unindex(const std::string& id, const Entry& e) {
  if (e.tx == nullptr) return;
  auto list = byDevice_.find(e.device);
  if (list == byDevice_.end()) return;
  auto& records = list->second;
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first == id; });
  if (it != records.end()) records.erase(it);
  // Drops an emptied list so that devices without transactions do not pile up in the index.
  // `records` refers into that list and must not be used after this.
  if (records.empty()) byDevice_.erase(list);
}

void TransactionStore::Reindex(Table::iterator it) {
  Entry& e = it->second;
  if (e.tx == nullptr || e.tx->TransactionInfo.DeviceID == e.device) return;
  // Must come before Index, which overwrites e.device. When a record moves from device A to B,
  // this removes it from A's list, then Index stores B and appends it there.
  Unindex(it->first, e);
  Index(it->first, e);
}

// Unindexes first, while the entry still exists. The returned iterator lets CleanupOld go on with
// its loop.
TransactionStore::Table::iterator TransactionStore::Erase(Table::iterator it) {
  Unindex(it->first, it->second);
  return transactions_.erase(it);
}

// Takes no lock itself, so the caller must hold mu_. Visits the records in the order they were
// indexed until `fn` returns false; `fn` must not change the index it is being run over.
template <typename Fn>
void TransactionStore::ForDevice(std::string_view deviceId, Fn&& fn) const {
  auto list = byDevice_.find(std::string(deviceId));
  if (list == byDevice_.end()) return;
  for (const auto& [id, tx] : list->second) {
    if (!fn(id, tx)) return;
  }
}

void TransactionStore::Set(const std::string& id, TransactionPtr tx) {
  std::unique_lock lock(mu_);
  auto [it, added] = transactions_.try_emplace(id);
  // On replacement the old index record has to go before the pointer is overwritten, since Unindex
  // works from the old entry. Otherwise device searches would still find the replaced transaction.
  if (!added) Unindex(id, it->second);
  it->second.tx = std::move(tx);
  Index(id, it->second);
}

bool TransactionStore::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = transactions_.find(std::string(id));
  if (it == transactions_.end()) return false;
  Erase(it);
  return true;
}

// Check, change and reindexing happen under one exclusive lock, so no other writer can alter the
// status between the test and the change. A failed check returns its error and `fn` does not run.
// Both callbacks run with the lock held and must not call back into the store.
lib::Status TransactionStore::Change(std::string_view id, const StatusCheck& check, const ChangeFunc& fn) {
  std::unique_lock lock(mu_);
  auto it = transactions_.find(std::string(id));
  if (it == transactions_.end() || it->second.tx == nullptr) return lib::Errorf("transaction %s not found", id);
  if (check) {
    if (lib::Status st = check(it->second.tx->TransactionInfo.Status); !st.ok()) return st;
  }
  fn(*it->second.tx);
  Reindex(it);
  return {};
}

lib::Status TransactionStore::Update(std::string_view id, const ChangeFunc& fn) { return Change(id, nullptr, fn); }

// Lets one of two competing changes win. If both expect CONFIRM and the first sets COMPLETED, the
// second gets a mismatch error and changes nothing.
lib::Status TransactionStore::UpdateIfStatus(std::string_view id, std::string_view expected,
                                             const ChangeFunc& fn) {
  return Change(
      id,
      [&](const std::string& status) -> lib::Status {
        if (status != expected) return lib::Errorf("status mismatch: expected %s, got %s", expected, status);
        return {};
      },
      fn);
}

// An empty exclusion list lets the change through whatever the status is.
lib::Status TransactionStore::UpdateIfNotStatus(std::string_view id, const std::vector<std::string>& excluded,
                                                const ChangeFunc& fn) {
  return Change(
      id,
      [&](const std::string& status) -> lib::Status {
        if (InList(excluded, status)) return lib::Errorf("status %s is excluded", status);
        return {};
      },
      fn);
}

// The visitor runs under the shared lock, so it must not call a method that changes the store. It
// may be given a null pointer, as entries without a record are not skipped.
void TransactionStore::Range(const VisitFunc& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, e] : transactions_) {
    if (!fn(id, e.tx)) return;
  }
}

// An empty hostname matches any host. `statuses` is read for kListed alone and may be null
// otherwise. With no match the result has a null tx.
TransactionMatch TransactionStore::FindNewest(std::string_view deviceId, std::string_view hostname,
                                              StateFilter filter,
                                              const std::vector<std::string>* statuses) const {
  std::shared_lock lock(mu_);
  TransactionMatch best;
  lib::Time bestCreated;
  ForDevice(deviceId, [&](const std::string& id, const TransactionPtr& tx) {
    const document::TransactionInfo& info = tx->TransactionInfo;
    if (!hostname.empty() && info.DeviceHostname != hostname) return true;
    switch (filter) {
      case StateFilter::kAny:
        break;
      case StateFilter::kActive:
        if (IsFinalStatus(info.Status)) return true;
        break;
      case StateFilter::kFinal:
        if (!IsFinalStatus(info.Status)) return true;
        break;
      case StateFilter::kListed:
        if (!InList(*statuses, info.Status)) return true;
        break;
    }
    // A record without a creation time cannot be ranked, so it is never returned, even if it is
    // the device's sole match.
    if (!info.CreatedAt) return true;
    // bestCreated means nothing until a first match is held, hence the null test. The strict
    // comparison keeps the earlier-indexed record on a tie: of 10:00, 10:05 and 10:05, the second
    // wins.
    if (best.tx == nullptr || *info.CreatedAt > bestCreated) {
      best.id = id;
      best.tx = tx;
      bestCreated = *info.CreatedAt;
    }
    return true;
  });
  return best;
}

TransactionMatch TransactionStore::FindByDevice(std::string_view deviceId, std::string_view hostname,
                                                bool skipFinal) const {
  return FindNewest(deviceId, hostname, skipFinal ? StateFilter::kActive : StateFilter::kAny, nullptr);
}

TransactionMatch TransactionStore::FindByDeviceInFinalState(std::string_view deviceId,
                                                            std::string_view hostname) const {
  return FindNewest(deviceId, hostname, StateFilter::kFinal, nullptr);
}

TransactionMatch TransactionStore::FindByDeviceInStates(std::string_view deviceId, std::string_view hostname,
                                                        const std::vector<std::string>& statuses) const {
  return FindNewest(deviceId, hostname, StateFilter::kListed, &statuses);
}

// Returns the first match in index order, not the newest, and does not need a creation time. An
// empty dataSourceType is compared like any other value and is no wildcard.
TransactionMatch TransactionStore::FindByDeviceAndStatus(std::string_view deviceId, std::string_view status,
                                                         std::string_view dataSourceType) const {
  std::shared_lock lock(mu_);
  TransactionMatch found;
  ForDevice(deviceId, [&](const std::string& id, const TransactionPtr& tx) {
    const document::TransactionInfo& info = tx->TransactionInfo;
    if (info.Status != status || info.DataSourceType != dataSourceType) return true;
    found = {id, tx};
    return false;
  });
  return found;
}

std::vector<TransactionPtr> TransactionStore::CancelByDevice(std::string_view deviceId, std::string_view hostname,
                                                             std::string_view reason) {
  // Read once, so the transactions cancelled together carry the same completion time.
  const lib::Time now = clock_.Now();
  std::vector<TransactionPtr> cancelled;
  std::unique_lock lock(mu_);
  // Writing to the records during the walk is possible because DeviceID stays untouched, so the
  // index does not change. A second call skips them as final and returns just those cancelled
  // anew.
  ForDevice(deviceId, [&](const std::string&, const TransactionPtr& tx) {
    document::TransactionInfo& info = tx->TransactionInfo;
    if (!hostname.empty() && info.DeviceHostname != hostname) return true;
    if (IsFinalStatus(info.Status)) return true;
    info.Status = std::string(kStatusCanceled);
    info.Error = std::string(reason);
    info.CompletedAt = now;
    cancelled.push_back(tx);
    return true;
  });
  return cancelled;
}

std::int64_t TransactionStore::CleanupOld(lib::Duration maxIdle) {
  const lib::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  std::int64_t removed = 0;
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    const TransactionPtr& tx = it->second.tx;
    bool remove = false;
    if (tx != nullptr) {
      const document::TransactionInfo& info = tx->TransactionInfo;
      // Active transactions stay however long they are idle, as do records without a LastUsage.
      // The limit itself still counts as fresh: with ten minutes allowed, exactly ten stays and
      // anything longer goes.
      remove = IsFinalStatus(info.Status) && info.LastUsage && now.Sub(*info.LastUsage) > maxIdle;
    }
    if (remove) {
      // Erase destroys the entry that `tx` and `info` refer to, so neither may be used from here
      // on.
      it = Erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  lastCleanup_ = now;
  // Overwritten by each run, also with zero, while the total keeps growing.
  lastCleanupCount_ = removed;
  totalCleanedUp_ += removed;
  return removed;
}

// Includes entries without a record, which CountByStatus skips, so counts by status may add up to
// less.
std::int64_t TransactionStore::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(transactions_.size());
}

std::int64_t TransactionStore::CountByStatus(std::string_view status) const {
  std::shared_lock lock(mu_);
  std::int64_t n = 0;
  for (const auto& [id, e] : transactions_)
    if (e.tx != nullptr && e.tx->TransactionInfo.Status == status) ++n;
  return n;
}

// One lock for the three values, so they describe the same run.
CleanupStats TransactionStore::GetCleanupStats() const {
  std::shared_lock lock(mu_);
  return {lastCleanup_, lastCleanupCount_, totalCleanedUp_};
}

// Works on the pointer alone, so a record already removed from the table can still be read.
void TransactionStore::Read(const TransactionPtr& tx, const ReadFunc& fn) const {
  if (tx == nullptr) return;
  std::shared_lock lock(mu_);
  fn(*tx);
}

void TransactionStore::Mutate(const TransactionPtr& tx, const ChangeFunc& fn) {
  if (tx == nullptr) return;
  std::unique_lock lock(mu_);
  // Found before the change, which may be to its id.
  auto it = transactions_.find(tx->TransactionInfo.ID);
  fn(*tx);
  // A record that was deleted or replaced is still changed by `fn`, but the index is left alone
  // because the table no longer holds that record.
  if (it != transactions_.end() && it->second.tx == tx) Reindex(it);
}

// The copy is made before the lock is released, so it does not mix fields from before and after a
// change made through the store. Null gives a default transaction.
document::Transaction TransactionStore::Snapshot(const TransactionPtr& tx) const {
  if (tx == nullptr) return {};
  std::shared_lock lock(mu_);
  return *tx;
}

}  // namespace kestova::server
