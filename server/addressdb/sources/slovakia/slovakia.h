// The Slovak address register: the consolidated address list that the
// national open-data portal offers as one dataset, its CSV distribution
// found anew by a dataset search before every download and update check,
// and read by column position into a new address database.
//
//   auto src = slovakia::New({.Host = settings.slovakiaHost});   // "" → kDefaultHost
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
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::slovakia {

inline constexpr std::string_view kDefaultHost = "https://data.slovensko.sk";
inline constexpr std::string_view kSearchPath = "/datasets/search";
inline constexpr std::string_view kDatasetID = "b27f57f1-7e76-45e0-8968-631f9176b2e9";
// The body of the dataset search, byte for byte.
inline constexpr std::string_view kSearchBody =
    R"({"language":"sk","page":1,"pageSize":1,"filters":{"id":["b27f57f1-7e76-45e0-8968-631f9176b2e9"]},"requiredFacets":[]})";
inline constexpr std::string_view kFileName = "adresy.csv";
// Fields of the header and of a record that is read.
inline constexpr std::size_t kColumns = 9;

source::SourceConfig Config();

using Options = source::PublisherOptions;

class Source final : public source::HostedSource {
 public:
  using HostedSource::HostedSource;

  // The address of the dataset's CSV file. Errors: "failed to create
  // request: %w", "failed to query data portal: %w", "data portal returned
  // status %d", "failed to parse API response: %w", "dataset not found",
  // "no CSV distribution found in dataset", "unsupported download URL
  // scheme: %s".
  lib::Result<std::string> discoverDownloadURL(const lib::ContextPtr& ctx) const;
  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
};

std::shared_ptr<Source> New(Options opts = {});

// Loads the records of the CSV file at `path` into `db`; → their count.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

}  // namespace kestova::addressdb::slovakia
