// What the sources share whose publisher offers one file at a fixed
// address: the address from a host setting, the download into the cache
// folder dated today, the availability probe, and the lenient walk over an
// XML file that ends quietly at any damage.
//
//   return source::NewPublished({.Config = Config(), .DefaultHost = kDefaultHost, .Path = kFilePath,
//                                .FileName = "best-full-latest.zip", .Message = "Stahování...",
//                                .Timeout = 3h, .Import = ParseAndImport}, opts);
//   source::WalkXML(in, {}, [&](const XMLToken& t, std::string_view current) { ...; return true; });
#pragma once

#include <functional>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"
#include "server/addressdb/source/xml.h"

namespace kestova::addressdb::source {

// `host` ("https://host", a bare host takes https, trailing "/" dropped;
// "" for `defaultHost`) followed by `path`.
std::string PublisherURL(std::string_view host, std::string_view defaultHost, std::string_view path);

// A publisher's file at a fixed address on a host of the installation's
// choosing, downloaded into the cache folder and checked by a HEAD probe
// (or, with AlwaysAvailable, offered without a request).
struct Publication {
  SourceConfig Config;
  std::string_view DefaultHost;  // scheme and host
  std::string_view Path;         // path and query on the host
  std::string_view FileName;     // in the cache folder
  std::string_view Message;      // progress 0 of the download
  lib::Duration Timeout{};
  std::map<std::string, std::string> Headers;
  bool AlwaysAvailable = false;
  // An answer other than 200 fails the check with "download URL not available".
  bool UnavailableFails = false;
  ImportFunc Import;
};

class PublishedSource final : public HostedSource {
 public:
  // `host`: scheme and host, as NormalizeHost gives it.
  PublishedSource(std::shared_ptr<BaseSource> base, std::string host, Publication pub);

  // Reports 0 with the message, then fetches the file with 3 attempts and
  // progress 5 to 95; → its path and today's local date. Error: "download
  // failed: %w".
  lib::Result<Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                   const ProgressFunc& progress) const;
  // A HEAD probe of the file: Available exactly on a 200, Size its declared
  // length (0 otherwise), LatestDate now. Error: "failed to check for
  // updates: %w".
  lib::Result<UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
  const std::string& DownloadURL() const { return url_; }

 private:
  Publication pub_;
  std::string url_;
};

// The source on a base made from the publication's row, its functions bound.
std::shared_ptr<PublishedSource> NewPublished(Publication pub, const PublisherOptions& opts);

// One token with the local name of the element its text belongs to (""
// after any end tag); false stops the walk.
using XMLVisitor = std::function<bool(const XMLToken& tok, std::string_view current)>;
// Reads `in` leniently to its end, to the first damage or until `visit`
// stops; nothing that went wrong in the file is an error, what was read stays.
void WalkXML(XMLByteSource in, XMLOptions opts, const XMLVisitor& visit);

// The bytes of `text` at most `chunk` at a time.
XMLByteSource XMLStringSource(std::string text, std::size_t chunk = std::numeric_limits<std::size_t>::max());

// Writes through a loader, numbering the records; the first failure is
// kept as "insert failed at record %d: %w" (the records written before it).
class NumberedInserter {
 public:
  explicit NumberedInserter(BatchInserter& ins) : ins_(ins) {}
  lib::Status operator()(const Address& a);
  const std::optional<lib::Error>& failure() const { return failure_; }

 private:
  BatchInserter& ins_;
  std::int64_t written_ = 0;
  std::optional<lib::Error> failure_;
};

// Writes one address; an error ends the reading.
using InsertFunc = std::function<lib::Status(const Address&)>;
// Reads part `i` of an import (an entry of an archive, say), writing its
// addresses through `insert`; `total` the addresses the parts before it
// gave. → the addresses to count (0 for a part given up or passed over).
using PartFunc = std::function<std::int64_t(std::size_t i, const InsertFunc& insert, std::int64_t total)>;
// Loads `parts` parts into `db` through one loader of `batchSize` records,
// written through a NumberedInserter. Cancellation is looked at before
// every part and before the commit, an insert failure ends the import after its part;
// `beforeFinish`, when set, runs with the total before the final commit,
// and its failure ends the import. On any failure the loader is rolled
// back. → the total. Errors: "failed to create batch inserter: %w", the
// context's, "insert failed at record %d: %w", beforeFinish's, "failed to
// finalize insert: %w".
lib::Result<std::int64_t> LoadParts(const lib::ContextPtr& ctx, Database& db, int batchSize, std::size_t parts,
                                    const PartFunc& part,
                                    const std::function<lib::Status(std::int64_t total)>& beforeFinish = {});

// Character data with white space trimmed.
std::string_view TrimmedText(const XMLToken& tok);

}  // namespace kestova::addressdb::source
