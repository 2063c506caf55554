// The list table reader over any bytes: it ends, and every row it gives has
// the field count of the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/checks/czlists/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = kestova::server::czlists::parseCSV(text);
  if (rows.ok() && !rows->empty()) {
    for (const auto& row : *rows) {
      if (row.size() != rows->front().size()) std::abort();
    }
  }
  return 0;
}
