#include "server/addressdb/source/csv_import.h"

#include <algorithm>

#include "lib/format.h"

namespace kestova::addressdb::source {

namespace {

constexpr std::int64_t kCancelEvery = 10'000;
constexpr std::int64_t kProgressEvery = 100'000;

}  // namespace

lib::Result<std::int64_t> LoadCSVRecords(const lib::ContextPtr& ctx, csv::Reader& reader, BatchInserter& ins,
                                         std::int64_t totalBytes, const ProgressFunc& progress,
                                         const CSVRecordFunc& build) {
  std::int64_t count = 0;
  std::int64_t consumed = 0;
  int lastPercent = 5;
  std::vector<std::string> rec;
  for (;;) {
    auto more = reader.Next(rec);
    if (!more.ok()) {
      if (!reader.SourceFailed()) continue;
      (void)ins.Rollback();
      return more.error();
    }
    if (!*more) return count;
    for (const std::string& field : rec) consumed += static_cast<std::int64_t>(field.size()) + 1;
    std::optional<Address> a = build(rec);
    if (!a) continue;
    if (lib::Status st = ins.Insert(*a); !st.ok()) {
      (void)ins.Rollback();
      return lib::Errorf("insert failed at record %d: %w", count, st.error());
    }
    ++count;
    if (count % kCancelEvery == 0 && ctx->Done()) {
      (void)ins.Rollback();
      return ctx->Err().error();
    }
    if (count % kProgressEvery == 0 && progress && totalBytes > 0) {
      const int p = std::min<int>(
          95, 5 + static_cast<int>(static_cast<double>(consumed) / static_cast<double>(totalBytes) * 90));
      if (p > lastPercent) {
        lastPercent = p;
        progress(p, std::to_string(count));
      }
    }
  }
}

}  // namespace kestova::addressdb::source
