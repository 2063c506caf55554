/*
 * Runs the database file layer against real SQLite files, each test in a temporary folder of its
 * own. A test usually makes a file through CreateDatabase or by hand with Shell, acts on it
 * through the API, then reads the outcome back by path with Shell or through the open database.
 * Reading by path shows what reached the file and not just what the open object reports. Error
 * texts are mostly compared whole, so a changed prefix fails here. The last test covers the JSON
 * form of Address.
 */
#include "server/addressdb/db/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/record.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/db_test_util.h"
#include "testutil/testutil.h"

namespace kestova::addressdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Query;
using testing::Shell;

// This overload throws when the path cannot be examined, so such a failure does not pass for
// "absent".
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(CreateDatabase, NewFileHoldsSchemaVersionAndEmptyTables) {
  testutil::TempDir dir;
  const std::string path = dir.Path("a/b/ruian.db");  // the folders do not exist yet
  auto db = CreateDatabase(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("a/b")));
  // Masking with ~0755 keeps just the bits that must not be set: 0700 gives 0 and passes, 0775
  // leaves 0020 and fails.
  EXPECT_EQ(testutil::FileMode(dir.Path("a")) & ~0755, 0);  // 0755 at most (less under a strict umask)

  EXPECT_EQ(Shell(dir, path, "select value from metadata where key='schema_version'"), "1");
  EXPECT_EQ(Shell(dir, path, "select count(*) from addresses"), "0");
  EXPECT_EQ(Shell(dir, path, "select count(*) from addresses_fts"), "0");
  // Ordering by rowid lists the indexes as they were created, so moving one within the schema
  // fails this test too.
  EXPECT_EQ(Shell(dir, path, "select name from sqlite_master where type='index' and name like 'idx_%' order by rowid"),
            "idx_municipality\nidx_postal_code\nidx_source_id\nidx_postal_code_covering\nidx_search_street");
  // The second field is the column name and the third its type, which is empty for full-text
  // columns. The column order is part of what is checked.
  EXPECT_EQ(Shell(dir, path, "pragma table_info(addresses_fts)"),
            "0|search_full||0||0\n1|search_city||0||0\n2|search_street||0||0");
  // WAL mode is stored in the database file, so it can be read back by path, unlike settings that
  // live in one connection.
  EXPECT_EQ(Shell(dir, path, "pragma journal_mode"), "wal");
}

// The folder wanted is "file/sub", but the message names "file", the part of the path where
// creation stops.
TEST(CreateDatabase, FolderThatIsAFileFails) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("file"), "x");
  auto db = CreateDatabase(dir.Path("file/sub/x.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "failed to create directory: mkdir " + dir.Path("file") + ": not a directory");
}

TEST(CreateDatabase, FileThatIsNoDatabaseFails) {
  testutil::TempDir dir;
  // The content must not be empty: SQLite takes a file of zero bytes for a new database and would
  // accept it.
  testutil::WriteFile(dir.Path("x.db"), std::string(4096, 'x'));
  auto db = CreateDatabase(dir.Path("x.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "failed to open database: file is not a database");
}

TEST(OpenDatabase, MissingFileFailsAndCreatesNothing) {
  testutil::TempDir dir;
  const std::string path = dir.Path("sub/ruian.db");
  auto db = OpenDatabase(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "database does not exist: " + path);
  EXPECT_FALSE(Exists(dir.Path("sub")));
  // Here the folder exists, so an open that lets SQLite create files would succeed and leave one
  // behind. The first case cannot show that, since SQLite makes no folders.
  auto flat = OpenDatabase(dir.Path("ruian.db"));
  ASSERT_FALSE(flat.ok());
  EXPECT_FALSE(Exists(dir.Path("ruian.db")));
}

TEST(OpenDatabase, EnsuresMetadataAndFullTextTablesOnly) {
  testutil::TempDir dir;
  const std::string path = dir.Path("old.db");
  // A hand-made file with neither indexes nor metadata. The three search columns carry the same
  // names as the columns of the full-text table.
  Shell(dir, path, "create table addresses (id integer primary key autoincrement, municipality text not null, "
                   "search_full text, search_city text, search_street text)");
  auto db = OpenDatabase(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // Exact names are needed because FTS5 keeps its data in further tables, such as
  // addresses_fts_data, which are listed as tables too.
  EXPECT_EQ(Shell(dir, path, "select name from sqlite_master where type='table' and name in "
                             "('metadata','addresses_fts') order by name"),
            "addresses_fts\nmetadata");
  EXPECT_EQ(Shell(dir, path, "select count(*) from sqlite_master where type='index' and name like 'idx_%'"), "0");
  auto version = GetMetadata(**db, kMetaSchemaVersion);
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, "");  // only a new file gets its schema version
}

TEST(OpenDatabase, ReopensWhatCreateMade) {
  testutil::TempDir dir;
  const std::string path = dir.Path("x.db");
  {
    // This handle ends with the block, before the file is opened again, so the values below come
    // from what was stored.
    auto db = CreateDatabase(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(SetMetadata(**db, kMetaSourceDate, "2025-03-01").ok());
  }
  auto db = OpenDatabase(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(*GetMetadata(**db, kMetaSourceDate), "2025-03-01");
  EXPECT_EQ(*GetMetadata(**db, kMetaSchemaVersion), "1");
}

// An index that already holds the name makes the table creation fail even with IF NOT EXISTS. The
// second file has no metadata table, so opening it gets past that step and fails at the full-text
// one.
TEST(OpenDatabase, TablesThatCannotBeEnsuredFail) {
  testutil::TempDir dir;
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"metadata", "failed to ensure metadata table: there is already an index named metadata"},
      {"addresses_fts", "failed to ensure FTS5 table: there is already an index named addresses_fts"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Path(std::string(c.name) + ".db");
    Shell(dir, path, std::string("create table t (x); create index ") + c.name + " on t (x)");
    auto db = OpenDatabase(path);
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().message(), c.want);
  }
}

TEST(Metadata, UnwrittenKeyIsEmptyAndWritesReplace) {
  testutil::TempDir dir;
  auto db = CreateDatabase(dir.Path("x.db"));
  ASSERT_TRUE(db.ok());
  auto missing = GetMetadata(**db, "never_written");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(*missing, "");

  ASSERT_TRUE(SetMetadata(**db, kMetaAutoUpdateEnabled, "true").ok());
  ASSERT_TRUE(SetMetadata(**db, kMetaAutoUpdateEnabled, "false").ok());
  EXPECT_EQ(*GetMetadata(**db, kMetaAutoUpdateEnabled), "false");
  // Reading "false" alone would not rule out a second row for the key; the count of 1 shows that
  // the write replaced the old one.
  EXPECT_EQ(Shell(dir, dir.Path("x.db"), "select count(*) from metadata where key='auto_update_enabled'"), "1");
  // Keys and values are parameters, never SQL.
  ASSERT_TRUE(SetMetadata(**db, "k'); drop table metadata; --", "v'").ok());
  EXPECT_EQ(*GetMetadata(**db, "k'); drop table metadata; --"), "v'");
}

TEST(Metadata, FailureGivesEmptyTextAndTheError) {
  testutil::TempDir dir;
  const std::string path = dir.Path("x.db");
  auto db = CreateDatabase(path);
  ASSERT_TRUE(db.ok());
  // With the table gone the read fails, which must stay distinct from an unwritten key, where the
  // result is "" and ok. The message is SQLite's own text without a prefix.
  ASSERT_TRUE((*db)->Exec("DROP TABLE metadata").ok());
  auto value = GetMetadata(**db, kMetaLastImport);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().message(), "no such table: metadata");
}

TEST(RecordCount, CountsRows) {
  testutil::TempDir dir;
  const std::string path = dir.Path("x.db");
  auto db = CreateDatabase(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*GetRecordCount(**db), 0);
  // The rows go in by path and nothing updates the record_count metadata, so a result of 2 has to
  // come from the table itself.
  Shell(dir, path, "insert into addresses (municipality) values ('Praha'), ('Brno')");
  auto n = GetRecordCount(**db);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
}

TEST(DatabaseSize, MainFileOnlyAndMissingIsZero) {
  testutil::TempDir dir;
  auto missing = GetDatabaseSize(dir.Path("none.db"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0);

  const std::string path = dir.Path("x.db");
  auto db = CreateDatabase(path);
  ASSERT_TRUE(db.ok());
  auto size = GetDatabaseSize(path);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  EXPECT_TRUE(Exists(path + "-wal"));  // open connections keep it, and it is not counted

  // A plain file in the middle of the path gives "not a directory" instead of "no such file", and
  // only the latter counts as size 0.
  testutil::WriteFile(dir.Path("f"), "x");
  auto bad = GetDatabaseSize(dir.Path("f/x.db"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stat " + dir.Path("f/x.db") + ": not a directory");
}

TEST(Maintenance, RebuildAnalyzeVacuum) {
  testutil::TempDir dir;
  const std::string path = dir.Path("x.db");
  auto db = CreateDatabase(path);
  ASSERT_TRUE(db.ok());
  Shell(dir, path, "insert into addresses (municipality, search_full) values ('Praha', 'vodickova praha')");
  ASSERT_TRUE(RebuildFTSIndex(**db).ok());
  // An FTS5 term without "*" matches whole tokens, so "vod" finds "vodickova" only if the index
  // holds pieces of words, as the trigram tokenizer does. Three letters are the shortest term that
  // tokenizer can match.
  EXPECT_EQ(Query(**db, "SELECT count(*) FROM addresses_fts WHERE addresses_fts MATCH 'vod'"), "1");
  ASSERT_TRUE(PostImportMaintenance(**db).ok());
  // ANALYZE creates sqlite_stat1, so the table proves that step ran; for VACUUM this test has just
  // the returned status.
  EXPECT_EQ(Shell(dir, path, "select count(*) from sqlite_master where name='sqlite_stat1'"), "1");
}

TEST(Maintenance, FailuresCarrySQLiteText) {
  testutil::TempDir dir;
  auto db = CreateDatabase(dir.Path("x.db"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Exec("DROP TABLE addresses_fts").ok());
  lib::Status st = RebuildFTSIndex(**db);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no such table: addresses_fts");
}

// Trace appends to this vector. The test sets it before installing the callback and clears it
// after taking the callback out.
std::vector<std::string>* traced = nullptr;
// For SQLITE_TRACE_STMT the third argument is the prepared statement, and sqlite3_sql gives its
// text as it was prepared.
int Trace(unsigned, void*, void* stmt, void*) {
  traced->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

TEST(Maintenance, VacuumRunsWithTemporaryFilesAndRestoresMemory) {
  testutil::TempDir dir;
  auto db = CreateDatabase(dir.Path("x.db"));
  ASSERT_TRUE(db.ok());
  (*db)->Configure({.max_open = 1});  // every borrow gets the same connection
  std::vector<std::string> statements;
  traced = &statements;
  {
    // The inner block gives the lease back before RunVacuum. With one connection allowed, keeping
    // it would leave none for RunVacuum to borrow.
    auto lease = (*db)->Borrow(lib::Background());
    ASSERT_TRUE(lease.ok());
    sqlite3_trace_v2((*lease)->handle(), SQLITE_TRACE_STMT, &Trace, nullptr);
  }
  ASSERT_TRUE(RunVacuum(**db).ok());
  // The order matters: the switch to FILE has to precede VACUUM, and the switch to MEMORY has to
  // follow it, as the connection goes back to the pool for other work.
  EXPECT_THAT(statements, ElementsAre("PRAGMA temp_store = FILE", "VACUUM", "PRAGMA temp_store = MEMORY"));
  auto lease = (*db)->Borrow(lib::Background());
  ASSERT_TRUE(lease.ok());
  // Tracing stops before the vector goes out of scope, because the database is declared earlier
  // and so outlives it. It also keeps the next query out of the list.
  sqlite3_trace_v2((*lease)->handle(), 0, nullptr, nullptr);
  // SQLite reports this setting as a number: 0 is the default, 1 FILE and 2 MEMORY.
  EXPECT_EQ(Query(**lease, "PRAGMA temp_store"), "2");
  traced = nullptr;
}

TEST(DeleteDatabaseFiles, RemovesFileAndSideFiles) {
  testutil::TempDir dir;
  const std::string path = dir.Path("x.db");
  for (const char* suffix : {"", "-wal", "-shm"}) testutil::WriteFile(path + suffix, "x");
  ASSERT_TRUE(DeleteDatabaseFiles(path).ok());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(Exists(path + suffix)) << suffix;

  testutil::WriteFile(path, "x");  // without side files
  ASSERT_TRUE(DeleteDatabaseFiles(path).ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(DeleteDatabaseFiles(path).ok());  // missing: no error

  // The inner folder keeps "x.db" from being empty, so a removal that also tries rmdir fails as
  // well.
  std::filesystem::create_directories(dir.Path("full/x.db/inside"));  // a folder cannot be unlinked
  lib::Status st = DeleteDatabaseFiles(dir.Path("full/x.db"));
  ASSERT_FALSE(st.ok());
  // Only the start is compared, since the system's reason for refusing to remove a folder differs
  // between platforms.
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to delete database: remove " + dir.Path("full/x.db") + ": "));
}

TEST(DeleteCacheDir, RefusesSuspiciousPathsAndRemovesFolders) {
  // The longer spellings name the same places as the first three, so comparing the raw text with
  // "/", "." and ".." would not be enough. The message repeats the path as it was given.
  for (const char* path : {"/", ".", "..", "//", "./", "/.", "../"}) {
    lib::Status st = DeleteCacheDir(path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.message(), std::string("refusing to delete suspicious path: ") + path);
  }
  EXPECT_TRUE(DeleteCacheDir("").ok());

  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("cache_ruian_file"), "x");
  std::filesystem::create_directories(dir.Path("cache/ruian/sub"));
  testutil::WriteFile(dir.Path("cache/ruian/sub/a.zip"), "x");
  ASSERT_TRUE(DeleteCacheDir(dir.Path("cache/ruian")).ok());
  EXPECT_FALSE(Exists(dir.Path("cache/ruian")));
  // Only the named folder goes; its parent stays even though it is now empty.
  EXPECT_TRUE(Exists(dir.Path("cache")));
  EXPECT_TRUE(DeleteCacheDir(dir.Path("cache/ruian")).ok());  // missing: no error
}

TEST(Address, JSONKeysWithZeroTime) {
  Address a;
  a.Municipality = "Praha";
  // The text is compared whole below, so the test fails if this field ever enters the JSON.
  a.SearchFull = "kept out";
  auto text = lib::ToJSON(a);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":0,"region":"","district":"","municipality":"Praha","municipalPart":"","street":"",)"
            R"("houseNumber":"","orientationNum":"","postalCode":"","sourceId":"",)"
            R"("importedAt":"0001-01-01T00:00:00Z"})");
  // The last argument is the zone offset in seconds: 3600 gives "+01:00", and 08:30 stays local
  // time instead of being turned into UTC.
  a.ImportedAt = lib::Time::DateFixed(2025, 3, 1, 8, 30, 0, 0, 3600);
  EXPECT_THAT(*lib::ToJSON(a), HasSubstr(R"("importedAt":"2025-03-01T08:30:00+01:00")"));
}

}  // namespace
}  // namespace kestova::addressdb
