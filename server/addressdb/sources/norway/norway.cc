/*
 * Converts rows of the Norwegian address CSV into addresses and plugs that import into the shared
 * published source. New passes ParseAndImport on as the import step; ParseAndImport leaves the
 * archive and the CSV to tabular::LoadZipCSV and supplies a function that fills one address or
 * rejects the row. The county is not read from a column but derived from the municipality number.
 */
#include "server/addressdb/sources/norway/norway.h"

#include <map>

#include "server/addressdb/sources/tabular/tabular.h"

namespace kestova::addressdb::norway {

namespace {

constexpr std::size_t kReadSize = 64 << 10;

const tabular::Spec& EntrySpec() {
  static const tabular::Spec spec{
      .CSV = {.Separator = ';', .TrimLeadingSpace = true},
      .Columns = {"kommunenummer", "kommunenavn", "adressenavn", "nummer", "bokstav", "postnummer", "poststed",
                  "grunnkretsnavn"},
  };
  return spec;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "norway",
          .Name = "Matrikkelen Adresse",
          .Country = "NOR",
          .Description = "Matrikkelen - Adresse (Kartverket)",
          .DefaultAutoUpdateInterval = 168};
}

std::string getFylkeFromKommunenummer(std::string_view kommunenummer) {
  // std::less<> lets `find` take the string_view prefix without building a string: "3201" → "32" →
  // "Akershus".
  static const std::map<std::string, std::string, std::less<>> counties = {
      {"03", "Oslo"},     {"11", "Rogaland"}, {"15", "Møre og Romsdal"}, {"18", "Nordland"}, {"31", "Østfold"},
      {"32", "Akershus"}, {"33", "Buskerud"}, {"34", "Innlandet"},       {"39", "Vestfold"}, {"40", "Telemark"},
      {"42", "Agder"},    {"46", "Vestland"}, {"50", "Trøndelag"},       {"55", "Troms"},    {"56", "Finnmark"},
  };
  if (kommunenummer.size() < 2) return {};
  auto it = counties.find(kommunenummer.substr(0, 2));
  return it == counties.end() ? std::string() : it->second;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto convert = [](const tabular::Row& row, Address& a) {
    const std::string municipality = row["kommunenavn"];
    // Returning false leaves the row out.
    if (municipality.empty()) return false;
    const std::string place = row["poststed"];
    std::string part = row["grunnkretsnavn"];
    // Without a `grunnkretsnavn` the postal place stands in, unless it only repeats the
    // municipality: Haslum in Bærum is kept, Oslo in Oslo stays empty.
    if (part.empty() && !place.empty() && place != municipality) part = place;
    tabular::FillAddress(a, row["adressenavn"], row["nummer"] + row["bokstav"], municipality, row["postnummer"]);
    // Addresses of one municipality share this value, so it does not identify a single address. It
    // must be set before the next line reads it.
    a.SourceID = row["kommunenummer"];
    a.Region = getFylkeFromKommunenummer(a.SourceID);
    a.MunicipalPart = std::move(part);
    return true;
  };
  return tabular::LoadZipCSV(ctx, db, path, kReadSize, EntrySpec(), convert, progress);
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování norských adres...",
                               .Timeout = std::chrono::hours(2),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::norway
