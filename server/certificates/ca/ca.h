// Key pairs and certificates of the server's own certificate authority: new
// keys, their PEM form, random serial numbers, and certificates built from a
// template and signed by an issuer (or by themselves).
//
//   auto key = server::generateKeyPair("ecdsa-p256");
//   auto serial = server::generateSerialNumber();
//   server::CertificateTemplate t;
//   t.serialNumber = *serial;
//   t.subject = {.country = "CZ", .organization = "Kestova", .commonName = "Kestova Local CA"};
//   t.notBefore = now.Add(-std::chrono::hours(1));
//   t.notAfter = now.AddDate(10, 0, 0);
//   t.isCA = true;
//   t.maxPathLen = 0;
//   t.keyUsage = server::kKeyUsageDigitalSignature | server::kKeyUsageCertSign | server::kKeyUsageCRLSign;
//   t.subjectKeyID = true;
//   auto ca = server::createCertificate(t, *key, nullptr, *key);      // self-signed
//   auto pem = server::encodeCertificatePEM(*ca);                      // "CERTIFICATE"
//   auto key_pem = server::encodePrivateKeyToPEM(*key);                // "EC PRIVATE KEY"
//
// Certificates are X.509 version 3. A certificate issued by another one
// carries that issuer's subject key identifier as its authority key
// identifier. The OpenSSL objects stay behind the handles of pem.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"
#include "x509/pem.h"

namespace kestova::server {

// A new key pair from the system's cryptographic random source (the
// handle holds both halves): "ecdsa-p256", "ecdsa-p384", "rsa-2048",
// "rsa-4096" or "ed25519"; any other name gives a P-256 pair.
lib::Result<PrivateKey> generateKeyPair(std::string_view algorithm);

// "EC PRIVATE KEY" (SEC 1) for ECDSA, "RSA PRIVATE KEY" (PKCS #1) for RSA,
// "PRIVATE KEY" (PKCS #8) for Ed25519; "unsupported private key type" for
// anything else.
lib::Result<std::string> encodePrivateKeyToPEM(const PrivateKey& key);

// One "CERTIFICATE" block, ending with a line feed.
lib::Result<std::string> encodeCertificatePEM(const X509Certificate& cert);

// A random serial number below 2^128 and never zero: 16 bytes, big-endian.
lib::Result<std::string> generateSerialNumber();

enum KeyUsage : std::uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageKeyEncipherment = 1u << 1,
  kKeyUsageCertSign = 1u << 2,
  kKeyUsageCRLSign = 1u << 3,
};

enum class ExtKeyUsage { kServerAuth, kClientAuth };

struct CertificateSubject {
  std::string country;       // two letters; left out when empty
  std::string organization;  // left out when empty
  std::string commonName;    // left out when empty
};

struct CertificateTemplate {
  std::string serialNumber;  // big-endian bytes (generateSerialNumber)
  CertificateSubject subject;
  lib::Time notBefore;
  lib::Time notAfter;
  // Basic constraints, always present and critical.
  bool isCA = false;
  int maxPathLen = -1;  // for a CA: the path length limit, or -1 for none
  // Critical key usage; none when 0.
  std::uint32_t keyUsage = 0;
  std::vector<ExtKeyUsage> extKeyUsage;  // none when empty
  // Subject alternative names, DNS names first; none when both are empty.
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // textual IPv4 or IPv6 addresses
  // A subject key identifier: the SHA-1 digest of the public key's bit string.
  bool subjectKeyID = false;
};

// Builds the certificate of `subject_key`'s public half and signs it with
// `issuer_key`: under `issuer` (whose key that must be), or self-signed
// when `issuer` is null. Errors name the step that failed ("invalid IP
// address in certificate template: %s", "issuer key does not match the
// issuer certificate", "signing certificate: ...").
lib::Result<X509Certificate> createCertificate(const CertificateTemplate& tmpl, const PrivateKey& subject_key,
                                               const X509Certificate* issuer, const PrivateKey& issuer_key);

// The validity bounds (UTC) and the subject's common name (the last one
// when there are several, "" without one).
lib::Time certificateNotBefore(const X509Certificate& cert);
lib::Time certificateNotAfter(const X509Certificate& cert);
std::string certificateCommonName(const X509Certificate& cert);

}  // namespace kestova::server
