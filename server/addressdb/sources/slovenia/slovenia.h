// The Slovenian register of spatial units of the surveying and mapping
// authority: five comma-separated files of one mirror folder (house
// numbers, streets, settlements, municipalities, postal areas). The four
// small ones are held in memory while the house-number file is read.
//
//   auto src = slovenia::New({.Host = settings.sloveniaHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::slovenia {

// The mirror's folder; the file names follow it after a "/".
inline constexpr std::string_view kDefaultHost = "https://ipi.eprostor.gov.si/rpe";
inline constexpr std::string_view kHouseNumbersFile = "HS.csv";

struct File {
  std::string_view Name;
  std::string_view Label;  // in messages
};
// The five files in download order.
inline constexpr File kFiles[] = {
    {"HS.csv", "hišne številke"}, {"UL.csv", "ulice"},          {"NA.csv", "naselja"},
    {"OB.csv", "občine"},         {"PT.csv", "poštní okoliše"},
};

source::SourceConfig Config();

using Options = source::PublisherOptions;

class Source final : public source::HostedSource {
 public:
  using HostedSource::HostedSource;
  // Records "HS.csv" of the cache folder as downloaded when nothing is,
  // then the base import.
  lib::Status Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) override;

  // The five files into the cache folder; → the house-number file.
  // Errors: "download failed for %s: %w" (the file's label).
  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
  std::string FileURL(std::string_view name) const { return host() + "/" + std::string(name); }
};

std::shared_ptr<Source> New(Options opts = {});

struct postalInfo {
  std::string code;
  std::string name;
};
struct settlementInfo {
  std::string name;
  std::string municipalityID;
};
struct streetInfo {
  std::string name;
  std::string settlementID;
};
using MunicipalityTable = std::unordered_map<std::string, std::string>;
using PostalTable = std::unordered_map<std::string, postalInfo>;
using SettlementTable = std::unordered_map<std::string, settlementInfo>;
using StreetTable = std::unordered_map<std::string, streetInfo>;

// Loads the five files of `dir` into `db`; → the addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& dir,
                                         const source::ProgressFunc& progress);

// The tables: records of status "V" only, a later key replacing an earlier.
lib::Status loadMunicipalities(const std::string& path, MunicipalityTable& out);
lib::Status loadPostalAreas(const std::string& path, PostalTable& out);
lib::Status loadSettlements(const std::string& path, SettlementTable& out);
lib::Status loadStreets(const std::string& path, StreetTable& out);

// The position of `name` in `header` (a leading byte-order mark and white
// space dropped, case ignored); -1 when absent.
int findColumn(const std::vector<std::string>& header, std::string_view name);

// The table key of a long identifier: its 8 characters from position 9 when
// it has 18 or more, else the identifier itself.
std::string eidToMid(std::string_view eid);

}  // namespace kestova::addressdb::slovenia
