/*
 * Lends out SQLite connections to one database file from a bounded pool. Borrow hands over an idle
 * connection, opens a new one or waits; the Lease gives it back through Put, which keeps it or
 * closes it. While a connection is lent, it points to the borrower's context, and the progress
 * handler interrupts running SQL once that context ends. A cleaner thread in Database closes idle
 * connections past their time. Pool state is guarded by mu_, and slow work such as opening is done
 * outside it.
 */
#include "server/addressdb/db/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/format.h"

namespace kestova::addressdb {
namespace {

// The file's settings, in the order every new connection applies them.
constexpr const char* kConnectionSettings[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA cache_size = -64000",        // KiB, not pages
    "PRAGMA mmap_size = 268435456",      // 256 MiB
    "PRAGMA temp_store = MEMORY",
    "PRAGMA busy_timeout = 5000",        // ms
};

constexpr int kBusyTimeoutMs = 5000;  // as the last setting

// How many virtual-machine steps run between two looks at the borrower's context.
constexpr int kProgressSteps = 1000;

}  // namespace

// One shared instance, returned to borrowers that arrive, or are still waiting, after the pool has
// closed.
const lib::Error& ErrDatabaseClosed() {
  static const lib::Error err("database is closed");
  return err;
}

// The pool behind a Database; shared with the leases it hands out, so that a
// connection given back after the database closed still finds it.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string path, const lib::Clock& clock) : path_(std::move(path)), clock_(clock) {}

  lib::Result<std::unique_ptr<Connection>> OpenConnection();
  lib::Result<Lease> Borrow(const lib::ContextPtr& ctx);
  void Put(std::unique_ptr<Connection> conn);
  void AddIdle(std::unique_ptr<Connection> conn);
  void Configure(const PoolSettings& settings);
  PoolSettings settings() const;
  Database::Stats stats() const;
  void CloseExpired();
  void PruneIdleState();
  // When the first idle connection passes its idle time or lifetime.
  std::optional<lib::Time> NextExpiry() const;
  void Close();

 private:
  bool PastLifetime(const Connection& c, const lib::Time& now) const;  // mu_ held
  bool PastIdleTime(const Connection& c, const lib::Time& now) const;  // mu_ held

  const std::string path_;
  // Held by reference, so the clock must outlive the pool, including the time that leases keep the
  // pool alive after its Database is gone.
  const lib::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  PoolSettings settings_;                          // guarded by mu_
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_, oldest first
  // Counts idle and lent connections as well as those still being opened; this sum is what
  // max_open limits.
  int open_ = 0;                                   // guarded by mu_
  int waiting_ = 0;                                // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

// Connection ---------------------------------------------------------------

Connection::~Connection() {
  states_.clear();  // their statements go before the connection
  sqlite3_close_v2(db_);
}

void Connection::PruneStates() {
  for (auto& [type, state] : states_) state->Prune();
}

int Connection::OnProgress(void* self) {
  const lib::Context* ctx = static_cast<Connection*>(self)->ctx_;
  // A non-zero return makes SQLite stop the running statement with SQLITE_INTERRUPT, which
  // ErrorFor then turns into the context's own reason. Without a borrower ctx_ is null and nothing
  // is interrupted.
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

lib::Error Connection::ErrorFor(int rc) const {
  // The low byte is the primary result code, so extended codes of the same kind match too. Other
  // errors take the connection's last message, which must be read before another call on the
  // connection replaces it.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (lib::Status why = ctx_->Err(); !why.ok()) return lib::Errorf("interrupted: %w", why.error());
  }
  return lib::Error(sqlite3_errmsg(db_));
}

lib::Status Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise. Rows are
  // discarded, as no callback is given.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorFor(rc);
  return {};
}

// Lease --------------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to its pool before the new one is taken over.
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  // Put has to run before ctx_ is dropped: the connection keeps a plain pointer to the context
  // until Put clears it. A moved-from or already released lease has no connection and skips this.
  if (conn_) pool_->Put(std::move(conn_));
  pool_.reset();
  ctx_.reset();
}

// Pool ---------------------------------------------------------------------

lib::Result<std::unique_ptr<Connection>> Pool::OpenConnection() {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking per connection, so a connection may serve one thread
  // at a time; lending it to one lease at a time is what provides for that.
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (db == nullptr) return lib::Error(sqlite3_errstr(rc));
  // SQLite usually returns a handle even when opening fails, and it must still be closed. Wrapping
  // it first leaves that to the destructor on every return below and lets ErrorFor read the
  // message.
  std::unique_ptr<Connection> conn(new Connection(db, clock_.Now()));
  if (rc != SQLITE_OK) return conn->ErrorFor(rc);
  // The busy time-out also holds for the settings before it: journal_mode
  // needs the file, which another connection may hold locked for a moment
  // (the last one to close checkpoints under an exclusive lock).
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  for (const char* setting : kConnectionSettings) {
    if (lib::Status st = conn->Exec(setting); !st.ok()) return st.error();
  }
  // The handler keeps the plain address of the Connection, which stays valid because later moves
  // pass on the unique_ptr and not the object.
  sqlite3_progress_handler(db, kProgressSteps, &Connection::OnProgress, conn.get());
  return conn;
}

bool Pool::PastLifetime(const Connection& c, const lib::Time& now) const {
  // A zero or negative limit switches the check off; a connection whose age equals the limit
  // already counts as expired.
  return settings_.max_lifetime > lib::Duration::zero() && now.Sub(c.created_) >= settings_.max_lifetime;
}

bool Pool::PastIdleTime(const Connection& c, const lib::Time& now) const {
  return settings_.max_idle_time > lib::Duration::zero() && now.Sub(c.returned_) >= settings_.max_idle_time;
}

lib::Result<Lease> Pool::Borrow(const lib::ContextPtr& ctx) {
  std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
  std::unique_ptr<Connection> conn;
  std::optional<lib::Error> failed;
  std::uint64_t hook = 0;
  bool hooked = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) {
      failed = ErrDatabaseClosed();
      break;
    }
    if (lib::Status why = ctx->Err(); !why.ok()) {
      failed = why.error();
      break;
    }
    const lib::Time now = clock_.Now();
    // Takes the most recently returned connection first, so the ones at the front go unused and
    // can reach their idle time. Expired ones met on the way are collected for closing and free
    // their slots at once.
    while (!idle_.empty() && !conn) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (PastLifetime(*c, now) || PastIdleTime(*c, now)) {
        expired.push_back(std::move(c));
        --open_;
      } else {
        conn = std::move(c);
      }
    }
    if (conn) break;
    if (open_ < settings_.max_open) {
      // The slot is reserved before the lock is released; otherwise several borrowers could each
      // see the same free slot and exceed max_open while they open.
      ++open_;
      lock.unlock();
      expired.clear();
      auto opened = OpenConnection();
      lock.lock();
      if (opened.ok()) {
        conn = std::move(*opened);
      } else {
        // A failed open gives the slot back and wakes a waiter, which may now try to open a
        // connection itself.
        --open_;
        cv_.notify_one();
        failed = opened.error();
      }
      break;
    }
    if (!hooked) {
      // Woken when the context ends; registered outside the lock, since an
      // ended context runs the function at once.
      lock.unlock();
      // The hook takes the mutex briefly before it notifies. A borrower that has checked its
      // context but does not yet wait still holds the mutex, so the wake-up cannot slip in between
      // and be lost. The weak pointer keeps the hook from prolonging the pool's life.
      hook = ctx->OnDone([weak = weak_from_this()] {
        if (auto pool = weak.lock()) {
          { std::lock_guard wake(pool->mu_); }
          pool->cv_.notify_all();
        }
      });
      hooked = true;
      lock.lock();
      // The lock was open during the registration, so everything is checked again before waiting:
      // a connection may have come back or the context may have ended.
      continue;
    }
    ++waiting_;
    // Being woken promises nothing, as another borrower may have been quicker; the loop checks
    // everything again.
    cv_.wait(lock);
    --waiting_;
  }
  lock.unlock();
  if (hooked) ctx->RemoveOnDone(hook);
  expired.clear();
  if (failed) {
    if (conn) Put(std::move(conn));
    return *failed;
  }
  // A plain pointer for the progress handler; the lease returned below shares ownership of the
  // context and keeps it alive.
  conn->ctx_ = ctx.get();
  return Lease(shared_from_this(), std::move(conn), ctx);
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  conn->ctx_ = nullptr;
  // Done before the connection can become idle, while no other thread can reach it.
  conn->PruneStates();
  // An open transaction must not reach the next borrower.
  if (sqlite3_get_autocommit(conn->db_) == 0) conn->discard_ = true;
  // Declared outside the locked block, so a connection that is not kept is closed after the mutex
  // has been released.
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    const lib::Time now = clock_.Now();
    // The comparison with max_open lets the pool shrink after Configure: with 5 open and a new
    // limit of 3, the first two returned are closed and the next may stay. A waiting borrower gets
    // the connection even when the idle list is full.
    const bool keep = !closed_ && !conn->discard_ && !PastLifetime(*conn, now) && open_ <= settings_.max_open &&
                      (static_cast<int>(idle_.size()) < settings_.max_idle || waiting_ > 0);
    if (keep) {
      conn->returned_ = now;
      idle_.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
      --open_;
    }
  }
  // Needed in both cases: a kept connection can be taken, and a closed one may leave room to open
  // another.
  cv_.notify_one();
}

// Takes in a connection that was opened without a reserved slot, so the count is raised here.
void Pool::AddIdle(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  conn->returned_ = clock_.Now();
  idle_.push_back(std::move(conn));
  ++open_;
}

void Pool::Configure(const PoolSettings& settings) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
    // Trims from the front, the connections returned longest ago. Lent ones are not touched; Put
    // checks them against the new settings when they come back.
    while (static_cast<int>(idle_.size()) > std::max(settings_.max_idle, 0)) {
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  cv_.notify_all();
}

PoolSettings Pool::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Database::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  return {.open = open_, .idle = static_cast<int>(idle_.size()), .waiting = waiting_};
}

void Pool::CloseExpired() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    const lib::Time now = clock_.Now();
    // The stable partition keeps the remaining connections oldest first, the order that Borrow and
    // Configure rely on.
    auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Connection>& c) {
      return !PastLifetime(*c, now) && !PastIdleTime(*c, now);
    });
    for (auto it = keep; it != idle_.end(); ++it) drop.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
    open_ -= static_cast<int>(drop.size());
  }
  if (!drop.empty()) cv_.notify_all();
}

void Pool::PruneIdleState() {
  // Holding the mutex throughout keeps these connections in the idle list, so no borrower uses one
  // while its state is pruned.
  std::lock_guard lock(mu_);
  for (const std::unique_ptr<Connection>& c : idle_) c->PruneStates();
}

std::optional<lib::Time> Pool::NextExpiry() const {
  std::lock_guard lock(mu_);
  std::optional<lib::Time> first;
  auto consider = [&](const lib::Time& t) {
    if (!first || t < *first) first = t;
  };
  for (const std::unique_ptr<Connection>& c : idle_) {
    // Each limit that is switched on gives one candidate per idle connection, and the earliest
    // wins. Without idle connections or limits the result is empty.
    if (settings_.max_idle_time > lib::Duration::zero()) consider(c->returned_.Add(settings_.max_idle_time));
    if (settings_.max_lifetime > lib::Duration::zero()) consider(c->created_.Add(settings_.max_lifetime));
  }
  return first;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Idle connections are closed after the lock is released. Lent ones stay usable, and Put
    // closes them on return because closed_ is set; all waiters wake to find the pool closed.
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  cv_.notify_all();
}

// Database -----------------------------------------------------------------

lib::Result<DatabasePtr> Database::Open(const std::string& path, const lib::Clock& clock) {
  auto pool = std::make_shared<Pool>(path, clock);
  // Opening one connection right away reports a bad path or a failed setting here and not at the
  // first Borrow.
  auto first = pool->OpenConnection();
  if (!first.ok()) return first.error();
  pool->AddIdle(std::move(*first));
  return DatabasePtr(new Database(path, std::move(pool), clock));
}

Database::Database(std::string path, std::shared_ptr<Pool> pool, const lib::Clock& clock)
    : path_(std::move(path)), pool_(std::move(pool)), clock_(clock) {
  std::tie(stop_ctx_, stop_) = lib::WithCancel(lib::Background());
  // Started last, because the thread uses the pool, the clock and the stop context at once.
  cleaner_ = std::thread([this] { RunCleaner(); });
}

Database::~Database() { Close(); }

void Database::RunCleaner() {
  for (;;) {
    const PoolSettings s = pool_->settings();
    // The shorter limit sets the pace, but a limit of zero means off and must not win the minimum:
    // with an idle time of 0 and a lifetime of 60 s the interval is 60 s. With both off it is the
    // one-second floor. Settings are read anew on each round.
    lib::Duration every = std::min(s.max_idle_time, s.max_lifetime);
    if (s.max_idle_time <= lib::Duration::zero()) every = s.max_lifetime;
    if (s.max_lifetime <= lib::Duration::zero()) every = s.max_idle_time;
    every = std::max<lib::Duration>(every, std::chrono::seconds(1));
    // Wakes when the first idle connection expires, or to look again.
    lib::Time wake = clock_.Now().Add(every);
    if (std::optional<lib::Time> next = pool_->NextExpiry(); next && *next < wake) wake = *next;
    // A false return means that the stop context has ended, which is how Close gets the thread to
    // leave.
    if (!clock_.SleepUntil(wake, *stop_ctx_)) return;
    pool_->CloseExpired();
  }
}

void Database::Configure(const PoolSettings& settings) { pool_->Configure(settings); }

lib::Result<Lease> Database::Borrow(const lib::ContextPtr& ctx) { return pool_->Borrow(ctx); }

lib::Status Database::Exec(std::string_view sql, const lib::ContextPtr& ctx) {
  auto lease = Borrow(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->Exec(sql);
}

Database::Stats Database::stats() const { return pool_->stats(); }

void Database::CloseExpired() { pool_->CloseExpired(); }

void Database::PruneIdleState() { pool_->PruneIdleState(); }

void Database::Close() {
  // The cleaner is stopped and joined before the pool closes, so it no longer runs when the
  // members are destroyed. A second call, such as the destructor's after an explicit Close, finds
  // no thread left to join.
  if (stop_) stop_();
  if (cleaner_.joinable()) cleaner_.join();
  pool_->Close();
}

}  // namespace kestova::addressdb
