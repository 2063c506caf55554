/*
 * Imports the Austrian address register from a ZIP of CSV tables into the address database. New
 * ties the settings, the host and ParseAndImport into a Source. Its download and update check both
 * go through discoverDownloadURL, which probes the publication dates of CandidateDates from the
 * newest back, while Import works on files already in the cache. ParseAndImport first loads the
 * three name tables into memory, then streams the address table and lets ToAddress replace codes
 * by names, so the tables have to be complete before the first address is read.
 */
#include "server/addressdb/sources/austria/austria.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "csv/csv.h"
#include "lib/format.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/csv_import.h"
#include "server/addressdb/source/download.h"
#include "zipfile/zipfile.h"

namespace kestova::addressdb::austria {

namespace fs = std::filesystem;

namespace {

constexpr int kBatchSize = 100'000;
// Import accepts only cached files whose names begin with this. The download names its file after
// the last part of the URL, so the two have to agree for a fetched file to be found again.
constexpr std::string_view kCachePrefix = "Adresse_Relationale_Tabellen_";

using NameTable = std::unordered_map<std::string, std::string>;

constexpr csv::Options kDialect{.Separator = ';', .TrimLeadingSpace = true};

// The accepted header names of each key.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& ColumnNames() {
  // All names are in lower case because findColumnIndices lowers the header cells before
  // comparing. The table is built on first use and never destroyed, so references to it stay valid
  // until the program ends.
  static const auto* names = new std::vector<std::pair<std::string_view, std::vector<std::string_view>>>{
      {"apts_id", {"apts_id", "id"}},
      {"gkz", {"gkz", "gemeindekennziffer"}},
      {"skz", {"skz", "strassenkennziffer"}},
      {"okz", {"okz", "ortschaftskennziffer"}},
      {"plz", {"plz", "postleitzahl"}},
      {"hausnrtext", {"hausnrtext"}},
      {"hausnrgebaeude", {"hausnrzahl1", "hausnrgebaeudebezirk"}},
      {"hausnrobjekt", {"hausnrzahl2", "hausnrobjekt"}},
      {"gemeindename", {"gemeindename"}},
      {"strassenname", {"strassenname", "strassenname_kurz"}},
      {"ortschaftsname", {"ortschaftsname"}},
  };
  return *names;
}

// Only `name` is raised to capitals; `suffix` has to be given in capitals already or nothing
// matches.
bool EndsWithUpper(std::string_view name, std::string_view suffix) {
  const std::string upper = lib::AsciiUpper(name);
  return std::string_view(upper).ends_with(suffix);
}

// Fills `table` from a name-table entry: code and name of every record
// after the header. A failure of the entry ends loading with what it has.
void loadLookupTable(const zipfile::Archive& zip, const zipfile::Entry& entry, NameTable& table) {
  auto in = zip.Open(entry.Name);
  if (!in.ok()) return;
  // The reader holds a bare pointer to the stream that `in` owns, so `in` has to outlive it.
  csv::Reader reader([r = in->get()](char* buf, std::size_t n) { return r->Read(buf, n); }, kDialect);
  std::vector<std::string> rec;
  auto header = reader.Next(rec);
  if (!header.ok() || !*header) return;
  for (;;) {
    auto more = reader.Next(rec);
    if (!more.ok()) {
      // Two kinds of error: a broken record is skipped and reading goes on, while a failure of the
      // stream itself would come back on every call and so ends the loop.
      if (reader.SourceFailed()) return;
      continue;
    }
    if (!*more) return;
    if (rec.size() < 2) continue;
    std::string code(lib::TrimSpace(rec[0]));
    std::string name(lib::TrimSpace(rec[1]));
    // Empty codes and names stay out of the table. That lets Lookup answer "" for both an unknown
    // code and an absent one, and lets callers take "" as the sign to fall back.
    if (code.empty() || name.empty()) continue;
    // A code that appears again replaces the earlier name.
    table[std::move(code)] = std::move(name);
  }
}

std::string Lookup(const NameTable& table, const std::string& code) {
  auto it = table.find(code);
  return it == table.end() ? std::string() : it->second;
}

struct Tables {
  NameTable municipalities, streets, localities;
};

// The value of `key` in `rec`, trimmed; "" without a column or past the record's end.
struct Fields {
  const ColumnIndices& cols;
  const std::vector<std::string>& rec;
  std::string operator()(std::string_view key) const {
    auto it = cols.find(key);
    // An index of -1 marks a column the header does not have. The size is checked as well because
    // a record may be shorter than the header.
    if (it == cols.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= rec.size()) return "";
    return std::string(lib::TrimSpace(rec[static_cast<std::size_t>(it->second)]));
  }
};

// Builds one address, or nothing when the record has no municipality code or no municipality name
// can be found; such records are left out. For the names, the code looked up in the tables comes
// first and the name column of the record itself is the fallback, so an archive without name
// tables can still be imported.
std::optional<Address> ToAddress(const Fields& get, const Tables& t, const lib::Time& importedAt) {
  const std::string gkz = get("gkz");
  if (gkz.empty()) return std::nullopt;
  Address a;
  a.Municipality = Lookup(t.municipalities, gkz);
  if (a.Municipality.empty()) a.Municipality = get("gemeindename");
  if (a.Municipality.empty()) return std::nullopt;
  a.Region = std::string(getStateFromGKZ(gkz));
  a.MunicipalPart = Lookup(t.localities, get("okz"));
  if (a.MunicipalPart.empty()) a.MunicipalPart = get("ortschaftsname");
  a.Street = Lookup(t.streets, get("skz"));
  if (a.Street.empty()) a.Street = get("strassenname");
  // The first of the three columns that is not empty supplies the number; they are not joined.
  std::string house = get("hausnrtext");
  if (house.empty()) house = get("hausnrgebaeude");
  if (house.empty()) house = get("hausnrobjekt");
  a.HouseNumber = house.empty() ? "" : CleanHouseNumber(house);
  const std::string plz = get("plz");
  a.PostalCode = plz.empty() ? "" : NormalizePostalCode(plz);
  // The search fields are derived last, from the final street, house number and municipality, so
  // that they agree with what is stored whichever source the names came from.
  a.SearchStreet = NormalizeForSearch(a.Street);
  a.SearchCity = NormalizeCity(a.Municipality);
  a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, a.PostalCode);
  a.SourceID = get("apts_id");
  a.ImportedAt = importedAt;
  return a;
}

}  // namespace

const lib::Error& ErrNoRecentFile() {
  static const lib::Error err("could not find recent BEV address file");
  return err;
}

source::SourceConfig Config() {
  return {.ID = "austria",
          .Name = "BEV Adressregister",
          .Country = "AUT",
          .Description = "Österreichisches Adressregister (Bundesamt für Eich- und Vermessungswesen)",
          .DefaultAutoUpdateInterval = 2160};
}

// First days of quarters from this year and the one before, newest first, without those still to
// come. On 15 May 2024 that is 1 April and 1 January 2024, then 1 October, July, April and January
// 2023. discoverDownloadURL relies on this order.
std::vector<lib::Time> CandidateDates(const lib::Time& now) {
  const int year = now.Local().civil().year;
  std::vector<lib::Time> out;
  for (int y : {year, year - 1}) {
    for (int month : {10, 7, 4, 1}) {
      const lib::Time day = lib::Time::DateUTC(y, month, 1);
      if (!(day > now)) out.push_back(day);
    }
  }
  return out;
}

ColumnIndices findColumnIndices(const std::vector<std::string>& header) {
  ColumnIndices cols;
  // Every known key gets an entry, -1 for not found, so that the find() below and the at("gkz") in
  // ParseAndImport cannot miss.
  for (const auto& [key, names] : ColumnNames()) cols.emplace(std::string(key), -1);
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string cell = lib::ToLowerUnicode(lib::TrimSpace(header[i]));
    for (const auto& [key, names] : ColumnNames()) {
      if (std::find(names.begin(), names.end(), cell) == names.end()) continue;
      int& at = cols.find(key)->second;
      // First in the order of the header, not of the list of names: with STRASSENNAME in column 3
      // and STRASSENNAME_KURZ in column 4 the index stays 3. For the other keys a later matching
      // cell replaces an earlier one.
      if (key == "strassenname" && at >= 0) continue;  // the first of the two names
      at = static_cast<int>(i);
    }
  }
  return cols;
}

// The first digit of the code selects the state: "1..." is Burgenland and "9..." is Wien. An empty
// code or any other first character gives an empty name, and the check also keeps the array index
// within 0 to 8.
std::string_view getStateFromGKZ(std::string_view gkz) {
  static constexpr std::string_view kStates[] = {"Burgenland", "Kärnten",  "Niederösterreich",
                                                 "Oberösterreich", "Salzburg", "Steiermark",
                                                 "Tirol",       "Vorarlberg", "Wien"};
  if (gkz.empty() || gkz[0] < '1' || gkz[0] > '9') return {};
  return kStates[gkz[0] - '1'];
}

// Takes the eight digits right before ".zip" as year, month and day: "x_20241001.zip" gives
// "2024-10-01". With no such digits, or digits that form no real date such as 20241399, the day of
// `now` is used instead.
std::string extractDateFromFilename(std::string_view path, const lib::Time& now) {
  // Without a "/" find_last_of gives npos, and adding 1 wraps to 0, so the whole path counts as
  // the name.
  const std::string name = lib::AsciiLower(path.substr(std::min(path.size(), path.find_last_of('/') + 1)));
  constexpr std::string_view kSuffix = ".zip";
  if (name.size() >= 8 + kSuffix.size() && std::string_view(name).ends_with(kSuffix)) {
    const std::string_view digits = std::string_view(name).substr(name.size() - kSuffix.size() - 8, 8);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::string text =
          lib::Sprintf("%s-%s-%s", digits.substr(0, 4), digits.substr(4, 2), digits.substr(6, 2));
      if (lib::ParseDate(text).ok()) return text;
    }
  }
  return source::Today(now);
}

// Returns the number that LoadCSVRecords counted. The name tables are optional, but an archive
// without an address table, or an address table without the GKZ column, is an error found before
// the inserter is created.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return lib::Errorf("failed to open ZIP: %w", zip.error());
  Tables t;
  const zipfile::Entry* addresses = nullptr;
  // One pass over all entries, in whatever order the archive has them; this is why the address
  // table is only remembered here and read afterwards. Several files that match one name table are
  // merged into it, while only the first matching address file is used.
  for (const zipfile::Entry& e : (*zip)->Entries()) {
    if (EndsWithUpper(e.Name, "GEMEINDE.CSV")) {
      loadLookupTable(**zip, e, t.municipalities);
    } else if (EndsWithUpper(e.Name, "STRASSE.CSV")) {
      loadLookupTable(**zip, e, t.streets);
    } else if (EndsWithUpper(e.Name, "ORTSCHAFT.CSV")) {
      loadLookupTable(**zip, e, t.localities);
    } else if (addresses == nullptr && EndsWithUpper(e.Name, "ADRESSE.CSV") &&
               lib::AsciiUpper(e.Name).find("GST") == std::string::npos) {
      // Points at the archive's own entry, so `zip` has to stay open until the import is done.
      addresses = &e;
    }
  }
  source::Report(progress, 5,
                 lib::Sprintf("Načteno %d obcí, %d ulic, %d lokalit", t.municipalities.size(), t.streets.size(),
                              t.localities.size()));
  if (addresses == nullptr) return lib::Error("no ADRESSE.csv file found in archive");
  auto in = (*zip)->Open(addresses->Name);
  if (!in.ok()) return lib::Errorf("failed to open ADRESSE.csv: %w", in.error());
  csv::Reader reader([r = in->get()](char* buf, std::size_t n) { return r->Read(buf, n); }, kDialect);
  std::vector<std::string> header;
  if (lib::Status st = source::ReadCSVHeader(reader, header); !st.ok()) return st.error();
  const ColumnIndices cols = findColumnIndices(header);
  // The one column that cannot be missing: without it ToAddress would turn away every record.
  if (cols.at("gkz") < 0) return lib::Error("required column GKZ not found in ADRESSE.csv");
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so that all rows of one import carry the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  auto count = source::LoadCSVRecords(
      ctx, reader, *ins, {.TotalBytes = std::max<std::int64_t>(addresses->Size, 0)}, progress,
      [&](const std::vector<std::string>& rec) { return ToAddress(Fields{cols, rec}, t, importedAt); });
  if (!count.ok()) return count.error();
  // The conversion above was the last use of the name tables, so their memory is given back before
  // the closing maintenance.
  t = Tables{};
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return *count;
}

// The date is written as eight digits before ".zip", the form extractDateFromFilename reads back
// from the cached file: 1 October 2024 ends in "20241001.zip".
std::string Source::FileURL(const lib::Time& day) const {
  return host() + std::string(kFilePath) + lib::FormatLayout(day, "20060102") + ".zip";
}

// The first date whose file answers is the latest, since the candidates come newest first. A probe
// that fails counts like a file that is not there, so with no connection at all the result is
// ErrNoRecentFile too.
lib::Result<Source::Latest> Source::discoverDownloadURL(const lib::ContextPtr& ctx) const {
  for (const lib::Time& day : CandidateDates(clock().Now())) {
    const std::string url = FileURL(day);
    auto probe = source::CheckURLAvailable(ctx, url);
    if (probe.ok() && probe->Available) return Latest{url, day};
  }
  return ErrNoRecentFile();
}

lib::Result<source::Downloaded> Source::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  source::Report(progress, 0, "Hledání nejnovějšího souboru...");
  auto latest = discoverDownloadURL(ctx);
  if (!latest.ok()) return latest.error();
  source::Report(progress, 5, lib::Sprintf("Stahování dat z %s...", lib::FormatLayout(latest->Date, "02.01.2006")));
  // Keeps the publisher's file name, because Import later finds the file by its prefix and reads
  // the date out of it.
  const std::string dest = (fs::path(cacheDir) / latest->URL.substr(latest->URL.find_last_of('/') + 1)).string();
  if (lib::Status st = source::DownloadPublisherFile(ctx, {.URL = latest->URL, .Dest = dest}, progress, clock()); !st.ok()) {
    return st.error();
  }
  return source::Downloaded{dest, lib::FormatLayout(latest->Date, "2006-01-02")};
}

// An update is available only when the file found is strictly newer than `current`; the same date
// gives false, with the other fields still filled in.
lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  auto latest = discoverDownloadURL(ctx);
  if (!latest.ok()) return lib::Errorf("failed to check for updates: %w", latest.error());
  source::UpdateInfo info{.Available = latest->Date > current,
                          .CurrentDate = current,
                          .LatestDate = latest->Date,
                          .DownloadURL = latest->URL};
  // Asked again because discoverDownloadURL hands back only the address and date. The size is
  // extra information: when this probe fails it is left unset and the check still succeeds.
  if (auto probe = source::CheckURLAvailable(ctx, latest->URL); probe.ok() && probe->Available) {
    info.Size = probe->Size;
  }
  return info;
}

lib::Status Source::Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) {
  return source::ImportNewestCached(
      *base(), ctx, progress, [](std::string_view name) { return name.starts_with(kCachePrefix) && name.ends_with(".zip"); },
      [&](const std::string& path) { return extractDateFromFilename(path, clock().Now()); });
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewHostedSource<Source>(Config(), opts, kDefaultHost, ParseAndImport);
}

}  // namespace kestova::addressdb::austria
