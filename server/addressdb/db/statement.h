// A prepared statement on one borrowed connection.
//
//   auto stmt = addressdb::Statement::Prepare(conn, "SELECT value FROM metadata WHERE key = ?");
//   if (!stmt.ok()) return stmt.error();
//   stmt->BindText(1, key);
//   auto row = stmt->Step();            // true with a row, false at the end
//   if (row.ok() && *row) value = stmt->ColumnText(0);
//
// Parameters and columns count as SQLite counts them (parameters from 1,
// columns from 0). The statement is finalised when it is destroyed, which
// must happen before its connection closes (a ConnectionState that keeps it
// is destroyed first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "server/addressdb/db/database.h"

struct sqlite3_stmt;

namespace kestova::addressdb {

class Statement {
 public:
  // `persistent` for statements kept for many uses.
  static lib::Result<Statement> Prepare(Connection& conn, std::string_view sql, bool persistent = false);
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // The text is copied.
  lib::Status BindText(int index, std::string_view value);
  lib::Status BindInt64(int index, std::int64_t value);
  // The next row: true while there is one, false once the statement is done.
  lib::Result<bool> Step();
  // Steps until done (no rows expected), then resets the statement.
  lib::Status Exec();
  // Back to the start, bindings kept.
  void Reset();
  void ClearBindings();

  // A NULL column reads as "" or 0.
  std::string ColumnText(int index) const;
  std::int64_t ColumnInt64(int index) const;
  double ColumnDouble(int index) const;
  std::string ColumnName(int index) const;
  bool ColumnIsNull(int index) const;

 private:
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  lib::Status Check(int rc) const;

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kestova::addressdb
