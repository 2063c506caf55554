// Real keys and certificates for tests, made with OpenSSL.
//
//   auto key = testcerts::NewKey(testcerts::KeyType::kEC);
//   testcerts::CertOptions opts;
//   opts.key_usage = "critical,digitalSignature,keyEncipherment";
//   opts.ext_key_usage = "serverAuth";
//   std::string pem = testcerts::CertificatePEM(testcerts::SelfSigned(key, opts));
//   std::string key_pem = testcerts::PKCS8PEM(key);
#pragma once

#include <string>
#include <string_view>

#include "x509/pem.h"

namespace kestova::server::testcerts {

enum class KeyType { kEC, kRSA, kEd25519, kX25519 };

// A fresh key pair (P-256, RSA 2048, Ed25519 or X25519).
PrivateKey NewKey(KeyType type);

// "PRIVATE KEY" (PKCS #8).
std::string PKCS8PEM(const PrivateKey& key);
// "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS #1).
std::string TraditionalPEM(const PrivateKey& key);
// "ENCRYPTED PRIVATE KEY" (PKCS #8 under AES-256-CBC).
std::string EncryptedPKCS8PEM(const PrivateKey& key, std::string_view password);
// "PUBLIC KEY".
std::string PublicKeyPEM(const PrivateKey& key);

struct CertOptions {
  std::string common_name = "test";
  int days = 30;
  // OpenSSL configuration texts of the extensions; an empty text leaves the
  // extension out.
  std::string basic_constraints;  // "critical,CA:TRUE"
  std::string key_usage;          // "critical,digitalSignature,keyEncipherment"
  std::string ext_key_usage;      // "serverAuth,clientAuth"
  std::string subject_alt_name;   // "DNS:localhost,IP:127.0.0.1"
};

// A certificate for `key`, signed by itself.
X509Certificate SelfSigned(const PrivateKey& key, const CertOptions& opts);

std::string CertificatePEM(const X509Certificate& cert);

}  // namespace kestova::server::testcerts
