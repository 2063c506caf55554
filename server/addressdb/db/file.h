// The address database file of one source: its schema, metadata, counts,
// maintenance and removal.
//
//   auto db = addressdb::CreateDatabase(dir + "/ruian.db.new");  // folder, file, schema
//   auto db = addressdb::OpenDatabase(dir + "/ruian.db");        // "database does not exist: ..."
//   addressdb::SetMetadata(**db, "source_date", "2025-03-01");
//   auto n = addressdb::GetRecordCount(**db);
//
// Every operation reports its failures as values and logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "server/addressdb/db/database.h"

namespace kestova::addressdb {

// Metadata keys.
inline constexpr std::string_view kMetaSchemaVersion = "schema_version";
inline constexpr std::string_view kMetaLastImport = "last_import";
inline constexpr std::string_view kMetaSourceDate = "source_date";
inline constexpr std::string_view kMetaSourceVersion = "source_version";
inline constexpr std::string_view kMetaRecordCount = "record_count";
inline constexpr std::string_view kMetaDownloadedFile = "downloaded_file";
inline constexpr std::string_view kMetaDownloadDate = "download_date";
inline constexpr std::string_view kMetaAutoUpdateEnabled = "auto_update_enabled";
inline constexpr std::string_view kMetaAutoUpdateInterval = "auto_update_interval";

// A new file: its folder with the parents (0755), the connection settings,
// the pool settings and the whole schema.
lib::Result<DatabasePtr> CreateDatabase(const std::string& path);
// An existing file: the pool, then the metadata and full-text tables where
// they are missing. A missing file fails and is not created.
lib::Result<DatabasePtr> OpenDatabase(const std::string& path);

// 4 open, 2 idle, 1 h of life, 5 min idle.
void configureConnectionPool(Database& db);
lib::Status createSchema(Database& db);
lib::Status ensureMetadataTable(Database& db);
lib::Status ensureFTS5Table(Database& db);

// A key never written gives "" and no error.
lib::Result<std::string> GetMetadata(Database& db, std::string_view key,
                                     const lib::ContextPtr& ctx = lib::Background());
lib::Status SetMetadata(Database& db, std::string_view key, std::string_view value);
lib::Result<std::int64_t> GetRecordCount(Database& db, const lib::ContextPtr& ctx = lib::Background());
// The main file's size; a missing file gives 0 and no error.
lib::Result<std::int64_t> GetDatabaseSize(const std::string& path);

// Refills the full-text index from the address table.
lib::Status RebuildFTSIndex(Database& db);
lib::Status RunAnalyze(Database& db);
// Runs with temporary storage on disk, since the copy that VACUUM builds is
// as large as the file.
lib::Status RunVacuum(Database& db);
// ANALYZE, then VACUUM.
lib::Status PostImportMaintenance(Database& db);

// Synchronous writes of one connection: off for a bulk load, back to NORMAL.
lib::Status DisableSyncForImport(Connection& conn);
lib::Status RestoreSyncAfterImport(Connection& conn);

// The file (a missing one is no error), then its "-wal" and "-shm" files
// (failures ignored).
lib::Status DeleteDatabaseFiles(const std::string& path);
// The folder with everything in it; "" does nothing, "/", "." and ".." (also
// spelled "//" or "./") are refused, a missing folder is no error.
lib::Status DeleteCacheDir(const std::string& path);

}  // namespace kestova::addressdb
