/*
 * Imports Dutch addresses from a ZIP of XML files by joining three kinds of object. A first pass
 * over the archive fills two tables in memory, place names by identifier and public spaces by
 * identifier, each space with the identifier of its place. A second pass streams the number
 * designations, looks up street and town through those tables and inserts one address at a time.
 * The tables must be complete before the second pass, because a designation whose street and town
 * are both unknown is skipped and not tried again.
 */
#include "server/addressdb/sources/netherlands/netherlands.h"

#include <algorithm>
#include <array>
#include <optional>

#include "lib/format.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/publisher.h"
#include "zipfile/zipfile.h"

namespace kestova::addressdb::netherlands {

namespace {

constexpr int kBatchSize = 100'000;

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `word` must be in lower case, as it is searched for in the lowered name. The whole entry name is
// searched, including a folder part.
bool IsXMLOf(const zipfile::Entry& e, std::string_view word) {
  const std::string lower = Lower(e.Name);
  return !e.Folder && lower.ends_with(".xml") && lower.find(word) != std::string::npos;
}

// Opens `entry` and hands it to `read`; an entry that cannot be opened is passed over.
template <typename Fn>
void WithEntry(const zipfile::Archive& zip, const zipfile::Entry& entry, Fn read) {
  auto in = zip.Open(entry.Name);
  if (!in.ok()) return;
  // The byte source borrows the open entry through a raw pointer, so `read` must finish with it
  // before it returns.
  read([r = in->get()](char* buf, std::size_t n) { return r->Read(buf, n); });
}

// An empty `b` means that there is no second name to match.
bool Is(const source::XMLToken& t, source::XMLToken::KindT kind, std::string_view a, std::string_view b = {}) {
  return t.Kind == kind && (t.Local() == a || (!b.empty() && t.Local() == b));
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "netherlands",
          .Name = "BAG (Kadaster)",
          .Country = "NLD",
          .Description = "Basisregistratie Adressen en Gebouwen (Kadaster)",
          .DefaultAutoUpdateInterval = 720};
}

// Collects identifier and name between the start and end tags and stores them at the end tag. An
// identifier that occurs again, in this file or a later one, replaces the earlier name.
void loadWoonplaatsen(source::XMLByteSource in, PlaceTable& places) {
  bool inside = false;
  std::string id;
  std::string name;
  source::WalkXML(std::move(in), {}, [&](const source::XMLToken& t, std::string_view cur) {
    if (Is(t, source::XMLToken::Start, "Woonplaats")) {
      inside = true;
      id.clear();
      name.clear();
    } else if (Is(t, source::XMLToken::End, "Woonplaats")) {
      // A place without identifier or name is left out, so the table holds no empty names.
      if (inside && !id.empty() && !name.empty()) places[id] = name;
      inside = false;
    } else if (t.Kind == source::XMLToken::Text && inside) {
      const std::string_view text = source::TrimmedText(t);
      if (text.empty()) return true;
      // The first text that is not blank wins; later elements of the same name inside the object
      // are ignored.
      if (cur == "identificatie" && id.empty()) id = text;
      if (cur == "naam" && name.empty()) name = text;
    }
    return true;
  });
}

// Works like the place reader, but must also tell apart two identifiers with the same tag name:
// the object's own and the one inside the reference to its place.
void loadOpenbareRuimtes(source::XMLByteSource in, PublicSpaceTable& spaces) {
  bool inside = false;
  bool inRef = false;
  std::string id;
  openbareRuimteInfo info;
  source::WalkXML(std::move(in), {}, [&](const source::XMLToken& t, std::string_view cur) {
    if (Is(t, source::XMLToken::Start, "OpenbareRuimte")) {
      inside = true;
      id.clear();
      info = {};
    } else if (Is(t, source::XMLToken::End, "OpenbareRuimte")) {
      // A space without name or place is stored too; the lookup later copes with either being
      // empty.
      if (inside && !id.empty()) spaces[id] = info;
      inside = false;
    } else if (Is(t, source::XMLToken::Start, "ligtIn", "WoonplaatsRef")) {
      inRef = true;
    } else if (Is(t, source::XMLToken::End, "ligtIn", "WoonplaatsRef")) {
      inRef = false;
    } else if (t.Kind == source::XMLToken::Text && inside) {
      const std::string_view text = source::TrimmedText(t);
      if (text.empty()) return true;
      if (cur == "naam" && info.Naam.empty()) info.Naam = text;
      if (cur == "identificatie") {
        // Inside the reference the identifier is that of the place, outside it the object's own.
        std::string& to = inRef ? info.WoonplaatsID : id;
        if (to.empty()) to = text;
      }
    }
    return true;
  });
}

// Streams the designations and passes each finished address to `insert`, so memory use does not
// grow with their number. Returns how many were inserted, or an error when the context is done or
// an insert fails.
lib::Result<std::int64_t> processNummeraanduidingen(const lib::ContextPtr& ctx, source::XMLByteSource in,
                                                    const InsertFunc& insert, const lib::Time& importedAt,
                                                    const PlaceTable& places, const PublicSpaceTable& spaces) {
  bool inside = false;
  bool inRef = false;
  nummeraanduidingRecord r;
  std::int64_t count = 0;
  source::XMLReader reader(std::move(in));
  source::XMLToken t;
  for (;;) {
    // Checked for each token, so a cancelled import stops in the middle of a large file.
    if (ctx->Done()) return ctx->Err().error();
    auto more = reader.Next(t);
    // The end of the input and a read error both end the loop with the count reached so far.
    if (!more.ok() || !*more) return count;
    if (Is(t, source::XMLToken::Start, "Nummeraanduiding")) {
      inside = true;
      // Clears the record, so that no field of the previous designation carries over to one that
      // lacks it.
      r = {};
    } else if (Is(t, source::XMLToken::End, "Nummeraanduiding")) {
      if (!inside) continue;
      inside = false;
      std::string street;
      std::string town;
      // Two lookups in a row: the designation names its public space, and that space names its
      // place. An unknown space leaves both names empty, an unknown place only the town.
      if (auto sp = spaces.find(r.OpenbareRuimteID); sp != spaces.end()) {
        street = sp->second.Naam;
        if (auto pl = places.find(sp->second.WoonplaatsID); pl != places.end()) town = pl->second;
      }
      // One of the two names is enough to keep the address.
      if (street.empty() && town.empty()) continue;
      if (lib::Status st = insert(convertToAddress(r, street, town, importedAt)); !st.ok()) return st.error();
      // Counted only after the insert has succeeded.
      ++count;
    } else if (Is(t, source::XMLToken::Start, "ligtAan", "OpenbareRuimteRef")) {
      inRef = true;
    } else if (Is(t, source::XMLToken::End, "ligtAan", "OpenbareRuimteRef")) {
      inRef = false;
    } else if (t.Kind == source::XMLToken::Text && inside) {
      const std::string_view text = source::TrimmedText(t);
      const std::string_view cur = reader.CurrentElement();
      if (text.empty()) continue;
      if (cur == "huisnummer") {
        r.Huisnummer = text;
      } else if (cur == "huisletter") {
        r.Huisletter = text;
      } else if (cur == "huisnummertoevoeging") {
        r.Toevoeging = text;
      } else if (cur == "postcode") {
        r.Postcode = text;
      } else if (cur == "identificatie") {
        // As with the public spaces, the enclosing reference decides whose identifier this is.
        std::string& to = inRef ? r.OpenbareRuimteID : r.ID;
        if (to.empty()) to = text;
      }
    }
  }
}

Address convertToAddress(const nummeraanduidingRecord& r, const std::string& street, const std::string& town,
                         const lib::Time& importedAt) {
  Address a;
  // Number, letter and addition are joined in this order: "12", "A" and "2" give "12A-2" before
  // cleaning.
  std::string house = r.Huisnummer + r.Huisletter;
  if (!r.Toevoeging.empty()) house += "-" + r.Toevoeging;
  // An empty number or postcode is kept as it is and does not go through the normaliser.
  a.HouseNumber = house.empty() ? house : CleanHouseNumber(house);
  a.PostalCode = r.Postcode.empty() ? r.Postcode : NormalizePostalCode(r.Postcode);
  // Uses the normalised postcode set just above, so the order of these lines matters.
  a.Region = std::string(getProvinceFromPostcode(a.PostalCode));
  a.Municipality = town;
  a.Street = street;
  a.SearchStreet = NormalizeForSearch(street);
  a.SearchCity = NormalizeCity(town);
  // Takes the cleaned house number and the normalised postcode from `a`, not the raw values of the
  // record.
  a.SearchFull = BuildSearchFull(street, a.HouseNumber, "", town, a.PostalCode);
  a.SourceID = r.ID;
  a.ImportedAt = importedAt;
  return a;
}

// Looks only at the first two characters: "1012AB" gives "10", which lies in the first range,
// "Noord-Holland". A prefix outside the ranges, such as "05", gives an empty name.
std::string_view getProvinceFromPostcode(std::string_view postcode) {
  if (postcode.size() < 2) return "";
  struct Range {
    std::string_view from, to, province;
  };
  static constexpr std::array<Range, 15> kRanges = {{
      {"10", "13", "Noord-Holland"},
      {"14", "14", "Utrecht"},
      {"15", "19", "Noord-Holland"},
      {"20", "29", "Zuid-Holland"},
      {"30", "34", "Utrecht"},
      {"35", "39", "Gelderland"},
      {"40", "49", "Noord-Brabant"},
      {"50", "56", "Noord-Brabant"},
      {"57", "59", "Limburg"},
      {"60", "65", "Limburg"},
      {"66", "69", "Gelderland"},
      {"70", "79", "Gelderland"},
      {"80", "84", "Overijssel"},
      {"85", "89", "Drenthe"},
      {"90", "99", "Groningen"},
  }};
  const std::string_view prefix = postcode.substr(0, 2);
  for (const Range& r : kRanges) {
    // Comparing as text orders the numbers correctly because prefix and bounds are all two
    // characters long. The ranges do not overlap, so their order does not change the result.
    if (prefix >= r.from && prefix <= r.to) return r.province;
  }
  return "";
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return lib::Errorf("failed to open ZIP: %w", zip.error());
  const zipfile::Archive& archive = **zip;
  source::Report(progress, 5, "Načítání měst a ulic...");
  PlaceTable places;
  PublicSpaceTable spaces;
  // Places and spaces may come in any order within the archive, since a space keeps only the
  // identifier of its place and the join happens later.
  for (const zipfile::Entry& e : archive.Entries()) {
    if (ctx->Done()) return ctx->Err().error();
    if (IsXMLOf(e, "woonplaats")) {
      WithEntry(archive, e, [&](source::XMLByteSource in) { loadWoonplaatsen(std::move(in), places); });
    } else if (IsXMLOf(e, "openbareruimte")) {
      WithEntry(archive, e, [&](source::XMLByteSource in) { loadOpenbareRuimtes(std::move(in), spaces); });
    }
  }
  source::Report(progress, 10, lib::Sprintf("Načteno %d měst, %d ulic", places.size(), spaces.size()));

  // Taken once, so that all addresses of one import carry the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  const auto& entries = archive.Entries();
  // Starts at the value reported above and is kept across the parts, so the reported progress
  // never goes back.
  int lastPercent = 10;
  return source::LoadParts(
      ctx, db, kBatchSize, entries.size(), [&](std::size_t i, const InsertFunc& insert, std::int64_t total) {
        const zipfile::Entry& e = entries[i];
        // Entries of other kinds count as parts with no addresses.
        if (!IsXMLOf(e, "nummeraanduiding")) return std::int64_t{0};
        // Stays empty when the entry cannot be opened, as the callback is then not called.
        std::optional<lib::Result<std::int64_t>> got;
        WithEntry(archive, e, [&](source::XMLByteSource in) {
          got = processNummeraanduidingen(ctx, std::move(in), insert, importedAt, places, spaces);
        });
        if (!got || !got->ok()) return std::int64_t{0};
        // `total` is this call's own copy; adding to it serves only the report below.
        total += **got;
        // Maps the count onto 10 to 95 percent: half of the expected records gives 10 + 42 = 52.
        // The cap holds when there are more records than expected.
        const int p = std::min<int>(95, 10 + static_cast<int>(total * 85 / kExpectedRecords));
        // Reports only when the whole percentage has risen, not after each part.
        if (p > lastPercent) {
          lastPercent = p;
          source::Report(progress, p, std::to_string(total));
        }
        return **got;
      });
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování BAG dat...",
                               .Timeout = std::chrono::hours(4),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::netherlands
