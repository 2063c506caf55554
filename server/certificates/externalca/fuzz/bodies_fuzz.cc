// The request bodies of the external-CA routes: the configuration body and
// the three certificate-request bodies, with the name checks on what they
// carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/externalca/api.h"

using namespace kestova::server::externalca;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  apiExternalCADetail detail;
  (void)decodeBody(text, detail, true);
  apiESTCertRequest est;
  if (decodeBody(text, est).ok()) (void)validateSubjectNames(est.CommonName, est.DNSNames, est.IPAddresses);
  apiSCEPCertRequest scep;
  if (decodeBody(text, scep).ok()) (void)validateSubjectNames(scep.CommonName, scep.DNSNames, scep.IPAddresses);
  apiExternalCACertRequest acme;
  if (decodeBody(text, acme).ok()) {
    for (const auto& d : acme.Domains) (void)validateDNSName(d);
  }
  return 0;
}
