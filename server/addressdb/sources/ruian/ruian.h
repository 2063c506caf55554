// The Czech register of territorial identification, addresses and real
// estate (RÚIAN): the cadastral office's dated exchange-format file of all
// address points, found by probing dated names backwards, downloaded into
// the source's cache folder and streamed into a new address database.
//
//   auto src = ruian::New({.Host = settings.ruianHost});   // "" → kDefaultHost
//   manager.RegisterSource(src);
//
// The file is one ZIP holding one XML document in the namespace
// kNamespace; every "Adresa" element of it becomes one address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::ruian {

inline constexpr std::string_view kDefaultHost = "https://vdp.cuzk.cz";
inline constexpr std::string_view kFilePath = "/vymenny_format/specialni/";
inline constexpr std::string_view kFileSuffix = "_ST_UADS.xml.zip";
inline constexpr std::string_view kNamespace = "urn:cz:isvs:ruian:schemas:VymennyFormatAdresTypy:v1";
// Days probed back from today, today included.
inline constexpr int kProbeDays = 60;
// The expected number of address points, against which progress is told.
inline constexpr std::int64_t kExpectedRecords = 3'000'000;

const lib::Error& ErrNoRecentFile();  // "could not find recent RUIAN file"

source::SourceConfig Config();

using Options = source::PublisherOptions;

// One address point as the document gives it: the element texts as written.
struct ruianAddress {
  std::string OkresNazev;
  std::string ObecNazev;
  std::string CastObceNazev;
  std::string UliceNazev;
  std::string CisloDomovni;
  std::string CisloOrientacni;
  std::string CisloOrientacniPismeno;
  std::string PostaKod;
  std::string AdresniMistoKod;
};

// Fills `buf` with up to `n` bytes of the document; 0 at its end.
using ByteSource = std::function<lib::Result<std::size_t>(char* buf, std::size_t n)>;

// The address points of one document, read as a stream of tokens (no tree),
// namespaces resolved; the document must be UTF-8. Entities of a document
// type are not expanded and nothing is fetched.
class AddressReader {
 public:
  explicit AddressReader(ByteSource in);
  ~AddressReader();
  AddressReader(const AddressReader&) = delete;
  AddressReader& operator=(const AddressReader&) = delete;

  // The next complete address point; false at the end of the document.
  // Errors: the document's ("line %d: %s"), the source's, "unsupported
  // encoding %s".
  lib::Result<bool> Next(ruianAddress& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Source final : public source::HostedSource {
 public:
  using HostedSource::HostedSource;
  // The newest downloaded file of the cache folder when none is recorded,
  // then the base import.
  lib::Status Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) override;

  struct Latest {
    std::string URL;
    lib::Time Date;  // the file's day, 00:00 UTC
  };
  lib::Result<Latest> findLatestFile(const lib::ContextPtr& ctx) const;
  lib::Result<source::Downloaded> download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                           const source::ProgressFunc& progress) const;
  lib::Result<source::UpdateInfo> checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const;
  // The address of the file of this day.
  std::string FileURL(int year, int month, int day) const;
};

std::shared_ptr<Source> New(Options opts = {});

// Loads the address points of the archive at `path` into `db`; → their count.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress);
// The date in the file name's "YYYYMMDD_ST_UADS", year-month-day; today's
// local date (from `now`) when there is no valid one.
std::string extractDateFromFilename(std::string_view path, const lib::Time& now);
Address convertToAddress(const ruianAddress& r, const lib::Time& importedAt);
// "" for a district not in the table.
std::string_view getRegionFromDistrict(std::string_view district);

}  // namespace kestova::addressdb::ruian
