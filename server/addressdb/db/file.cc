/*
 * Creates, opens, maintains and deletes address database files. CreateDatabase and OpenDatabase
 * both go through OpenPool; the first then writes the whole schema, while the second insists on an
 * existing file and adds only the metadata and full-text tables if they are absent. One-off
 * statements run on whichever connection the pool lends, whereas work whose steps depend on one
 * connection's settings holds a lease or takes a Connection. The deleting functions know only
 * paths and touch no pool.
 */
#include "server/addressdb/db/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lib/format.h"
#include "lib/fs.h"
#include "server/addressdb/db/statement.h"

namespace kestova::addressdb {
namespace {

// External content (no copy of the text), trigrams for substring matches;
// detail=column saves about 30-40 % of the index, columnsize=0 another 5-10 %.
constexpr std::string_view kCreateFTS = R"(CREATE VIRTUAL TABLE IF NOT EXISTS addresses_fts USING fts5(
    search_full,
    search_city,
    search_street,
    content='addresses',
    content_rowid='id',
    tokenize='trigram',
    detail=column,
    columnsize=0
);
)";

constexpr std::string_view kCreateMetadata = R"(CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT
);
)";

// No trigger here feeds addresses_fts, so new rows become searchable there only when the writer
// indexes them or RebuildFTSIndex runs. The index finds its text by `id` and by the names of the
// three search_ columns, so these must match kCreateFTS. Being an INTEGER PRIMARY KEY, `id` keeps
// its values through VACUUM, which the index relies on.
constexpr std::string_view kCreateAddresses = R"(CREATE TABLE IF NOT EXISTS addresses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    region TEXT,
    district TEXT,
    municipality TEXT NOT NULL,
    municipal_part TEXT,
    street TEXT,
    house_number TEXT,
    orientation_num TEXT,
    postal_code TEXT,
    -- Normalized fields for searching (lowercase, no diacritics)
    search_street TEXT,
    search_city TEXT,
    search_full TEXT,
    -- Metadata
    source_id TEXT,
    imported_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_municipality ON addresses(municipality);
CREATE INDEX IF NOT EXISTS idx_postal_code ON addresses(postal_code);
CREATE INDEX IF NOT EXISTS idx_source_id ON addresses(source_id);
-- A postal code search is answered from this index alone.
CREATE INDEX IF NOT EXISTS idx_postal_code_covering ON addresses(postal_code, municipality, street, house_number, orientation_num);
CREATE INDEX IF NOT EXISTS idx_search_street ON addresses(search_street);
)";

// mkdir -p with mode 0755 for what it makes.
lib::Status MakeDirs(const std::filesystem::path& dir) {
  // A bare file name such as "x.db" has an empty parent, so there is nothing to make.
  if (dir.empty()) return {};
  std::filesystem::path made;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Making first and checking afterwards means
  // a directory created meanwhile by another process is no error.
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) continue;
    // Saved at once because the stat below can overwrite errno.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something that exists but is not a usable directory is reported as ENOTDIR, which says more
    // than "exists".
    return lib::SysError("mkdir", made.string(), err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

lib::Result<DatabasePtr> OpenPool(const std::string& path) {
  auto db = Database::Open(path);
  if (!db.ok()) return lib::Errorf("failed to open database: %w", db.error());
  configureConnectionPool(**db);
  return db;
}

}  // namespace

lib::Result<DatabasePtr> CreateDatabase(const std::string& path) {
  if (lib::Status st = MakeDirs(std::filesystem::path(path).parent_path()); !st.ok())
    return lib::Errorf("failed to create directory: %w", st.error());
  auto db = OpenPool(path);
  if (!db.ok()) return db;
  // On an existing file the tables and their rows stay, since the script uses IF NOT EXISTS; only
  // the schema_version row is rewritten.
  if (lib::Status st = createSchema(**db); !st.ok()) {
    (*db)->Close();
    return lib::Errorf("failed to create schema: %w", st.error());
  }
  return db;
}

lib::Result<DatabasePtr> OpenDatabase(const std::string& path) {
  struct stat st {};
  // Opening the pool would create a missing file, so absence is caught first. Other stat errors
  // are left for the open to report.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return lib::Errorf("database does not exist: %s", path);
  auto db = OpenPool(path);
  if (!db.ok()) return db;
  if (lib::Status ok = ensureMetadataTable(**db); !ok.ok()) {
    (*db)->Close();
    return lib::Errorf("failed to ensure metadata table: %w", ok.error());
  }
  // A full-text table created at this point has an empty index, even if addresses holds rows,
  // until RebuildFTSIndex fills it.
  if (lib::Status ok = ensureFTS5Table(**db); !ok.ok()) {
    (*db)->Close();
    return lib::Errorf("failed to ensure FTS5 table: %w", ok.error());
  }
  return db;
}

void configureConnectionPool(Database& db) { db.Configure(PoolSettings{}); }

lib::Status createSchema(Database& db) {
  std::string script(kCreateAddresses);
  script += kCreateFTS;
  script += kCreateMetadata;
  script += "INSERT OR REPLACE INTO metadata (key, value) VALUES ('schema_version', '1');\n";
  return db.Exec(script);
}

lib::Status ensureMetadataTable(Database& db) { return db.Exec(kCreateMetadata); }

lib::Status ensureFTS5Table(Database& db) { return db.Exec(kCreateFTS); }

// An absent key gives an empty string, not an error, so it looks the same as a stored empty value.
// The statement is declared after the lease and is thus finalised before the connection goes back.
lib::Result<std::string> GetMetadata(Database& db, std::string_view key, const lib::ContextPtr& ctx) {
  auto lease = db.Borrow(ctx);
  if (!lease.ok()) return lease.error();
  auto stmt = Statement::Prepare(**lease, "SELECT value FROM metadata WHERE key = ?");
  if (!stmt.ok()) return stmt.error();
  if (lib::Status st = stmt->BindText(1, key); !st.ok()) return st.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::string();
  return stmt->ColumnText(0);
}

lib::Status SetMetadata(Database& db, std::string_view key, std::string_view value) {
  auto lease = db.Borrow(lib::Background());
  if (!lease.ok()) return lease.error();
  auto stmt = Statement::Prepare(**lease, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)");
  if (!stmt.ok()) return stmt.error();
  if (lib::Status st = stmt->BindText(1, key); !st.ok()) return st;
  if (lib::Status st = stmt->BindText(2, value); !st.ok()) return st;
  return stmt->Exec();
}

lib::Result<std::int64_t> GetRecordCount(Database& db, const lib::ContextPtr& ctx) {
  auto lease = db.Borrow(ctx);
  if (!lease.ok()) return lease.error();
  auto stmt = Statement::Prepare(**lease, "SELECT COUNT(*) FROM addresses");
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  return *row ? stmt->ColumnInt64(0) : 0;
}

// Counts the main file alone: commits still in the -wal file are not included. A missing file has
// size 0.
lib::Result<std::int64_t> GetDatabaseSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::int64_t{0};
    return lib::SysError("stat", path, err);
  }
  return static_cast<std::int64_t>(st.st_size);
}

// Inserting into the column named after the table is how FTS5 takes commands; 'rebuild' discards
// the index and reads it anew from addresses.
lib::Status RebuildFTSIndex(Database& db) { return db.Exec("INSERT INTO addresses_fts(addresses_fts) VALUES('rebuild')"); }

lib::Status RunAnalyze(Database& db) { return db.Exec("ANALYZE"); }

// VACUUM builds a full temporary copy of the database, which the pool's temp_store setting would
// put in memory; FILE sends it to disk. The setting belongs to one connection, so all three
// statements share a lease.
lib::Status RunVacuum(Database& db) {
  auto lease = db.Borrow(lib::Background());
  if (!lease.ok()) return lease.error();
  Connection& conn = **lease;
  if (lib::Status st = conn.Exec("PRAGMA temp_store = FILE"); !st.ok()) {
    conn.Discard();
    return st;
  }
  // The result is held back so that temp_store is restored whether or not VACUUM succeeded.
  lib::Status vacuum = conn.Exec("VACUUM");
  // Back to the file's setting for the next borrower, or not kept at all.
  if (!conn.Exec("PRAGMA temp_store = MEMORY").ok()) conn.Discard();
  return vacuum;
}

// Stops at the first failure, so VACUUM is not tried after a failed ANALYZE. The full-text index
// is not rebuilt here.
lib::Status PostImportMaintenance(Database& db) {
  if (lib::Status st = RunAnalyze(db); !st.ok()) return lib::Errorf("ANALYZE failed: %w", st.error());
  if (lib::Status st = RunVacuum(db); !st.ok()) return lib::Errorf("VACUUM failed: %w", st.error());
  return {};
}

// Affects this connection only, so RestoreSyncAfterImport must get the same one before its lease
// ends, or the next borrower writes without syncing. SQLite refuses the change inside a
// transaction.
lib::Status DisableSyncForImport(Connection& conn) { return conn.Exec("PRAGMA synchronous = OFF"); }

lib::Status RestoreSyncAfterImport(Connection& conn) { return conn.Exec("PRAGMA synchronous = NORMAL"); }

lib::Status DeleteDatabaseFiles(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return lib::Errorf("failed to delete database: %w", lib::SysError("remove", path, errno));
  // Runs even if the main file was already gone, so that an old log is not left beside a later
  // database of the same name.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    ::unlink(side.c_str());  // absent unless a connection left them
  }
  return {};
}

lib::Status DeleteCacheDir(const std::string& path) {
  if (path.empty()) return {};
  // Resolves dots without touching the disk, so "cache/.." becomes "." and "a/../.." becomes "..",
  // and both are refused below.
  std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();  // "./" -> "."
  if (path == "/" || path == "." || path == ".." || normal == "/" || normal == "." || normal == "..")
    return lib::Errorf("refusing to delete suspicious path: %s", path);
  std::error_code ec;
  // The error_code form reports failure without throwing, and a directory that does not exist
  // counts as deleted.
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return lib::Errorf("failed to delete cache directory: %w", lib::SysError("remove", path, ec.value()));
  return {};
}

}  // namespace kestova::addressdb
