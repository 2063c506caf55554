// PEM and X.509 parsing over any bytes: the text as a certificate (and,
// when it reads, through the listener's usage check), as a certificate's
// validity, which must accept exactly what the certificate parser accepts
// and read the same times, and as a private key.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "x509/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cert = parseCertificatePEM(text);
  auto validity = parseCertificateValidityPEM(text);
  if (cert.ok() != validity.ok()) std::abort();
  if (cert.ok()) {
    if (validity->notAfter != timeFromASN1(X509_get0_notAfter(cert->get())) ||
        validity->notBefore != timeFromASN1(X509_get0_notBefore(cert->get()))) {
      std::abort();
    }
    (void)validateServerCertificate(*cert, "fuzz");
    (void)cert->Share();
  }
  if (auto key = parsePrivateKeyPEM(text); key.ok()) (void)key->kind();
  return 0;
}
