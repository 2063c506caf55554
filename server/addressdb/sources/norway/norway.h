// The Norwegian cadastre's address extract (Matrikkelen, Kartverket): one
// ZIP holding a semicolon-separated CSV, streamed into a new address
// database with the municipality numbers' counties named.
//
//   auto src = norway::New({.Host = settings.norwayHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/publisher.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::norway {

inline constexpr std::string_view kDefaultHost = "https://nedlasting.geonorge.no";
inline constexpr std::string_view kFilePath =
    "/geonorge/Basisdata/MatrikkelenAdresse/CSV/Basisdata_0000_Norge_25833_MatrikkelenAdresse_CSV.zip";
inline constexpr std::string_view kFileName = "matrikkelen_adresse.zip";

source::SourceConfig Config();

// Host: the publisher's scheme and host, "" for kDefaultHost.
using Options = source::PublisherOptions;

// checkUpdates: a HEAD probe of the download address.
using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the first ".csv" entry of the archive at `path` into `db`; → the addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The county of a municipality number by its first two characters; "" for
// a shorter number or an unknown prefix.
std::string getFylkeFromKommunenummer(std::string_view kommunenummer);

}  // namespace kestova::addressdb::norway
