/*
 * Streams address points out of the GML entries of a ZIP into the address database. ParseAndImport
 * goes through the entries, and processGMLFile reads each token by token, collecting localities
 * and streets by their ids. Address points refer to those ids and are resolved as soon as the
 * reference is read, so a locality or street has to precede the points that use it within the same
 * entry. One batch inserter spans all entries; it is closed at the end, or rolled back on
 * cancellation or a failed insert.
 */
#include "server/addressdb/sources/poland/poland.h"

#include <map>
#include <unordered_map>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/country.h"
#include "zipfile/zipfile.h"

namespace kestova::addressdb::poland {

namespace {

constexpr int kBatchSize = 100'000;
constexpr std::int64_t kCancelEveryTokens = 10'000;

// The code is kept beside the name because the region is derived from its first two digits.
struct localityInfo {
  std::string Name;
  std::string TERYTGminy;
};

// What one address point gathers.
struct Point {
  std::string ID, Locality, LocalityCode, Street, HouseNumber, PostalCode;
};

lib::Status insertAddress(const Point& p, BatchInserter& ins, const lib::Time& importedAt) {
  Address a;
  // A code starting with "14" gives "mazowieckie"; a missing or unknown one gives an empty region,
  // and the address is still written.
  a.Region = std::string(getVoivodeshipFromTERYT(p.LocalityCode));
  a.Municipality = p.Locality;
  a.Street = p.Street;
  a.HouseNumber = p.HouseNumber.empty() ? "" : CleanHouseNumber(p.HouseNumber);
  a.PostalCode = p.PostalCode.empty() ? "" : NormalizePostalCode(p.PostalCode);
  a.SearchStreet = NormalizeForSearch(p.Street);
  a.SearchCity = NormalizeCity(p.Locality);
  a.SearchFull = BuildSearchFull(p.Street, a.HouseNumber, "", p.Locality, a.PostalCode);
  a.SourceID = p.ID;
  a.ImportedAt = importedAt;
  return ins.Insert(a);
}

// How reading one entry ended.
struct EntryResult {
  std::int64_t Count = 0;
  lib::Status Status;
  // Tells a database error, which ends the whole import, from an entry that cannot be opened or
  // read, which is skipped.
  bool InsertFailed = false;
};

EntryResult processGMLFile(const lib::ContextPtr& ctx, const zipfile::Archive& zip, const zipfile::Entry& entry,
                           BatchInserter& ins, const lib::Time& importedAt) {
  EntryResult out;
  auto in = zip.Open(entry.Name);
  if (!in.ok()) {
    out.Status = lib::Errorf("failed to open GML file: %w", in.error());
    return out;
  }
  // The reader pulls its bytes through a raw pointer to the stream, so `in` must live as long as
  // `reader`.
  source::XMLReader reader([r = in->get()](char* buf, std::size_t n) { return r->Read(buf, n); });
  std::unordered_map<std::string, localityInfo> localities;
  std::unordered_map<std::string, std::string> streets;
  // Reserving up front avoids repeated rehashing while the tables grow.
  localities.reserve(50'000);
  streets.reserve(100'000);

  // These flags say which feature the current text belongs to, since names alone do not settle it.
  // They are set at a feature's start tag and cleared at its end tag.
  bool inPoint = false, inLocality = false, inStreet = false;
  Point point;
  std::string featureID;
  localityInfo locality;
  std::string streetName;
  source::XMLToken tok;
  // Counting from 1 puts the first check at token 10,000. Shorter entries rely on the caller's
  // check before each entry.
  for (std::int64_t tokens = 1;; ++tokens) {
    if (tokens % kCancelEveryTokens == 0 && ctx->Done()) {
      out.Status = ctx->Err();
      return out;
    }
    auto more = reader.Next(tok);
    if (!more.ok()) {
      out.Status = more.error();
      return out;
    }
    if (!*more) return out;
    const std::string_view name = tok.Local();
    switch (tok.Kind) {
      case source::XMLToken::Start:
        if (name == "AD_PunktAdresowy") {
          // Clears what the previous point left, or a point without a street would inherit the
          // last one.
          point = Point{};
          inPoint = true;
        } else if (name == "AD_Miejscowosc") {
          featureID = getGmlID(tok);
          locality = localityInfo{};
          inLocality = true;
        } else if (name == "AD_UlicaPlac") {
          featureID = getGmlID(tok);
          streetName.clear();
          inStreet = true;
        } else if (name == "miejscowosc" && inPoint) {
          // A reference "#M1" is looked up as "M1". If it is not found, Locality stays empty and
          // the point is dropped at its end tag.
          const std::string ref = getXlinkHref(tok);
          if (auto it = localities.find(ref); !ref.empty() && it != localities.end()) {
            point.Locality = it->second.Name;
            point.LocalityCode = it->second.TERYTGminy;
          }
        } else if (name == "ulica2" && inPoint) {
          const std::string ref = getXlinkHref(tok);
          // An unknown street only leaves the field empty; the address is still written.
          if (auto it = streets.find(ref); !ref.empty() && it != streets.end()) point.Street = it->second;
        }
        break;
      case source::XMLToken::Text: {
        const std::string_view current = reader.CurrentElement();
        const std::string_view text = lib::TrimSpace(tok.Data);
        if (text.empty() || current.empty()) break;
        if (inLocality) {
          // The first non-blank name wins, while a later code replaces an earlier one.
          if (current == "nazwa" && locality.Name.empty()) locality.Name = text;
          if (current == "TERYTGminy") locality.TERYTGminy = text;
        } else if (inStreet) {
          if (current == "nazwaPelna" && streetName.empty()) streetName = text;
        } else if (inPoint) {
          // Only the first `lokalnyId` inside a point is taken; postcode and number keep the last
          // value seen.
          if (current == "lokalnyId" && point.ID.empty()) point.ID = text;
          if (current == "kodPocztowy") point.PostalCode = text;
          if (current == "numerPorzadkowy") point.HouseNumber = text;
        }
        break;
      }
      case source::XMLToken::End:
        if (name == "AD_Miejscowosc") {
          // Stored at the end tag, when name and code have both been read. A feature without an id
          // or name is left out, and a repeated id replaces the earlier entry.
          if (!featureID.empty() && !locality.Name.empty()) localities[featureID] = locality;
          featureID.clear();
          inLocality = false;
        } else if (name == "AD_UlicaPlac") {
          if (!featureID.empty() && !streetName.empty()) streets[featureID] = streetName;
          featureID.clear();
          inStreet = false;
        } else if (name == "AD_PunktAdresowy") {
          inPoint = false;
          // `break` leaves the switch, not the loop: the point is neither written nor counted, and
          // reading goes on.
          if (point.Locality.empty()) break;
          if (lib::Status st = insertAddress(point, ins, importedAt); !st.ok()) {
            // Count holds the rows this entry has already written, so a failure on its third
            // address reports record 2.
            out.Status = lib::Errorf("insert failed at record %d: %w", out.Count, st.error());
            out.InsertFailed = true;
            return out;
          }
          ++out.Count;
        }
        break;
    }
  }
}

bool IsGML(std::string_view name) { return lib::AsciiLower(name).ends_with(".gml"); }

}  // namespace

source::SourceConfig Config() {
  return {.ID = "poland",
          .Name = "PRG - Państwowy Rejestr Granic",
          .Country = "POL",
          .Description = "Państwowy Rejestr Granic i Powierzchni Jednostek Podziałów Terytorialnych Kraju (Geoportal)",
          .DefaultAutoUpdateInterval = 720};
}

std::string_view getVoivodeshipFromTERYT(std::string_view teryt) {
  // Allocated once and never freed, so no destructor runs at exit. The returned views refer to
  // string literals and outlive the call.
  static const auto* table = new std::map<std::string_view, std::string_view>{
      {"02", "dolnośląskie"}, {"04", "kujawsko-pomorskie"}, {"06", "lubelskie"},
      {"08", "lubuskie"},     {"10", "łódzkie"},            {"12", "małopolskie"},
      {"14", "mazowieckie"},  {"16", "opolskie"},           {"18", "podkarpackie"},
      {"20", "podlaskie"},    {"22", "pomorskie"},          {"24", "śląskie"},
      {"26", "świętokrzyskie"}, {"28", "warmińsko-mazurskie"}, {"30", "wielkopolskie"},
      {"32", "zachodniopomorskie"}};
  if (teryt.size() < 2) return {};
  auto it = table->find(teryt.substr(0, 2));
  return it == table->end() ? std::string_view() : it->second;
}

std::string getGmlID(const source::XMLToken& start) {
  const std::string* id = start.Attr("id");
  return id == nullptr ? std::string() : *id;
}

std::string getXlinkHref(const source::XMLToken& start) {
  const std::string* href = start.Attr("href");
  if (href == nullptr) return {};
  // Drops the "#" of a reference so that it equals the key taken from the feature's id; other
  // forms are returned unchanged.
  return href->starts_with('#') ? href->substr(1) : *href;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return lib::Errorf("failed to open ZIP: %w", zip.error());
  std::vector<const zipfile::Entry*> gml;
  for (const zipfile::Entry& e : (*zip)->Entries()) {
    if (IsGML(e.Name)) gml.push_back(&e);
  }
  // Checked before the inserter is created, so an archive without GML entries leaves the database
  // untouched.
  if (gml.empty()) return lib::Error("no GML files found in archive");
  const int n = static_cast<int>(gml.size());
  source::Report(progress, 5, lib::Sprintf("Nalezeno %d GML souborů", n));
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so all addresses of a run carry the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  std::int64_t total = 0;
  for (int k = 0; k < n; ++k) {
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    // The entries share the range from 5 to below 95. With four of them the reports are 5, 27, 50
    // and 72, so the 96 that follows never goes backwards.
    source::Report(progress, 5 + k * 90 / n, lib::Sprintf("Zpracování %d/%d: %s", k + 1, n, gml[k]->Name));
    EntryResult r = processGMLFile(ctx, **zip, *gml[k], *ins, importedAt);
    if (r.Status.ok()) {
      total += r.Count;
      continue;
    }
    // Cancellation inside an entry also arrives as a failed status. It has to be recognised before
    // the status is treated as damage, or the loop would carry on to the next entry.
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    if (r.InsertFailed) {
      (void)ins->Rollback();
      return r.Status.error();
    }
    // A damaged entry is given up; the next one follows.
  }
  source::Report(progress, 96, lib::Sprintf("Finalizace %d adres...", total));
  // The import counts as successful only once the inserter has closed without an error.
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return total;
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování PRG dat...",
                               .Timeout = std::chrono::hours(2),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::poland
