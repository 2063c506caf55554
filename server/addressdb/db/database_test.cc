/*
 * Checks the connection pool against real SQLite files in a temporary directory: how many
 * connections it opens and keeps, which borrower gets a returned one, when one closes, and how an
 * ending context stops a wait or a running statement. PoolTest runs on a freshly created file with
 * its schema, PoolClock on a bare file and a clock the test moves. Tests tell connections apart by
 * a tag stored in the connection's own state, and poll stats() to learn that another thread has
 * reached its wait before they take the next step.
 */
#include "server/addressdb/db/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/statement.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::addressdb {
namespace {

using testing::Query;

// Tells connections apart: a number given on a connection's first borrow.
struct Tag : ConnectionState {
  int id = 0;
};
// An id of 0 means not yet tagged, so the first call on a connection numbers it from 1 up and
// later calls return the same number. The counter is shared by the whole test program and has no
// lock; the tests call this from their main thread.
int TagOf(Connection& conn) {
  static int next = 0;
  Tag& t = conn.State<Tag>();
  if (t.id == 0) t.id = ++next;
  return t.id;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CreateDatabase(dir_.Path("x.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }
  Lease Borrow() {
    auto lease = db_->Borrow(lib::Background());
    EXPECT_TRUE(lease.ok()) << lease.error().message();
    return std::move(*lease);
  }
  // Declared before db_, so it is destroyed after it and the connections close while the directory
  // object still exists.
  testutil::TempDir dir_;
  DatabasePtr db_;
};

// All four leases are held together so that four separate connections are checked; borrowing in
// turn would hand out the same idle one again. SQLite reports NORMAL sync as 1, in-memory
// temporary storage as 2, a cache size in KiB as a negative number, and the 256 MiB map as 256 *
// 1024 * 1024 = 268435456.
TEST_F(PoolTest, EveryConnectionGetsTheSettings) {
  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(Borrow());
  const std::pair<const char*, const char*> settings[] = {
      {"PRAGMA journal_mode", "wal"},    {"PRAGMA synchronous", "1"},  {"PRAGMA cache_size", "-64000"},
      {"PRAGMA mmap_size", "268435456"}, {"PRAGMA temp_store", "2"},   {"PRAGMA busy_timeout", "5000"},
  };
  for (Lease& lease : leases)
    for (const auto& [pragma, want] : settings) EXPECT_EQ(Query(*lease, pragma), want) << pragma;
}

TEST_F(PoolTest, AtMostFourOpenAndTwoKeptIdle) {
  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(Borrow());
  EXPECT_EQ(db_->stats().open, 4);
  // Four connections come back one after another: two fill the idle places and the other two are
  // closed, so open falls from 4 to 2.
  leases.clear();
  EXPECT_EQ(db_->stats().open, 2);
  EXPECT_EQ(db_->stats().idle, 2);
}

TEST_F(PoolTest, FifthBorrowWaitsForAConnectionGivenBack) {
  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(Borrow());
  const int given_back = TagOf(*leases[2]);
  std::optional<lib::Result<Lease>> fifth;
  std::thread waiter([&] { fifth.emplace(db_->Borrow(lib::Background())); });
  // Without this wait the lease could end before the thread has queued, and the borrow would
  // simply find an idle connection.
  ASSERT_TRUE(testutil::WaitUntil([&] { return db_->stats().waiting == 1; }));
  // Erasing from the middle moves the last lease into slot 2, so the tagged connection goes back
  // through Lease's move assignment rather than through its destructor.
  leases.erase(leases.begin() + 2);
  waiter.join();
  ASSERT_TRUE(fifth->ok()) << fifth->error().message();
  EXPECT_EQ(TagOf(***fifth), given_back);
  EXPECT_EQ(db_->stats().open, 4);
}

TEST_F(PoolTest, WaitingBorrowGivesUpWhenItsContextEnds) {
  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(Borrow());
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  std::optional<lib::Result<Lease>> fifth;
  std::thread waiter([&, ctx = ctx] { fifth.emplace(db_->Borrow(ctx)); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return db_->stats().waiting == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(fifth->ok());
  EXPECT_TRUE(lib::Is(fifth->error(), lib::ErrCanceled()));
  // A borrower that gave up must also leave the queue's count.
  EXPECT_EQ(db_->stats().waiting, 0);

  leases.clear();
  ASSERT_FALSE(db_->Borrow(ctx).ok());  // an ended context gets nothing, even with a connection free
}

TEST_F(PoolTest, ManyBorrowersShareFourConnections) {
  std::atomic<int> in_use{0}, most{0}, failed{0};
  std::vector<std::thread> borrowers;
  for (int t = 0; t < 8; ++t) {
    borrowers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lease = db_->Borrow(lib::Background());
        if (!lease.ok()) {
          ++failed;
          continue;
        }
        // Counted after the borrow succeeds and taken off before the lease ends, so the peak
        // cannot exceed the number of connections really lent out.
        const int now = ++in_use;
        // Raises the peak to `now`. A failed exchange reloads `seen`, and the loop ends once this
        // thread has stored its value or another has stored one at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // A new file holds one metadata row, schema_version, so any other answer is a failed or
        // wrong read.
        if (Query(**lease, "SELECT count(*) FROM metadata") != "1") ++failed;
        --in_use;
      }
    });
  }
  for (std::thread& b : borrowers) b.join();
  EXPECT_EQ(failed, 0);
  EXPECT_LE(most, 4);
  EXPECT_LE(db_->stats().open, 4);
  EXPECT_EQ(db_->stats().waiting, 0);
}

TEST_F(PoolTest, ClosedDatabaseRefusesBorrowsAndClosesReturnedConnections) {
  Lease kept = Borrow();
  db_->Close();
  auto after = db_->Borrow(lib::Background());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "database is closed");
  // The lease outlives Close, so its connection still counts as open until Release.
  EXPECT_EQ(db_->stats().open, 1);
  kept.Release();
  EXPECT_EQ(db_->stats().open, 0);
}

// cancel_at(x): cancels the borrower's context when x reaches 1000.
void CancelAt(sqlite3_context* c, int, sqlite3_value** v) {
  // Runs on the thread that steps the statement, so the context ends at a known row and no timing
  // is involved. The user data is the address of the test's own cancel function.
  if (sqlite3_value_int64(v[0]) == 1000) (*static_cast<lib::CancelFunc*>(sqlite3_user_data(c)))();
  // A true value for each row keeps the filter from dropping any, so nothing but the interrupt
  // ends the count early.
  sqlite3_result_int(c, 1);
}

TEST_F(PoolTest, StatementStopsWhenTheBorrowersContextEnds) {
  // Counting to 10^8 takes minutes; an interrupted count ends a few rows on.
  const std::string count = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) ";
  {
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    auto lease = db_->Borrow(ctx);
    ASSERT_TRUE(lease.ok());
    sqlite3* h = (*lease)->handle();
    ASSERT_EQ(sqlite3_create_function(h, "cancel_at", 1, SQLITE_UTF8, &cancel, &CancelAt, nullptr, nullptr), SQLITE_OK);
    auto stmt = Statement::Prepare(**lease, count + "SELECT count(*) FROM c WHERE cancel_at(x)");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message();
    auto row = stmt->Step();  // cancelled by the statement itself, half-way
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().message(), "interrupted: context canceled");
    EXPECT_TRUE(lib::Is(row.error(), lib::ErrCanceled()));
    // Unregisters the function before the connection goes back to the pool, since its user data
    // points at `cancel`, a local of this block.
    sqlite3_create_function(h, "cancel_at", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
  }
  {
    // The same 20 ms cover the borrow and the statement; this block also takes the Exec path,
    // where the one above used Step.
    auto [ctx, cancel] = lib::WithTimeout(lib::Background(), std::chrono::milliseconds(20));
    auto lease = db_->Borrow(ctx);
    ASSERT_TRUE(lease.ok());
    lib::Status st = (*lease)->Exec(count + "SELECT count(*) FROM c");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "interrupted: context deadline exceeded");
    EXPECT_TRUE(lib::Is(st, lib::ErrDeadlineExceeded()));
  }
  // The connection serves the next borrower as before.
  EXPECT_EQ(Query(*db_, "SELECT 1 + 1"), "2");
}

TEST_F(PoolTest, NewConnectionWaitsForALockInsteadOfFailingAsBusy) {
  // Another process's connection holds the file's exclusive lock (as the
  // last connection does while it checkpoints on close).
  db_->Configure({.max_open = 4, .max_idle = 0});  // no connection of the pool open
  // With no idle connection left, the next borrow has to open a new one and apply its settings
  // while the file is locked.
  ASSERT_EQ(db_->stats().open, 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Path("x.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; SELECT COUNT(*) FROM metadata", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::optional<lib::Status> borrowed;
  // Lets the wait below end if the borrow fails at once; `borrowed` itself is read only after the
  // join.
  std::atomic<bool> done{false};
  std::thread borrower([&] {
    auto lease = db_->Borrow(lib::Background());
    borrowed = lease.ok() ? lib::Status() : lib::Status(lease.error());
    done = true;
  });
  // The open has begun (or already failed, as busy without a wait).
  EXPECT_TRUE(testutil::WaitUntil([&] { return done.load() || db_->stats().open == 1; }));
  sqlite3_close(other);  // the lock goes
  borrower.join();
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_TRUE(borrowed->ok()) << borrowed->message();
}

TEST_F(PoolTest, ConnectionWithOpenTransactionIsNotReused) {
  db_->Configure({.max_open = 1});
  int first = 0;
  {
    Lease lease = Borrow();
    first = TagOf(*lease);
    ASSERT_TRUE(lease->Exec("BEGIN; INSERT INTO metadata VALUES ('a', 'b')").ok());
  }
  // With one connection allowed, this borrow depends on the first being closed, not kept. The new
  // tag shows the replacement, and the count of 0 shows that closing rolled the insert back.
  Lease next = Borrow();
  EXPECT_NE(TagOf(*next), first);
  EXPECT_EQ(Query(*next, "SELECT count(*) FROM metadata WHERE key = 'a'"), "0");
}

struct Finalised : ConnectionState {
  ~Finalised() override {
    if (count != nullptr) ++*count;
  }
  int* count = nullptr;
};

TEST_F(PoolTest, StateLivesUntilItsConnectionCloses) {
  int finalised = 0;
  {
    Lease lease = Borrow();
    lease->State<Finalised>().count = &finalised;
  }
  Lease again = Borrow();  // the same idle connection, its state kept
  EXPECT_EQ(again->State<Finalised>().count, &finalised);
  again.Release();
  EXPECT_EQ(finalised, 0);
  // Closes the idle connection while `finalised` is still in scope; db_ outlives this local, and
  // the state's destructor writes through the pointer.
  db_->Configure({.max_idle = 0});
  EXPECT_EQ(finalised, 1);
}

// A pool on a clock that the test moves.
class PoolClock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::Open(dir_.Path("x.db"), clock);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
    configureConnectionPool(*db_);
  }
  testutil::TempDir dir_;
  // Declared before db_ because Database keeps a reference to the clock, which must outlive it.
  lib::FakeClock clock{lib::Time::DateUTC(2025, 3, 1, 8)};
  DatabasePtr db_;
};

TEST_F(PoolClock, IdleConnectionsCloseAfterFiveMinutes) {
  ASSERT_EQ(db_->stats().idle, 1);
  // The cleaner thread has to be asleep on the fake clock before the clock moves. After 4 minutes
  // the connection is within its 5-minute limit; 2 more make 6, past it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  db_->CloseExpired();
  EXPECT_EQ(db_->stats().idle, 1);
  clock.Advance(std::chrono::minutes(2));  // the cleaner's own pass closes it
  EXPECT_TRUE(testutil::WaitUntil([&] { return db_->stats().open == 0; }));
}

TEST_F(PoolClock, ConnectionsCloseAfterAnHourOfLife) {
  auto lease = db_->Borrow(lib::Background());
  ASSERT_TRUE(lease.ok());
  const int first = TagOf(**lease);
  // The clock moves while the connection is lent out, so the 5-minute idle limit plays no part: 30
  // minutes of life is under the hour, and 30 + 31 = 61 is over it.
  clock.Advance(std::chrono::minutes(30));
  lease->Release();
  lease = db_->Borrow(lib::Background());
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(TagOf(**lease), first);  // half an hour old: reused
  clock.Advance(std::chrono::minutes(31));
  lease->Release();  // an hour old: closed when given back
  EXPECT_EQ(db_->stats().open, 0);
  lease = db_->Borrow(lib::Background());
  ASSERT_TRUE(lease.ok());
  EXPECT_NE(TagOf(**lease), first);
}

TEST(PoolOpen, UnopenableFileFails) {
  testutil::TempDir dir;
  // SQLite creates a missing file but not a missing directory, and Open makes its first connection
  // at once, so the error shows here and not at a later borrow.
  auto db = Database::Open(dir.Path("missing/x.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

}  // namespace
}  // namespace kestova::addressdb
