// Translation tables: short texts of the transaction data (a document type,
// a country code, a status) mapped to display texts, one table per item of
// the "translations" bucket of the system database, keyed by its UUID.
//
//   auto tables = server::TranslationTableList(db, logger);   // key order, damaged items skipped
//   if (!tables.ok()) return tables.error();
//   server::TranslationTable t = ...;
//   if (auto errs = server::validateTranslationTable(t); !errs.empty()) ...
//   if (auto st = server::TranslationTableSave(db, t); !st.ok()) ...
//
// Each operation is one transaction of the system database; nothing is
// cached. Errors: the database's availability error, "bucket translations
// does not exist", "translation table <uuid> not found" (get), "marshaling
// item <uuid>: …" (save), or the store's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;

struct TranslationEntry {
  std::string Key;
  std::string Value;
  static const lib::RecordInfo& Describe();
};

struct TranslationTable {
  std::string UUID;
  std::string Name;
  std::string Description;
  std::vector<TranslationEntry> Entries;
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  static const lib::RecordInfo& Describe();
};

// One rejected field of a table, and the reply body that lists them.
struct ValidationError {
  std::string Field;
  std::string Message;
  static const lib::RecordInfo& Describe();
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct ValidationErrors {
  std::vector<ValidationError> Errors;
  static const lib::RecordInfo& Describe();
};

// Every stored table in key order (byte order of the UUIDs). An item that
// does not decode is left out and logged as an error to `logger`.
lib::Result<std::vector<TranslationTable>> TranslationTableList(const tSystemDatabase& db, logging::Logger* logger);
lib::Result<TranslationTable> TranslationTableGet(const tSystemDatabase& db, std::string_view uuid);
// Writes the table under its UUID, replacing a stored one.
lib::Status TranslationTableSave(tSystemDatabase& db, const TranslationTable& table);
// Removes the table; a UUID that is not stored is no error.
lib::Status TranslationTableDelete(tSystemDatabase& db, std::string_view uuid);
// Removes the table `replaced` and writes `table` in one transaction: when
// the write fails, the removed table is still stored.
lib::Status TranslationTableReplace(tSystemDatabase& db, std::string_view replaced, const TranslationTable& table);

// Every problem of the table, in order: the name, then each entry's key
// (lengths in code points); empty when the table may be stored.
std::vector<ValidationError> validateTranslationTable(const TranslationTable& table);

}  // namespace kestova::server
