/*
 * Imports the Estonian extract from a semicolon-separated file that is already on disk, and
 * answers the download and update steps by looking for that file. New binds ParseAndImport to the
 * source. ParseAndImport opens the file and hands tabular::Load a function that turns one row into
 * one Address or rejects it. The download and update steps look only at the file's status and
 * size, so a damaged extract shows up first at import.
 */
#include "server/addressdb/sources/estonia/estonia.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/sources/tabular/tabular.h"

namespace kestova::addressdb::estonia {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadSize = 1 << 20;

const tabular::Spec& ExtractSpec() {
  static const tabular::Spec spec{
      .CSV = {.Separator = ';', .TrimLeadingSpace = true},
      .Columns = {"adr_id", "taisaadress", "lahiaadress", "hoone_nr", "liikluspind", "asum", "omavalitsus", "maakond",
                  "sihtnumber"},
  };
  return spec;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "estonia",
          .Name = "Eesti aadressiandmed",
          .Country = "EST",
          .Description = "Estonian Address Data System (ADS) - Maa-amet (vyžaduje manuální stažení)",
          .DefaultAutoUpdateInterval = 720};
}

std::string streetFromShortAddress(std::string_view shortAddress) {
  std::vector<std::string> pieces = lib::Split(shortAddress, " ");
  // A single piece may be a bare place name, so it gives no street: "Tamme" → "", while "Tamme tn
  // 5" splits into three pieces and gives "Tamme tn".
  if (pieces.size() <= 1) return {};
  pieces.pop_back();
  return lib::Join(pieces, " ");
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto in = tabular::OpenFile(path, kReadSize, "failed to open CSV");
  if (!in.ok()) return in.error();
  auto convert = [](const tabular::Row& row, Address& a) {
    const std::string government = row["omavalitsus"];
    // A row is left out only when both fields are empty; a full address alone is enough to keep
    // it, with an empty municipality.
    if (government.empty() && row["taisaadress"].empty()) return false;
    std::string street = row["liikluspind"];
    if (street.empty()) street = streetFromShortAddress(row["lahiaadress"]);
    tabular::FillAddress(a, std::move(street), row["hoone_nr"], government, row["sihtnumber"]);
    a.Region = row["maakond"];
    a.MunicipalPart = row["asum"];
    a.SourceID = row["adr_id"];
    return true;
  };
  return tabular::Load(ctx, db, std::move(*in), ExtractSpec(), convert, progress);
}

lib::Result<source::Downloaded> Source::download(const lib::ContextPtr&, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  source::Report(progress, 0, "Kontrola estonských adres...");
  const std::string path = (fs::path(cacheDir) / kFileName).string();
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A status that cannot be read counts as a missing file, so both cases give the same instruction
  // to the administrator.
  if (ec || !fs::exists(st)) {
    return lib::Errorf("estonská data vyžadují manuální stažení z %s - uložte CSV soubor do: %s", kExtractsPage,
                       path);
  }
  source::Report(progress, 100, "Soubor nalezen v cache (manuální stažení)");
  // No date is read from the extract, so the day on which it was found stands as its version.
  return source::Downloaded{path, source::Today(clock().Now())};
}

lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr&, lib::Time current) const {
  source::UpdateInfo info;
  info.CurrentDate = current;
  info.DownloadURL = std::string(kExtractsPage);
  std::error_code ec;
  const auto size = fs::file_size(fs::path(base()->GetCacheDir()) / kFileName, ec);
  // A missing file ends here without an error: the page and the current date are filled in, the
  // rest keeps its defaults.
  if (ec) return info;
  info.Available = true;
  // The latest date is the moment of the check, so a file that was already imported is offered
  // again.
  info.LatestDate = clock().Now();
  info.Size = static_cast<std::int64_t>(size);
  return info;
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewBoundSource<Source>(Config(), opts.Clock, ParseAndImport);
}

}  // namespace kestova::addressdb::estonia
