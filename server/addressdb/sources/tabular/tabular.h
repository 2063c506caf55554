// The shared steps of the sources whose publishers give their addresses as
// one delimited-text table (a plain file, a gzip file or the first ".csv"
// entry of a ZIP): the header's columns found by name and the load of the
// rows into the new database through the bulk loader.
//
//   auto in = tabular::OpenZipCSV(path, 4 << 10);
//   if (!in.ok()) return in.error();
//   return tabular::Load(ctx, db, std::move(*in), spec, [](const tabular::Row& row, Address& a) {
//     a.Street = row["stn_label"];
//     return !a.Street.empty();   // false skips the row
//   }, progress);
//
// A record that the reader rejects is skipped; a failure of the bytes
// themselves, an insert error and a cancellation roll the loader back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::tabular {

inline constexpr int kBatchSize = 100'000;

// How header cells are brought into the form of the column names.
enum class HeaderForm {
  kLower,           // trimmed and lower-cased; nothing else removed
  kUpperNoBOM,      // a leading byte-order mark removed, trimmed, upper-cased
};

// Column name → position in the header; -1 for a name not found.
using Columns = std::map<std::string, int, std::less<>>;

// A name that occurs twice takes the later column.
Columns FindColumns(const std::vector<std::string>& header, const std::vector<std::string_view>& names,
                    HeaderForm form);
// The field at `pos` with surrounding white space removed; "" when `pos` is
// -1 or past the end of the record.
std::string GetField(const std::vector<std::string>& rec, int pos);

// One record with its columns.
class Row {
 public:
  Row(const Columns& cols, const std::vector<std::string>& rec) : cols_(cols), rec_(rec) {}
  // GetField of the named column; "" for a name that is not a column.
  std::string operator[](std::string_view name) const;

 private:
  const Columns& cols_;
  const std::vector<std::string>& rec_;
};

// The table's bytes and the base of the byte-based progress.
using Input = source::Input;

// A plain file read in pieces of at most `readSize` bytes. Error: `openContext`
// ("failed to open file") around the cause.
lib::Result<Input> OpenFile(const std::string& path, std::size_t readSize, std::string_view openContext);
// A file whose first two bytes 1F 8B mark it gzip-compressed is read through
// the decompressor, any other as plain text. Errors: "failed to open file:
// %w", "failed to create gzip reader: %w" (a bad gzip header).
lib::Result<Input> OpenMaybeGzip(const std::string& path, std::size_t readSize);
// The first entry whose name ends in ".csv" (any letter case), its declared
// size the progress base. Errors: "failed to open ZIP: %w", "no CSV file
// found in archive", "failed to open CSV: %w".
lib::Result<Input> OpenZipCSV(const std::string& path, std::size_t readSize);

// How an import notices cancellation and tells its progress.
enum class Pace {
  // Cancellation before every record; every 100,000 imported records
  // 5 + consumed bytes ÷ size × 90 (at most 95), reported as the count.
  kBytes,
  // Cancellation every 10,000 rows; every 100,000 rows 5 + rows ÷
  // ExpectedRows × 90 (at most 95), reported as "%d adres z %d řádků"; a
  // rejected record reported at 50 as "CSV error at %d: %v" while the
  // imported count is a multiple of 10,000.
  kRows,
};

struct Spec {
  csv::Options CSV;
  std::vector<std::string_view> Columns;
  HeaderForm Header = HeaderForm::kLower;
  // Columns without which the import fails with MissingColumns.
  std::vector<std::string_view> Required;
  std::string MissingColumns;
  Pace Pacing = Pace::kBytes;
  std::int64_t ExpectedRows = 0;  // kRows
};

// Street, Municipality, HouseNumber (cleaned when given), PostalCode
// (normalised when given) and the three search columns of `a`.
void FillAddress(Address& a, std::string street, std::string_view houseNumber, std::string municipality,
                 std::string_view postcode);

// Fills the address of one row (ImportedAt is set by Load); false skips it.
using ConvertFunc = std::function<bool(const Row& row, Address& out)>;

// Reads the header ("failed to read CSV header: %w") and loads every row
// that `convert` accepts; → the number imported. `beforeFinish`, when set,
// runs with that number before the loader's final commit and maintenance.
// Errors: "failed to create batch inserter: %w", the input's own failure,
// "insert failed at record %d: %w", the context's, "failed to finalize
// insert: %w".
lib::Result<std::int64_t> Load(const lib::ContextPtr& ctx, Database& db, Input in, const Spec& spec,
                               const ConvertFunc& convert, const source::ProgressFunc& progress,
                               const std::function<void(std::int64_t imported)>& beforeFinish = {});

// Load of the first ".csv" entry of the ZIP at `path` (OpenZipCSV), read
// in pieces of at most `readSize` bytes. Errors: OpenZipCSV's, Load's.
lib::Result<std::int64_t> LoadZipCSV(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                     std::size_t readSize, const Spec& spec, const ConvertFunc& convert,
                                     const source::ProgressFunc& progress);

}  // namespace kestova::addressdb::tabular
