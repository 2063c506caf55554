/*
 * Runs one compiled SQL statement and turns SQLite's result codes into lib errors. Prepare
 * compiles the text, the Bind calls fill its parameters, Step or Exec runs it, and the Column
 * calls read the row the last Step stopped on. Once stepping has begun, Reset must come before new
 * values are bound. The object owns the statement handle alone, while the connection is borrowed
 * and supplies the error for a failed code.
 */
#include "server/addressdb/db/statement.h"

#include <sqlite3.h>

#include <utility>

namespace kestova::addressdb {

lib::Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no closing zero byte. With no tail pointer given,
  // whatever follows the first statement in the text is ignored.
  const int rc = sqlite3_prepare_v3(conn.handle(), sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return conn.ErrorFor(rc);
  // SQLite reports success but gives no statement for blank or comment-only text.
  if (stmt == nullptr) return lib::Error("empty statement");
  return Statement(&conn, stmt);
}

// The source is left with null, and finalising null does nothing, so its destructor stays
// harmless.
Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this test, assigning an object to itself would finalise the statement it goes on
  // holding.
  if (this != &o) {
    sqlite3_finalize(stmt_);
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

lib::Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return conn_->ErrorFor(rc);
}

lib::Status Statement::BindText(int index, std::string_view value) {
  return Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

lib::Status Statement::BindInt64(int index, std::int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

lib::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->ErrorFor(rc);
}

lib::Status Statement::Exec() {
  for (;;) {
    auto row = Step();
    if (!row.ok()) {
      // Step has already built the error, so this reset cannot replace its message.
      sqlite3_reset(stmt_);
      return row.error();
    }
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::Reset() { sqlite3_reset(stmt_); }

// Sets the parameters to NULL, which Reset does not do.
void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

std::string Statement::ColumnText(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  // The byte count is asked for after the text, so it measures the UTF-8 form, and zero bytes
  // inside the value are kept.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Statement::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::ColumnDouble(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string(name) : std::string();
}

// Ask this before ColumnText on the same column, since a conversion leaves the reported type
// undefined.
bool Statement::ColumnIsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

}  // namespace kestova::addressdb
