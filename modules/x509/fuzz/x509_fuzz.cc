// PEM and X.509 parsing over any bytes: the text as a certificate (and,
// when it reads, through the listener's usage check) and as a private key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "x509/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cert = parseCertificatePEM(text); cert.ok()) {
    (void)validateServerCertificate(*cert, "fuzz");
    (void)cert->Share();
  }
  if (auto key = parsePrivateKeyPEM(text); key.ok()) (void)key->kind();
  return 0;
}
