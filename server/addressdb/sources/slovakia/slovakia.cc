/*
 * Finds the CSV file of the address register through a dataset search on the portal, downloads it
 * and loads it into an address database. The search runs anew for a download and for an update
 * check, so neither relies on a remembered address. Importing is separate from both: it needs a
 * path, reads the file as a stream and turns each record into an Address by column position,
 * leaving out those that name no municipality. Errors come back as results, with text put in front
 * that tells which step failed.
 */
#include "server/addressdb/sources/slovakia/slovakia.h"

#include <filesystem>
#include <vector>

#include "csv/csv.h"
#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/csv_import.h"
#include "server/addressdb/source/download.h"
#include "server/addressdb/source/country.h"

namespace kestova::addressdb::slovakia {

namespace fs = std::filesystem;

namespace {

constexpr int kBatchSize = 100'000;

// The portal's answer as far as it is read.
struct Distribution {
  // Searched for the word that marks the full list; an absent title is empty and so does not
  // match.
  std::string Title;
  std::string DownloadURL;
  // Matched by substring, so "text/CSV" counts as CSV too.
  std::string Format;
};

// The text at `key` of `obj`, "" when absent or null; another type fails.
lib::Result<std::string> TextAt(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  // An absent key and a JSON null read alike, so a distribution without a title or format stays in
  // the list and simply fails to match later.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return lib::Errorf("%s: expected a string, got %s", key, v->type_name());
  return v->as_string();
}

// The list at `key` of `obj`, empty when absent or null; another type fails.
lib::Result<const json::Value::Array*> ListAt(const json::Value& obj, std::string_view key) {
  // Static because the caller gets a pointer to it, which has to outlive this call.
  static const json::Value::Array kNone;
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return &kNone;
  if (!v->is_array()) return lib::Errorf("%s: expected an array, got %s", key, v->type_name());
  // Points into `obj`, so the parsed document must live as long as the list is used.
  return &v->as_array();
}

// The first item's distributions; nullopt when the answer holds no item.
lib::Result<std::optional<std::vector<Distribution>>> ParseAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return lib::Errorf("expected an object, got %s", doc->type_name());
  auto items = ListAt(*doc, "items");
  if (!items.ok()) return items.error();
  // The whole list is checked although the first item alone is read: a malformed second item also
  // fails the answer.
  for (const json::Value& item : **items) {
    if (!item.is_object()) return lib::Errorf("items: expected an object, got %s", item.type_name());
  }
  // nullopt is kept apart from an empty vector so that the caller can tell a missing dataset from
  // one without distributions.
  if ((*items)->empty()) return std::optional<std::vector<Distribution>>();
  auto list = ListAt((*items)->front(), "distributions");
  if (!list.ok()) return list.error();
  std::vector<Distribution> out;
  for (const json::Value& d : **list) {
    if (!d.is_object()) return lib::Errorf("distributions: expected an object, got %s", d.type_name());
    Distribution dist;
    // Pairs each JSON key with the member it fills, so the three texts share one type check and
    // one error path.
    for (auto [key, field] : {std::pair{"title", &dist.Title}, std::pair{"downloadUrl", &dist.DownloadURL},
                              std::pair{"format", &dist.Format}}) {
      auto text = TextAt(d, key);
      if (!text.ok()) return text.error();
      *field = std::move(*text);
    }
    out.push_back(std::move(dist));
  }
  return std::optional(std::move(out));
}

// The scheme and host of `url`: what comes before its path.
std::string Origin(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return std::string(url.substr(0, path));
}

// Does not check the index: the record must have more than `i` fields, which ToAddress ensures
// before its first call.
std::string FieldAt(const std::vector<std::string>& rec, std::size_t i) {
  return std::string(lib::TrimSpace(rec[i]));
}

// Maps one record by position; nullopt tells the loader to leave the record out. A tenth field,
// such as the one after the postal code, is not read.
std::optional<Address> ToAddress(const std::vector<std::string>& rec, const lib::Time& importedAt) {
  // The highest index used below is 8, so nine fields are enough for each FieldAt call.
  if (rec.size() < kColumns) return std::nullopt;
  Address a;
  a.Municipality = FieldAt(rec, 3);
  // A municipality of nothing but spaces is empty after trimming and drops the record; the other
  // fields may be blank.
  if (a.Municipality.empty()) return std::nullopt;
  a.SourceID = FieldAt(rec, 0);
  a.Region = FieldAt(rec, 1);
  a.District = FieldAt(rec, 2);
  a.MunicipalPart = FieldAt(rec, 4);
  a.Street = FieldAt(rec, 5);
  const std::string house = FieldAt(rec, 6);
  // Blank stays blank and skips the cleaning; "007" comes out as "7".
  a.HouseNumber = house.empty() ? "" : CleanHouseNumber(house);
  a.OrientationNum = FieldAt(rec, 7);
  const std::string postal = FieldAt(rec, 8);
  a.PostalCode = postal.empty() ? "" : NormalizePostalCode(postal);
  a.SearchStreet = NormalizeForSearch(a.Street);
  a.SearchCity = NormalizeCity(a.Municipality);
  // Built from the cleaned house number and postal code, so it has to follow their assignment.
  a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, a.OrientationNum, a.Municipality, a.PostalCode);
  a.ImportedAt = importedAt;
  return a;
}

}  // namespace

// The description takes its host from kDefaultHost, cut after "://", so it stays the same when the
// options name another host.
source::SourceConfig Config() {
  return {.ID = "slovakia",
          .Name = "Register adries SR",
          .Country = "SVK",
          .Description = "Register adries Slovenskej republiky (" +
                         std::string(kDefaultHost.substr(kDefaultHost.find("://") + 3)) + ")",
          .DefaultAutoUpdateInterval = 720};
}


// Posts the fixed search body, reads the first item's distributions and picks one CSV among them.
// Both download and checkUpdates go through here and put their own prefix before its errors.
lib::Result<std::string> Source::discoverDownloadURL(const lib::ContextPtr& ctx) const {
  // No time-out of its own: the caller's context bounds the search.
  static const httpclient::Client client({.Timeout = lib::Duration::zero()});
  const std::string url = host() + std::string(kSearchPath);
  // Origin is derived from the request's own URL, so it follows a host set in the options.
  httpclient::Request req{.Method = "POST",
                          .URL = url,
                          .Header = {{"Content-Type", "application/json"}, {"Origin", Origin(url)}},
                          .Body = std::string(kSearchBody)};
  auto res = client.Do(ctx, req);
  if (!res.ok()) return lib::Errorf("failed to query data portal: %w", res.error());
  if (res->Status != 200) return lib::Errorf("data portal returned status %d", res->Status);
  auto dists = ParseAnswer(res->Body);
  if (!dists.ok()) return lib::Errorf("failed to parse API response: %w", dists.error());
  if (!*dists) return lib::Error("dataset not found");
  // Points into `dists`, which therefore has to stay alive until the URL is copied out at the end.
  const Distribution* pick = nullptr;
  for (const Distribution& d : **dists) {
    if (d.Format.find("CSV") == std::string::npos) continue;
    // The first CSV titled "všetky" wins at once; until then the first CSV seen is held as a
    // fallback. With "Zmeny" before "Adresy - všetky", both CSV, the second is picked.
    if (d.Title.find("všetky") != std::string::npos) {
      pick = &d;
      break;
    }
    if (pick == nullptr) pick = &d;
  }
  if (pick == nullptr) return lib::Error("no CSV distribution found in dataset");
  // Only web addresses are fetched.
  const std::size_t colon = pick->DownloadURL.find("://");
  // A URL without "://", an empty one included, leaves the scheme empty and is refused by the next
  // check.
  const std::string scheme = colon == std::string::npos ? "" : pick->DownloadURL.substr(0, colon);
  if (!lib::EqualFoldAscii(scheme, "http") && !lib::EqualFoldAscii(scheme, "https")) {
    return lib::Errorf("unsupported download URL scheme: %s", scheme);
  }
  return pick->DownloadURL;
}

lib::Result<source::Downloaded> Source::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  source::Report(progress, 0, "Zjišťování aktuální URL...");
  auto url = discoverDownloadURL(ctx);
  if (!url.ok()) return lib::Errorf("failed to discover download URL: %w", url.error());
  source::Report(progress, 2, "Stahování konsolidovaných dat...");
  // The name is fixed, whatever the portal calls the file, so a later download has the same
  // destination.
  const std::string dest = (fs::path(cacheDir) / kFileName).string();
  if (lib::Status st = source::DownloadPublisherFile(
          ctx, {.URL = *url, .Dest = dest, .ProgressStart = 2, .ProgressEnd = 98}, progress, clock()); !st.ok()) {
    return st.error();
  }
  // The portal's answer is not read for a date, so the day of the download by the source's clock
  // serves as the date of the data.
  return source::Downloaded{dest, source::Today(clock().Now())};
}

lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  auto url = discoverDownloadURL(ctx);
  if (!url.ok()) return lib::Errorf("failed to check for updates: %w", url.error());
  // Finding a URL is enough to offer an update: no dates are compared, and the latest date is
  // simply the present moment.
  source::UpdateInfo info{.Available = true, .CurrentDate = current, .LatestDate = clock().Now(), .DownloadURL = *url};
  // The probe merely adds the size; if it fails, the update is still offered.
  if (auto probe = source::CheckURLAvailable(ctx, *url); probe.ok() && probe->Available) info.Size = probe->Size;
  return info;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto file = source::OpenInputFile(path);
  if (!file.ok()) return lib::Errorf("failed to open CSV: %w", file.error());
  csv::Reader reader(std::move(file->Source), {.Separator = ';', .TrimLeadingSpace = true});
  std::vector<std::string> header;
  if (lib::Status st = source::ReadCSVHeader(reader, header); !st.ok()) return st.error();
  // Checks the number of columns and not their names, so a renamed header passes while a reordered
  // one would fill the wrong fields.
  if (header.size() < kColumns) {
    return lib::Errorf("invalid CSV format: expected at least %d columns, got %d", kColumns, header.size());
  }
  // Created after the header has been accepted, so a file with too few columns starts no insert.
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so the addresses of one import share the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  auto count = source::LoadCSVRecords(ctx, reader, *ins, {.TotalBytes = file->Size}, progress,
                                      [&](const std::vector<std::string>& rec) { return ToAddress(rec, importedAt); });
  if (!count.ok()) return count.error();
  // Reached when loading succeeded; the count is returned only if this step succeeds as well.
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return *count;
}

// Hands ParseAndImport to the hosted source as its import step, beside the default host.
std::shared_ptr<Source> New(Options opts) {
  return source::NewHostedSource<Source>(Config(), opts, kDefaultHost, ParseAndImport);
}

}  // namespace kestova::addressdb::slovakia
