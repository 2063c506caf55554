// The place, public-space and number-designation readers over any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/addressdb/sources/netherlands/netherlands.h"

namespace {

// Small reads, so that tokens straddle them.
kestova::addressdb::source::XMLByteSource Bytes(std::string_view in) {
  return [in](char* buf, std::size_t n) mutable -> kestova::lib::Result<std::size_t> {
    const std::size_t k = std::min({n, in.size(), std::size_t{97}});
    std::copy_n(in.data(), k, buf);
    in.remove_prefix(k);
    return k;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb::netherlands;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  PlaceTable places;
  PublicSpaceTable spaces;
  loadWoonplaatsen(Bytes(in), places);
  loadOpenbareRuimtes(Bytes(in), spaces);
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1741338000);
  (void)processNummeraanduidingen(
      kestova::lib::Background(), Bytes(in),
      [](const kestova::addressdb::Address&) -> kestova::lib::Status { return {}; }, at, places, spaces);
  return 0;
}
