// One address database file and the pool of SQLite connections that reads
// and writes it.
//
//   auto db = addressdb::CreateDatabase(dir + "/ruian.db");     // or OpenDatabase
//   if (!db.ok()) return lib::Errorf("failed to open source: %w", db.error());
//   auto lease = (*db)->Borrow(ctx);                            // waits while all are busy
//   if (!lease.ok()) return lease.error();
//   auto stmt = addressdb::Statement::Prepare(**lease, "SELECT COUNT(*) FROM addresses");
//
// A database handle keeps at most 4 connections open and 2 idle; a
// connection is closed after 1 h of life or 5 min idle. Every new connection
// gets the file's settings (WAL journal, NORMAL sync, 64,000 KiB page cache,
// 256 MiB memory map, temporary storage in memory, 5 s busy time-out) before
// it is handed out. A borrowed connection belongs to its borrower alone until
// the lease ends; its statements stop with SQLITE_INTERRUPT once the
// borrower's context ends. A borrower may keep state on a connection
// (prepared statements) that lives until the connection closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

struct sqlite3;

namespace kestova::addressdb {

// The error of a borrow from a closed database, and of any handle built on
// one that has been closed: "database is closed".
const lib::Error& ErrDatabaseClosed();

// What a borrower keeps on a connection from one borrow to the next; it is
// destroyed before the connection closes.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
  // Drops what no longer serves (statements of a closed owner). Runs on the
  // connection's give-back, by the borrower's thread, and on idle
  // connections from Database::PruneIdleState, under the pool's lock.
  virtual void Prune() {}
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs one or more statements that return no rows.
  lib::Status Exec(std::string_view sql);

  // The error of the call that returned `rc`: SQLite's message, or, when a
  // statement was interrupted because the borrower's context ended,
  // "interrupted: " with that context's error as the cause.
  lib::Error ErrorFor(int rc) const;

  // The borrower's state of type T (default-constructed on first use).
  template <class T>
  T& State() {
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T&>(*slot);
  }

  // The connection is closed when it is returned instead of being kept.
  void Discard() { discard_ = true; }

 private:
  friend class Pool;
  void PruneStates();
  explicit Connection(sqlite3* db, lib::Time created) : db_(db), created_(created) {}
  static int OnProgress(void* self);

  sqlite3* db_;
  lib::Time created_;
  lib::Time returned_;
  bool discard_ = false;
  // The borrower's context while the connection is borrowed, else null.
  const lib::Context* ctx_ = nullptr;
  std::map<std::type_index, std::unique_ptr<ConnectionState>> states_;
};

class Pool;

// One borrowed connection; the destructor gives it back.
class Lease {
 public:
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // Gives the connection back now.
  void Release();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, lib::ContextPtr ctx)
      : pool_(std::move(pool)), conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  lib::ContextPtr ctx_;  // keeps the context that the progress handler reads alive
};

struct PoolSettings {
  int max_open = 4;
  int max_idle = 2;
  lib::Duration max_lifetime = std::chrono::hours(1);
  lib::Duration max_idle_time = std::chrono::minutes(5);
};

class Database;
using DatabasePtr = std::unique_ptr<Database>;

class Database {
 public:
  // Opens the pool on `path` (created when missing) with one connection
  // made at once, so that a file that cannot be opened fails here.
  static lib::Result<DatabasePtr> Open(const std::string& path, const lib::Clock& clock = lib::SystemClock());
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  void Configure(const PoolSettings& settings);

  // A connection for the borrower alone: an idle one, a new one while fewer
  // than the maximum are open, else the next one given back. Fails when the
  // context ends first or the database is closed.
  lib::Result<Lease> Borrow(const lib::ContextPtr& ctx);
  // Borrows a connection and runs `sql` on it.
  lib::Status Exec(std::string_view sql, const lib::ContextPtr& ctx = lib::Background());

  struct Stats {
    int open = 0;  // borrowed and idle
    int idle = 0;
    int waiting = 0;
  };
  Stats stats() const;
  // Closes the idle connections past their idle time or lifetime (a
  // background task does so on its own when the first of them expires).
  void CloseExpired();
  // Runs ConnectionState::Prune on the states of the idle connections.
  void PruneIdleState();
  // Closes the idle connections and those given back from now on; later
  // borrows fail with "database is closed".
  void Close();

 private:
  Database(std::string path, std::shared_ptr<Pool> pool, const lib::Clock& clock);
  void RunCleaner();

  std::string path_;
  std::shared_ptr<Pool> pool_;
  const lib::Clock& clock_;
  lib::ContextPtr stop_ctx_;
  lib::CancelFunc stop_;
  std::thread cleaner_;
};

}  // namespace kestova::addressdb
