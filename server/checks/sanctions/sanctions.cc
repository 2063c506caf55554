/*
 * Fetches the EU sanctions list as XML, rebuilds a list store file from it and answers exact
 * look-ups against that file. Data runs from Download (HTTP body to a dated XML file) through
 * ParseAndIndex (XML to person records and four key-to-ids indexes) to Check, which decodes an
 * index array, loads the persons it names and converts them to matches. Writer and reader share
 * normalizeString for name and document keys, so changing it calls for a rebuild before look-ups
 * agree again. They also share the database file: a checker must be closed before a rebuild can
 * open it and reopened afterwards.
 */
#include "server/checks/sanctions/sanctions.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "iso3166/iso3166.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/checks/sanctions/transliterate.h"

namespace kestova::server::sanctions {

namespace {

// ListURL strips trailing slashes from the base address before appending this, so the leading
// slash has to stay.
constexpr std::string_view kListPath = "/fsd/fsf/public/files/xmlFullSanctionsList_1_1/content";

// The buckets in the order the rebuild clears and fills them.
constexpr std::string_view kBuckets[] = {kBucketEntities,      kBucketNames,     kBucketBirthYears,
                                         kBucketNationalities, kBucketDocuments, kBucketMetadata};

// An existing directory is no error, so the download and the rebuild can both call this on every
// run. The mode is set separately because creation is subject to the umask.
lib::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lib::Errorf("mkdir %s: %s", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return {};
}

// Percent-encoding of everything but the unreserved characters.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: with a signed char, a byte above 127 would give a negative
  // index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: a blank is 0x20 and becomes %20. Text in UTF-8 is escaped
      // byte by byte.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Strict about the shape: one element that is not text fails the whole array, so a damaged index
// value surfaces as an error instead of silently losing an id.
lib::Result<std::vector<std::string>> DecodeIDs(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_array()) return lib::Error("index value is not an array");
  std::vector<std::string> ids;
  ids.reserve(v->as_array().size());
  for (json::Value& e : v->as_array()) {
    if (!e.is_string()) return lib::Error("index value holds a non-text id");
    ids.push_back(std::move(e.as_string()));
  }
  return ids;
}

// The counterpart of DecodeIDs. The order of the ids is kept, and Check reports persons in that
// order.
std::string EncodeIDs(const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
  return out;
}

// The arrays of the four index buckets while a rebuild runs: per key its
// ids in the order first added, each once.
class IndexArrays {
 public:
  // An id is in both members or in neither: the vector keeps the order, the set finds duplicates
  // without scanning a long vector.
  struct IDs {
    std::vector<std::string> list;
    std::unordered_set<std::string> seen;
  };
  using Keys = std::unordered_map<std::string, IDs>;

  // An empty key is left out.
  void Add(std::string_view bucket, std::string key, const std::string& id) {
    if (key.empty()) return;
    IDs& ids = buckets_[std::string(bucket)][std::move(key)];
    // The second member of the result is true only for a new id, so a person whose two aliases
    // share a last name is listed once under it.
    if (ids.seen.insert(id).second) ids.list.push_back(id);
  }
  // A bucket that received no key gives a shared empty map, so the rebuild can loop over the
  // result without a test.
  const Keys& Of(std::string_view bucket) const {
    static const Keys kNone;
    auto it = buckets_.find(std::string(bucket));
    return it == buckets_.end() ? kNone : it->second;
  }

 private:
  std::unordered_map<std::string, Keys> buckets_;
};

// "5" becomes "05" and "11" stays. The size is tested first because 2 - s.size() is unsigned and
// would wrap for longer text.
std::string Pad(const std::string& s) { return s.size() >= 2 ? s : std::string(2 - s.size(), '0') + s; }

// A code the table does not know is passed through: "ru" gives "RUS", "XX" stays "XX" and an empty
// code stays empty.
std::string Alpha3OrAsListed(const std::string& code) {
  std::string a3 = iso3166::Alpha2ToAlpha3(code);
  return a3.empty() ? code : a3;
}

}  // namespace

std::string BaseDir(const std::string& dataDir) { return lib::JoinPath({dataDir, "stop-list", "eu-sanctions"}); }

std::string DatabasePath(const std::string& dataDir) { return lib::JoinPath({BaseDir(dataDir), "eu-sanctions.db"}); }

// The static is built once, at the first call, so each caller gets the same object, as a
// comparison by identity needs.
const lib::Error& ErrNoListAddress() {
  static const lib::Error err(lib::Sprintf("no address of the list is set (installation settings %s and %s)",
                                           kHostSettingKey, kTokenSettingKey));
  return err;
}

// An empty host gives an empty result, which Download turns into ErrNoListAddress before it makes
// a request. An empty token still gives an address, ending in "?token=".
std::string ListURL(std::string_view host, std::string_view token) {
  if (host.empty()) return {};
  std::string base(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base that names its own scheme is kept as it is, so plain http remains possible when it is
  // asked for.
  if (base.find("://") == std::string::npos) base = "https://" + base;
  return base + std::string(kListPath) + "?token=" + QueryEscape(token);
}

// Only the ends are trimmed: " IVAN PETROV " becomes "ivan petrov", but "AB 123" and "AB123"
// remain different keys.
std::string normalizeString(std::string_view s) { return lib::ToLowerUnicode(lib::TrimSpace(s)); }

// Reads, decodes, extends and writes back the array inside the caller's transaction, so nothing is
// kept unless the caller commits.
lib::Status addToIndex(Bucket& bucket, std::string_view key, std::string_view id) {
  if (key.empty()) return {};
  auto stored = bucket.Get(key);
  if (!stored.ok()) return stored.error();
  std::vector<std::string> ids;
  // An empty optional means the key is new; the array then starts with this id alone.
  if (*stored) {
    auto decoded = DecodeIDs(**stored);
    if (!decoded.ok()) return decoded.error();
    ids = std::move(*decoded);
    for (const std::string& have : ids) {
      // Returning before the Put means that a repeated id writes nothing.
      if (have == id) return {};
    }
  }
  ids.emplace_back(id);
  return bucket.Put(key, EncodeIDs(ids));
}

// ---- Download and rebuild -------------------------------------------------------

void Downloader::Log(Logger::Level level, const std::string& message) const {
  // A null logger is allowed and makes the downloader silent.
  if (log_ == nullptr) return;
  switch (level) {
    case Logger::Level::kInfo: log_->Info(message); break;
    case Logger::Level::kWarn: log_->Warning(message); break;
    // Errorf takes a format, so the finished message goes in as an argument; a percent sign in it
    // would otherwise be read as a directive.
    case Logger::Level::kError: log_->Errorf("%s", message); break;
  }
}

std::shared_ptr<Downloader> NewDownloader(const std::string& dataDir, Logger* log, DownloaderOptions opts) {
  return std::make_shared<Downloader>(dataDir, log, std::move(opts));
}

std::shared_ptr<EUSanctionsParser> NewEUSanctionsParser(const std::string& dataDir, Logger* log,
                                                        DownloaderOptions opts) {
  return std::make_shared<EUSanctionsParser>(dataDir, log, std::move(opts));
}

// The file is written only after a complete body with status 200, so a failed attempt leaves
// earlier downloads alone. The returned path is what ParseAndIndex takes.
lib::Result<std::string> Downloader::Download() const {
  Log(Logger::Level::kInfo, "Downloading EU sanctions list from server");
  const std::string dir = BaseDir(data_dir_);
  if (auto st = MakeDir(dir); !st.ok()) return lib::Errorf("failed to create downloads directory: %w", st.error());
  const std::string url = ListURL(opts_.Host, opts_.Token);
  if (url.empty()) {
    return lib::Errorf("failed to download EU sanctions list: %w", ErrNoListAddress());
  }
  // ParseAndIndex reads the file back under the same MaxBytes, so a body accepted here also passes
  // that limit there.
  httpclient::Client client({.Timeout = opts_.Timeout, .Proxy = opts_.Proxy, .MaxBodyBytes = opts_.MaxBytes});
  // Not bound to the request that asked for it: the time-out alone ends it.
  auto res = client.Do(lib::Background(), {.URL = url});
  if (!res.ok()) {
    // Both branches fail; the wording separates a server that answered with too much from one that
    // could not be reached or did not finish.
    if (lib::Is(res.error(), httpclient::ErrResponseTooLarge())) {
      return lib::Errorf("failed to read EU sanctions list: %w", res.error());
    }
    return lib::Errorf("failed to download EU sanctions list: %w", res.error());
  }
  if (res->Status != 200) return lib::Errorf("failed to download EU sanctions list: HTTP %d", res->Status);

  const lib::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : lib::SystemClock();
  // The layout is written as a sample date, with 2006 for the year, 01 for the month and 02 for
  // the day: 5 March 2024 gives eu-sanctions_2024-03-05.xml. The day is the local one.
  const std::string name = lib::Sprintf("eu-sanctions_%s.xml", lib::FormatLayout(clock.Now().Local(), "2006-01-02"));
  const std::string path = lib::JoinPath({dir, name});
  if (auto st = lib::WriteFileAtomic(path, res->Body, 0644); !st.ok()) {
    return lib::Errorf("failed to write file: %w", st.error());
  }
  Log(Logger::Level::kInfo, lib::Sprintf("Downloaded EU sanctions list: %s (%d bytes)", name, res->Body.size()));
  return path;
}

// The XML is read and parsed before the database is opened, so a broken file never touches the
// index and a checker may stay open until that point.
lib::Status Downloader::ParseAndIndex(const std::string& xmlPath) const {
  Log(Logger::Level::kInfo, lib::Sprintf("Parsing EU sanctions from: %s", xmlPath));
  auto raw = lib::ReadFile(xmlPath, opts_.MaxBytes);
  if (!raw.ok()) return lib::Errorf("failed to read XML: %w", raw.error());
  auto list = parseXMLList(*raw);
  if (!list.ok()) return lib::Errorf("failed to parse XML: %w", list.error());
  // Releases the XML text before the index is built, which keeps the two from filling memory
  // together. The parsed list must therefore hold no views into it.
  raw->clear();
  raw->shrink_to_fit();

  if (auto st = MakeDir(BaseDir(data_dir_)); !st.ok()) return lib::Errorf("failed to create base directory: %w", st.error());
  const std::string path = DatabasePath(data_dir_);
  // Waits at most DbWait. A checker's read-only handle is enough to make this fail.
  auto db = OpenListStore(path, ListAccess::kReadWrite, opts_.DbWait);
  if (!db.ok()) return lib::Errorf("failed to open BoltDB: %w", db.error());
  std::vector<std::string> names(std::begin(kBuckets), std::end(kBuckets));
  // Buckets missing from an older file; creating them changes no content.
  if (auto st = (*db)->CreateBuckets(names); !st.ok()) return lib::Errorf("failed to index entities: %w", st.error());

  const lib::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : lib::SystemClock();
  std::int64_t persons = 0, skipped = 0;
  std::vector<std::string> warnings;
  // Runs once more when the map grows: it resets everything it counts.
  lib::Status st = (*db)->Update([&](WriteTxn& txn) -> lib::Status {
    persons = skipped = 0;
    warnings.clear();
    for (std::string_view name : kBuckets) {
      auto bucket = getBucket(txn, name);
      if (!bucket.ok()) return lib::Errorf("failed to delete old %s bucket: %w", name, bucket.error());
      if (auto cleared = bucket->Clear(); !cleared.ok()) {
        return lib::Errorf("failed to delete old %s bucket: %w", name, cleared.error());
      }
    }
    auto b = [&](std::string_view name) { return getBucket(txn, name); };
    auto entities = b(kBucketEntities), byName = b(kBucketNames), byYear = b(kBucketBirthYears),
         byNation = b(kBucketNationalities), byDoc = b(kBucketDocuments), meta = b(kBucketMetadata);
    // All six buckets are tested before the first one is used, because the code below dereferences
    // them without looking again.
    for (auto* r : {&entities, &byName, &byYear, &byNation, &byDoc, &meta}) {
      if (!r->ok()) return lib::Errorf("failed to index entities: %w", r->error());
    }

    // The index arrays are gathered here and each written once at the end:
    // the same values as adding every id to the stored array, without
    // reading and writing a long array again for every id.
    IndexArrays arrays;
    for (SanctionEntity& e : list->Entities) {
      // An entity without an id counts neither as person nor as skipped, only in total_in_source:
      // six entities can give 3 persons and 2 skipped.
      if (e.LogicalID.empty()) continue;
      // The comparison is exact, so the code "Person" is skipped just as "enterprise" is.
      if (e.SubjectType.Code != "person") {
        ++skipped;
        continue;
      }
      if (e.NameAliases) {
        std::vector<XMLNameAlias>& aliases = *e.NameAliases;
        // The loop runs by index because FindLatinNameInAliases needs the alias's place among its
        // siblings.
        for (std::size_t i = 0; i < aliases.size(); ++i) {
          if (aliases[i].WholeName.empty()) continue;
          std::string latin = FindLatinNameInAliases(aliases, i);
          // A Latin spelling found in the list itself wins; transliteration is the fallback for a
          // person listed only in, say, Cyrillic.
          aliases[i].LatinName = latin.empty() ? TransliterateToLatin(aliases[i].WholeName) : std::move(latin);
        }
      }
      // Must come after the loop above, so that the stored record carries the Latin names.
      auto json = lib::ToJSON(e);
      if (!json.ok()) return lib::Errorf("failed to index entities: failed to marshal entity: %w", json.error());
      if (auto put = entities->Put(e.LogicalID, *json); !put.ok()) {
        return lib::Errorf("failed to index entities: %w", put.error());
      }
      ++persons;

      const std::string& id = e.LogicalID;
      if (e.NameAliases) {
        for (const XMLNameAlias& a : *e.NameAliases) {
          arrays.Add(kBucketNames, normalizeString(a.WholeName), id);
          // Equal names would give the same key, which Add would drop anyway; the test saves
          // normalizing the text twice.
          if (a.LatinName != a.WholeName) arrays.Add(kBucketNames, normalizeString(a.LatinName), id);
          arrays.Add(kBucketNames, normalizeString(a.LastName), id);
        }
      }
      if (e.BirthDates) {
        // Years and country codes are keyed as listed, without normalizing: " 1970" and "1970" are
        // two keys, and so are "ru" and "RU".
        for (const XMLBirthDate& d : *e.BirthDates) arrays.Add(kBucketBirthYears, d.Year, id);
      }
      if (e.Citizenships) {
        for (const Citizenship& c : *e.Citizenships) arrays.Add(kBucketNationalities, c.CountryIso2Code, id);
      }
      if (e.Identifications) {
        for (const XMLIdentification& d : *e.Identifications) arrays.Add(kBucketDocuments, normalizeString(d.Number), id);
      }
    }

    // A key the store cannot hold is left out of its index; the person stays.
    for (auto* bucket : {&*byName, &*byYear, &*byNation, &*byDoc}) {
      // Finds the arrays by the bucket's own name, which has to equal the constant passed to Add
      // above.
      for (const auto& [key, ids] : arrays.Of(bucket->name())) {
        lib::Status put = bucket->Put(key, EncodeIDs(ids.list));
        if (put.ok()) continue;
        // Only an oversized key is forgiven. Returning any other error abandons the transaction,
        // and the previous index stays in place.
        if (!lib::Is(put.error(), ErrKeyTooLarge())) return lib::Errorf("failed to index entities: %w", put.error());
        // Collected instead of logged here, because a second run of this function would log each
        // warning twice.
        warnings.push_back(lib::Sprintf("Index key of %d bytes left out of %s (entities %s): %v", key.size(),
                                        bucket->name(), lib::Join(ids.list, ", "), put));
      }
    }

    // A metadata value that cannot be stored is left out.
    (void)meta->Put("generation_date", list->GenerationDate);
    (void)meta->Put("indexed_at", lib::FormatRFC3339(clock.Now().Local()));
    (void)meta->Put("persons_indexed", std::to_string(persons));
    (void)meta->Put("organizations_skipped", std::to_string(skipped));
    (void)meta->Put("total_in_source", std::to_string(list->Entities.size()));
    return {};
  });
  // Drops the store handle inside the result, so the file is free for a checker's Reopen as soon
  // as this method returns.
  db->reset();
  if (!st.ok()) {
    const std::string& m = st.error().message();
    // Errors made inside the transaction function already carry their prefix; this keeps it from
    // being put in front twice. Errors of the store itself get it below.
    if (m.starts_with("failed to ")) return st;
    return lib::Errorf("failed to index entities: %w", st.error());
  }
  for (const std::string& w : warnings) Log(Logger::Level::kWarn, w);
  Log(Logger::Level::kInfo, lib::Sprintf("Indexed %d persons from EU sanctions (skipped %d organizations) into %s",
                                         persons, skipped, path));
  return {};
}

// ---- Look-up --------------------------------------------------------------------

SanctionMatch convertEntityToMatch(const SanctionEntity& entity) {
  SanctionMatch m;
  m.EntityID = entity.LogicalID;
  m.EUReferenceNumber = entity.EUReferenceNumber;
  if (entity.NameAliases) {
    const std::vector<XMLNameAlias>& aliases = *entity.NameAliases;
    for (std::size_t i = 0; i < aliases.size(); ++i) {
      const XMLNameAlias& a = aliases[i];
      NameAlias n;
      n.WholeName = a.WholeName;
      n.FirstName = a.FirstName;
      n.MiddleName = a.MiddleName;
      n.LastName = a.LastName;
      // Worked out again with the rebuild's rule, sibling first and then transliteration, and not
      // taken from the stored LatinName.
      n.LatinName = FindLatinNameInAliases(aliases, i);
      if (n.LatinName.empty()) n.LatinName = TransliterateToLatin(a.WholeName);
      n.Strong = a.Strong == "true";
      n.Gender = a.Gender;
      m.Names.push_back(std::move(n));
    }
  }
  if (entity.BirthDates) {
    for (const XMLBirthDate& d : *entity.BirthDates) {
      BirthDate b;
      // 1970, 5 and 3 give "1970-05-03". If one part is missing, as in 1980 and 11 without a day,
      // the date text of the list is used unchanged.
      if (!d.Year.empty() && !d.Month.empty() && !d.Day.empty()) {
        b.Date = d.Year + "-" + Pad(d.Month) + "-" + Pad(d.Day);
      } else {
        b.Date = d.BirthDate;
      }
      b.Year = d.Year;
      b.Circa = d.Circa == "true";
      m.BirthDates.push_back(std::move(b));
    }
  }
  if (entity.Citizenships) {
    for (const Citizenship& c : *entity.Citizenships) {
      // An empty code is dropped here, whereas a document with an empty country is kept below,
      // since its number still matters.
      if (!c.CountryIso2Code.empty()) m.Nationalities.push_back(Alpha3OrAsListed(c.CountryIso2Code));
    }
  }
  if (entity.Identifications) {
    for (const XMLIdentification& d : *entity.Identifications) {
      m.Identifications.push_back({.Number = d.Number, .Type = d.Type, .Country = Alpha3OrAsListed(d.CountryIso2)});
    }
  }
  m.Regulation = entity.Regulation.NumberTitle;
  m.Programme = entity.Regulation.Programme;
  m.Remark = entity.Remark;
  return m;
}

lib::Status SanctionsChecker::OpenLocked() {
  auto db = OpenListStore(DatabasePath(data_dir_), ListAccess::kReadOnly, kWaitForever);
  if (!db.ok()) return lib::Errorf("failed to open eu-sanctions.db: %w", db.error());
  // Reached only on success. Both callers come here with db_ null, so a failed open leaves it null
  // and Check reports that.
  db_ = std::move(*db);
  return {};
}

lib::Status SanctionsChecker::Open() {
  std::unique_lock lock(mu_);
  if (db_) return {};
  return OpenLocked();
}

lib::Status SanctionsChecker::Close() {
  // The exclusive lock waits for running checks to finish, so no look-up loses its handle halfway.
  std::unique_lock lock(mu_);
  db_.reset();  // closing a list handle cannot fail
  return {};
}

lib::Status SanctionsChecker::Reopen() {
  // Held while the open waits for a running rebuild, so checks wait too.
  std::unique_lock lock(mu_);
  // The old handle goes first. If the open then fails, the checker stays closed and does not fall
  // back to the old index.
  db_.reset();
  return OpenLocked();
}

// Runs up to three searches in one read transaction, so they all see the same index. The first
// search to find a person decides the score: one found by name at 90 keeps that even if the
// document number, worth 95, matches too.
lib::Result<SanctionsResult> SanctionsChecker::Check(const SanctionsQuery& query) {
  std::shared_lock lock(mu_);
  if (!db_) return lib::Error("database not initialized");
  SanctionsResult result;
  std::set<std::string> reported;

  lib::Status st = db_->View([&](ReadTxn& txn) -> lib::Status {
    auto search = [&](std::string_view index, std::string_view key, std::int64_t score,
                      std::string_view field) -> lib::Status {
      auto bucket = getBucket(txn, index);
      if (!bucket.ok()) return lib::Errorf("%s bucket not found", index);
      auto value = bucket->Get(key);
      if (!value.ok()) return value.error();
      // A key that is not in the index is an ordinary miss, not an error.
      if (!*value) return {};
      auto ids = DecodeIDs(**value);
      if (!ids.ok()) return ids.error();
      // Opened only after the index has given a hit, so a missing entities bucket goes unnoticed
      // for keys that are not found.
      auto entities = getBucket(txn, kBucketEntities);
      if (!entities.ok()) return lib::Error("entities bucket not found");
      for (const std::string& id : *ids) {
        if (reported.count(id) != 0) continue;
        auto record = entities->Get(id);
        if (!record.ok()) return record.error();
        if (!*record) continue;  // a missing record never blocks a check
        SanctionEntity entity;
        // A record that does not decode is passed over, like a missing one, and the other persons
        // are still reported.
        if (!lib::FromJSON(**record, entity).ok()) continue;
        SanctionMatch m = convertEntityToMatch(entity);
        m.MatchedFields.emplace_back(field);
        m.Score = score;
        result.Matches.push_back(std::move(m));
        reported.insert(id);
      }
      return {};
    };

    if (!query.LastName.empty() || !query.FirstName.empty() || !query.FullName.empty()) {
      std::string name = query.FullName;
      // The trim removes the blank left over when one name is missing: "" and "PETROV" give
      // "PETROV".
      if (name.empty()) name = std::string(lib::TrimSpace(query.FirstName + " " + query.LastName));
      if (!name.empty()) {
        if (std::string key = normalizeString(name); !key.empty()) {
          if (auto s = search(kBucketNames, key, 90, "name"); !s.ok()) return s;
        }
      }
      // The surname is searched even after a full-name hit. For IVAN PETROV the full name may find
      // 101 and the surname 101 and 102; only 102 is added.
      if (!query.LastName.empty()) {
        if (auto s = search(kBucketNames, normalizeString(query.LastName), 90, "name"); !s.ok()) return s;
      }
    }
    if (!query.DocumentNumber.empty()) {
      if (std::string key = normalizeString(query.DocumentNumber); !key.empty()) {
        if (auto s = search(kBucketDocuments, key, 95, "document"); !s.ok()) return s;
      }
    }
    return {};
  });
  // An error in a later search discards matches already gathered, so a caller never takes a
  // partial answer for a complete one.
  if (!st.ok()) return st.error();
  result.Found = !result.Matches.empty();
  return result;
}

lib::Result<std::shared_ptr<SanctionsChecker>> NewSanctionsChecker(const std::string& dataDir) {
  auto checker = std::make_shared<SanctionsChecker>(dataDir);
  if (auto st = checker->Open(); !st.ok()) return lib::Errorf("failed to open database: %w", st.error());
  return checker;
}

std::shared_ptr<SanctionsChecker> initEUSanctionsChecker(const std::string& dataDir, bool enabledInAnyGroup,
                                                         Logger& log) {
  const std::string path = DatabasePath(dataDir);
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // absent.
  const bool exists = std::filesystem::exists(path, ec);
  // Only the absence of both skips the open: an existing index is opened even when no group
  // enables the check.
  if (!exists && !enabledInAnyGroup) {
    log.Info("EU Sanctions check disabled in all groups - skipping initialization");
    return nullptr;
  }
  log.Info("Initializing EU Sanctions offline checker...");
  auto checker = NewSanctionsChecker(dataDir);
  if (!checker.ok()) {
    log.Errorf("Failed to initialize EU Sanctions checker: %v", checker.error());
    log.Warning("EU Sanctions checks will be disabled");
    // A failed open does not stop the start. The caller gets null and has to test for it.
    return nullptr;
  }
  log.Infof("EU Sanctions offline checker initialized successfully (database: %s)", path);
  return *checker;
}

}  // namespace kestova::server::sanctions
