/*
 * Turns a day's published archive into rows of an address database. The source probes dated URLs
 * from today backwards, downloads the first one that answers under its own file name, and on
 * import hands the path to ParseAndImport, which streams the ZIP entry through AddressReader, maps
 * the records one by one and passes them to a batch inserter. The file name carries the date
 * between the steps: the download keeps it, and a cached file without a record gets its date back
 * from it.
 */
#include "server/addressdb/sources/ruian/ruian.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/download.h"
#include "zipfile/zipfile.h"

namespace kestova::addressdb::ruian {

namespace fs = std::filesystem;

namespace {

constexpr int kBatchSize = 100'000;
// The context is polled at multiples of this count, so a cancelled import may still insert up to
// 9,999 more records before it stops.
constexpr std::int64_t kCancelEvery = 10'000;
// Against kExpectedRecords one such step is 3 points of progress: 100,000 / 3,000,000 * 90.
constexpr std::int64_t kProgressEvery = 100'000;

// Inverts the region lists into a district-to-region map on the first call. The views refer to
// string literals, so they outlive the temporary vector, and the map is never destroyed.
const std::map<std::string_view, std::string_view>& Districts() {
  static const auto* table = [] {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> regions = {
        {"Hlavní město Praha", {"Hlavní město Praha"}},
        {"Středočeský kraj",
         {"Benešov", "Beroun", "Kladno", "Kolín", "Kutná Hora", "Mělník", "Mladá Boleslav", "Nymburk", "Praha-východ",
          "Praha-západ", "Příbram", "Rakovník"}},
        {"Jihočeský kraj",
         {"České Budějovice", "Český Krumlov", "Jindřichův Hradec", "Písek", "Prachatice", "Strakonice", "Tábor"}},
        {"Plzeňský kraj", {"Domažlice", "Klatovy", "Plzeň-město", "Plzeň-jih", "Plzeň-sever", "Rokycany", "Tachov"}},
        {"Karlovarský kraj", {"Cheb", "Karlovy Vary", "Sokolov"}},
        {"Ústecký kraj", {"Děčín", "Chomutov", "Litoměřice", "Louny", "Most", "Teplice", "Ústí nad Labem"}},
        {"Liberecký kraj", {"Česká Lípa", "Jablonec nad Nisou", "Liberec", "Semily"}},
        {"Královéhradecký kraj", {"Hradec Králové", "Jičín", "Náchod", "Rychnov nad Kněžnou", "Trutnov"}},
        {"Pardubický kraj", {"Chrudim", "Pardubice", "Svitavy", "Ústí nad Orlicí"}},
        {"Kraj Vysočina", {"Havlíčkův Brod", "Jihlava", "Pelhřimov", "Třebíč", "Žďár nad Sázavou"}},
        {"Jihomoravský kraj", {"Blansko", "Brno-město", "Brno-venkov", "Břeclav", "Hodonín", "Vyškov", "Znojmo"}},
        {"Olomoucký kraj", {"Jeseník", "Olomouc", "Prostějov", "Přerov", "Šumperk"}},
        {"Zlínský kraj", {"Kroměříž", "Uherské Hradiště", "Vsetín", "Zlín"}},
        {"Moravskoslezský kraj", {"Bruntál", "Frýdek-Místek", "Karviná", "Nový Jičín", "Opava", "Ostrava-město"}},
    };
    auto* t = new std::map<std::string_view, std::string_view>();
    for (const auto& [region, districts] : regions) {
      for (std::string_view d : districts) t->emplace(d, region);
    }
    return t;
  }();
  return *table;
}

std::string FormatDate(const lib::Time& t) { return lib::FormatLayout(t, "2006-01-02"); }

// True for an empty view too; the caller passes exactly eight bytes.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first entry whose name ends in ".xml", any letter case.
const zipfile::Entry* XMLEntry(const zipfile::Archive& zip) {
  for (const zipfile::Entry& e : zip.Entries()) {
    // The length test comes first because size() - 4 would wrap around for a shorter name.
    if (e.Name.size() >= 4 && lib::EqualFoldAscii(std::string_view(e.Name).substr(e.Name.size() - 4), ".xml")) {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace

const lib::Error& ErrNoRecentFile() {
  static const lib::Error err("could not find recent RUIAN file");
  return err;
}

source::SourceConfig Config() {
  // The interval is in hours: 720 is 30 days.
  return {.ID = "ruian",
          .Name = "RÚIAN",
          .Country = "CZE",
          .Description = "Registr územní identifikace, adres a nemovitostí (ČÚZK)",
          .DefaultAutoUpdateInterval = 720};
}

// The match is exact, letter case and diacritics included. The result points into static data and
// stays valid after the call.
std::string_view getRegionFromDistrict(std::string_view district) {
  const auto& t = Districts();
  auto it = t.find(district);
  return it == t.end() ? std::string_view() : it->second;
}

Address convertToAddress(const ruianAddress& r, const lib::Time& importedAt) {
  Address a;
  a.Region = std::string(getRegionFromDistrict(r.OkresNazev));
  a.District = r.OkresNazev;
  a.Municipality = r.ObecNazev;
  a.MunicipalPart = r.CastObceNazev;
  a.Street = r.UliceNazev;
  a.HouseNumber = CleanHouseNumber(r.CisloDomovni);
  // Plain joining: "12" and "a" give "12a", a letter alone gives "b", and two empty fields give
  // "".
  a.OrientationNum = r.CisloOrientacni + r.CisloOrientacniPismeno;
  a.PostalCode = NormalizePostalCode(r.PostaKod);
  a.SearchStreet = NormalizeForSearch(r.UliceNazev);
  a.SearchCity = NormalizeCity(r.ObecNazev);
  // Built from the cleaned house number, the joined orientation number and the normalized postal
  // code, so those three must be set before this line.
  a.SearchFull = BuildSearchFull(r.UliceNazev, a.HouseNumber, a.OrientationNum, r.ObecNazev, a.PostalCode);
  a.SourceID = r.AdresniMistoKod;
  a.ImportedAt = importedAt;
  return a;
}

std::string extractDateFromFilename(std::string_view path, const lib::Time& now) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole path.
  std::string_view name = path.substr(std::min(path.size(), path.find_last_of('/') + 1));
  constexpr std::string_view kMark = "_ST_UADS";
  // Slides a window of eight digits plus the mark over the name. The sum on the left avoids an
  // unsigned underflow: a name shorter than 16 bytes skips the loop.
  for (std::size_t i = 0; i + 8 + kMark.size() <= name.size(); ++i) {
    std::string_view digits = name.substr(i, 8);
    if (!AllDigits(digits) || name.substr(i + 8, kMark.size()) != kMark) continue;
    const std::string text = lib::Sprintf("%s-%s-%s", digits.substr(0, 4), digits.substr(4, 2), digits.substr(6, 2));
    // Eight digits need not be a date: 20241399 becomes "2024-13-99", is refused here and leads to
    // the local date of `now`.
    if (lib::ParseDate(text).ok()) return text;
    break;  // the first match decides
  }
  return FormatDate(now.Local());
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return lib::Errorf("failed to open zip: %w", zip.error());
  const zipfile::Entry* entry = XMLEntry(**zip);
  if (entry == nullptr) return lib::Error("no XML file found in archive");
  auto xml = (*zip)->Open(entry->Name);
  if (!xml.ok()) return lib::Errorf("failed to open XML: %w", xml.error());
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so that all rows of one import carry the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  // The reader pulls from the entry through a raw pointer; `xml` is declared earlier and therefore
  // outlives it.
  AddressReader reader([in = xml->get()](char* buf, std::size_t n) { return in->Read(buf, n); });
  std::int64_t count = 0;
  int lastPercent = 0;
  ruianAddress r;
  for (;;) {
    // Next assigns a whole record to `r`, so a field absent from this address point is empty and
    // not left over from the one before.
    auto more = reader.Next(r);
    if (!more.ok()) {
      (void)ins->Rollback();
      return lib::Errorf("XML parse error: %w", more.error());
    }
    if (!*more) break;
    if (lib::Status st = ins->Insert(convertToAddress(r, importedAt)); !st.ok()) {
      (void)ins->Rollback();
      // `count` is still the number of rows already inserted, so the first record is reported as
      // 0.
      return lib::Errorf("insert failed at record %d: %w", count, st.error());
    }
    ++count;
    if (count % kCancelEvery == 0 && ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    if (count % kProgressEvery == 0 && progress) {
      // Import progress runs from 5 to 95: 100,000 records give 5 + 3 = 8, and 3,000,000 or more
      // stay at 95.
      const int p = std::min<int>(95, 5 + static_cast<int>(static_cast<double>(count) /
                                                            static_cast<double>(kExpectedRecords) * 90));
      // Drops repeats, as when the count passes the expected total and the value stays at 95.
      if (p > lastPercent) {
        lastPercent = p;
        progress(p, std::to_string(count));
      }
    }
  }
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  // A document without matching records ends here with 0 and no error; rejecting an empty import
  // is left to the caller.
  return count;
}

std::string Source::FileURL(int year, int month, int day) const {
  return lib::Sprintf("%s%s%04d%02d%02d%s", host(), kFilePath, year, month, day, kFileSuffix);
}

lib::Result<Source::Latest> Source::findLatestFile(const lib::ContextPtr& ctx) const {
  const lib::Time::Civil today = clock().Now().Local().civil();
  // As a day number the date can be counted down by plain subtraction, across month and year ends.
  const std::int64_t days = lib::DaysFromCivil(today.year, static_cast<unsigned>(today.month),
                                               static_cast<unsigned>(today.day));
  for (int i = 0; i < kProbeDays; ++i) {
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    lib::CivilFromDays(days - i, y, m, d);
    const std::string url = FileURL(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    auto probe = source::CheckURLAvailable(ctx, url);
    // A failed probe counts as "not there". A cancelled context or an unreachable host therefore
    // ends in ErrNoRecentFile, not in its own error.
    if (!probe.ok() || !probe->Available) continue;
    return Latest{url, lib::Time::DateUTC(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d))};
  }
  return ErrNoRecentFile();
}

lib::Result<source::Downloaded> Source::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  source::Report(progress, 0, "Hledání nejnovějšího souboru...");
  auto latest = findLatestFile(ctx);
  if (!latest.ok()) return latest.error();
  source::Report(progress, 5, lib::Sprintf("Stahování souboru z %s...", lib::FormatLayout(latest->Date, "02.01.2006")));
  // The last URL segment becomes the cache name, so the date and the suffix that Import looks for
  // are kept.
  const std::string dest = (fs::path(cacheDir) / latest->URL.substr(latest->URL.find_last_of('/') + 1)).string();
  if (lib::Status st = source::DownloadPublisherFile(ctx, {.URL = latest->URL, .Dest = dest}, progress, clock()); !st.ok()) {
    return st.error();
  }
  return source::Downloaded{dest, FormatDate(latest->Date)};
}

lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  source::UpdateInfo info;
  info.CurrentDate = current;
  auto latest = findLatestFile(ctx);
  if (!latest.ok()) return lib::Errorf("failed to find latest file: %w", latest.error());
  info.LatestDate = latest->Date;
  info.DownloadURL = latest->URL;
  // Strictly later: the same day is no update.
  info.Available = info.LatestDate > info.CurrentDate;
  return info;
}

lib::Status Source::Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) {
  // The suffix filter keeps other files in the cache folder from being taken as the newest one.
  return source::ImportNewestCached(
      *base(), ctx, progress, [](std::string_view name) { return name.ends_with(kFileSuffix); },
      [&](const std::string& path) { return extractDateFromFilename(path, clock().Now()); });
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewHostedSource<Source>(Config(), opts, kDefaultHost, ParseAndImport);
}

}  // namespace kestova::addressdb::ruian
