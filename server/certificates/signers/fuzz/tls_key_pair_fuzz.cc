// A signer's key pair from stored PEM texts over any bytes: the part before
// the first NUL byte as the certificate chain, the rest as the key (without
// a NUL both are the whole input), and a copy of what loads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/signers/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = text.find('\0');
  const std::string_view cert = nul == std::string_view::npos ? text : text.substr(0, nul);
  const std::string_view key = nul == std::string_view::npos ? text : text.substr(nul + 1);
  if (auto pair = loadTLSKeyPair(cert, key); pair.ok()) (void)cloneTLSCertificate(&*pair);
  return 0;
}
