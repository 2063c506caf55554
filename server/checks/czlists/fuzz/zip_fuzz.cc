// The table of a downloaded ZIP over any bytes: opening it and reading its
// table row by row ends without a crash and never inflates beyond the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmake/fuzz_temp_dir.h"
#include "server/checks/czlists/csv.h"
#include "server/checks/czlists/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestova::server::czlists;
  constexpr std::uint64_t kCap = 1 << 20;
  const std::string path = kestova::fuzz::WriteTempFile("list.zip", data, size);
  auto entry = extractCSVFromZip(path, kCap);
  if (!entry.ok()) return 0;
  std::uint64_t total = 0;
  CSVReader reader([&](char* buf, std::size_t n) -> kestova::lib::Result<std::size_t> {
    auto got = (*entry)->Read(buf, n);
    if (got.ok()) total += *got;
    return got;
  });
  std::vector<std::string> row;
  for (;;) {
    auto more = reader.Next(row);
    if (!more.ok() || !*more) break;
  }
  if (total > kCap + 64 * 1024) std::abort();
  return 0;
}
