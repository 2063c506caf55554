/*
 * Stores translation tables as JSON items of one database bucket, keyed by UUID, and checks a
 * table's name and keys. The Describe methods supply the field names that both the JSON codec and
 * the stored items depend on. Each storage function opens its own transaction and keeps no state
 * between calls. Saving does not validate, so a caller must run validateTranslationTable first and
 * store only when it returns no errors.
 */
#include "server/catalogues/translations/translations.h"

#include <set>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {

namespace {

// Both limits count code points, not bytes: 100 times "Ř" is 200 bytes and still fits.
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMaxKeyLength = 60;

// The problem of one key on its own, or nullptr.
const char* KeyProblem(const std::string& key) {
  if (lib::TrimSpace(key).empty()) return "key is required";
  if (lib::RuneCount(key) > kMaxKeyLength) return "key can have maximum 60 characters";
  if (!MatchesPattern(ValidationPattern::kTranslationKey, key)) return "key contains disallowed characters";
  return nullptr;
}

}  // namespace

const lib::RecordInfo& TranslationEntry::Describe() {
  using Self = TranslationEntry;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TranslationEntry")
                                          .KESTOVA_FIELD(Key, "key", kAlways)
                                          .KESTOVA_FIELD(Value, "value", kAlways)
                                          .Build();
  return info;
}

// These names are the stored format as well as the reply format: after a rename, items already in
// the bucket would no longer fill the field.
const lib::RecordInfo& TranslationTable::Describe() {
  using Self = TranslationTable;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TranslationTable")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(Entries, "entries", kAlways)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& ValidationError::Describe() {
  using Self = ValidationError;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ValidationError")
                                          .KESTOVA_FIELD(Field, "field", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& ValidationErrors::Describe() {
  using Self = ValidationErrors;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("ValidationErrors").KESTOVA_FIELD(Errors, "errors", kAlways).Build();
  return info;
}

lib::Result<std::vector<TranslationTable>> TranslationTableList(const tSystemDatabase& db, logging::Logger* logger) {
  std::vector<TranslationTable> tables;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    // Starting from empty keeps a repeated run of this callback from listing a table twice.
    tables.clear();
    auto bucket = getBucket(txn, kTranslationsBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
      TranslationTable t;
      if (lib::Status dec = lib::FromJSON(value, t); !dec.ok()) {
        if (logger != nullptr) logger->Errorf("Error deserializing translation table %s: %v", key, dec.error());
        // Success is returned on purpose: an error would end ForEach, and one damaged item would
        // hide every table after it.
        return {};
      }
      tables.push_back(std::move(t));
      return {};
    });
  });
  if (!st.ok()) return st.error();
  return tables;
}

lib::Result<TranslationTable> TranslationTableGet(const tSystemDatabase& db, std::string_view uuid) {
  return viewItem<TranslationTable>(db, kTranslationsBucket, uuid, "translation table");
}

lib::Status TranslationTableSave(tSystemDatabase& db, const TranslationTable& table) {
  return updateItem(db, kTranslationsBucket, table.UUID, table);
}

lib::Status TranslationTableDelete(tSystemDatabase& db, std::string_view uuid) {
  return deleteItem(db, kTranslationsBucket, uuid);
}

lib::Status TranslationTableReplace(tSystemDatabase& db, std::string_view replaced, const TranslationTable& table) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTranslationsBucket);
    if (!bucket.ok()) return bucket.error();
    // Delete comes before put. If `replaced` is the table's own UUID, the new content then
    // remains; in the other order the delete would remove what was just written. Any error
    // returned here undoes both steps.
    if (lib::Status st = bucket->Delete(replaced); !st.ok()) return st;
    return putItem(*bucket, table.UUID, table);
  });
}

std::vector<ValidationError> validateTranslationTable(const TranslationTable& table) {
  std::vector<ValidationError> errors;
  // The name is measured without its outer spaces, so 100 letters between two spaces pass.
  const std::string_view name = lib::TrimSpace(table.Name);
  if (name.empty()) {
    errors.push_back({"name", "name is required"});
  } else if (lib::RuneCount(name) > kMaxNameLength) {
    errors.push_back({"name", "name must have 1-100 characters"});
  }
  // Holds views into the entries' own strings, which stay in place while the table is only read.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.Entries.size(); ++i) {
    const std::string& key = table.Entries[i].Key;
    const std::string field = lib::Sprintf("entries[%d].key", i);
    if (const char* problem = KeyProblem(key)) errors.push_back({field, problem});
    // Runs even when the key was already rejected, so one entry can give two errors: for the keys
    // "a/b", "a/b" entry 0 has one problem and entry 1 has two. Keys compare byte for byte, so "x"
    // and "X" are different.
    if (!seen.insert(key).second) errors.push_back({field, "key must be unique"});
  }
  return errors;
}

}  // namespace kestova::server
