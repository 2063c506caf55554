/*
 * Turns CSV records into addresses handed one by one to a batch inserter. The header is read
 * first, then the loop takes the remaining records until the reader ends, and returns the number
 * inserted. Every failure inside the loop goes through one exit that rolls the inserter back,
 * while success leaves closing it to the caller.
 */
#include "server/addressdb/source/csv_import.h"

#include <algorithm>

#include "lib/format.h"

namespace kestova::addressdb::source {

namespace {

constexpr std::int64_t kCancelEvery = 10'000;
constexpr std::int64_t kMalformedEvery = 10'000;

// `total` must be above 0, which both callers check. 50 of 200 gives 5 + 22 = 27; the cap holds
// the figure at 95 when an estimated total turns out too low.
int Percent(double done, double total) { return std::min(95, 5 + static_cast<int>(done / total * 90)); }

}  // namespace

lib::Status ReadCSVHeader(csv::Reader& reader, std::vector<std::string>& header) {
  auto more = reader.Next(header);
  // A clean end is no error to the reader, but a file without a header is one here.
  if (more.ok() && !*more) more = lib::Error("EOF");
  if (!more.ok()) return lib::Errorf("failed to read CSV header: %w", more.error());
  return {};
}

lib::Result<std::int64_t> LoadCSVRecords(const lib::ContextPtr& ctx, csv::Reader& reader, BatchInserter& ins,
                                         const CSVPacing& pacing, const ProgressFunc& progress,
                                         const CSVRecordFunc& build) {
  const bool byRows = pacing.Progress == CSVProgress::kRows;
  const bool cancelEveryRecord = !byRows && pacing.CancelBeforeEveryRecord;
  std::int64_t count = 0;
  std::int64_t rows = 0;
  std::int64_t consumed = 0;
  int lastPercent = 5;
  // The rollback's own status is dropped so that the caller sees the error that caused it.
  auto fail = [&](lib::Error err) -> lib::Result<std::int64_t> {
    (void)ins.Rollback();
    return err;
  };
  auto report = [&](int p, const std::string& message) {
    if (p <= lastPercent) return;
    lastPercent = p;
    progress(p, message);
  };
  std::vector<std::string> rec;
  for (;;) {
    if (cancelEveryRecord && ctx->Done()) return fail(ctx->Err().error());
    auto more = reader.Next(rec);
    if (!more.ok()) {
      // A failure of the bytes ends the load, while a malformed record is passed over.
      if (reader.SourceFailed()) return fail(more.error());
      if (byRows && progress && count % kMalformedEvery == 0) {
        progress(50, lib::Sprintf("CSV error at %d: %v", count, more.error()));
      }
      continue;
    }
    if (!*more) return count;
    // The extra one stands for the comma or line end: fields "ab" and "c" add 3 + 2 = 5.
    for (const std::string& field : rec) consumed += static_cast<std::int64_t>(field.size()) + 1;
    ++rows;
    std::optional<Address> a = build(rec);
    if (!a) continue;
    // The number in the error is the count inserted before this one, so a failure on the first
    // insert names record 0.
    if (lib::Status st = ins.Insert(*a); !st.ok()) {
      return fail(lib::Errorf("insert failed at record %d: %w", count, st.error()));
    }
    ++count;
    if (byRows) {
      if (rows % kCancelEvery == 0 && ctx->Done()) return fail(ctx->Err().error());
      if (rows % kCSVProgressEvery == 0 && progress && pacing.ExpectedRows > 0) {
        report(Percent(static_cast<double>(rows), static_cast<double>(pacing.ExpectedRows)),
               lib::Sprintf("%d adres z %d řádků", count, rows));
      }
      continue;
    }
    if (!cancelEveryRecord && count % kCancelEvery == 0 && ctx->Done()) return fail(ctx->Err().error());
    if (count % kCSVProgressEvery == 0 && progress && pacing.TotalBytes > 0) {
      report(Percent(static_cast<double>(consumed), static_cast<double>(pacing.TotalBytes)), std::to_string(count));
    }
  }
}

}  // namespace kestova::addressdb::source
