// The Estonian address data system (ADS, Maa-amet): an extract that the
// administrator downloads by hand from the Land Board's extracts page and
// puts into the source's cache folder as kFileName. Nothing is fetched: the
// download step only finds the file, and an update is offered while it lies
// there.
//
//   auto src = estonia::New();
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
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::estonia {

// Shown to the administrator, never fetched.
inline constexpr std::string_view kExtractsPage = "https://xgis.maaamet.ee/adsavalik/extracts";
inline constexpr std::string_view kFileName = "ads_extract.csv";

source::SourceConfig Config();

struct Options {
  // Today's date; null: the system clock.
  const lib::Clock* Clock = nullptr;
};

class Source final : public source::DelegatingSource {
 public:
  explicit Source(std::shared_ptr<source::BaseSource> base) : DelegatingSource(std::move(base)) {}

  // Error: "estonská data vyžadují manuální stažení z <page> - uložte CSV
  // soubor do: <path>" when the file is not in `cacheDir`.
  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  // Available, with the file's size, while the file lies in the cache folder; never fails.
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;

 private:
  const lib::Clock& clock() const { return base()->clock(); }
};

std::shared_ptr<Source> New(Options opts = {});

// Loads the extract at `path` into `db`; → the addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The street of a short address "Tamme tn 5": every blank-separated piece
// but the last; "" for a single piece.
std::string streetFromShortAddress(std::string_view shortAddress);

}  // namespace kestova::addressdb::estonia
