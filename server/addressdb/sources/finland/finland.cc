/*
 * Reads the Finnish addresses out of a downloaded GeoPackage with SQLite and writes them to the
 * address database. ParseAndImport opens the file, finds the address table, maps its columns to
 * roles and builds one select whose result columns stand in Role order, so that each value can be
 * picked by its role. Rows pass one at a time from that statement into a batch inserter, which is
 * rolled back if reading or inserting fails or the context ends. The download and update steps
 * both work with one fixed edition.
 */
#include "server/addressdb/sources/finland/finland.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "lib/format.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/download.h"
#include "server/addressdb/sources/finland/municipalities.h"

namespace kestova::addressdb::finland {

namespace fs = std::filesystem;

namespace {

constexpr int kBatchSize = 100'000;
// Counted in imported rows, so a file with fewer than 100,000 of them reports only the found table
// and the total.
constexpr std::int64_t kProgressEvery = 100'000;
constexpr lib::Duration kDownloadTimeout = std::chrono::hours(2);

// The candidate column names of each role, in the order they are tried.
const std::array<std::vector<std::string_view>, kRoles>& Candidates() {
  // The lists stand in the order of Role, because mapColumns uses the role's number as the index.
  // The array is allocated once and deliberately kept until the process ends, so no destructor
  // runs at exit.
  static const auto* c = new std::array<std::vector<std::string_view>, kRoles>{{
      {"rakennus_id", "id", "fid", "ogc_fid"},
      {"katunimi_suomi", "katunimi", "street_name_fi", "street", "kadunnimi"},
      {"osoitenumero", "house_number", "housenumber", "numero", "osoite_numero"},
      {"postinumero", "postal_code", "postalcode", "posti"},
      {"postitoimipaikka", "city", "post_office", "kaupunki"},
      {"kunta", "municipality", "kunta_nimi"},
      {"maakunta", "region", "maakunta_nimi"},
  }};
  return *c;
}

// The message belongs to the latest call on the connection, so it must be taken before another
// call replaces it.
lib::Error SQLiteError(sqlite3* db) { return lib::Error(sqlite3_errmsg(db)); }

// A statement finalised at its end.
struct Stmt {
  // Stays null when preparing fails; finalising a null statement does nothing.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

lib::Status Prepare(sqlite3* db, const std::string& sql, Stmt& out) {
  // `out` must be a fresh Stmt: the pointer is overwritten, and a statement already held there
  // would not be finalised.
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &out.s, nullptr) != SQLITE_OK) {
    return SQLiteError(db);
  }
  return {};
}

// SQLite turns numbers into text here, so an integer id reads like any other field. NULL becomes
// "", the same as an empty text. The byte count is asked for after the text, since fetching the
// text may convert the value and change its length.
std::string Text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                    static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// The GeoPackage on a connection of its own, read-only and with no schema
// code trusted, closed at its end.
struct GeoPackage {
  sqlite3* db = nullptr;
  ~GeoPackage() { sqlite3_close_v2(db); }
  lib::Status Open(const std::string& path) {
    // Read-only without the create flag, so a missing file is an error and is not made. SQLite
    // usually hands back a connection even on failure; it carries the message, and the destructor
    // closes it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      return db != nullptr ? SQLiteError(db) : lib::Error("out of memory");
    }
    if (sqlite3_exec(db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) return SQLiteError(db);
    // Opening does not read the file: its header is checked here.
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return SQLiteError(db);
    }
    return {};
  }
};

lib::Result<std::int64_t> CountRows(sqlite3* db, std::string_view table) {
  Stmt st;
  // A table name cannot be bound as a parameter, so it goes into the text as a quoted identifier.
  if (lib::Status s = Prepare(db, "SELECT COUNT(*) FROM " + QuoteIdentifier(table), st); !s.ok()) return s.error();
  if (sqlite3_step(st.s) != SQLITE_ROW) return SQLiteError(db);
  return sqlite3_column_int64(st.s, 0);
}

// Keeps the raw value when the lookup knows no name for it: "091" becomes "Helsinki", while "999"
// or a region already written as "Uusimaa" stays as it is.
std::string OrSelf(std::string_view name, const std::string& value) {
  return name.empty() ? value : std::string(name);
}

}  // namespace

// Inner quotes are doubled, so we"ird becomes "we""ird" and cannot end the identifier early.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Tries the exact names in their order first. Failing those, it goes through the remaining tables:
// one that begins with finland_addresses wins wherever it stands in the listing, otherwise the
// first table seen is taken. Views do not count in either step.
lib::Result<std::string> findAddressTable(sqlite3* gpkg) {
  for (std::string_view name : {"finland_addresses", "addresses", "osoitteet", "rakennukset"}) {
    Stmt st;
    if (!Prepare(gpkg, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", st).ok()) continue;
    // The names are string literals that outlive the statement, so SQLite need not copy them.
    sqlite3_bind_text(st.s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    if (sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int64(st.s, 0) > 0) return std::string(name);
  }
  Stmt st;
  lib::Status s = Prepare(gpkg,
                          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'gpkg_%' "
                          "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'rtree_%'",
                          st);
  if (!s.ok()) return s.error();
  std::string first;
  for (;;) {
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SQLiteError(gpkg);
    std::string name = Text(st.s, 0);
    if (name.starts_with("finland_addresses")) return name;
    // Only remembered, not returned, because a table with the prefix may still follow.
    if (first.empty()) first = std::move(name);
  }
  if (first.empty()) return lib::Error("no address table found");
  return first;
}

lib::Result<std::vector<std::string>> getColumnNames(sqlite3* gpkg, std::string_view table) {
  Stmt st;
  if (lib::Status s = Prepare(gpkg, "PRAGMA table_info(" + QuoteIdentifier(table) + ")", st); !s.ok()) {
    return s.error();
  }
  std::vector<std::string> out;
  for (;;) {
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return SQLiteError(gpkg);
    if (sqlite3_column_type(st.s, 1) != SQLITE_NULL) out.push_back(Text(st.s, 1));
  }
}

// For each role the first candidate present in the table wins, whatever the order of the table's
// own columns. Names are compared exactly, case included. A role without a match stays "" and is
// no error.
ColumnMap mapColumns(const std::vector<std::string>& columns) {
  ColumnMap out;
  for (int r = 0; r < kRoles; ++r) {
    for (std::string_view name : Candidates()[static_cast<std::size_t>(r)]) {
      if (std::find(columns.begin(), columns.end(), name) != columns.end()) {
        out[static_cast<std::size_t>(r)] = std::string(name);
        break;
      }
    }
  }
  return out;
}

std::string buildSelectQuery(std::string_view table, const ColumnMap& columns) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    // A missing column is selected as NULL and not left out, so result column i still belongs to
    // role i.
    sql += columns[i].empty() ? "NULL" : QuoteIdentifier(columns[i]);
  }
  return sql + " FROM " + QuoteIdentifier(table);
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  GeoPackage gpkg;
  if (lib::Status st = gpkg.Open(path); !st.ok()) return lib::Errorf("failed to open GeoPackage: %w", st.error());
  auto table = findAddressTable(gpkg.db);
  if (!table.ok()) return lib::Errorf("failed to find address table: %w", table.error());
  source::Report(progress, 5, lib::Sprintf("Nalezena tabulka: %s", *table));
  auto names = getColumnNames(gpkg.db, *table);
  if (!names.ok()) return lib::Errorf("failed to get columns: %w", names.error());
  const ColumnMap cols = mapColumns(*names);
  auto total = CountRows(gpkg.db, *table);
  if (!total.ok()) return lib::Errorf("failed to count records: %w", total.error());
  source::Report(progress, 8, lib::Sprintf("Celkem %d záznamů k importu", *total));
  // Declared after the connection, so it is finalised before the connection closes.
  Stmt rows;
  if (lib::Status st = Prepare(gpkg.db, buildSelectQuery(*table, cols), rows); !st.ok()) {
    return lib::Errorf("query failed: %w", st.error());
  }
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so that all rows of one import carry the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  std::int64_t count = 0;
  int last = 10;
  for (;;) {
    // Checked before each row, so a cancelled import stops within one row and its open batch is
    // rolled back.
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    const int rc = sqlite3_step(rows.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      (void)ins->Rollback();
      return lib::Errorf("row iteration error: %w", SQLiteError(gpkg.db));
    }
    std::array<std::string, kRoles> v;
    for (int i = 0; i < kRoles; ++i) v[static_cast<std::size_t>(i)] = Text(rows.s, i);
    Address a;
    // The district must be set first, because the municipality falls back to it. Code "091"
    // without a city gives Helsinki for both; with the city "Espoo" the district stays Helsinki
    // and the municipality is Espoo.
    a.District = OrSelf(MunicipalityName(v[kMunicipality]), v[kMunicipality]);
    a.Municipality = v[kCity].empty() ? a.District : v[kCity];
    a.Street = v[kStreet];
    // A row with neither street nor municipality is skipped before it is counted, so the result
    // can be lower than the total reported at the start.
    if (a.Street.empty() && a.Municipality.empty()) continue;
    a.Region = OrSelf(RegionName(v[kRegion]), v[kRegion]);
    a.HouseNumber = v[kHouseNumber].empty() ? "" : CleanHouseNumber(v[kHouseNumber]);
    a.PostalCode = v[kPostalCode].empty() ? "" : NormalizePostalCode(v[kPostalCode]);
    a.SourceID = v[kIdentifier];
    // The search fields are built from the address fields set above, so they must follow them.
    a.SearchStreet = NormalizeForSearch(a.Street);
    a.SearchCity = NormalizeCity(a.Municipality);
    a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, a.PostalCode);
    a.ImportedAt = importedAt;
    if (lib::Status st = ins->Insert(a); !st.ok()) {
      (void)ins->Rollback();
      // `count` holds the rows inserted so far, so a failure at the very first one is reported as
      // record 0.
      return lib::Errorf("insert failed at record %d: %w", count, st.error());
    }
    ++count;
    if (count % kProgressEvery == 0 && progress && *total >= 1) {
      // Maps the share of rows onto 10 to 95: 100,000 of 200,000 gives 42.5, cut to 42, so 52. The
      // cap holds even if more rows arrive than were counted.
      const int p =
          std::min<int>(95, 10 + static_cast<int>(static_cast<double>(count) / static_cast<double>(*total) * 85));
      // Large tables can reach the same percentage at several steps; it is reported once.
      if (p > last) {
        last = p;
        progress(p, lib::Sprintf("%d / %d", count, *total));
      }
    }
  }
  // The count is returned only after the inserter has closed without an error.
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return count;
}

source::SourceConfig Config() {
  return {.ID = "finland",
          .Name = "DVV Rakennusten osoitetiedot",
          .Country = "FIN",
          .Description = "Finnish Building Addresses (Digital and Population Data Services Agency)",
          .DefaultAutoUpdateInterval = 8760};
}

lib::Result<source::Downloaded> Source::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  source::Report(progress, 0, "Stahování finských adres...");
  const std::string dest = (fs::path(cacheDir) / kFileName).string();
  lib::Status st = source::DownloadFile(ctx, {.URL = FileURL(),
                                              .DestPath = dest,
                                              .Progress = progress,
                                              .MaxRetries = 3,
                                              .Timeout = kDownloadTimeout,
                                              .ProgressStart = 5,
                                              .ProgressEnd = 95,
                                              .Clock = &clock()});
  if (!st.ok()) return lib::Errorf("download failed: %w", st.error());
  // The version is the edition's date and not the day of the download, which lets a later check
  // compare editions.
  return source::Downloaded{dest, std::string(kVersion)};
}

lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  const std::string url = FileURL();
  auto probe = source::CheckURLAvailable(ctx, url);
  if (!probe.ok()) return lib::Errorf("failed to check for updates: %w", probe.error());
  // The same date as in kVersion and kFilePath; the three have to change together.
  const lib::Time latest = lib::Time::DateUTC(2024, 11, 14);
  // A file that does not answer as available is a normal result with size 0; only a probe that
  // fails outright is an error. The comparison is strict, so the edition already held is not
  // offered again.
  return source::UpdateInfo{.Available = probe->Available && latest > current,
                            .CurrentDate = current,
                            .LatestDate = latest,
                            .DownloadURL = url,
                            .Size = probe->Available ? probe->Size : 0};
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewHostedSource<Source>(Config(), opts, kDefaultHost, ParseAndImport);
}

}  // namespace kestova::addressdb::finland
