// The Latvian State Address Register (VZD): the list of address objects
// "aw_eka.csv" of the open-data portal, each row's full address one
// standard text that is split into district, municipality, street and
// house number.
//
//   auto src = latvia::New({.Host = settings.latviaHost});   // "" → kDefaultHost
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

namespace kestova::addressdb::latvia {

inline constexpr std::string_view kDefaultHost = "https://data.gov.lv";
inline constexpr std::string_view kFilePath =
    "/dati/dataset/6b06a7e8-dedf-4705-a47b-2a7c51177473/resource/a510737a-18ce-400f-ad4b-04fce5228272/download/"
    "aw_eka.csv";
inline constexpr std::string_view kFileName = "aw_eka.csv";

source::SourceConfig Config();

// Host: the publisher's scheme and host, "" for kDefaultHost.
using Options = source::PublisherOptions;

// checkUpdates: a HEAD probe of the download address.
using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the list at `path` into `db`; → the addresses imported. Error:
// "required columns not found in CSV" without "STD" or "NOSAUKUMS".
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

struct StandardAddress {
  std::string District;
  std::string Municipality;
  std::string Street;
  std::string HouseNumber;
};
// Splits "Brīvības iela 1, Rīga, LV-1010" (with the object's name as the
// house number of a first piece without one). Double quotes are dropped and
// invalid UTF-8 bytes become U+FFFD; fewer than two pieces give nothing.
StandardAddress parseStandardAddress(std::string_view text, std::string_view name);
// Not empty and beginning with a digit 0 to 9.
bool isHouseNumber(std::string_view s);

}  // namespace kestova::addressdb::latvia
