// The reference parsers and the address parser over any bytes, read in small pieces so that tokens straddle them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/addressdb/source/publisher.h"
#include "server/addressdb/sources/belgium/belgium.h"

// One set of tables serves the whole run, so the address parser looks its identifiers up in
// whatever the same bytes put there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb::belgium;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ReferenceTables refs;
  parseMunicipalityXML(kestova::addressdb::source::XMLStringSource(std::string(in), 97), refs);
  parseStreetNameXML(kestova::addressdb::source::XMLStringSource(std::string(in), 97), refs);
  parsePostalInfoXML(kestova::addressdb::source::XMLStringSource(std::string(in), 97), refs);
  // A fixed time keeps a run dependent on the input alone.
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1741338000);
  (void)parseAddressXML(kestova::lib::Background(), kestova::addressdb::source::XMLStringSource(std::string(in), 97), refs, at,
                        [](const kestova::addressdb::Address&) -> kestova::lib::Status { return {}; });
  // Errors of the address parser are an expected outcome and are ignored; a finding is a crash or
  // a sanitizer report.
  return 0;
}
