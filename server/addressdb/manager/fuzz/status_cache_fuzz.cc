// The status file's reader over any bytes; what it accepts is written again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/addressdb/manager/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  auto cache = addressdb::manager::ParseStatusCache(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cache.ok()) (void)lib::ToJSON(*cache, /*indent=*/true);
  return 0;
}
