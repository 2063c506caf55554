/*
 * Downloads the register's CSV files and joins them into addresses. Four small tables are read
 * into maps first: municipalities, postal areas, settlements and streets. The house number file is
 * then streamed once, and the references of each record are resolved through those maps, so the
 * maps must be filled before it starts. Columns are found by name, and a missing one reads as
 * empty text instead of failing. The path of the house number file stands for the whole set: the
 * import takes its folder and expects the tables beside it.
 */
#include "server/addressdb/sources/slovenia/slovenia.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "csv/csv.h"
#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/download.h"

namespace kestova::addressdb::slovenia {

namespace fs = std::filesystem;

namespace {

constexpr int kBatchSize = 100'000;
// Counted in inserted addresses, not in records read.
constexpr std::int64_t kProgressEvery = 100'000;
// Applies to each file's download separately, so the set as a whole may take longer.
constexpr lib::Duration kFileTimeout = std::chrono::minutes(30);
// The UTF-8 byte order mark, which may stand before the first header name.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Leading space is left in by the reader; getField trims it when a value is taken.
constexpr csv::Options kDialect{.Separator = ',', .TrimLeadingSpace = false};

std::string getField(const std::vector<std::string>& rec, int i) {
  // An index of -1, as findColumn gives for a missing column, and a record that is too short both
  // read as "". Callers can therefore pass a column index on unchecked.
  if (i < 0 || static_cast<std::size_t>(i) >= rec.size()) return "";
  return std::string(lib::TrimSpace(rec[static_cast<std::size_t>(i)]));
}

// An opened file with its header read.
struct Opened {
  std::int64_t size = 0;  // of the file, bytes
  // Held by pointer because Opened is created before the reader exists.
  std::unique_ptr<csv::Reader> reader;
  std::vector<std::string> header;
};

// Opens the file and consumes its first record as the header, so the caller's next read yields
// data.
lib::Result<Opened> OpenCSV(const std::string& path) {
  auto in = source::OpenInputFile(path);
  if (!in.ok()) return in.error();
  Opened o{in->Size, nullptr, {}};
  o.reader = std::make_unique<csv::Reader>(std::move(in->Source), kDialect);
  auto more = o.reader->Next(o.header);
  // The reader reports the end of the file as success without a record; for a header that is a
  // failure, so an empty file is refused.
  if (more.ok() && !*more) more = lib::Error("EOF");
  if (!more.ok()) return more.error();
  return o;
}

// Every used record of a table file: status "V" and a key. `use` gets the
// key and the record and stores what it keeps.
lib::Status LoadTable(const std::string& path, std::string_view keyColumn,
                      const std::function<void(const std::vector<std::string>& header,
                                               std::function<void(std::string key, const std::vector<std::string>&)>&)>&
                          prepare) {
  auto o = OpenCSV(path);
  if (!o.ok()) return o.error();
  // A missing key or status column is no error: the file is read to its end and the table stays
  // empty.
  const int key = findColumn(o->header, keyColumn);
  const int status = findColumn(o->header, "STATUS");
  std::function<void(std::string, const std::vector<std::string>&)> use;
  // The callback looks up its columns once and sets `use`; leaving it unset means that the records
  // cannot be used.
  prepare(o->header, use);
  std::vector<std::string> rec;
  for (;;) {
    auto more = o->reader->Next(rec);
    if (!more.ok()) {
      // A malformed record is skipped and reading goes on, but a failure of the source itself ends
      // the load, as there is nothing more to read from it.
      if (o->reader->SourceFailed()) return more.error();
      continue;
    }
    if (!*more) return {};
    if (key < 0 || status < 0 || !use) continue;
    // Compared exactly after trimming, so a lower-case "v" does not count.
    if (getField(rec, status) != "V") continue;
    std::string k = getField(rec, key);
    // Blank keys stay out of the maps, so a blank reference in a house number record finds
    // nothing.
    if (k.empty()) continue;
    use(std::move(k), rec);
  }
}

// The lookups for ToAddress. Streets refer to settlements and settlements to municipalities, each
// by the key of the other map.
struct Tables {
  MunicipalityTable municipalities;
  PostalTable postal;
  SettlementTable settlements;
  StreetTable streets;
};

// Positions in the house number file, -1 for a column that is absent.
struct HouseColumns {
  int id, number, addition, settlement, street, postal;
};

// Joins one house number record with the tables. nullopt means that neither a street nor a
// settlement could be named; a missing postal code or municipality does not drop the record.
std::optional<Address> ToAddress(const std::vector<std::string>& rec, const HouseColumns& c, const Tables& t,
                                 const lib::Time& importedAt) {
  // The record's own settlement is the starting point; the street found next may replace it.
  std::string streetName, settlementKey = eidToMid(getField(rec, c.settlement));
  if (auto it = t.streets.find(eidToMid(getField(rec, c.street))); it != t.streets.end()) {
    streetName = it->second.name;
    // The street's settlement takes precedence when it is filled, even if the record names
    // another. With a blank one the record's own key stays.
    if (!it->second.settlementID.empty()) settlementKey = it->second.settlementID;
  }
  std::string settlementName, municipalityName;
  if (auto it = t.settlements.find(settlementKey); it != t.settlements.end()) {
    settlementName = it->second.name;
    // The municipality is reached through the settlement, so an unknown settlement leaves both
    // names empty.
    if (auto m = t.municipalities.find(it->second.municipalityID); m != t.municipalities.end()) {
      municipalityName = m->second;
    }
  }
  std::string postal;
  if (auto it = t.postal.find(eidToMid(getField(rec, c.postal))); it != t.postal.end()) postal = it->second.code;
  if (settlementName.empty() && streetName.empty()) return std::nullopt;

  Address a;
  // The settlement goes into Municipality and the municipality into District. When the latter is
  // unknown, District repeats the settlement name.
  a.Municipality = settlementName;
  a.District = municipalityName.empty() ? settlementName : municipalityName;
  a.Street = streetName;
  std::string house = getField(rec, c.number);
  // Joined without a space before cleaning, so "12" and "a" are passed on as "12a".
  if (std::string addition = getField(rec, c.addition); !addition.empty()) house += addition;
  a.HouseNumber = house.empty() ? "" : CleanHouseNumber(house);
  a.PostalCode = postal.empty() ? "" : NormalizePostalCode(postal);
  a.SearchStreet = NormalizeForSearch(a.Street);
  a.SearchCity = NormalizeCity(a.Municipality);
  // The empty argument is the orientation number, which this source does not fill.
  a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, a.PostalCode);
  a.SourceID = getField(rec, c.id);
  a.ImportedAt = importedAt;
  return a;
}

// Streams the house numbers into the database and returns the number inserted. Each early exit
// from the loop because of cancellation, a failed source or a failed insert rolls the inserter
// back first.
lib::Result<std::int64_t> importHouseNumbers(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                             const Tables& t, const source::ProgressFunc& progress) {
  auto o = OpenCSV(path);
  if (!o.ok()) return o.error();
  const std::int64_t size = o->size;
  const HouseColumns cols{findColumn(o->header, "EID_HISNA_STEVILKA"), findColumn(o->header, "HS_STEVILKA"),
                          findColumn(o->header, "HS_DODATEK"),         findColumn(o->header, "EID_NASELJE"),
                          findColumn(o->header, "EID_ULICA"),          findColumn(o->header, "EID_POSTNI_OKOLIS")};
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return ins.error();
  const lib::Time importedAt = lib::SystemClock().Now();
  std::int64_t count = 0, consumed = 0;
  // Matches the 10 that ParseAndImport has just reported, so the first report from here must be
  // higher.
  int last = 10;
  std::vector<std::string> rec;
  for (;;) {
    // Looked at before each record, so a cancelled import stops without reading on.
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    auto more = o->reader->Next(rec);
    if (!more.ok()) {
      // A malformed record is passed over; it adds nothing to `consumed`.
      if (!o->reader->SourceFailed()) continue;
      (void)ins->Rollback();
      return more.error();
    }
    if (!*more) {
      // The end of the file: the count is returned only once the inserter has closed successfully.
      if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) return st.error();
      return count;
    }
    // One more byte per field stands for the separator or line end. Quotes are not counted, so
    // this is an estimate. It comes before ToAddress so that skipped records count as read too.
    for (const std::string& field : rec) consumed += static_cast<std::int64_t>(field.size()) + 1;
    std::optional<Address> a = ToAddress(rec, cols, t, importedAt);
    if (!a) continue;
    if (lib::Status st = ins->Insert(*a); !st.ok()) {
      (void)ins->Rollback();
      return st.error();
    }
    ++count;
    // A size of 0, as a pipe may give, would make the division below meaningless, so nothing is
    // reported then.
    if (count % kProgressEvery == 0 && progress && size >= 1) {
      // Maps the share read onto 10 to 95: at half of the file 0.5 * 85 is 42.5, cut to 42, which
      // gives 52.
      const int p =
          std::min<int>(95, 10 + static_cast<int>(static_cast<double>(consumed) / static_cast<double>(size) * 85));
      // Reports only a rise, so the same percentage is not sent twice.
      if (p > last) {
        last = p;
        progress(p, std::to_string(count));
      }
    }
  }
}

}  // namespace

// Returns the position of the first header cell that matches, ignoring ASCII case and surrounding
// space, or -1.
int findColumn(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string_view cell = header[i];
    // The mark is removed before trimming and comparing; otherwise a first column such as "OB_MID"
    // would not be found in a file that begins with one.
    if (cell.size() > 2 && cell.starts_with(kBOM)) cell.remove_prefix(kBOM.size());
    if (lib::EqualFoldAscii(lib::TrimSpace(cell), name)) return static_cast<int>(i);
  }
  return -1;
}

// Cuts the key used by the tables out of a longer identifier: from 18 characters on, the eight
// that follow the first nine. "100000000123456789" gives "12345678". Anything shorter is returned
// whole, so a key that is already short passes through.
std::string eidToMid(std::string_view eid) {
  if (eid.size() >= 18) return std::string(eid.substr(9, 8));
  return std::string(eid);
}

lib::Status loadMunicipalities(const std::string& path, MunicipalityTable& out) {
  return LoadTable(path, "OB_MID", [&](const std::vector<std::string>& h, auto& use) {
    const int name = findColumn(h, "OB_UIME");
    // Returning without setting `use` makes LoadTable ignore the records, so the table stays empty
    // and the load still succeeds.
    if (name < 0) return;
    // The column index is captured by value because this function runs after the enclosing one has
    // returned; `out` belongs to the caller and may be held by reference.
    use = [&out, name](std::string key, const std::vector<std::string>& rec) {
      std::string n = getField(rec, name);
      // A key that occurs again overwrites the earlier name, while a record with a blank name
      // leaves it untouched.
      if (!n.empty()) out[std::move(key)] = std::move(n);
    };
  });
}

lib::Status loadPostalAreas(const std::string& path, PostalTable& out) {
  return LoadTable(path, "PT_MID", [&](const std::vector<std::string>& h, auto& use) {
    const int code = findColumn(h, "PT_ID"), name = findColumn(h, "PT_UIME");
    // Set without a check of the columns, unlike in the other tables: an entry with a blank code
    // just gives the address no postal code.
    use = [&out, code, name](std::string key, const std::vector<std::string>& rec) {
      out[std::move(key)] = {getField(rec, code), getField(rec, name)};
    };
  });
}

lib::Status loadSettlements(const std::string& path, SettlementTable& out) {
  return LoadTable(path, "NA_MID", [&](const std::vector<std::string>& h, auto& use) {
    const int name = findColumn(h, "NA_UIME"), municipality = findColumn(h, "OB_MID");
    if (name < 0) return;
    use = [&out, name, municipality](std::string key, const std::vector<std::string>& rec) {
      std::string n = getField(rec, name);
      // A blank name drops the settlement, a blank municipality key does not; ToAddress then finds
      // no municipality and falls back to the settlement name.
      if (!n.empty()) out[std::move(key)] = {std::move(n), getField(rec, municipality)};
    };
  });
}

lib::Status loadStreets(const std::string& path, StreetTable& out) {
  return LoadTable(path, "UL_MID", [&](const std::vector<std::string>& h, auto& use) {
    const int name = findColumn(h, "UL_UIME"), settlement = findColumn(h, "NA_MID");
    if (name < 0) return;
    use = [&out, name, settlement](std::string key, const std::vector<std::string>& rec) {
      std::string n = getField(rec, name);
      // The settlement key may be blank here, in which case ToAddress keeps the one from the house
      // number record.
      if (!n.empty()) out[std::move(key)] = {std::move(n), getField(rec, settlement)};
    };
  });
}

// Loads the four tables from `dir`, then the house numbers. The tables share no state while
// loading, but all of them have to be complete before the last step.
lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& dir,
                                         const source::ProgressFunc& progress) {
  auto in = [&](std::string_view name) { return (fs::path(dir) / name).string(); };
  Tables t;
  source::Report(progress, 5, "Načítání obcí...");
  // A table that cannot be read ends the import here, before an inserter exists, so no address has
  // been written yet.
  if (lib::Status st = loadMunicipalities(in("OB.csv"), t.municipalities); !st.ok()) {
    return lib::Errorf("failed to load municipalities: %w", st.error());
  }
  source::Report(progress, 6, "Načítání poštovních oblastí...");
  if (lib::Status st = loadPostalAreas(in("PT.csv"), t.postal); !st.ok()) {
    return lib::Errorf("failed to load postal areas: %w", st.error());
  }
  source::Report(progress, 7, "Načítání sídel...");
  if (lib::Status st = loadSettlements(in("NA.csv"), t.settlements); !st.ok()) {
    return lib::Errorf("failed to load settlements: %w", st.error());
  }
  source::Report(progress, 8, "Načítání ulic...");
  if (lib::Status st = loadStreets(in("UL.csv"), t.streets); !st.ok()) {
    return lib::Errorf("failed to load streets: %w", st.error());
  }
  source::Report(progress, 10, "Import adres...");
  // From here progress continues from 10, and errors are passed on without a further prefix.
  return importHouseNumbers(ctx, db, in(kHouseNumbersFile), t, progress);
}

source::SourceConfig Config() {
  return {.ID = "slovenia",
          .Name = "Register prostorskih enot",
          .Country = "SVN",
          .Description = "Slovenian Spatial Units Register (GURS)",
          .DefaultAutoUpdateInterval = 720};
}

// Fetches the files one after another into the cache directory, under their own names so that the
// import finds them there. The first failure ends the download with the label of the file
// concerned.
lib::Result<source::Downloaded> Source::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  int i = 0;
  for (const File& f : kFiles) {
    // Each file starts 20 higher than the one before: 0, 20, 40 and so on.
    source::Report(progress, i++ * 20, lib::Sprintf("Stahování %s...", f.Label));
    lib::Status st = source::DownloadFile(ctx, {.URL = FileURL(f.Name),
                                                .DestPath = (fs::path(cacheDir) / f.Name).string(),
                                                .MaxRetries = 3,
                                                .Timeout = kFileTimeout,
                                                .ProgressStart = 5,
                                                .ProgressEnd = 95,
                                                .Clock = &clock()});
    if (!st.ok()) return lib::Errorf("download failed for %s: %w", f.Label, st.error());
  }
  // Names the house number file alone; the import derives the folder of the other tables from it.
  return source::Downloaded{(fs::path(cacheDir) / kHouseNumbersFile).string(), source::Today(clock().Now())};
}

lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  // The house number file stands for the whole set; the other tables are not probed.
  const std::string url = FileURL(kHouseNumbersFile);
  auto probe = source::CheckURLAvailable(ctx, url);
  if (!probe.ok()) return lib::Errorf("failed to check for updates: %w", probe.error());
  // Availability means that the file can be reached, not that it is newer than `current`. The
  // latest date is the time of the check.
  return source::UpdateInfo{.Available = probe->Available,
                            .CurrentDate = current,
                            .LatestDate = clock().Now(),
                            .DownloadURL = url,
                            .Size = probe->Available ? probe->Size : 0};
}

lib::Status Source::Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) {
  // Accepts the house number file alone among the cached names, so that one of the tables is not
  // taken for the newest data. The date given to the import is today by the source's clock.
  return source::ImportNewestCached(
      *base(), ctx, progress, [](std::string_view name) { return name == kHouseNumbersFile; },
      [&](const std::string&) { return source::Today(clock().Now()); });
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewHostedSource<Source>(
      Config(), opts, kDefaultHost,
      [](const lib::ContextPtr& ctx, Database& db, const std::string& path, const source::ProgressFunc& progress) {
        // The hosted source passes a file path while ParseAndImport wants the folder, so the file
        // name is cut off here.
        return ParseAndImport(ctx, db, fs::path(path).parent_path().string(), progress);
      });
}

}  // namespace kestova::addressdb::slovenia
