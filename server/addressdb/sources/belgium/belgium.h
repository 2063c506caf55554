// The Belgian national address register in its BeSt-Address open-data
// form: one ZIP of ZIPs of XML files. The municipalities, street names and
// postal codes are read into memory first, then every address is resolved
// against them and written.
//
//   auto src = belgium::New({.Host = settings.belgiumHost});   // "" → kDefaultHost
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
#include "zipfile/zipfile.h"

namespace kestova::addressdb::belgium {

inline constexpr std::string_view kDefaultHost = "https://opendata.bosa.be";
inline constexpr std::string_view kFilePath = "/download/best/best-full-latest.zip";
inline constexpr std::string_view kFileName = "best-full-latest.zip";
// An inner archive up to this size is read into memory, a larger one
// through a temporary file.
inline constexpr std::int64_t kMaxInMemoryZip = std::int64_t{50} << 20;
// No inner archive above this size is taken.
inline constexpr std::int64_t kMaxNestedZip = std::int64_t{2} << 30;
inline constexpr std::size_t kReferenceBuffer = 64 * 1024;

source::SourceConfig Config();

// Host: "" for kDefaultHost.
using Options = source::PublisherOptions;

using Source = source::PublishedSource;

std::shared_ptr<Source> New(Options opts = {});

// The three reference sets of one import: identifier → name (the postal
// codes map to themselves).
struct ReferenceTables {
  ReferenceTables();
  std::unordered_map<std::string, std::string> Municipalities;
  std::unordered_map<std::string, std::string> StreetNames;
  std::unordered_map<std::string, std::string> PostalCodes;
};

// One address element as read: the trimmed texts of its parts.
struct belgianAddress {
  std::string ID;
  std::string HouseNumber;
  std::string BoxNumber;
  std::string StreetNameID;
  std::string MunicipalityID;
  std::string PostalInfoID;
};

// Writes one address; an error ends the reading.
using InsertFunc = source::InsertFunc;

// Loads the archive at `path` into `db`; → the addresses written.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);

// An inner archive, with the temporary file it may be read from; the file
// is closed and removed with it.
class tempFileCloser {
 public:
  tempFileCloser(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~tempFileCloser() { (void)Close(); }
  tempFileCloser(const tempFileCloser&) = delete;
  tempFileCloser& operator=(const tempFileCloser&) = delete;
  const std::string& path() const { return path_; }
  // Closes and removes the file; → the removal's error.
  lib::Status Close();

 private:
  int fd_;
  std::string path_;
};

struct NestedZip {
  std::unique_ptr<tempFileCloser> Temp;  // null for an archive held in memory
  std::unique_ptr<zipfile::Archive> Archive;
  // The archive is closed before its file.
  ~NestedZip() { Archive.reset(); }
  NestedZip() = default;
  NestedZip(NestedZip&&) = default;
  NestedZip& operator=(NestedZip&&) = default;
};

// Opens the inner archive of `entry`. Errors: the entry's, "nested ZIP file
// too large: %d bytes (max %d)", "nested ZIP file exceeds size limit during
// extraction", "failed to create temporary file: %w", the archive's.
lib::Result<NestedZip> openNestedZip(const zipfile::Archive& outer, const zipfile::Entry& entry);

// The reference parsers: every complete record of the file enters its table.
void parseMunicipalityXML(source::XMLByteSource in, ReferenceTables& refs);
void parseStreetNameXML(source::XMLByteSource in, ReferenceTables& refs);
void parsePostalInfoXML(source::XMLByteSource in, ReferenceTables& refs);
// The addresses of one file, each with a municipality identifier passed to
// `insert`; → their count. Errors: the context's (checked every 10,000
// tokens), `insert`'s. The file's damage ends it without an error.
lib::Result<std::int64_t> parseAddressXML(const lib::ContextPtr& ctx, source::XMLByteSource in,
                                          const ReferenceTables& refs, const lib::Time& importedAt,
                                          const InsertFunc& insert);
Address buildAddress(const belgianAddress& a, const ReferenceTables& refs, const lib::Time& importedAt);
// "Brussels", "Flanders", "Wallonia", or "" for an identifier shorter than 2.
std::string_view getRegionFromMunicipalityID(std::string_view id);

}  // namespace kestova::addressdb::belgium
