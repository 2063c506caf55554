// The French national address base (BAN): one gzip-compressed,
// semicolon-separated CSV file of every address of the country, streamed
// row by row into a new address database; the region comes from the
// department part of the municipality's INSEE code.
//
//   auto src = france::New({.Host = settings.franceHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/publisher.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::france {

inline constexpr std::string_view kDefaultHost = "https://adresse.data.gouv.fr";
inline constexpr std::string_view kFilePath = "/data/ban/adresses/latest/csv/adresses-france.csv.gz";
inline constexpr std::string_view kFileName = "adresses-france.csv.gz";
// The records against which progress is told.
inline constexpr std::int64_t kExpectedRecords = 25'000'000;

source::SourceConfig Config();

// Host: "" for kDefaultHost.
using Options = source::PublisherOptions;

using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the gzip CSV file at `path` into `db`; → the addresses written.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// Positions of the columns read, -1 when the header lacks one.
struct Columns {
  int ID = -1;
  int Numero = -1;
  int Rep = -1;
  int NomVoie = -1;
  int CodePostal = -1;
  int CodeInsee = -1;
  int NomCommune = -1;
};
// Header names trimmed and compared in lower case; a later column of the
// same name wins.
Columns findColumnIndices(const std::vector<std::string>& header);
// The field at `pos`, trimmed; "" when -1 or past the record's end.
std::string getField(const std::vector<std::string>& record, int pos);
// The record of one row; none without a municipality name.
std::optional<Address> rowToAddress(const std::vector<std::string>& record, const Columns& cols,
                                    const lib::Time& importedAt);
// The region of a two-character department code; "" when none.
std::string_view getDepartmentRegion(std::string_view code);

}  // namespace kestova::addressdb::france
