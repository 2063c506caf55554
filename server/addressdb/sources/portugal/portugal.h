// The Portuguese national address base (Base Nacional de Moradas) of the
// statistics institute's INSPIRE download service: eight ATOM feeds list ZIP
// archives of GML files; the archives are fetched into the "gml" folder of
// the source's cache folder (those present are not fetched again), and every
// GML file of every archive is scanned with regular expressions.
//
//   auto src = portugal::New({.Host = settings.portugalHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <cstdint>
#include <functional>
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
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::portugal {

inline constexpr std::string_view kDefaultHost = "https://inspire.ine.pt";
inline constexpr std::string_view kFeeds[] = {
    "/AD/atom/CDG_AD_BNM_pc_Norte_Atom.xml",    "/AD/atom/CDG_AD_BNM_pc_Centro_Atom.xml",
    "/AD/atom/CDG_AD_BNM_pc_AML_Atom.xml",      "/AD/atom/CDG_AD_BNM_pc_Alentejo_Atom.xml",
    "/AD/atom/CDG_AD_BNM_pc_Algarve_Atom.xml",  "/AD/atom/CDG_AD_BNM_ram_Atom.xml",
    "/AD/atom/CDG_AD_BNM_raa_AC25_Atom.xml",    "/AD/atom/CDG_AD_BNM_raa_AC26_Atom.xml",
};
inline constexpr std::string_view kIndexPath = "/AD/atom/downloadservice.xml";
inline constexpr std::string_view kFolder = "gml";
// The edition of the service, the source's version.
inline constexpr std::string_view kVersion = "2018-03-20";
// The reference system of the entries read: EPSG:4326.
inline constexpr std::string_view kCRS4326 = "http://www.opengis.net/def/crs/EPSG/0/4326";
// The largest GML file read; a larger one is passed over.
inline constexpr std::int64_t kMaxGMLBytes = std::int64_t{1} << 30;

source::SourceConfig Config();

using Options = source::PublisherOptions;

class Source final : public source::HostedSource {
 public:
  using HostedSource::HostedSource;
  // Records the "gml" folder as downloaded today, then the base import.
  lib::Status Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) override;

  // The archive addresses of one feed. Errors: "HTTP %d: %s", "failed to
  // parse XML: %w", the transport's.
  lib::Result<std::vector<std::string>> parseAtomFeed(const lib::ContextPtr& ctx, const std::string& url) const;
  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
  std::string URL(std::string_view path) const { return host() + std::string(path); }
};

std::shared_ptr<Source> New(Options opts = {});

// The archive addresses of a feed's XML: the "alternate" links with "gmz"
// in their type of the EPSG:4326 entries, "http://" turned into
// "https://", each once in first-seen order; an address whose FileName is
// refused is left out. Errors: "failed to parse XML: %w".
lib::Result<std::vector<std::string>> ArchiveURLs(std::string_view xml);

// The file name an archive is stored under: the percent-decoded last path
// segment of `url`, without query and fragment; none for "", ".", "..", a
// bad escape and a name holding "/", "\" or a control character.
std::optional<std::string> FileName(std::string_view url);

// Loads every GML file of the "*.zip" archives of `dir` into `db`; → the
// addresses imported.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& dir,
                                         const source::ProgressFunc& progress);
// The same with another cap on a GML file's size than kMaxGMLBytes.
lib::Result<std::int64_t> ParseAndImportCapped(const lib::ContextPtr& ctx, Database& db, const std::string& dir,
                                               const source::ProgressFunc& progress, std::int64_t maxGMLBytes);

// Receives each address of a GML text; a failure ends the scan.
using AddressSink = std::function<lib::Status(const Address&)>;
// The addresses of one GML file's text, each handed to `sink`; → their
// count. A failure of the sink or the context ends the scan with it.
lib::Result<std::int64_t> parseGMLText(const lib::ContextPtr& ctx, std::string_view text, const lib::Time& importedAt,
                                       const AddressSink& sink);

}  // namespace kestova::addressdb::portugal
