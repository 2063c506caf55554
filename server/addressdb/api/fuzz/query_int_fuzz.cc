// The numbers of the address routes' query ("limit", "offset").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/addressdb/api/routes.h"

// Feeds the input as query text to readQueryInt and traps if a limit derived from it leaves its
// range: 1 to 100 for searching, 1 to 1000 for browsing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kestova::addressdb::api::readQueryInt(text);
  const int limit = kestova::addressdb::api::searchLimit(v);
  if (limit < 1 || limit > 100) __builtin_trap();
  const int page = kestova::addressdb::api::browseLimit(v);
  if (page < 1 || page > 1000) __builtin_trap();
  return 0;
}
