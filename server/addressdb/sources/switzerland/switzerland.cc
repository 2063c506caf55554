/*
 * Turns rows of the Swiss address CSV into Address records and describes the source to the shared
 * publisher code. New hands that code the address, file name and ParseAndImport; ParseAndImport in
 * turn gives the tabular loader a column list and a converter. The converter sees one row at a
 * time and keeps no state between rows.
 */
#include "server/addressdb/sources/switzerland/switzerland.h"

#include <map>

#include "lib/text.h"
#include "server/addressdb/sources/tabular/tabular.h"

namespace kestova::addressdb::switzerland {

namespace {

constexpr std::size_t kReadSize = 4 << 10;

// Built once and returned by reference. The converter in ParseAndImport looks cells up by these
// exact names, so a column renamed here must be renamed there too.
const tabular::Spec& EntrySpec() {
  static const tabular::Spec spec{
      .CSV = {.Separator = ';', .TrimLeadingSpace = true},
      .Columns = {"adr_egaid", "stn_label", "adr_number", "zip_label", "com_name", "com_canton"},
  };
  return spec;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "switzerland",
          .Name = "Gebäudeadressen",
          .Country = "CHE",
          .Description = "Amtliches Verzeichnis der Gebäudeadressen (swisstopo)",
          .DefaultAutoUpdateInterval = 168};
}

std::string getCantonName(std::string_view abbreviation) {
  static const std::map<std::string, std::string, std::less<>> cantons = {
      {"ZH", "Zürich"},        {"BE", "Bern"},          {"LU", "Luzern"},
      {"UR", "Uri"},           {"SZ", "Schwyz"},        {"OW", "Obwalden"},
      {"NW", "Nidwalden"},     {"GL", "Glarus"},        {"ZG", "Zug"},
      {"FR", "Fribourg"},      {"SO", "Solothurn"},     {"BS", "Basel-Stadt"},
      {"BL", "Basel-Landschaft"}, {"SH", "Schaffhausen"}, {"AR", "Appenzell Ausserrhoden"},
      {"AI", "Appenzell Innerrhoden"}, {"SG", "St. Gallen"}, {"GR", "Graubünden"},
      {"AG", "Aargau"},        {"TG", "Thurgau"},       {"TI", "Ticino"},
      {"VD", "Vaud"},          {"VS", "Valais"},        {"NE", "Neuchâtel"},
      {"GE", "Genève"},        {"JU", "Jura"},
  };
  // Only the lookup uses upper case: "zh" gives "Zürich", while an unknown "xx" comes back as
  // "xx".
  auto it = cantons.find(lib::AsciiUpper(abbreviation));
  return it == cantons.end() ? std::string(abbreviation) : it->second;
}

ZipLabel splitZipLabel(std::string_view label) {
  // Only the first blank splits, so "1000 Lausanne 25" gives "1000" and "Lausanne 25". A label
  // without a blank is all postcode.
  const std::size_t blank = label.find(' ');
  if (blank == std::string_view::npos) return {std::string(label), ""};
  return {std::string(label.substr(0, blank)), std::string(label.substr(blank + 1))};
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto convert = [](const tabular::Row& row, Address& a) {
    const std::string municipality = row["com_name"];
    // A row without a municipality is turned down before anything is written to the address.
    if (municipality.empty()) return false;
    const ZipLabel zip = splitZipLabel(row["zip_label"]);
    // The label is shared out: for "8001 Zürich" the postcode goes in here, and the locality
    // becomes MunicipalPart below, separate from the municipality of com_name.
    tabular::FillAddress(a, row["stn_label"], row["adr_number"], municipality, zip.Postcode);
    a.Region = getCantonName(row["com_canton"]);
    a.MunicipalPart = zip.Locality;
    a.SourceID = row["adr_egaid"];
    return true;
  };
  return tabular::LoadZipCSV(ctx, db, path, kReadSize, EntrySpec(), convert, progress);
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování švýcarských adres...",
                               .Timeout = std::chrono::hours(1),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::switzerland
