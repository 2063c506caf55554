/*
 * Converts the national address file into addresses and sets up the source that downloads and
 * imports it. The import opens the CSV and passes it with the column spec and a row converter to
 * the tabular loader. The converter drops rows that have neither street nor locality and derives
 * the region from the postcode after the common fields are filled.
 */
#include "server/addressdb/sources/luxembourg/luxembourg.h"

#include <array>

#include "server/addressdb/sources/tabular/tabular.h"

namespace kestova::addressdb::luxembourg {

namespace {

constexpr std::size_t kReadSize = 1 << 20;

// Built on the first call and shared by later ones.
const tabular::Spec& FileSpec() {
  static const tabular::Spec spec{
      .CSV = {.Separator = ';', .TrimLeadingSpace = true},
      .Columns = {"id_geoportail", "rue", "numero", "code_postal", "localite", "commune"},
  };
  return spec;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "luxembourg",
          .Name = "BD-Adresses",
          .Country = "LUX",
          .Description = "Adresses géoréférencées (Geoportail Luxembourg)",
          .DefaultAutoUpdateInterval = 168};
}

std::string getCantonFromPostalCode(std::string_view postcode) {
  static constexpr std::array<std::string_view, 9> kCantons = {
      "Luxembourg", "Luxembourg", "Grevenmacher", "Esch-sur-Alzette", "Diekirch",
      "Echternach", "Mersch",     "Capellen",     "Clervaux"};
  // The check on the first character also keeps the index below within the nine entries.
  if (postcode.size() < 2 || postcode[0] < '1' || postcode[0] > '9') return {};
  // The digit 1 maps to index 0, so "4001" reads index 3, "Esch-sur-Alzette".
  return std::string(kCantons[static_cast<std::size_t>(postcode[0] - '1')]);
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto in = tabular::OpenFile(path, kReadSize, "failed to open CSV");
  if (!in.ok()) return in.error();
  auto convert = [](const tabular::Row& row, Address& a) {
    const std::string street = row["rue"];
    const std::string locality = row["localite"];
    // Either of the two is enough; a commune alone does not keep the row.
    if (street.empty() && locality.empty()) return false;
    tabular::FillAddress(a, street, row["numero"], row["commune"], row["code_postal"]);
    // Must follow `FillAddress`, which sets the postcode read here. A code that still begins with
    // a letter, such as "L-9001", gives an empty region.
    a.Region = getCantonFromPostalCode(a.PostalCode);
    a.MunicipalPart = locality;
    a.SourceID = row["id_geoportail"];
    return true;
  };
  return tabular::Load(ctx, db, std::move(*in), FileSpec(), convert, progress);
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování lucemburských adres...",
                               .Timeout = std::chrono::hours(2),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::luxembourg
