// The copies of transactions kept in the bucket "transactions" of the system
// database, so that they outlive the live table and restarts. One entry per
// transaction id, replaced whole at each save; nothing here retains or
// expires entries.
//
//   std::string json = *tx.ToJSONIndent();          // without the secret raw-data entries
//   if (auto st = server::TransactionSave(db, id, json, clock); !st.ok()) ...
//   auto rec = server::TransactionGet(db, id);      // "transaction not found"
//   std::vector<server::TransactionRecord> all;
//   lib::Status st = server::TransactionList(db, all);   // key order; partial on a bad entry
//
// Every operation first asks whether the database is available and, when it
// is not, gives its last recorded error or "database not available"
// (`TransactionExists` answers false instead).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;

// One stored entry, as compact JSON: {"transactionId", "documentJson",
// "createdAt"} in this order.
struct TransactionRecord {
  std::string TransactionID;
  // The whole transaction, two-space indented, as saved.
  std::string DocumentJSON;
  // The moment of this save (not the transaction's creation), local time.
  lib::Time CreatedAt;
  static const lib::RecordInfo& Describe();
};

// The raw-data entries that stay in memory only: the Smart-ID session
// secret and challenge, and the MojeID access token.
inline constexpr std::string_view kRawDataSmartIDSessionSecret = "smartid_session_secret";
inline constexpr std::string_view kRawDataSmartIDRPChallenge = "smartid_rp_challenge";
inline constexpr std::string_view kRawDataMojeIDAccessToken = "access_token";
// Removes the secret entries from a document's raw data.
void RemoveSecretRawData(document::Document& doc);

// The save is a deferred write of the system database: kept by a killed
// process, flushed to the disk moments after it returns.
// Errors: the unavailable database's, "serialization error: %w",
// "saving transaction to database: %w" (around "transactions bucket not
// found" or the store's error).
lib::Status TransactionSave(tSystemDatabase& db, std::string_view id, std::string_view documentJson,
                            const lib::Clock& clock = lib::SystemClock());
// "transaction not found" for a missing entry (or bucket); a value that does
// not decode gives the decoder's error.
lib::Result<TransactionRecord> TransactionGet(const tSystemDatabase& db, std::string_view id);
// False when unavailable or missing; a failing read is logged at error level.
bool TransactionExists(const tSystemDatabase& db, std::string_view id, logging::Logger* logger = nullptr);
// Deleting a missing id succeeds; "transactions bucket not found".
lib::Status TransactionDelete(tSystemDatabase& db, std::string_view id);
// All entries in key order into `out` (cleared first). A missing bucket
// gives none and no error; the first entry that does not decode ends the
// walk with the decoder's error, leaving the entries decoded before it.
lib::Status TransactionList(const tSystemDatabase& db, std::vector<TransactionRecord>& out);
// The number of entries as the store counts them; 0 without the bucket.
lib::Result<std::uint64_t> TransactionCount(const tSystemDatabase& db);

}  // namespace kestova::server
