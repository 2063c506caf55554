// The bulk loader through which every import writes its addresses: rows in
// transactions of `batch_size`, through one prepared statement per
// transaction, with synchronous writes off for the load.
//
//   auto ins = addressdb::NewBatchInserter(*db, 100000);
//   if (!ins.ok()) return ins.error();
//   for (const Address& a : rows)
//     if (lib::Status st = ins->Insert(a); !st.ok()) { (void)ins->Rollback(); return st; }
//   return ins->CloseWithMaintenance();
//
// The loader keeps one connection of the pool for its whole life: the
// synchronous setting holds per connection, so it is switched off, used and
// switched back on the connection that runs the transactions. After Close,
// CloseWithMaintenance or Rollback the loader is done; one destroyed before
// that rolls back what it has not committed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lib/error.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/db/statement.h"

namespace kestova::addressdb {

class BatchInserter {
 public:
  BatchInserter(BatchInserter&& o) noexcept;
  BatchInserter& operator=(BatchInserter&&) = delete;
  ~BatchInserter();

  // One row; the row that fills the batch commits it.
  lib::Status Insert(const Address& a);
  // Commits the current batch and opens the next (nothing without rows).
  lib::Status Flush();
  // Commits what is left and restores synchronous writes.
  lib::Status Close();
  // Close, the full-text rebuild, ANALYZE and VACUUM.
  lib::Status CloseWithMaintenance();
  // Drops the rows not yet committed and restores synchronous writes.
  lib::Status Rollback();

  // The connection that carries the load, while the loader is open.
  Connection& connection() const { return **lease_; }
  // Rows inserted in the current transaction.
  int count() const { return count_; }

 private:
  friend lib::Result<BatchInserter> NewBatchInserter(Database& db, int batch_size);
  BatchInserter(Database& db, Lease lease, int batch_size)
      : db_(&db), lease_(std::move(lease)), batch_size_(batch_size) {}
  lib::Status Begin();
  // Synchronous writes back on; a connection that keeps them off is not
  // reused. Gives the connection back.
  void Finish();

  Database* db_;
  std::optional<Lease> lease_;
  std::optional<Statement> stmt_;
  bool tx_ = false;
  int batch_size_;
  int count_ = 0;
  bool sync_disabled_ = false;
};

lib::Result<BatchInserter> NewBatchInserter(Database& db, int batch_size);

}  // namespace kestova::addressdb
