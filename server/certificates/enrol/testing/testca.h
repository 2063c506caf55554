// Certificates for the tests of the enrolment clients and their fakes: a
// CA of their own, certificates under it, and certificates issued from
// signing requests.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "x509/pem.h"

namespace kestova::server::enrol::testing {

// A CA certificate and key of its own for the fakes (RSA 2048, so it can
// also receive enveloped messages).
struct TestCA {
  X509Certificate Cert;
  PrivateKey Key;
};
TestCA MakeTestCA(const std::string& common_name);
// A certificate under `ca` for `key` with the given name, key usage bits
// (server::KeyUsage) and loopback address as alternative name.
X509Certificate IssueTestCert(const TestCA& ca, const PrivateKey& key, const std::string& common_name,
                              std::uint32_t key_usage, bool is_ca = false);
// A certificate under `ca` from a signing request (its subject, key and
// requested extensions); empty on a request that does not verify.
X509Certificate IssueFromCSR(const TestCA& ca, X509_REQ* req);
// Base64 broken into lines of 64 with CR LF.
std::string Base64Lines(const std::string& der);

}  // namespace kestova::server::enrol::testing
