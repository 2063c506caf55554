// The record loop of the CSV sources: every record of a reader after its
// header becomes at most one address in the loader, with progress told by
// the bytes consumed against the file's size.
//
//   auto count = source::LoadCSVRecords(ctx, reader, *ins, fileSize, progress,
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

// The address of one record; nullopt skips it.
using CSVRecordFunc = std::function<std::optional<Address>(const std::vector<std::string>& rec)>;

// Reads the records left in `reader`: a record the reader rejects is skipped;
// every other one adds the length of each of its fields plus one per field
// to the bytes consumed and, when `build` gives an address, is inserted.
// Every 10,000th insert looks at the context, and every 100,000th reports
// 5 + consumed ÷ totalBytes × 90 (at most 95, with the count as message)
// when `totalBytes` is above 0 and the percentage has grown past 5 and the
// last report. → the count inserted. On any failure the loader is rolled
// back: a failure of the bytes is returned unchanged, an insert error as
// "insert failed at record %d: %w", an ended context as its error.
lib::Result<std::int64_t> LoadCSVRecords(const lib::ContextPtr& ctx, csv::Reader& reader, BatchInserter& ins,
                                         std::int64_t totalBytes, const ProgressFunc& progress,
                                         const CSVRecordFunc& build);

}  // namespace kestova::addressdb::source
