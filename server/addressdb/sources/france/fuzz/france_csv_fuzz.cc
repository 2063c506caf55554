// The row mapping over any bytes read as the address file's CSV.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv.h"
#include "server/addressdb/sources/france/france.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb::france;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kestova::csv::Reader reader(kestova::csv::StringSource(in), {.Separator = ';', .TrimLeadingSpace = true});
  std::vector<std::string> rec;
  auto header = reader.Next(rec);
  if (!header.ok() || !*header) return 0;
  const Columns cols = findColumnIndices(rec);
  // A fixed import time keeps the clock out of the result, so an input behaves the same on each
  // run.
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1741338000);
  // The row limit bounds the time that one input can take.
  for (int i = 0; i < 10000; ++i) {
    auto more = reader.Next(rec);
    if (!more.ok()) {
      // A malformed record is passed over and reading goes on with the next one; a failed source
      // ends the loop.
      if (reader.SourceFailed()) break;
      continue;
    }
    if (!*more) break;
    (void)rowToAddress(rec, cols, at);
  }
  return 0;
}
