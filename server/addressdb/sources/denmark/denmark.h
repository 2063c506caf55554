// The Danish addresses of the data-supply service's address web API (DAWA):
// one CSV listing of every address, asked for gzip-compressed and stored as
// received, then streamed into a new address database.
//
//   auto src = denmark::New({.Host = settings.denmarkHost});   // "" → kDefaultHost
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

namespace kestova::addressdb::denmark {

inline constexpr std::string_view kDefaultHost = "https://api.dataforsyningen.dk";
inline constexpr std::string_view kListingPath = "/adresser?format=csv";
inline constexpr std::string_view kFileName = "adresser.csv";
// The expected number of rows, against which progress is told.
inline constexpr std::int64_t kExpectedRows = 3'900'000;
// Room made for the identifiers seen during one import.
inline constexpr std::size_t kExpectedIDs = 900'000;

source::SourceConfig Config();

// Host: the publisher's scheme and host, "" for kDefaultHost.
using Options = source::PublisherOptions;

// download: the whole listing with gzip asked for (the import knows no
// other encoding), stored as received. checkUpdates: always offers an
// update, without a request.
using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the listing at `path` (plain or gzip) into `db`; → the addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

}  // namespace kestova::addressdb::denmark
