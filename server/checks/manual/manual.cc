#include "server/checks/manual/manual.h"

#include <sys/stat.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "document/document.h"
#include "lib/format.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/core/platform/sysdb/liststore.h"

namespace kestova::server::manual {

namespace {

namespace fs = std::filesystem;

constexpr char kCatalogueBucket[] = "stoplists";
constexpr char kRecords[] = "records";
constexpr char kIdxDocument[] = "idx-document";
constexpr char kIdxName[] = "idx-name";
constexpr char kIdxBirthYear[] = "idx-birthyear";
constexpr char kMetadata[] = "metadata";
const std::vector<std::string> kListBuckets = {kRecords, kIdxDocument, kIdxName, kIdxBirthYear, kMetadata};

lib::Error Refused(std::string text) { return lib::Error(std::move(text), ErrRefusedValue()); }

// The JSON record under `key` in `bucket`, read in a transaction of its
// own; `missing` as the error when there is none. A key the store could
// never hold names no record either.
template <class R, class Store>
lib::Result<R> ReadRecord(Store& store, std::string_view bucket, std::string_view key, const lib::Error& missing) {
  if (key.empty() || key.size() > kMaxKeyBytes) return missing;
  std::optional<std::string> json;
  lib::Status st = store.View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, bucket);
    if (!b.ok()) return b.error();
    auto v = b->Get(key);
    if (!v.ok()) return v.error();
    json = std::move(*v);
    return {};
  });
  if (!st.ok()) return st.error();
  if (!json) return missing;
  R record;
  if (auto dec = lib::FromJSON(*json, record); !dec.ok()) return dec.error();
  return record;
}

lib::Status MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lib::Error(ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The birth year of a record: given, or the first four bytes of a date of
// birth longer than three.
void DeriveBirthYear(StoplistRecord& r) {
  if (r.BirthYear.empty() && r.DateOfBirth.size() > 3) r.BirthYear = r.DateOfBirth.substr(0, 4);
}

// The three index keys of a record; empty where the record has none.
struct IndexKeys {
  std::string document, name, birthYear;
};

IndexKeys KeysOf(const StoplistRecord& r) {
  IndexKeys k;
  if (!r.DocumentNumber.empty()) k.document = makeDocumentIndexKey(r.DocumentNumber, r.IssuingCountry);
  if (!r.LastName.empty() || !r.WholeName.empty()) k.name = normalizeName(r.LastName, r.FirstName, r.WholeName);
  k.birthYear = r.BirthYear;
  return k;
}

// The buckets of a list file inside one transaction.
struct ListBuckets {
  std::optional<Bucket> records, document, name, birthYear, metadata;
};

lib::Status OpenBuckets(ReadTxn& txn, ListBuckets& b) {
  for (auto [slot, name] : {std::pair{&b.records, kRecords}, std::pair{&b.document, kIdxDocument},
                            std::pair{&b.name, kIdxName}, std::pair{&b.birthYear, kIdxBirthYear},
                            std::pair{&b.metadata, kMetadata}}) {
    auto bucket = getBucket(txn, name);
    if (!bucket.ok()) return bucket.error();
    slot->emplace(*bucket);
  }
  return {};
}

// Puts an index key (a later record takes the key over). An empty key is
// not indexed; one the store cannot hold fails the change.
lib::Status PutKey(Bucket& index, const std::string& key, const std::string& uuid) {
  if (key.empty()) return {};
  return index.Put(key, uuid);
}

// Puts a record's three index keys.
lib::Status PutKeys(ListBuckets& b, const IndexKeys& keys, const std::string& uuid) {
  if (auto st = PutKey(*b.document, keys.document, uuid); !st.ok()) return st;
  if (auto st = PutKey(*b.name, keys.name, uuid); !st.ok()) return st;
  return PutKey(*b.birthYear, keys.birthYear, uuid);
}

// Counts the list's records into `count` and writes that count and `now`
// into its metadata.
lib::Status StoreRecordCount(ListBuckets& b, const std::string& now, std::int64_t& count) {
  auto n = b.records->Count();
  if (!n.ok()) return n.error();
  count = static_cast<std::int64_t>(*n);
  if (auto st = b.metadata->Put("record_count", std::to_string(count)); !st.ok()) return st;
  return b.metadata->Put("last_updated", now);
}

}  // namespace

// ---- Keys --------------------------------------------------------------------

std::string normalizeDocumentNumber(std::string_view number) {
  std::string out;
  out.reserve(number.size());
  for (char c : number)
    if (c != ' ') out.push_back(c);
  return lib::ToUpperUnicode(out);
}

std::string makeDocumentIndexKey(std::string_view number, std::string_view country) {
  return normalizeDocumentNumber(number) + "|" + lib::ToUpperUnicode(lib::TrimSpace(country));
}

std::string removeDiacritics(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);  // nothing to decompose
  // ICU makes its normalizers on first use; fetching them once under the
  // static's guard orders that first use before every thread's.
  struct Normalizers {
    const icu::Normalizer2* nfd = nullptr;
    const icu::Normalizer2* nfc = nullptr;
  };
  static const Normalizers normalizers = [] {
    UErrorCode st = U_ZERO_ERROR;
    Normalizers n{icu::Normalizer2::getNFDInstance(st), nullptr};
    n.nfc = icu::Normalizer2::getNFCInstance(st);
    return U_FAILURE(st) ? Normalizers{} : n;
  }();
  const icu::Normalizer2* nfd = normalizers.nfd;
  const icu::Normalizer2* nfc = normalizers.nfc;
  if (nfd == nullptr || nfc == nullptr) return std::string(text);  // the data ships inside ICU itself
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                     status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) kept.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString composed = nfc->normalize(kept, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::string normalizeName(std::string_view lastName, std::string_view firstName, std::string_view wholeName) {
  std::string name = !wholeName.empty() ? std::string(wholeName) : std::string(lastName) + " " + std::string(firstName);
  return std::string(lib::TrimSpace(removeDiacritics(lib::ToLowerUnicode(name))));
}

const lib::Error& ErrStoplistNotFound() {
  static const lib::Error err("stoplist not found");
  return err;
}

const lib::Error& ErrRecordNotFound() {
  static const lib::Error err("record not found");
  return err;
}

const lib::Error& ErrDataFileMissing() {
  static const lib::Error err("stoplist data file not found");
  return err;
}

const lib::Error& ErrRefusedValue() {
  static const lib::Error err("refused value");
  return err;
}

namespace {

// "http://" or "https://" (any letter case) and a host before the path,
// the user part and the port left aside.
bool IsWebAddress(std::string_view url) {
  const std::string lower = lib::AsciiLower(url);
  std::size_t start = 0;
  if (lower.rfind("http://", 0) == 0) {
    start = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    start = 8;
  } else {
    return false;
  }
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return close != std::string_view::npos && close > 1;
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return false;
  return std::none_of(rest.begin(), rest.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>';
  });
}

lib::Status CheckKeyLength(std::string_view field, std::size_t bytes) {
  if (bytes <= kMaxKeyBytes) return {};
  return Refused(lib::Sprintf("%s is too long (max %d bytes)", field, kMaxKeyBytes));
}

}  // namespace

lib::Status ValidateStoplist(const ManualStoplist& list) {
  if (list.Name.empty()) return Refused("stoplist name is required");
  if (list.Type != kTypeLocal && list.Type != kTypeImported) return Refused("invalid stoplist type");
  if (list.Type == kTypeImported && list.ImportURL.empty()) return Refused("import URL required for imported type");
  if (!list.ImportURL.empty() && !IsWebAddress(list.ImportURL))
    return Refused("importURL must be an http or https address with a host");
  return {};
}

lib::Status ValidateRecordValues(const StoplistRecord& r) {
  if (!r.DateOfBirth.empty() && !lib::ParseDate(r.DateOfBirth).ok())
    return Refused("dateOfBirth must be a date (YYYY-MM-DD)");
  if (r.UUID.size() > kMaxKeyBytes) return CheckKeyLength("uuid", r.UUID.size());
  const IndexKeys keys = KeysOf(r);
  if (auto st = CheckKeyLength("documentNumber", keys.document.size()); !st.ok()) return st;
  if (auto st = CheckKeyLength(r.WholeName.empty() ? "lastName" : "wholeName", keys.name.size()); !st.ok()) return st;
  std::string birthYear = r.BirthYear;
  if (birthYear.empty() && r.DateOfBirth.size() > 3) birthYear = r.DateOfBirth.substr(0, 4);
  return CheckKeyLength("birthYear", birthYear.size());
}

// ---- Manager -----------------------------------------------------------------

lib::Result<std::shared_ptr<ManualStoplistManager>> NewManualStoplistManager(const std::string& dataDir,
                                                                             ManagerOptions opts) {
  const fs::path manualDir = fs::path(dataDir) / "stop-list" / "manual";
  if (auto st = MakeDir(manualDir); !st.ok()) return lib::Errorf("failed to create manual directory: %w", st.error());
  if (auto st = MakeDir(manualDir / "data"); !st.ok())
    return lib::Errorf("failed to create data directory: %w", st.error());
  const lib::Duration wait = opts.DbTimeout ? opts.DbTimeout() : std::chrono::seconds(5);
  auto store = SystemStore::Open((manualDir / "manual-stoplists.db").string(), wait, ListStoreDefaults());
  if (!store.ok()) return lib::Errorf("failed to open metadata DB: %w", store.error());
  if (auto st = (*store)->CreateBuckets({kCatalogueBucket}); !st.ok()) {
    (*store)->Close();
    return lib::Errorf("failed to initialize buckets: %w", st.error());
  }
  return std::make_shared<ManualStoplistManager>(dataDir, std::move(opts), *store);
}

ManualStoplistManager::ManualStoplistManager(std::string dataDir, ManagerOptions opts, SystemStorePtr catalogue)
    : data_dir_(std::move(dataDir)), opts_(std::move(opts)), catalogue_(std::move(catalogue)) {}

ManualStoplistManager::~ManualStoplistManager() = default;

std::string ManualStoplistManager::CataloguePath() const {
  return (fs::path(data_dir_) / "stop-list" / "manual" / "manual-stoplists.db").string();
}

lib::Result<std::string> ManualStoplistManager::DataPath(std::string_view listUUID) const {
  // No list has such a uuid, so the routes answer it as a missing list.
  if (!lib::isValidUUID(listUUID)) return lib::Error("invalid stoplist uuid", ErrStoplistNotFound());
  return (fs::path(data_dir_) / "stop-list" / "manual" / "data" / (std::string(listUUID) + ".db")).string();
}

lib::Duration ManualStoplistManager::Wait() const {
  return opts_.DbTimeout ? opts_.DbTimeout() : std::chrono::seconds(5);
}

lib::Time ManualStoplistManager::Now() const {
  return opts_.Clock != nullptr ? opts_.Clock->Now() : lib::SystemClock().Now();
}

lib::Status ManualStoplistManager::PutStoplist(const ManualStoplist& list) {
  auto json = lib::ToJSON(list);
  if (!json.ok()) return json.error();
  return catalogue_->Update([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kCatalogueBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->Put(list.UUID, *json);
  });
}

lib::Status ManualStoplistManager::CreateStoplist(ManualStoplist& list) {
  auto id = lib::generateUUID();
  if (!id.ok()) return id.error();
  const lib::Time now = Now();
  list.UUID = *id;
  list.CreatedAt = list.UpdatedAt = now;
  list.RecordCount = 0;
  list.Enabled = true;
  if (auto st = ValidateStoplist(list); !st.ok()) return st;
  if (list.RecordType.empty()) list.RecordType = "mixed";
  if (list.Type == kTypeImported && list.ImportInterval == 0) list.ImportInterval = 86400;

  if (auto st = PutStoplist(list); !st.ok()) return lib::Errorf("failed to save metadata: %w", st.error());

  auto path = DataPath(list.UUID);
  if (!path.ok()) return path.error();
  auto db = OpenListStore(*path, ListAccess::kReadWrite, Wait());
  if (!db.ok()) return lib::Errorf("failed to create data DB: %w", db.error());
  if (auto st = (*db)->CreateBuckets(kListBuckets); !st.ok()) return st;
  const std::string created = lib::FormatRFC3339(now);
  return (*db)->Update([&](WriteTxn& txn) -> lib::Status {
    auto meta = getBucket(txn, kMetadata);
    if (!meta.ok()) return meta.error();
    if (auto st = meta->Put("record_count", "0"); !st.ok()) return st;
    return meta->Put("created_at", created);
  });
}

lib::Result<ManualStoplist> ManualStoplistManager::GetStoplist(std::string_view uuid) {
  auto list = ReadRecord<ManualStoplist>(*catalogue_, kCatalogueBucket, uuid, ErrStoplistNotFound());
  if (!list.ok()) return list.error();
  updateDatabaseSize(*list);
  return list;
}

lib::Result<std::vector<ManualStoplist>> ManualStoplistManager::ListStoplists() {
  std::vector<ManualStoplist> out;
  lib::Status st = catalogue_->View([&](ReadTxn& txn) -> lib::Status {
    out.clear();
    auto bucket = getBucket(txn, kCatalogueBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->ForEach([&](std::string_view, std::string_view value) -> lib::Status {
      ManualStoplist list;
      if (auto dec = lib::FromJSON(value, list); !dec.ok()) return dec;
      out.push_back(std::move(list));
      return {};
    });
  });
  if (!st.ok()) return st.error();
  for (ManualStoplist& list : out) updateDatabaseSize(list);
  return out;
}

void ManualStoplistManager::updateDatabaseSize(ManualStoplist& list) const {
  auto path = DataPath(list.UUID);
  if (!path.ok()) return;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*path, ec);
  if (!ec) list.DatabaseSize = static_cast<std::int64_t>(size);
}

lib::Status ManualStoplistManager::UpdateStoplist(ManualStoplist& list) {
  list.UpdatedAt = Now();
  return PutStoplist(list);
}

lib::Status ManualStoplistManager::RemoveFile(const std::string& path) {
  lib::Status st = RemoveListStore(path);
  if (st.ok()) return st;
  // In use: wait for the handles out (a check reading it) as any opening
  // would, then try once more.
  auto held = OpenListStore(path, ListAccess::kReadWrite, Wait());
  if (!held.ok()) return st;
  held->reset();
  return RemoveListStore(path);
}

lib::Status ManualStoplistManager::DeleteStoplist(std::string_view uuid) {
  const ListChange changed(*this, uuid);
  auto path = DataPath(uuid);
  if (!path.ok()) return path.error();
  lib::Status st = catalogue_->Update([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kCatalogueBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->Delete(uuid);
  });
  if (!st.ok()) return st;
  if (!FileExists(*path)) return {};
  if (auto rm = RemoveFile(*path); !rm.ok()) return lib::Errorf("failed to delete data file: %w", rm.error());
  return {};
}

lib::Error ManualStoplistManager::Unopened(std::string_view listUUID, const lib::Error& err) const {
  if (!lib::Is(err, ErrDataFileMissing())) return err;
  // No file and no catalogue entry either: the list itself is missing.
  bool listed = false;
  (void)catalogue_->View([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kCatalogueBucket);
    if (!bucket.ok()) return bucket.error();
    auto v = bucket->Get(listUUID);
    listed = v.ok() && v->has_value();
    return {};
  });
  return listed ? err : ErrStoplistNotFound();
}

lib::Status ManualStoplistManager::StoreCount(std::string_view listUUID, std::int64_t count) {
  const lib::Time now = Now();
  return catalogue_->Update([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kCatalogueBucket);
    if (!bucket.ok()) return bucket.error();
    auto json = bucket->Get(listUUID);
    if (!json.ok()) return json.error();
    if (!*json) return ErrStoplistNotFound();
    ManualStoplist list;
    if (auto dec = lib::FromJSON(**json, list); !dec.ok()) return dec;
    list.RecordCount = count;
    list.UpdatedAt = now;
    auto out = lib::ToJSON(list);
    if (!out.ok()) return out.error();
    return bucket->Put(listUUID, *out);
  });
}

namespace {

// A record change's file: the list's file opened read-write, refused when
// the list has none.
lib::Result<ListStorePtr> OpenForChange(const lib::Result<std::string>& path, lib::Duration wait, bool wrapOpen) {
  if (!path.ok()) return path.error();
  if (!FileExists(*path)) return ErrDataFileMissing();
  auto db = OpenListStore(*path, ListAccess::kReadWrite, wait);
  if (!db.ok() && wrapOpen) return lib::Errorf("failed to open data DB: %w", db.error());
  return db;
}

lib::Result<ListStorePtr> OpenForRead(const lib::Result<std::string>& path, lib::Duration wait) {
  if (!path.ok()) return path.error();
  if (!FileExists(*path)) return ErrDataFileMissing();
  return OpenListStore(*path, ListAccess::kReadOnly, wait);
}

// Gives up the index keys of `gone` that name it: each goes to another
// record with the same key when one remains (the first in key order), else
// it is deleted. `log` tells which keys are removed.
lib::Status ReleaseKeys(ListBuckets& b, const std::string& uuid, const IndexKeys& gone,
                        const std::function<void(const char* index, const std::string& key)>& log) {
  struct Slot {
    Bucket* index;
    const std::string* key;
    std::string IndexKeys::*member;
    const char* name;
    std::optional<std::string> heir;
    bool open = false;  // the key names `gone` and waits for its heir
  };
  Slot slots[] = {{&*b.document, &gone.document, &IndexKeys::document, kIdxDocument},
                  {&*b.name, &gone.name, &IndexKeys::name, kIdxName},
                  {&*b.birthYear, &gone.birthYear, &IndexKeys::birthYear, kIdxBirthYear}};
  int open = 0;
  for (Slot& s : slots) {
    if (s.key->empty()) continue;
    auto current = s.index->Get(*s.key);
    if (!current.ok()) return current.error();
    if (!*current || **current != uuid) continue;
    s.open = true;
    ++open;
  }
  if (open == 0) return {};
  lib::Status walk = b.records->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
    if (key == uuid) return {};
    StoplistRecord other;
    if (!lib::FromJSON(value, other).ok()) return {};  // not readable: names no key
    DeriveBirthYear(other);
    const IndexKeys k = KeysOf(other);
    for (Slot& s : slots) {
      if (!s.open || s.heir || k.*(s.member) != *s.key) continue;
      s.heir = std::string(key);
      if (--open == 0) return ErrStopIteration();
    }
    return {};
  });
  if (!walk.ok()) return walk;
  for (Slot& s : slots) {
    if (!s.open) continue;
    log(s.name, *s.key);
    lib::Status st = s.heir ? s.index->Put(*s.key, *s.heir) : s.index->Delete(*s.key);
    if (!st.ok()) return st;
  }
  return {};
}

// Gives up the index keys of the record stored under `uuid` (ReleaseKeys),
// logging each removal as "<removing> document index key ...", "<removing>
// name index ..." or "<removing> birth year index ...". True when a record
// was stored there, readable or not.
lib::Result<bool> ReleaseStoredKeys(ListBuckets& b, const std::string& uuid, logging::Logger* log,
                                    const char* removing) {
  if (uuid.empty() || uuid.size() > kMaxKeyBytes) return false;  // no key names such a record
  auto old = b.records->Get(uuid);
  if (!old.ok()) return old.error();
  StoplistRecord previous;
  if (*old && lib::FromJSON(**old, previous).ok()) {
    DeriveBirthYear(previous);
    auto st = ReleaseKeys(b, uuid, KeysOf(previous), [&](const char* index, const std::string& key) {
      if (log == nullptr) return;
      if (index == std::string_view(kIdxDocument))
        log->Debugf("%s document index key '%s' (docNum: '%s', country: '%s')", removing, key,
                    previous.DocumentNumber, previous.IssuingCountry);
      else if (index == std::string_view(kIdxName))
        log->Debugf("%s name index '%s'", removing, key);
      else
        log->Debugf("%s birth year index '%s'", removing, key);
    });
    if (!st.ok()) return st.error();
  }
  return old->has_value();
}

}  // namespace

namespace {

// A record about to be added: a new uuid, addedAt `now`, the checks of an
// addition and the derived birth year.
lib::Status PrepareNewRecord(StoplistRecord& record, lib::Time now) {
  auto id = lib::generateUUID();
  if (!id.ok()) return id.error();
  record.UUID = *id;
  record.AddedAt = now;
  if (record.DocumentNumber.empty() && record.LastName.empty() && record.WholeName.empty())
    return Refused("either document number or person name is required");
  if (!record.DocumentNumber.empty() && record.IssuingCountry.empty())
    return Refused("issuing country is required when document number is provided");
  if (auto st = ValidateRecordValues(record); !st.ok()) return st;
  DeriveBirthYear(record);
  return {};
}

}  // namespace

lib::Status ManualStoplistManager::AddRecord(std::string_view listUUID, StoplistRecord& record) {
  const ListChange changed(*this, listUUID);
  if (auto st = PrepareNewRecord(record, Now()); !st.ok()) return st;
  auto json = lib::ToJSON(record);
  if (!json.ok()) return json.error();

  auto db = OpenForChange(DataPath(listUUID), Wait(), true);
  if (!db.ok()) return Unopened(listUUID, db.error());
  const IndexKeys keys = KeysOf(record);
  const std::string now = lib::FormatRFC3339(Now());
  std::int64_t count = 0;
  lib::Status st = (*db)->Update([&](WriteTxn& txn) -> lib::Status {
    ListBuckets b;
    if (auto st = OpenBuckets(txn, b); !st.ok()) return st;
    if (auto st = b.records->Put(record.UUID, *json); !st.ok()) return st;
    if (!keys.document.empty() && opts_.Log)
      opts_.Log->Debugf("AddRecord: storing document index key '%s' (docNum: '%s', country: '%s')", keys.document,
                        record.DocumentNumber, record.IssuingCountry);
    if (auto st = PutKeys(b, keys, record.UUID); !st.ok()) return st;
    return StoreRecordCount(b, now, count);
  });
  if (!st.ok()) return st;
  return StoreCount(listUUID, count);  // the list file still held
}

lib::Result<StoplistRecord> ManualStoplistManager::GetRecord(std::string_view listUUID, std::string_view recordUUID) {
  auto db = OpenForRead(DataPath(listUUID), Wait());
  if (!db.ok()) return Unopened(listUUID, db.error());
  return ReadRecord<StoplistRecord>(**db, kRecords, recordUUID, ErrRecordNotFound());
}

lib::Result<std::vector<StoplistRecord>> ManualStoplistManager::ListRecords(std::string_view listUUID,
                                                                            std::int64_t offset, std::int64_t limit) {
  auto db = OpenForRead(DataPath(listUUID), Wait());
  if (!db.ok()) return Unopened(listUUID, db.error());
  std::vector<StoplistRecord> out;
  lib::Status st = (*db)->View([&](ReadTxn& txn) -> lib::Status {
    out.clear();
    auto records = getBucket(txn, kRecords);
    if (!records.ok()) return records.error();
    std::int64_t skipped = 0;
    return records->ForEach([&](std::string_view, std::string_view value) -> lib::Status {
      if (skipped < offset) {
        ++skipped;
        return {};
      }
      if (static_cast<std::int64_t>(out.size()) >= limit) return ErrStopIteration();
      StoplistRecord r;
      if (lib::FromJSON(value, r).ok()) out.push_back(std::move(r));
      return static_cast<std::int64_t>(out.size()) >= limit ? ErrStopIteration() : lib::Status();
    });
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Status ManualStoplistManager::UpdateRecord(std::string_view listUUID, StoplistRecord& record) {
  const ListChange changed(*this, listUUID);
  if (auto st = ValidateRecordValues(record); !st.ok()) return st;
  auto db = OpenForChange(DataPath(listUUID), Wait(), false);
  if (!db.ok()) return Unopened(listUUID, db.error());
  DeriveBirthYear(record);
  auto json = lib::ToJSON(record);
  if (!json.ok()) return json.error();
  const IndexKeys keys = KeysOf(record);
  const std::string now = lib::FormatRFC3339(Now());
  logging::Logger* log = opts_.Log.get();
  std::int64_t count = 0;
  lib::Status st = (*db)->Update([&](WriteTxn& txn) -> lib::Status {
    ListBuckets b;
    if (auto st = OpenBuckets(txn, b); !st.ok()) return st;
    auto old = ReleaseStoredKeys(b, record.UUID, log, "UpdateRecord: removing old");
    if (!old.ok()) return old.error();
    if (auto st = b.records->Put(record.UUID, *json); !st.ok()) return st;
    if (log != nullptr) {
      if (!keys.document.empty())
        log->Debugf("UpdateRecord: adding new document index key '%s' (docNum: '%s', country: '%s')", keys.document,
                    record.DocumentNumber, record.IssuingCountry);
      if (!keys.name.empty()) log->Debugf("UpdateRecord: adding new name index '%s'", keys.name);
      if (!keys.birthYear.empty()) log->Debugf("UpdateRecord: adding new birth year index '%s'", keys.birthYear);
    }
    if (auto st = PutKeys(b, keys, record.UUID); !st.ok()) return st;
    return StoreRecordCount(b, now, count);
  });
  if (!st.ok()) return st;
  return StoreCount(listUUID, count);
}

lib::Status ManualStoplistManager::DeleteRecord(std::string_view listUUID, std::string_view recordUUID) {
  const ListChange changed(*this, listUUID);
  auto db = OpenForChange(DataPath(listUUID), Wait(), false);
  if (!db.ok()) return Unopened(listUUID, db.error());
  const std::string uuid(recordUUID);
  const std::string now = lib::FormatRFC3339(Now());
  logging::Logger* log = opts_.Log.get();
  std::int64_t count = 0;
  lib::Status st = (*db)->Update([&](WriteTxn& txn) -> lib::Status {
    ListBuckets b;
    if (auto st = OpenBuckets(txn, b); !st.ok()) return st;
    auto old = ReleaseStoredKeys(b, uuid, log, "DeleteRecord: removing");
    if (!old.ok()) return old.error();
    if (*old) {
      if (auto st = b.records->Delete(uuid); !st.ok()) return st;
    }
    return StoreRecordCount(b, now, count);
  });
  if (!st.ok()) return st;
  return StoreCount(listUUID, count);
}

lib::Status ManualStoplistManager::ClearRecords(std::string_view listUUID) {
  const ListChange changed(*this, listUUID);
  auto path = DataPath(listUUID);
  if (!path.ok()) return path.error();
  // A list that the catalogue does not hold gets no file.
  if (auto list = GetStoplist(listUUID); !list.ok()) return list.error();
  if (FileExists(*path)) {
    if (auto st = RemoveFile(*path); !st.ok()) return lib::Errorf("failed to delete data file: %w", st.error());
  }
  auto db = OpenListStore(*path, ListAccess::kReadWrite, Wait());
  if (!db.ok()) return lib::Errorf("failed to recreate data DB: %w", db.error());
  if (auto st = (*db)->CreateBuckets(kListBuckets); !st.ok()) return st;
  return StoreCount(listUUID, 0);
}

lib::Result<ManualStoplistManager::ReplaceCounts> ManualStoplistManager::ReplaceRecords(
    std::string_view listUUID, std::vector<StoplistRecord>& records, std::string_view addedBy,
    const std::function<void(const lib::Error&)>& refused) {
  const ListChange changed(*this, listUUID);
  auto path = DataPath(listUUID);
  if (!path.ok()) return path.error();
  const std::string staging = *path + ".import";
  if (auto st = RemoveListStore(staging); !st.ok()) return st.error();
  ReplaceCounts counts;
  lib::Status filled = [&]() -> lib::Status {
    auto db = OpenListStore(staging, ListAccess::kReadWrite, Wait());
    if (!db.ok()) return Unopened(listUUID, db.error());
    if (auto st = (*db)->CreateBuckets(kListBuckets); !st.ok()) return st;
    const lib::Time now = Now();
    const std::string stamp = lib::FormatRFC3339(now);
    return (*db)->Update([&](WriteTxn& txn) -> lib::Status {
      counts = {};
      ListBuckets b;
      if (auto st = OpenBuckets(txn, b); !st.ok()) return st;
      for (StoplistRecord& record : records) {
        record.AddedBy = std::string(addedBy);
        lib::Status ok = PrepareNewRecord(record, now);
        auto json = ok.ok() ? lib::ToJSON(record) : lib::Result<std::string>(ok.error());
        if (!json.ok()) {
          ++counts.Failed;
          if (refused) refused(json.error());
          continue;
        }
        const IndexKeys keys = KeysOf(record);
        if (auto st = b.records->Put(record.UUID, *json); !st.ok()) return st;
        if (auto st = PutKeys(b, keys, record.UUID); !st.ok()) return st;
        ++counts.Imported;
      }
      if (auto st = b.metadata->Put("record_count", std::to_string(counts.Imported)); !st.ok()) return st;
      if (auto st = b.metadata->Put("created_at", stamp); !st.ok()) return st;
      return b.metadata->Put("last_updated", stamp);
    });
  }();
  if (filled.ok()) filled = ReplaceListStore(staging, *path, Wait());
  if (!filled.ok()) {
    (void)RemoveListStore(staging);  // the failure is the one returned
    return filled.error();
  }
  return counts;
}

void ManualStoplistManager::RemoveStaleImports() {
  const fs::path dir = fs::path(data_dir_) / "stop-list" / "manual" / "data";
  std::error_code ec;
  std::set<std::string> stale;  // each with its "-lock" file
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = it->path().string();
    if (lib::EndsWith(path, ".db.import-lock")) path.resize(path.size() - 5);
    if (lib::EndsWith(path, ".db.import")) stale.insert(path);
  }
  for (const std::string& path : stale) {
    if (auto st = RemoveListStore(path); !st.ok() && opts_.Log) opts_.Log->Warnf("Failed to remove %s: %v", path, st);
  }
}

// ---- Look-ups ----------------------------------------------------------------

namespace {

bool Allowed(const std::vector<std::string>& allowed, const std::string& uuid) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), uuid) != allowed.end();
}

lib::Status NotSearched(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return lib::Errorf("stoplists not searched: %s", lib::Join(names, ", "));
}

}  // namespace

std::vector<ManualStoplist> ManualStoplistManager::Participants(const std::vector<ManualStoplist>& lists,
                                                                const std::vector<std::string>& allowed,
                                                                bool logSkips) const {
  logging::Logger* log = logSkips ? opts_.Log.get() : nullptr;
  std::vector<ManualStoplist> out;
  for (const ManualStoplist& list : lists) {
    if (!list.Enabled) {
      if (log) log->Debugf("CheckDocument: skipping disabled stoplist '%s' (UUID: %s)", list.Name, list.UUID);
      continue;
    }
    if (!Allowed(allowed, list.UUID)) {
      if (log)
        log->Debugf("CheckDocument: skipping stoplist '%s' (UUID: %s) - not in allowed list for this group", list.Name,
                    list.UUID);
      continue;
    }
    out.push_back(list);
  }
  return out;
}

StoplistMatches ManualStoplistManager::CheckDocumentInStoplists(std::string_view documentNumber,
                                                                std::string_view issuingCountry,
                                                                const std::vector<std::string>& allowedUUIDs) {
  logging::Logger* log = opts_.Log.get();
  const std::string key = makeDocumentIndexKey(documentNumber, issuingCountry);
  if (log)
    log->Debugf("CheckDocument: searching for index key '%s' (docNum: '%s', country: '%s')", key, documentNumber,
                issuingCountry);
  StoplistMatches out;
  auto lists = ListStoplists();
  if (!lists.ok()) {
    out.Error = lists.error();
    return out;
  }
  std::vector<std::string> missed;
  for (const ManualStoplist& list : Participants(*lists, allowedUUIDs, true)) {
    if (log)
      log->Debugf("CheckDocument: checking enabled stoplist '%s' (UUID: %s, Type: %s, RecordCount: %d)", list.Name,
                  list.UUID, list.Type, list.RecordCount);
    auto path = DataPath(list.UUID);
    if (log && path.ok()) log->Debugf("CheckDocument: opening database at: %s", *path);
    auto db = Reader(list.UUID, path);
    if (!db.ok()) {
      if (log) log->Errorf("CheckDocument: failed to open database for stoplist '%s': %v", list.Name, db.error());
      missed.push_back(list.Name);
      continue;
    }
    bool unreadable = false;
    std::optional<StoplistRecord> hit;
    lib::Status st = (*db)->View([&](ReadTxn& txn) -> lib::Status {
      unreadable = false;
      hit.reset();
      auto index = getBucket(txn, kIdxDocument);
      if (!index.ok()) {
        if (log) log->Warnf("CheckDocument: idx-document bucket is nil for stoplist '%s'", list.Name);
        unreadable = true;
        return {};
      }
      auto records = getBucket(txn, kRecords);
      if (!records.ok()) {
        if (log) log->Warnf("CheckDocument: records bucket is nil for stoplist '%s'", list.Name);
        unreadable = true;
        return {};
      }
      if (log) log->Debugf("CheckDocument: looking up index key '%s' in idx-document bucket", key);
      auto uuid = index->Get(key);
      if (!uuid.ok()) return uuid.error();
      if (!*uuid) {
        if (log) log->Debugf("CheckDocument: no entry found in idx-document for '%s'", key);
        return {};
      }
      if (log) log->Debugf("CheckDocument: found record UUID: %s", **uuid);
      auto json = records->Get(**uuid);
      if (!json.ok()) return json.error();
      if (!*json) {
        if (log) log->Warnf("CheckDocument: record data not found for UUID %s", **uuid);
        return {};
      }
      StoplistRecord r;
      if (auto dec = lib::FromJSON(**json, r); !dec.ok()) {
        if (log) log->Errorf("CheckDocument: failed to unmarshal record: %v", dec.error());
        return {};
      }
      hit = std::move(r);
      return {};
    });
    db->reset();
    if (!st.ok()) {
      if (log) log->Errorf("CheckDocument: error during database view: %v", st.error());
      missed.push_back(list.Name);
      continue;
    }
    if (unreadable) {
      missed.push_back(list.Name);
      continue;
    }
    if (!hit) continue;
    if (log)
      log->Infof("CheckDocument: MATCH FOUND in stoplist '%s': DocNum=%s, Country=%s", list.Name,
                 document::MaskDocumentNumber(hit->DocumentNumber), hit->IssuingCountry);
    out.Matches.push_back(StoplistMatch{.StoplistUUID = list.UUID,
                                        .StoplistName = list.Name,
                                        .Record = std::move(*hit),
                                        .MatchScore = 100,
                                        .MatchedFields = {"documentNumber"}});
  }
  if (log) log->Debugf("CheckDocument: search complete, found %d matches", out.Matches.size());
  out.Error = NotSearched(missed);
  return out;
}

ManualStoplistManager::ListChange::ListChange(ManualStoplistManager& manager, std::string_view listUUID)
    : manager_(manager), uuid_(listUUID) {
  std::shared_ptr<ListStore> reader;
  {
    std::lock_guard lock(manager_.kept_mu_);
    KeptList& kept = manager_.kept_[uuid_];
    ++kept.changing;
    ++kept.changes;
    reader = std::move(kept.reader);
    kept.names.reset();  // of the state before; the next look-up builds its own
  }
  // Closed outside the lock; a look-up still reading it keeps it until done,
  // and the change's opening waits for that as it would for any reader.
  reader.reset();
}

ManualStoplistManager::ListChange::~ListChange() {
  std::lock_guard lock(manager_.kept_mu_);
  KeptList& kept = manager_.kept_[uuid_];
  --kept.changing;
  ++kept.changes;
}

lib::Result<std::shared_ptr<ListStore>> ManualStoplistManager::Reader(const std::string& listUUID,
                                                                     const lib::Result<std::string>& path) {
  {
    std::lock_guard lock(kept_mu_);
    if (auto it = kept_.find(listUUID); it != kept_.end() && it->second.reader) return it->second.reader;
  }
  auto db = OpenForRead(path, Wait());
  if (!db.ok()) return db.error();
  std::shared_ptr<ListStore> reader(std::move(*db));
  std::lock_guard lock(kept_mu_);
  KeptList& kept = kept_[listUUID];
  if (kept.changing == 0 && !kept.reader) kept.reader = reader;
  return reader;
}

lib::Result<std::shared_ptr<const NameKeyIndex>> ManualStoplistManager::NamesOf(const std::string& listUUID,
                                                                                const std::string& path, ReadTxn& txn,
                                                                                const Bucket& names) {
  Snapshot at;
  at.txn = txn.ID();
  // The file is held read-only, so it does not change under these figures.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    at.inode = static_cast<std::uint64_t>(st.st_ino);
    at.size = static_cast<std::int64_t>(st.st_size);
    at.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  {
    std::lock_guard lock(kept_mu_);
    KeptList& kept = kept_[listUUID];
    at.changes = kept.changes;
    if (kept.names && kept.at == at) return kept.names;
  }
  auto built = NameKeyIndex::Build(names);
  if (!built.ok()) return built.error();
  std::lock_guard lock(kept_mu_);
  KeptList& kept = kept_[listUUID];
  kept.at = at;
  kept.names = *built;
  return *built;
}

StoplistMatches ManualStoplistManager::CheckPersonInStoplists(std::string_view firstName, std::string_view lastName,
                                                              std::string_view dateOfBirth,
                                                              std::string_view nationality,
                                                              const std::vector<std::string>& allowedUUIDs) {
  StoplistMatches out;
  auto lists = ListStoplists();
  if (!lists.ok()) {
    out.Error = lists.error();
    return out;
  }
  const std::string query = normalizeName(lastName, firstName, "");
  const std::string year = dateOfBirth.size() > 3 ? std::string(dateOfBirth.substr(0, 4)) : std::string();
  std::vector<std::string> missed;
  for (const ManualStoplist& list : Participants(*lists, allowedUUIDs, false)) {
    auto path = DataPath(list.UUID);
    auto db = Reader(list.UUID, path);
    if (!db.ok()) {
      missed.push_back(list.Name);
      continue;
    }
    std::vector<StoplistMatch> found;
    bool unreadable = false;
    lib::Status st = (*db)->View([&](ReadTxn& txn) -> lib::Status {
      found.clear();
      unreadable = false;
      auto index = getBucket(txn, kIdxName);
      auto records = index.ok() ? getBucket(txn, kRecords) : index;
      if (!index.ok() || !records.ok()) {
        unreadable = true;
        return {};
      }
      // The keys that hold the query name, in key order, as a walk of the
      // whole index would meet them.
      auto names = NamesOf(list.UUID, *path, txn, *index);
      if (!names.ok()) return names.error();
      lib::Status failed;
      (*names)->ForEachContaining(query, [&](std::string_view key) {
        auto uuid = index->Get(key);
        if (!uuid.ok()) {
          failed = uuid.error();
          return false;
        }
        if (!*uuid) return true;
        auto json = records->Get(**uuid);
        if (!json.ok() || !*json) return true;
        StoplistRecord r;
        if (!lib::FromJSON(**json, r).ok()) return true;
        StoplistMatch m;
        if (query.find(normalizeName(r.LastName, r.FirstName, r.WholeName)) != std::string::npos) {
          m.MatchScore += 40;
          m.MatchedFields.emplace_back("name");
        }
        if (!year.empty() && year == r.BirthYear) {
          m.MatchScore += 30;
          m.MatchedFields.emplace_back("birthYear");
        }
        if (!nationality.empty() && nationality == r.Nationality) {
          m.MatchScore += 20;
          m.MatchedFields.emplace_back("nationality");
        }
        if (m.MatchScore < 40) return true;
        m.StoplistUUID = list.UUID;
        m.StoplistName = list.Name;
        m.Record = std::move(r);
        found.push_back(std::move(m));
        return true;
      });
      return failed;
    });
    db->reset();
    if (!st.ok() || unreadable) {
      missed.push_back(list.Name);
      continue;
    }
    for (StoplistMatch& m : found) out.Matches.push_back(std::move(m));
  }
  out.Error = NotSearched(missed);
  return out;
}

}  // namespace kestova::server::manual
