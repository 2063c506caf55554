// Helpers of the address database tests: the sqlite3 shell over a file,
// one-value reads on a borrowed connection, and files loaded with addresses
// the way an import loads them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/statement.h"
#include "server/addressdb/db/test_rows.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::testing {

// What `sqlite3 <db> <sql>` prints, without the last line break; a failure
// of the shell fails the test.
inline std::string Shell(const testutil::TempDir& dir, const std::string& db, const std::string& sql) {
  static int runs = 0;
  testutil::Process p({"sqlite3", db, sql}, {}, dir.Path("sqlite3-" + std::to_string(++runs)));
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(p.Wait(), 0) << sql << ": " << p.err();
  std::string out = p.out();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The first column of the first row as text ("" without a row); the error's
// text when the statement fails.
inline std::string Query(Connection& conn, const std::string& sql) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt.ok()) return "error: " + stmt.error().message();
  auto row = stmt->Step();
  if (!row.ok()) return "error: " + row.error().message();
  return *row ? stmt->ColumnText(0) : std::string();
}

inline std::string Query(Database& db, const std::string& sql) {
  auto lease = db.Borrow(lib::Background());
  if (!lease.ok()) return "error: " + lease.error().message();
  return Query(**lease, sql);
}

// A new empty address database file at `path`.
inline std::shared_ptr<Database> NewDatabase(const std::string& path) {
  auto db = CreateDatabase(path);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::shared_ptr<Database>(std::move(*db)) : nullptr;
}

// Every stored address in id order as "source_id|region|district|
// municipality|municipal_part|street|house_number|orientation_num|
// postal_code"; the error's text when reading fails.
inline std::vector<std::string> AddressRows(Database& db) {
  auto lease = db.Borrow(lib::Background());
  if (!lease.ok()) return {"error: " + lease.error().message()};
  auto stmt = Statement::Prepare(
      **lease,
      "SELECT source_id, region, district, municipality, municipal_part, street, house_number, orientation_num, "
      "postal_code FROM addresses ORDER BY id");
  if (!stmt.ok()) return {"error: " + stmt.error().message()};
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return {"error: " + row.error().message()};
    if (!*row) return out;
    std::string line;
    for (int i = 0; i < 9; ++i) line += (i > 0 ? "|" : "") + stmt->ColumnText(i);
    out.push_back(line);
  }
}

// A new database at `path` holding `rows`, loaded through the bulk loader
// and its maintenance (full-text rebuild included).
inline std::shared_ptr<Database> LoadDatabase(const std::string& path, const std::vector<Address>& rows) {
  auto db = CreateDatabase(path);
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return nullptr;
  auto ins = NewBatchInserter(**db, 100000);
  EXPECT_TRUE(ins.ok()) << ins.error().message();
  if (!ins.ok()) return nullptr;
  for (const Address& a : rows) EXPECT_TRUE(ins->Insert(a).ok());
  const lib::Status st = ins->CloseWithMaintenance();
  EXPECT_TRUE(st.ok()) << st.message();
  return std::shared_ptr<Database>(std::move(*db));
}

// "<street> <house number>" of each result, in order.
inline std::vector<std::string> StreetsAndNumbers(const SearchResults& r) {
  std::vector<std::string> out;
  for (const SearchResult& x : r) out.push_back(x.Address.Street + " " + x.Address.HouseNumber);
  return out;
}

// A test over one loaded database and its statement cache.
class LoadedDatabaseTest : public ::testing::Test {
 protected:
  void Load(const std::vector<Address>& rows) {
    db_ = LoadDatabase(dir_.Path("ruian.db"), rows);
    ASSERT_NE(db_, nullptr);
    auto cache = NewSearchCache(db_);
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    cache_ = *cache;
  }

  testutil::TempDir dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<SearchCache> cache_;
};

}  // namespace kestova::addressdb::testing
