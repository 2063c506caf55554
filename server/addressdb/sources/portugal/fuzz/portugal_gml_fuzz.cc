// The GML scan over any bytes: every address it gives has a street or a
// municipality.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addressdb/sources/portugal/portugal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  const lib::Time at = lib::Time::FromUnix(1741338000);
  (void)addressdb::portugal::parseGMLText(lib::Background(), std::string_view(reinterpret_cast<const char*>(data), size),
                                          at, [](const addressdb::Address& a) -> lib::Status {
                                            if (a.Street.empty() && a.Municipality.empty()) std::abort();
                                            return {};
                                          });
  return 0;
}
