// Route 53's XML answers as the provider reads them: the zone list, the
// record set of a name and a refusal's error fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/dns01/route53_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server::acme;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)ParseRoute53Zones(xml);
  (void)ParseRoute53RecordSet(xml, "_acme-challenge.example.test");
  (void)ParseRoute53Error(xml);
  return 0;
}
