// The Dutch register of addresses and buildings (BAG) in its national
// extract: one ZIP of XML files. Places and public spaces are read into
// memory first, then every number designation is resolved to its street
// and town and written; the province comes from the postcode.
//
//   auto src = netherlands::New({.Host = settings.netherlandsHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/publisher.h"
#include "server/addressdb/source/source.h"
#include "server/addressdb/source/xml.h"

namespace kestova::addressdb::netherlands {

inline constexpr std::string_view kDefaultHost = "https://service.pdok.nl";
inline constexpr std::string_view kFilePath = "/kadaster/adressen/atom/v1_0/downloads/lvbag-extract-nl.zip";
inline constexpr std::string_view kFileName = "lvbag-extract-nl.zip";
// The number designations against which progress is told.
inline constexpr std::int64_t kExpectedRecords = 9'000'000;

source::SourceConfig Config();

// Host: "" for kDefaultHost.
using Options = source::PublisherOptions;

using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// Loads the archive at `path` into `db`; → the addresses written.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

struct openbareRuimteInfo {
  std::string Naam;
  std::string WoonplaatsID;
};
using PlaceTable = std::unordered_map<std::string, std::string>;
using PublicSpaceTable = std::unordered_map<std::string, openbareRuimteInfo>;

struct nummeraanduidingRecord {
  std::string ID;
  std::string Huisnummer;
  std::string Huisletter;
  std::string Toevoeging;
  std::string Postcode;
  std::string OpenbareRuimteID;
};

// Writes one address; an error ends the reading.
using InsertFunc = source::InsertFunc;

// The readers of one file each; its damage ends it without an error.
void loadWoonplaatsen(source::XMLByteSource in, PlaceTable& places);
void loadOpenbareRuimtes(source::XMLByteSource in, PublicSpaceTable& spaces);
// The designations of one file with a street or a town, passed to
// `insert`; → their count. Errors: the context's (checked before every
// token), `insert`'s.
lib::Result<std::int64_t> processNummeraanduidingen(const lib::ContextPtr& ctx, source::XMLByteSource in,
                                                    const InsertFunc& insert, const lib::Time& importedAt,
                                                    const PlaceTable& places, const PublicSpaceTable& spaces);
Address convertToAddress(const nummeraanduidingRecord& r, const std::string& street, const std::string& town,
                         const lib::Time& importedAt);
// One of the nine province names, or "" (a postcode shorter than 2, 00 to 09).
std::string_view getProvinceFromPostcode(std::string_view postcode);

}  // namespace kestova::addressdb::netherlands
