// The georeferenced national address file of Luxembourg (BD-Adresses, the
// open-data portal): one semicolon-separated CSV, streamed into a new
// address database with the canton taken from the postcode.
//
//   auto src = luxembourg::New({.Host = settings.luxembourgHost});   // "" → kDefaultHost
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

namespace kestova::addressdb::luxembourg {

inline constexpr std::string_view kDefaultHost = "https://data.public.lu";
// A fixed, dated resource: it is not looked up anew.
inline constexpr std::string_view kFilePath =
    "/resources/adresses-georeferencees-bd-adresses/20251124-073751/addresses.csv";
inline constexpr std::string_view kFileName = "addresses.csv";

source::SourceConfig Config();

// Host: the publisher's scheme and host, "" for kDefaultHost.
using Options = source::PublisherOptions;

// checkUpdates: a HEAD probe of the download address; no date is compared.
using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the file at `path` into `db`; → the addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The canton of a normalised postcode by its first digit; "" for a code
// shorter than 2 characters or one that does not begin with 1 to 9.
std::string getCantonFromPostalCode(std::string_view postcode);

}  // namespace kestova::addressdb::luxembourg
