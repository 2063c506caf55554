// The exchange-format reader and the address mapping over any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/addressdb/sources/ruian/ruian.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb::ruian;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  AddressReader reader([&](char* buf, std::size_t n) -> kestova::lib::Result<std::size_t> {
    // Small reads, so that tokens straddle them.
    const std::size_t k = std::min({n, in.size(), std::size_t{97}});
    std::copy_n(in.data(), k, buf);
    in.remove_prefix(k);
    return k;
  });
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1741338000);
  for (int i = 0; i < 10000; ++i) {
    ruianAddress r;
    auto more = reader.Next(r);
    if (!more.ok() || !*more) break;
    (void)convertToAddress(r, at);
  }
  return 0;
}
