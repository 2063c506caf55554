// The Finnish building addresses of the Digital and Population Data Services
// Agency: one GeoPackage (a SQLite file) of a fixed edition, read as a
// database on its own read-only connection: its address table is found by
// name, its columns mapped to the address fields by name, and its rows read
// with one query.
//
//   auto src = finland::New({.Host = settings.finlandHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"

struct sqlite3;

namespace kestova::addressdb::finland {

inline constexpr std::string_view kDefaultHost = "https://www.avoindata.fi";
inline constexpr std::string_view kFilePath = "/rakennusten-osoitetiedot/finland_addresses_2024-11-14.gpkg";
inline constexpr std::string_view kFileName = "finland_addresses.gpkg";
// The edition offered, the source's version.
inline constexpr std::string_view kVersion = "2024-11-14";

source::SourceConfig Config();

using Options = source::PublisherOptions;

class Source final : public source::HostedSource {
 public:
  using HostedSource::HostedSource;

  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  // Available only when the file answers 200 and its edition is later than `current`.
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
  std::string FileURL() const { return host() + std::string(kFilePath); }
};

std::shared_ptr<Source> New(Options opts = {});

// Loads the address rows of the GeoPackage at `path` into `db`; → their count.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The roles of the address table's columns, in the order of the select.
enum Role { kIdentifier, kStreet, kHouseNumber, kPostalCode, kCity, kMunicipality, kRegion, kRoles };
using ColumnMap = std::array<std::string, kRoles>;  // "" for a role without a column

lib::Result<std::string> findAddressTable(sqlite3* gpkg);
lib::Result<std::vector<std::string>> getColumnNames(sqlite3* gpkg, std::string_view table);
ColumnMap mapColumns(const std::vector<std::string>& columns);
std::string buildSelectQuery(std::string_view table, const ColumnMap& columns);
// `name` as a quoted SQL identifier.
std::string QuoteIdentifier(std::string_view name);

}  // namespace kestova::addressdb::finland
