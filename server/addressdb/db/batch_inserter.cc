/*
 * Loads address rows in bulk over one borrowed connection, with synchronous writes off and one
 * transaction open at a time. The factory borrows, switches sync off and begins; Insert binds and
 * runs the prepared statement, and Flush commits a batch and begins the next. Close and Rollback
 * end in Finish, which restores sync and gives the connection back. An empty lease_ marks the
 * loader as done, and tx_ tells whether there is a transaction to end.
 */
#include "server/addressdb/db/batch_inserter.h"

#include <utility>

#include "lib/format.h"
#include "server/addressdb/db/file.h"

namespace kestova::addressdb {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO addresses (region, district, municipality, municipal_part, street, house_number, "
    "orientation_num, postal_code, search_street, search_city, search_full, source_id, imported_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const lib::Error& ErrLoaderDone() {
  static const lib::Error err("batch inserter is closed");
  return err;
}

}  // namespace

lib::Result<BatchInserter> NewBatchInserter(Database& db, int batch_size) {
  auto lease = db.Borrow(lib::Background());
  if (!lease.ok()) return lease.error();
  BatchInserter ins(db, std::move(*lease), batch_size);
  // Has to come before Begin: SQLite refuses to change the synchronous setting inside a
  // transaction.
  if (lib::Status st = DisableSyncForImport(ins.connection()); !st.ok()) {
    ins.Finish();
    return lib::Errorf("failed to disable sync: %w", st.error());
  }
  ins.sync_disabled_ = true;
  if (lib::Status st = ins.Begin(); !st.ok()) {
    ins.Finish();
    return st.error();
  }
  return lib::Result<BatchInserter>(std::move(ins));
}

// The source's optionals are emptied explicitly, because a moved-from optional stays engaged and
// its destructor would then try to roll back through a lease it no longer has.
BatchInserter::BatchInserter(BatchInserter&& o) noexcept
    : db_(o.db_),
      lease_(std::exchange(o.lease_, std::nullopt)),
      stmt_(std::exchange(o.stmt_, std::nullopt)),
      tx_(std::exchange(o.tx_, false)),
      batch_size_(o.batch_size_),
      count_(std::exchange(o.count_, 0)),
      sync_disabled_(std::exchange(o.sync_disabled_, false)) {}

BatchInserter::~BatchInserter() {
  if (lease_) (void)Rollback();
}

lib::Status BatchInserter::Begin() {
  Connection& conn = connection();
  if (lib::Status st = conn.Exec("BEGIN"); !st.ok()) return st;
  tx_ = true;
  auto stmt = Statement::Prepare(conn, kInsert);
  if (!stmt.ok()) {
    (void)conn.Exec("ROLLBACK");
    tx_ = false;
    return stmt.error();
  }
  stmt_.emplace(std::move(*stmt));
  return {};
}

lib::Status BatchInserter::Insert(const Address& a) {
  if (!stmt_) return ErrLoaderDone();
  // Kept in a local because texts points to it until the statement has run. The order of texts
  // must match the columns of kInsert; id is not among them, so the database assigns it.
  const std::string imported_at = lib::FormatRFC3339(a.ImportedAt.UTC());
  const std::string* texts[] = {&a.Region,       &a.District,     &a.Municipality, &a.MunicipalPart, &a.Street,
                                &a.HouseNumber,  &a.OrientationNum, &a.PostalCode, &a.SearchStreet,  &a.SearchCity,
                                &a.SearchFull,   &a.SourceID,     &imported_at};
  Statement& stmt = *stmt_;
  int index = 1;
  for (const std::string* text : texts) {
    if (lib::Status st = stmt.BindText(index++, *text); !st.ok()) return st;
  }
  if (lib::Status st = stmt.Exec(); !st.ok()) return st;
  // With a batch size of 100, the 100th row raises the count to 100 and commits. A row that failed
  // above has not been counted.
  if (++count_ >= batch_size_) return Flush();
  return {};
}

lib::Status BatchInserter::Flush() {
  if (count_ == 0) return {};
  if (!lease_) return ErrLoaderDone();
  Connection& conn = connection();
  stmt_.reset();
  if (lib::Status st = conn.Exec("COMMIT"); !st.ok()) return st;
  // Cleared before Begin, so that if Begin fails, a later Close or Rollback does not try to end a
  // transaction that is already committed.
  tx_ = false;
  if (lib::Status st = Begin(); !st.ok()) return st;
  count_ = 0;
  return {};
}

lib::Status BatchInserter::Close() {
  if (!lease_) return ErrLoaderDone();
  stmt_.reset();
  if (tx_) {
    // On failure the transaction stays open for Rollback, and sync stays off.
    if (lib::Status st = connection().Exec("COMMIT"); !st.ok()) return st;
    tx_ = false;
  }
  count_ = 0;
  Finish();
  return {};
}

lib::Status BatchInserter::CloseWithMaintenance() {
  // Committing first ends the transaction, inside which VACUUM cannot run, and means that a failed
  // step below leaves the rows stored.
  if (lib::Status st = Close(); !st.ok()) return st;
  if (lib::Status st = RebuildFTSIndex(*db_); !st.ok()) return lib::Errorf("FTS rebuild failed: %w", st.error());
  if (lib::Status st = PostImportMaintenance(*db_); !st.ok())
    return lib::Errorf("post-import maintenance failed: %w", st.error());
  return {};
}

lib::Status BatchInserter::Rollback() {
  if (!lease_) return {};
  stmt_.reset();
  lib::Status result;
  if (tx_) {
    result = connection().Exec("ROLLBACK");
    tx_ = false;
  }
  count_ = 0;
  Finish();
  return result;
}

void BatchInserter::Finish() {
  // The statement belongs to the leased connection, so it is finalised before the lease goes.
  stmt_.reset();
  if (sync_disabled_) {
    if (!RestoreSyncAfterImport(connection()).ok()) connection().Discard();
    sync_disabled_ = false;
  }
  lease_.reset();
}

}  // namespace kestova::addressdb
