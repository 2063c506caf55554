// A CA made in the test, server and client certificates it issues, and
// the signer of a client certificate (from loadTLSKeyPair).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "server/certificates/signers/signer.h"

namespace kestova::server::edoklady::testing {

struct Issued {
  std::string certPEM;  // "" when the certificate could not be made
  std::string keyPEM;
};

enum class Role { kCA, kServer, kClient };

// A P-256 certificate for `cn` valid from an hour ago for 48 hours, signed
// by `issuer` (self-signed when null). A server certificate names
// 127.0.0.1, "localhost" and "edoklady.test".
Issued Issue(const std::string& cn, Role role, const Issued* issuer);

// The signer of a client certificate with its chain and its parsed leaf,
// and a count of its calls.
struct CountingSigner {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  TLSCertificateSigner signer;
};
CountingSigner SignerOf(const Issued& client, const Issued& ca);

}  // namespace kestova::server::edoklady::testing
