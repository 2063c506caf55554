// A SCEP answer: a GetCACert body under each content type, and a CertRep
// read as a signed PKI message and as an envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/scep/message.h"
#include "server/certificates/scep/scep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kestova::server::scep;
  (void)parseCACertBody("application/x-x509-ca-cert", in);
  (void)parseCACertBody("application/x-x509-ca-ra-cert", in);
  (void)parseCACertBody("", in);
  (void)ParseMessage(in, {});
  return 0;
}
