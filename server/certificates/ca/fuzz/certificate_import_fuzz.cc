// The decoding of imported certificates and keys over any bytes: as
// certificate data with and without a password, and as a separate key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/ca/key_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view password : {std::string_view(), std::string_view("pw")}) {
    if (auto found = parsePEMOrDERCertificateAndKey(text, password, nullptr); found.ok()) {
      (void)parsePrivateKeyPEM(found->keyPEM);
    }
    if (auto key = validateAndDecryptKey(text, password, nullptr); key.ok()) (void)parsePrivateKeyPEM(*key);
  }
  for (const PEMBlock& block : pemBlocks(text)) (void)normalizePrivateKeyToPKCS8(block);
  return 0;
}
