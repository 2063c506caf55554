// The reference parsers and the address parser over any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/addressdb/sources/belgium/belgium.h"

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
  using namespace kestova::addressdb::belgium;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ReferenceTables refs;
  parseMunicipalityXML(Bytes(in), refs);
  parseStreetNameXML(Bytes(in), refs);
  parsePostalInfoXML(Bytes(in), refs);
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1741338000);
  (void)parseAddressXML(kestova::lib::Background(), Bytes(in), refs, at,
                        [](const kestova::addressdb::Address&) -> kestova::lib::Status { return {}; });
  return 0;
}
