// The delimited-text reader over any bytes, in several dialects: it ends,
// every record it gives has the field count of the first, a rejected record
// is one of another count, and the bytes it reports consumed add up to the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv.h"

namespace {

void ReadAll(std::string_view text, kestova::csv::Options opts) {
  kestova::csv::Reader r(kestova::csv::StringSource(text), opts);
  std::vector<std::string> rec;
  std::size_t fields = 0, consumed = 0;
  bool first = true;
  for (;;) {
    auto more = r.Next(rec);
    consumed += r.RecordBytes();
    if (r.SourceFailed()) std::abort();
    if (!more.ok()) {
      if (first || rec.size() == fields) std::abort();
      continue;
    }
    if (!*more) break;
    if (first) fields = rec.size();
    first = false;
    if (rec.size() != fields) std::abort();
  }
  if (consumed != text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadAll(text, {.Separator = ';', .TrimLeadingSpace = true});
  ReadAll(text, {.Separator = ',', .TrimLeadingSpace = false});
  ReadAll(text, {.Separator = '\t', .TrimLeadingSpace = true});
  ReadAll(text, {.Separator = '|', .TrimLeadingSpace = false});
  return 0;
}
