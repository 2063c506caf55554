// The Polish address points of the national register of boundaries (PRG):
// the geoportal's ZIP of GML files at one fixed address, every GML entry
// read as a stream of XML tokens for localities, streets and address
// points; an address point becomes an address when its locality, defined
// earlier in the same entry, is known.
//
//   auto src = poland::New({.Host = settings.polandHost});   // "" → kDefaultHost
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
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/publisher.h"
#include "server/addressdb/source/source.h"
#include "server/addressdb/source/xml.h"

namespace kestova::addressdb::poland {

inline constexpr std::string_view kDefaultHost = "https://opendata.geoportal.gov.pl";
inline constexpr std::string_view kFilePath = "/prg/adresy/PRG-punkty_adresowe.zip";
inline constexpr std::string_view kFileName = "PRG-punkty_adresowe.zip";

source::SourceConfig Config();

using Options = source::PublisherOptions;

// checkUpdates: a HEAD probe of the download address.
using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the address points of every GML entry of the archive at `path`
// into `db`, in archive order; → their count. An entry that cannot be read
// to its end is given up (what it inserted stays, uncounted) and the next
// follows; an insert error ends the import.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// The voivodeship of the territorial code's first two characters; "" for
// a shorter code or a pair not in the table.
std::string_view getVoivodeshipFromTERYT(std::string_view teryt);
// The first attribute named "id" (any prefix); "" when none.
std::string getGmlID(const source::XMLToken& start);
// The first attribute named "href" (any prefix) without one leading "#".
std::string getXlinkHref(const source::XMLToken& start);

}  // namespace kestova::addressdb::poland
