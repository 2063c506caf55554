/*
 * Keeps saved transactions in one bucket of the system database, one compact JSON record per
 * transaction id. Each operation checks that the database is available, then opens a read or write
 * transaction and fetches the bucket inside it; results are carried out in variables that outlive
 * the transaction. A missing bucket is an error for saving and deleting, "transaction not found"
 * for a single read, and simply no entries for the existence check, the list and the count.
 */
#include "server/transactions/stored.h"

#include "lib/format.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {
namespace {

// Built on first use and shared from then on; C++ makes the initialisation of a local static
// thread-safe.
const lib::Error& ErrBucketNotFound() {
  static const lib::Error err("transactions bucket not found");
  return err;
}

const lib::Error& ErrTransactionNotFound() {
  static const lib::Error err("transaction not found");
  return err;
}

}  // namespace

// The quoted names are the keys in entries already on disk, so renaming one changes the stored
// format.
const lib::RecordInfo& TransactionRecord::Describe() {
  using Self = TransactionRecord;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TransactionRecord")
                                          .KESTOVA_FIELD(TransactionID, "transactionId", kAlways)
                                          .KESTOVA_FIELD(DocumentJSON, "documentJson", kAlways)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .Build();
  return info;
}

// Changes the document in place and leaves its other raw data alone; a key that is not there is no
// error. TransactionSave stores the text it is given and removes nothing itself, so these entries
// must be gone before that text is made.
void RemoveSecretRawData(document::Document& doc) {
  if (!doc.RawData) return;
  doc.RawData->erase(std::string(kRawDataSmartIDSessionSecret));
  doc.RawData->erase(std::string(kRawDataSmartIDRPChallenge));
  doc.RawData->erase(std::string(kRawDataMojeIDAccessToken));
}

lib::Status TransactionSave(tSystemDatabase& db, std::string_view id, std::string_view documentJson,
                            const lib::Clock& clock) {
  if (auto st = db.checkAvailable(); !st.ok()) return st;
  // Each save takes a new time, so saving an id again also replaces its CreatedAt.
  TransactionRecord rec{std::string(id), std::string(documentJson), clock.Now().Local()};
  // Encoded before the write transaction opens, so a failure here leaves the database untouched.
  // The document goes in as a string value, JSON text inside JSON, and keeps its own indentation.
  auto encoded = lib::ToJSON(rec, /*indent=*/false);
  if (!encoded.ok()) return lib::Errorf("serialization error: %w", encoded.error());
  // Off the latency path: the copy is in the file's pages before this
  // returns (a killed process keeps it) and on the disk moments later.
  lib::Status st = db.deferredUpdateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTransactionsBucket);
    if (!bucket.ok()) return ErrBucketNotFound();
    return bucket->Put(id, *encoded);
  });
  // Adds context around whatever failed inside, for example "saving transaction to database:
  // transactions bucket not found".
  if (!st.ok()) return lib::Errorf("saving transaction to database: %w", st.error());
  return {};
}

lib::Result<TransactionRecord> TransactionGet(const tSystemDatabase& db, std::string_view id) {
  if (auto st = db.checkAvailable(); !st.ok()) return st.error();
  TransactionRecord rec;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTransactionsBucket);
    if (!bucket.ok()) return ErrTransactionNotFound();
    auto value = bucket->Get(id);
    if (!value.ok()) return value.error();
    // Two different outcomes: the check above catches a read that failed, this one a read that
    // worked but found no entry under the id.
    if (!value->has_value()) return ErrTransactionNotFound();
    return lib::FromJSON(**value, rec);
  });
  if (!st.ok()) return st.error();
  return rec;
}

// Unavailable, missing and failed all come out as false, so a caller cannot tell them apart. Only
// a failed read is logged; a missing bucket ends the read without an error.
bool TransactionExists(const tSystemDatabase& db, std::string_view id, logging::Logger* logger) {
  if (!db.IsAvailable()) return false;
  bool found = false;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTransactionsBucket);
    if (!bucket.ok()) return {};
    auto value = bucket->Get(id);
    if (!value.ok()) return value.error();
    found = value->has_value();
    return {};
  });
  if (!st.ok()) {
    if (logger != nullptr) logger->Errorf("TransactionExists: database error: %v", st.error());
    return false;
  }
  return found;
}

lib::Status TransactionDelete(tSystemDatabase& db, std::string_view id) {
  if (auto st = db.checkAvailable(); !st.ok()) return st;
  // Uses the ordinary update, not the deferred one that saving uses, and passes its error on
  // without a prefix.
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTransactionsBucket);
    if (!bucket.ok()) return ErrBucketNotFound();
    return bucket->Delete(id);
  });
}

lib::Status TransactionList(const tSystemDatabase& db, std::vector<TransactionRecord>& out) {
  // Cleared before the availability check, so the caller never sees entries of an earlier call,
  // even when this one fails at once.
  out.clear();
  if (auto st = db.checkAvailable(); !st.ok()) return st;
  return db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTransactionsBucket);
    if (!bucket.ok()) return {};
    return bucket->ForEach([&](std::string_view, std::string_view value) -> lib::Status {
      // A new record for each entry, so no field value carries over from the one before.
      TransactionRecord rec;
      if (auto st = lib::FromJSON(value, rec); !st.ok()) return st;
      out.push_back(std::move(rec));
      return {};
    });
  });
}

lib::Result<std::uint64_t> TransactionCount(const tSystemDatabase& db) {
  if (auto st = db.checkAvailable(); !st.ok()) return st.error();
  std::uint64_t count = 0;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTransactionsBucket);
    if (!bucket.ok()) return {};
    auto n = bucket->Count();
    if (!n.ok()) return n.error();
    // Set only after the count succeeded; without the bucket it keeps its starting 0.
    count = *n;
    return {};
  });
  if (!st.ok()) return st.error();
  return count;
}

}  // namespace kestova::server
