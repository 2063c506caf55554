// Helpers of the address database tests: the sqlite3 shell over a file, and
// one-value reads on a borrowed connection.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/addressdb/db/database.h"
#include "server/addressdb/db/statement.h"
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

}  // namespace kestova::addressdb::testing
