// The record loop of the CSV sources: every record of a reader after its
// header becomes at most one address in the loader, with progress told by
// the bytes consumed against the file's size, or by the rows read against
// the rows expected.
//
//   auto count = source::LoadCSVRecords(ctx, reader, *ins, {.TotalBytes = fileSize}, progress,
//                                       [&](const auto& rec) { return toAddress(rec); });
//   if (!count.ok()) return count.error();   // the loader was rolled back
//   if (auto st = ins->CloseWithMaintenance(); !st.ok()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "csv/csv.h"
#include "lib/context.h"
#include "lib/error.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::source {

// Records (inserted or read) between two progress reports.
inline constexpr std::int64_t kCSVProgressEvery = 100'000;

// How the loop tells its progress.
enum class CSVProgress {
  // Every 100,000th insert reports 5 + consumed bytes ÷ TotalBytes × 90 (at
  // most 95) with the count as message, when TotalBytes is above 0.
  kBytes,
  // Every 100,000th row read reports 5 + rows ÷ ExpectedRows × 90 (at most
  // 95) as "%d adres z %d řádků", when ExpectedRows is above 0; a rejected
  // record is reported at 50 as "CSV error at %d: %v" while the count
  // inserted is a multiple of 10,000. Cancellation is looked at every
  // 10,000th row read.
  kRows,
};

struct CSVPacing {
  CSVProgress Progress = CSVProgress::kBytes;
  std::int64_t TotalBytes = 0;    // kBytes
  std::int64_t ExpectedRows = 0;  // kRows
  // kBytes: cancellation looked at before every record rather than at every
  // 10,000th insert.
  bool CancelBeforeEveryRecord = false;
};

// Reads the first record of `reader` into `header`. Errors: "failed to read
// CSV header: %w" (EOF for an empty file).
lib::Status ReadCSVHeader(csv::Reader& reader, std::vector<std::string>& header);

// The address of one record; nullopt skips it.
using CSVRecordFunc = std::function<std::optional<Address>(const std::vector<std::string>& rec)>;

// Reads the records left in `reader`: a record the reader rejects is skipped;
// every other one adds the length of each of its fields plus one per field
// to the bytes consumed and, when `build` gives an address, is inserted.
// Progress only grows past 5 and the last report, paced by `pacing`.
// → the count inserted. On any failure the loader is rolled back: a failure
// of the bytes is returned unchanged, an insert error as "insert failed at
// record %d: %w", an ended context as its error.
lib::Result<std::int64_t> LoadCSVRecords(const lib::ContextPtr& ctx, csv::Reader& reader, BatchInserter& ins,
                                         const CSVPacing& pacing, const ProgressFunc& progress,
                                         const CSVRecordFunc& build);

}  // namespace kestova::addressdb::source
