/*
 * Turns the Danish CSV listing into addresses. `New` describes the download to the shared
 * publisher and hands it `ParseAndImport`, which opens the file, plain or gzip, and lets
 * `tabular::Load` pass the rows through a converter. The converter drops unwanted rows and
 * remembers the identifiers already taken.
 */
#include "server/addressdb/sources/denmark/denmark.h"

#include <unordered_set>

#include "lib/format.h"
#include "server/addressdb/sources/tabular/tabular.h"

namespace kestova::addressdb::denmark {

namespace {

constexpr std::size_t kReadSize = 64 << 10;

const tabular::Spec& ListingSpec() {
  static const tabular::Spec spec{
      .CSV = {.Separator = ',', .TrimLeadingSpace = true},
      .Columns = {"adgangsadresseid", "status", "vejnavn", "husnr", "postnr", "postnrnavn", "kommunenavn",
                  "regionsnavn", "supplerendebynavn"},
      .Pacing = tabular::Pace::kRows,
      .ExpectedRows = kExpectedRows,
  };
  return spec;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "denmark",
          .Name = "DAWA (Danmarks Adresser)",
          .Country = "DNK",
          .Description = "Danmarks Adressers Web API (Dataforsyningen)",
          .DefaultAutoUpdateInterval = 24};
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto in = tabular::OpenMaybeGzip(path, kReadSize);
  if (!in.ok()) return in.error();
  std::unordered_set<std::string> seen;
  seen.reserve(kExpectedIDs);
  auto convert = [&seen](const tabular::Row& row, Address& a) {
    const std::string status = row["status"];
    const std::string street = row["vejnavn"];
    const std::string district = row["postnrnavn"];
    // Only an empty status or exactly "1" passes, and both street and district are needed.
    if ((!status.empty() && status != "1") || street.empty() || district.empty()) return false;
    std::string id = row["adgangsadresseid"];
    // The first row with an identifier wins; rows without one are never taken for duplicates. This
    // stands after the filter, so a dropped row does not use up its identifier for a later valid
    // one.
    if (!id.empty() && !seen.insert(id).second) return false;
    std::string town = row["supplerendebynavn"];
    // A supplementary town, where given, takes the place of the postal district as the
    // municipality.
    tabular::FillAddress(a, street, row["husnr"], town.empty() ? district : std::move(town), row["postnr"]);
    a.Region = row["regionsnavn"];
    a.District = row["kommunenavn"];
    a.SourceID = std::move(id);
    return true;
  };
  return tabular::Load(ctx, db, std::move(*in), ListingSpec(), convert, progress, [&](std::int64_t imported) {
    // Swapping with an empty set gives the memory back before the final stage; `clear()` may keep
    // the buckets.
    std::unordered_set<std::string>().swap(seen);
    source::Report(progress, 96, lib::Sprintf("Finalizace %d adres...", imported));
  });
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kListingPath,
                               .FileName = kFileName,
                               .Message = "Stahování DAWA dat...",
                               .Timeout = std::chrono::hours(6),
                               .Headers = {{"Accept", "text/csv, */*"}, {"Accept-Encoding", "gzip"}},
                               .AlwaysAvailable = true,
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::denmark
