/*
 * Runs the bulk loader against a fresh database file and checks what reaches the disk and what
 * state the connection is left in. Rows come from Row, commits are observed through SQLite's
 * commit hook, and results are read back either over the pool or with the shell on the file.
 * Several tests limit the pool to one connection, so that the connection borrowed afterwards is
 * the one the loader used and its synchronous setting can be checked.
 */
#include "server/addressdb/db/batch_inserter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "testutil/testutil.h"

namespace kestova::addressdb {
namespace {

using testing::Query;
using testing::Shell;

// Rows differ in house number and source id alone. In an empty table Row(i) gets id i + 1, so
// Row(681) is stored under id 682.
Address Row(int i) {
  Address a;
  a.Region = "Hlavní město Praha";
  a.Municipality = "Praha";
  a.Street = "Vodičkova";
  a.HouseNumber = std::to_string(i);
  a.SearchStreet = NormalizeStreet(a.Street);
  a.SearchCity = NormalizeCity(a.Municipality);
  a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, "");
  a.SourceID = std::to_string(1000000 + i);
  return a;
}

// The row count at each commit of one connection.
struct Commits {
  // Registers its own address with SQLite, so the object must stay where it is until the
  // destructor takes the hook off again.
  explicit Commits(Connection& conn) : handle(conn.handle()) { sqlite3_commit_hook(handle, &OnCommit, this); }
  ~Commits() { sqlite3_commit_hook(handle, nullptr, nullptr); }
  static int OnCommit(void* self) {
    auto* c = static_cast<Commits*>(self);
    c->at.push_back(c->rows);
    // Zero lets the commit go ahead; any other value would make SQLite turn it into a rollback.
    return 0;
  }
  sqlite3* handle;
  int rows = 0;  // rows handed to Insert so far
  std::vector<int> at;
};

class BatchInserterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CreateDatabase(path_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }
  // Declared before db_ and so destroyed after it: the database is closed before its directory
  // goes.
  testutil::TempDir dir_;
  const std::string path_ = dir_.Path("ruian.db.new");
  DatabasePtr db_;
};

TEST_F(BatchInserterTest, CommitsEveryFullBatchAndTheRestInClose) {
  db_->Configure({.max_open = 1});  // the loader's connection is the one borrowed afterwards
  auto ins = NewBatchInserter(*db_, 100000);
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  Connection& loader = ins->connection();
  sqlite3* const loader_handle = loader.handle();
  Commits commits(loader);
  for (int i = 0; i < 250000; ++i) {
    // Set before the call, because the commit happens inside Insert: at i = 99999 the hook must
    // already see 100000.
    commits.rows = i + 1;
    ASSERT_TRUE(ins->Insert(Row(i)).ok());
    // This row falls in the second batch, which shows that sync stays off across a commit.
    if (i == 150000) {
      EXPECT_EQ(Query(loader, "PRAGMA synchronous"), "0");  // OFF during the load
    }
  }
  // Two full batches make 200000 rows; the other 50000 wait in the open transaction until Close
  // commits them.
  EXPECT_EQ(commits.at, (std::vector<int>{100000, 200000}));
  EXPECT_EQ(ins->count(), 50000);
  ASSERT_TRUE(ins->Close().ok());
  EXPECT_EQ(commits.at, (std::vector<int>{100000, 200000, 250000}));

  auto lease = db_->Borrow(lib::Background());
  ASSERT_TRUE(lease.ok());
  // Without the same handle, the check below could read the default of another connection and
  // prove nothing about the restore.
  ASSERT_EQ((*lease)->handle(), loader_handle);
  EXPECT_EQ(Query(**lease, "PRAGMA synchronous"), "1");  // NORMAL again
  lease->Release();
  EXPECT_EQ(Shell(dir_, path_, "select count(*), min(id), max(id) from addresses"), "250000|1|250000");
  EXPECT_EQ(Shell(dir_, path_, "select search_full from addresses where id = 682"), "vodickova 681 praha");
}

// Of 150 rows with a batch size of 100, the first 100 were committed by Insert and the last 50 are
// dropped by Rollback.
TEST_F(BatchInserterTest, RollbackKeepsCommittedBatchesAndRestoresSync) {
  db_->Configure({.max_open = 1});
  auto ins = NewBatchInserter(*db_, 100);
  ASSERT_TRUE(ins.ok());
  sqlite3* const loader_handle = ins->connection().handle();
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(ins->Insert(Row(i)).ok());
  ASSERT_TRUE(ins->Rollback().ok());
  EXPECT_EQ(Shell(dir_, path_, "select count(*) from addresses"), "100");
  auto lease = db_->Borrow(lib::Background());
  ASSERT_TRUE(lease.ok());
  ASSERT_EQ((*lease)->handle(), loader_handle);
  EXPECT_EQ(Query(**lease, "PRAGMA synchronous"), "1");
  lease->Release();

  lib::Status after = ins->Insert(Row(1));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.message(), "batch inserter is closed");
  EXPECT_TRUE(ins->Rollback().ok());  // nothing left to roll back
}

// Leaving the inner scope runs the destructor, which must undo the ten rows, restore sync and
// return the pool's one connection; the queries after it need that connection.
TEST_F(BatchInserterTest, DroppedLoaderRollsBack) {
  db_->Configure({.max_open = 1});
  {
    auto ins = NewBatchInserter(*db_, 100);
    ASSERT_TRUE(ins.ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ins->Insert(Row(i)).ok());
  }
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM addresses"), "0");
  EXPECT_EQ(Query(*db_, "PRAGMA synchronous"), "1");
}

// The empty Flush sends no COMMIT, so the hook stays silent; after one row the same call commits
// once and sets the count back to 0.
TEST_F(BatchInserterTest, FlushWithoutRowsCommitsNothing) {
  auto ins = NewBatchInserter(*db_, 100);
  ASSERT_TRUE(ins.ok());
  Commits commits(ins->connection());
  ASSERT_TRUE(ins->Flush().ok());
  EXPECT_TRUE(commits.at.empty());
  ASSERT_TRUE(ins->Insert(Row(1)).ok());
  ASSERT_TRUE(ins->Flush().ok());
  EXPECT_EQ(commits.at.size(), 1u);
  EXPECT_EQ(ins->count(), 0);
  ASSERT_TRUE(ins->Close().ok());
}

// In SQLite raise(abort) undoes the refused statement and leaves the transaction open. Rows 1 and
// 3 therefore share one transaction around the refused row 2, and the count stays at 1 in between.
TEST_F(BatchInserterTest, FailedRowLeavesCountAndLoaderUsable) {
  Shell(dir_, path_, "create trigger refuse before insert on addresses when new.street = 'bad' "
                     "begin select raise(abort, 'bad row'); end");
  auto ins = NewBatchInserter(*db_, 100);
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->Insert(Row(1)).ok());
  Address bad = Row(2);
  bad.Street = "bad";
  lib::Status st = ins->Insert(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "bad row");
  EXPECT_EQ(ins->count(), 1);
  ASSERT_TRUE(ins->Insert(Row(3)).ok());
  ASSERT_TRUE(ins->Close().ok());
  EXPECT_EQ(Shell(dir_, path_, "select group_concat(house_number) from addresses"), "1,3");
}

// 08:30 at an offset of 3600 seconds is 07:30 in UTC. The second row is a default Address, whose
// time is stored as year 1 and whose texts must arrive as empty strings and not as NULL.
TEST_F(BatchInserterTest, ImportTimeIsStoredInUTCAndEmptyTextsAsEmptyStrings) {
  auto ins = NewBatchInserter(*db_, 100);
  ASSERT_TRUE(ins.ok());
  Address a;
  a.Municipality = "Praha";
  a.ImportedAt = lib::Time::DateFixed(2025, 3, 1, 8, 30, 0, 0, 3600);
  ASSERT_TRUE(ins->Insert(a).ok());
  ASSERT_TRUE(ins->Insert(Address{}).ok());
  ASSERT_TRUE(ins->Close().ok());
  EXPECT_EQ(Shell(dir_, path_, "select imported_at from addresses order by id"),
            "2025-03-01T07:30:00Z\n0001-01-01T00:00:00Z");
  EXPECT_EQ(Shell(dir_, path_, "select count(*) from addresses where region is null or street is null "
                               "or source_id is null or municipality is null"),
            "0");
}

// Inserting does not touch the full-text index, so the committed row is found by the rebuild and
// not before it.
TEST_F(BatchInserterTest, FullTextFindsNewRowsOnlyAfterRebuild) {
  auto ins = NewBatchInserter(*db_, 100);
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->Insert(Row(681)).ok());
  ASSERT_TRUE(ins->Close().ok());
  const std::string trigram = "SELECT count(*) FROM addresses_fts WHERE addresses_fts MATCH 'vod'";
  EXPECT_EQ(Query(*db_, trigram), "0");
  ASSERT_TRUE(RebuildFTSIndex(*db_).ok());
  EXPECT_EQ(Query(*db_, trigram), "1");
  // The index holds three-character pieces: "ick" is found in the middle of "vodickova", and the
  // rowid returned is the address id.
  EXPECT_EQ(Query(*db_, "SELECT rowid FROM addresses_fts WHERE addresses_fts MATCH 'search_street:ick'"), "1");
  // Four characters need two pieces, "vod" and "odi", next to each other. That is a phrase query,
  // which the index's detail setting does not support.
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM addresses_fts WHERE addresses_fts MATCH 'vodi'"),
            "error: fts5: phrase queries are not supported (detail!=full)");
  EXPECT_EQ(Shell(dir_, path_, "select sqlite_version()"), sqlite3_libversion());
}

// Three batches of 1000 are committed by Insert itself. A row in sqlite_stat1 shows that ANALYZE
// ran, and an empty free list is what VACUUM leaves behind.
TEST_F(BatchInserterTest, CloseWithMaintenanceLeavesAnIndexedCompactFile) {
  auto ins = NewBatchInserter(*db_, 1000);
  ASSERT_TRUE(ins.ok());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(ins->Insert(Row(i)).ok());
  ASSERT_TRUE(ins->CloseWithMaintenance().ok());
  EXPECT_EQ(Query(*db_, "SELECT count(*) FROM addresses_fts WHERE addresses_fts MATCH 'pra'"), "3000");
  EXPECT_EQ(Shell(dir_, path_, "select count(*) from sqlite_stat1 where idx = 'idx_search_street'"), "1");
  EXPECT_EQ(Shell(dir_, path_, "pragma freelist_count"), "0");
}

TEST_F(BatchInserterTest, CloseWithMaintenanceNamesTheFailedStep) {
  // Removing the index table makes the rebuild, the first step after Close, fail, so the error
  // must carry that step's prefix.
  ASSERT_TRUE(db_->Exec("DROP TABLE addresses_fts").ok());
  auto ins = NewBatchInserter(*db_, 100);
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->Insert(Row(1)).ok());
  lib::Status st = ins->CloseWithMaintenance();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "FTS rebuild failed: no such table: addresses_fts");
  EXPECT_EQ(Shell(dir_, path_, "select count(*) from addresses"), "1");  // the rows were committed first
}

}  // namespace
}  // namespace kestova::addressdb
