// An EST answer body: Base64 with line breaks over PKCS #7 certs-only or DER
// certificates.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/est/est.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kestova::server::est;
  if (auto der = decodeBase64Body(in); der.ok()) (void)parsePKCS7(*der);
  (void)parsePKCS7(in);
  return 0;
}
