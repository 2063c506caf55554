// The official Swiss directory of building addresses (swisstopo): one ZIP
// holding one semicolon-separated CSV of the whole country, streamed into a
// new address database with the canton abbreviations named.
//
//   auto src = switzerland::New({.Host = settings.switzerlandHost});   // "" → kDefaultHost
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

namespace kestova::addressdb::switzerland {

inline constexpr std::string_view kDefaultHost = "https://data.geo.admin.ch";
inline constexpr std::string_view kFilePath =
    "/ch.swisstopo.amtliches-gebaeudeadressverzeichnis/amtliches-gebaeudeadressverzeichnis_ch/"
    "amtliches-gebaeudeadressverzeichnis_ch_2056.csv.zip";
inline constexpr std::string_view kFileName = "gebaeudeadressen.csv.zip";

source::SourceConfig Config();

// Host: the publisher's scheme and host, "" for kDefaultHost.
using Options = source::PublisherOptions;

// checkUpdates: a HEAD probe of the download address; no date is compared.
using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the first ".csv" entry of the archive at `path` into `db`; → the addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The canton of a two-letter abbreviation in any letter case; an unknown
// one comes back exactly as given.
std::string getCantonName(std::string_view abbreviation);

// zip_label "8001 Zürich" → postcode "8001" and locality "Zürich".
struct ZipLabel {
  std::string Postcode;
  std::string Locality;
};
ZipLabel splitZipLabel(std::string_view label);

}  // namespace kestova::addressdb::switzerland
