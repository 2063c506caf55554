// The MojeID callback relay's HTTPS certificate for the flow tests, from a
// test CA that the poller (and the phone's browser) are given as roots.
#pragma once

#include <string>

#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/testing/testca.h"
#include "testutil/httpfake.h"

namespace kestova::server::flows {

struct RelayTLS {
  RelayTLS() {
    const enrol::testing::TestCA ca = enrol::testing::MakeTestCA("Relay Test CA");
    auto key = generateKeyPair("ecdsa-p256");
    if (!key.ok()) return;
    const X509Certificate cert = enrol::testing::IssueTestCert(ca, *key, "127.0.0.1", kKeyUsageDigitalSignature);
    auto caPem = encodeCertificatePEM(ca.Cert);
    auto certPem = encodeCertificatePEM(cert);
    auto keyPem = encodePrivateKeyToPEM(*key);
    if (!caPem.ok() || !certPem.ok() || !keyPem.ok()) return;
    caPEM = *caPem;
    tls.CertPEM = *certPem;
    tls.KeyPEM = *keyPem;
  }
  std::string caPEM;
  testutil::HTTPFakeTLS tls;
};

}  // namespace kestova::server::flows
