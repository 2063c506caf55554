// The Austrian address register of the federal surveying office (BEV): a
// dated ZIP of relational tables (municipalities, streets, localities,
// addresses), found by probing the quarter days of this year and the last,
// downloaded into the source's cache folder; the three name tables are
// held in memory while the address file is read.
//
//   auto src = austria::New({.Host = settings.austriaHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <cstdint>
#include <map>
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

namespace kestova::addressdb::austria {

inline constexpr std::string_view kDefaultHost = "https://data.bev.gv.at";
inline constexpr std::string_view kFilePath =
    "/download/Adressregister/Archiv_Adressregister/Adresse_Relationale_Tabellen_Stichtagsdaten_";

const lib::Error& ErrNoRecentFile();  // "could not find recent BEV address file"

source::SourceConfig Config();

using Options = source::PublisherOptions;

// The reference days probed, newest first: 1 October, 1 July, 1 April and
// 1 January of the year of `now` (local), then of the year before, each at
// 00:00 UTC; those later than `now` are left out.
std::vector<lib::Time> CandidateDates(const lib::Time& now);

class Source final : public source::HostedSource {
 public:
  using HostedSource::HostedSource;
  // The newest archive of the cache folder when none is recorded, then the
  // base import.
  lib::Status Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) override;

  struct Latest {
    std::string URL;
    lib::Time Date;
  };
  // One HEAD request per candidate day until one answers 200.
  lib::Result<Latest> discoverDownloadURL(const lib::ContextPtr& ctx) const;
  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
  std::string FileURL(const lib::Time& day) const;
};

std::shared_ptr<Source> New(Options opts = {});

// Loads the addresses of the archive at `path` into `db`; → their count.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The positions of the address file's columns by key ("gkz", "plz", ...);
// -1 for a key without a column.
using ColumnIndices = std::map<std::string, int, std::less<>>;
ColumnIndices findColumnIndices(const std::vector<std::string>& header);

// "" for a code whose first character names no state.
std::string_view getStateFromGKZ(std::string_view gkz);

// The date of "YYYYMMDD.zip" at the end of the file name, year-month-day;
// today's local date (from `now`) when there is no valid one.
std::string extractDateFromFilename(std::string_view path, const lib::Time& now);

}  // namespace kestova::addressdb::austria
