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
#include <functional>
#include <optional>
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

// Written in this order: C, ST, L, O, CN.
struct CertificateSubject {
  std::string country;       // two letters; left out when empty
  std::string province;      // ST; left out when empty
  std::string locality;      // L; left out when empty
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
  // One CRL distribution point with this URI; none when empty.
  std::string crlDistributionPoint;

  // What re-issuing an older certificate copies from it:
  // the subject as DER (certificateSubjectDER), written instead of `subject`;
  std::string subjectDER;
  // further alternative names, written as DNS, e-mail, IP, URI;
  std::vector<std::string> emailAddresses;
  std::vector<std::string> uris;
  // whole extensions as DER (certificateKeyUsageExtension), written as they
  // are after the rest;
  std::vector<std::string> copiedExtensions;
  // the subject key identifier written instead of a derived one.
  std::string subjectKeyIDValue;
};

// Builds the certificate of `subject_key`'s public half and signs it with
// `issuer_key`: under `issuer` (whose key that must be), or self-signed
// when `issuer` is null. Errors name the step that failed ("invalid IP
// address in certificate template: %s", "issuer key does not match the
// issuer certificate", "signing certificate: ...").
lib::Result<X509Certificate> createCertificate(const CertificateTemplate& tmpl, const PrivateKey& subject_key,
                                               const X509Certificate* issuer, const PrivateKey& issuer_key);

// Self-signed certificates and signing requests ------------------------------

// A new RSA key of `bits` bits from the system's random source.
lib::Result<PrivateKey> generateRSAKey(int bits);

// One "PRIVATE KEY" block (PKCS #8, unencrypted) of any key.
lib::Result<std::string> encodePrivateKeyToPKCS8PEM(const PrivateKey& key);

// Whether `text` reads as an IPv4 or IPv6 address (no zone).
bool isIPAddressText(const std::string& text);

// What the two generators give: the certificate or request PEM and the key PEM.
struct GeneratedPEM {
  std::string pem;
  std::string keyPEM;
};

struct SelfSignedRequest {
  CertificateSubject subject;  // written as given (C, O, CN)
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // entries that are no address are left out
  std::int64_t validDays = 365;
  int rsaBits = 2048;
  lib::Time now;  // not before one hour earlier, not after validDays calendar days later
};

// An RSA key and its certificate signed by itself (SHA-256 with RSA): a
// random serial, basic constraints of no CA, key usage digital signature and
// key encipherment, extended key usage server then client authentication,
// the alternative names given. The key as "RSA PRIVATE KEY" (PKCS #1).
// "error generating private key: %w", "error generating serial number: %w",
// "error creating certificate: %w", "error encoding certificate or key".
lib::Result<GeneratedPEM> generateSelfSignedCertificate(const SelfSignedRequest& r);

struct CSRRequest {
  CertificateSubject subject;  // empty values stay out
  std::string emailAddress;    // the one e-mail address when not empty
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // entries that are no address are left out
  int rsaBits = 2048;
};

// An RSA key and a PKCS #10 request ("CERTIFICATE REQUEST", SHA-256 with
// RSA) for the subject, carrying the DNS names, IP addresses and e-mail
// address as requested subject alternative names (no extension request when
// there are none). The key as "PRIVATE KEY" (PKCS #8). "error generating
// private key: %w", "error creating CSR: %w", "error encoding private key:
// %w", "error encoding CSR or key".
lib::Result<GeneratedPEM> generateCSR(const CSRRequest& r);

// Whether the certificate's public key is the public half of `key` (any key
// type), and whether the two are of one key type at all.
bool certificateMatchesKey(const X509Certificate& cert, const PrivateKey& key);
bool certificateKeyTypeMatches(const X509Certificate& cert, const PrivateKey& key);

// One revoked certificate of a CRL.
struct RevokedCertificate {
  std::string serialNumber;  // big-endian bytes (certificateSerialNumber)
  lib::Time revokedAt;
};

struct CRLTemplate {
  std::int64_t number = 0;  // the CRL number
  lib::Time thisUpdate;
  lib::Time nextUpdate;
  std::vector<RevokedCertificate> revoked;  // in this order, without reason codes
};

// An X.509 version 2 CRL in DER, issued and signed by `issuer` with its key
// (the key's default signature algorithm, as for certificates), carrying the
// CRL number and the issuer's subject key identifier as its authority key
// identifier. "issuer key does not match the issuer certificate", "signing
// CRL: ...".
lib::Result<std::string> createCRL(const CRLTemplate& tmpl, const X509Certificate& issuer,
                                   const PrivateKey& issuer_key);

// Whether the key is one the CA can sign with (RSA, ECDSA or Ed25519).
bool isSigningKey(const PrivateKey& key);

// The validity bounds (UTC) and the subject's common name (the last one
// when there are several, "" without one).
lib::Time certificateNotBefore(const X509Certificate& cert);
lib::Time certificateNotAfter(const X509Certificate& cert);
std::string certificateCommonName(const X509Certificate& cert);
// The serial number as big-endian bytes without leading zeros.
std::string certificateSerialNumber(const X509Certificate& cert);
// The URIs of the certificate's CRL distribution points, in order.
std::vector<std::string> certificateCRLDistributionPoints(const X509Certificate& cert);
// The issuer's common name, read as certificateCommonName reads the subject's.
std::string certificateIssuerCommonName(const X509Certificate& cert);
// The serial number in decimal ("" without a certificate).
std::string certificateSerialDecimal(const X509Certificate& cert);
// The subject alternative names of each kind, in the certificate's order;
// IP addresses in their usual text form ("10.0.0.1", "2001:db8::1").
std::vector<std::string> certificateDNSNames(const X509Certificate& cert);
std::vector<std::string> certificateIPAddresses(const X509Certificate& cert);
// The names of the key usages, in this fixed order: "DigitalSignature",
// "KeyEncipherment", "DataEncipherment", "KeyAgreement", "CertSign"; other
// bits have no name. Empty without the extension.
std::vector<std::string> certificateKeyUsageNames(const X509Certificate& cert);
// The names of the extended key usages in the certificate's order:
// "ServerAuth", "ClientAuth", "CodeSigning", "EmailProtection",
// "TimeStamping", "OCSPSigning"; other usages have no name.
std::vector<std::string> certificateExtKeyUsageNames(const X509Certificate& cert);

// What re-issuing a certificate copies: its subject as DER, its e-mail and
// URI alternative names, its key usage and its extended key usage extension
// as DER ("" without one), its path length constraint (-1 for
// none) and its subject key identifier ("" without one).
std::string certificateSubjectDER(const X509Certificate& cert);
std::vector<std::string> certificateEmailAddresses(const X509Certificate& cert);
std::vector<std::string> certificateURIs(const X509Certificate& cert);
std::string certificateKeyUsageExtension(const X509Certificate& cert);
std::string certificateExtKeyUsageExtension(const X509Certificate& cert);
int certificatePathLength(const X509Certificate& cert);
std::string certificateSubjectKeyID(const X509Certificate& cert);
// Whether the certificate's basic constraints say CA: the one test of a CA
// certificate (a v1 self-signed certificate or a key usage alone makes none).
bool certificateIsCA(const X509Certificate& cert);
// Whether `issuer` issued `cert`: the names chain and the signature verifies
// with the issuer's key.
bool certificateIssuedBy(const X509Certificate& cert, const X509Certificate& issuer);

// Signature algorithms as the certificate pages number them.
enum class SignatureAlgorithm : int {
  kUnknown = 0,
  kMD2WithRSA,
  kMD5WithRSA,
  kSHA1WithRSA,
  kSHA256WithRSA,
  kSHA384WithRSA,
  kSHA512WithRSA,
  kDSAWithSHA1,
  kDSAWithSHA256,
  kECDSAWithSHA1,
  kECDSAWithSHA256,
  kECDSAWithSHA384,
  kECDSAWithSHA512,
  kSHA256WithRSAPSS,
  kSHA384WithRSAPSS,
  kSHA512WithRSAPSS,
  kPureEd25519,
};
SignatureAlgorithm certificateSignatureAlgorithm(const X509Certificate& cert);
// "SHA256-RSA", "ECDSA-SHA256", "Ed25519", ...; the number in decimal for
// an algorithm without a name (MD2 with RSA, unknown ones).
std::string signatureAlgorithmName(SignatureAlgorithm alg);

// Names of certificate records --------------------------------------------------

// The text of every refusal of a name's characters or length.
inline constexpr std::string_view kCertificateNameRule =
    "certificate name can contain letters, numbers, spaces, hyphens, underscores, dots, commas and parentheses";
inline constexpr std::string_view kCertificateNameTaken = "certificate with this name already exists";

// 1 to 100 code points, each an ASCII letter or digit, a letter of any
// script (Unicode category L), a space, "_", "-", ".", "," "(" or ")".
// It neither trims nor tests whether the name is taken.
bool isValidCertificateName(std::string_view name);

// A refused name: the reply's status and text.
struct NameRefusal {
  int status = 0;
  std::string message;
};

// The checks of a name for a new record, in their order: `name` is trimmed
// in place; empty gives 400 `required_text`; the rule gives 400
// kCertificateNameRule; a name for which `taken` is true gives 409
// kCertificateNameTaken. Nothing when the name passes.
std::optional<NameRefusal> checkNewCertificateName(std::string& name, std::string_view required_text,
                                                   const std::function<bool(std::string_view)>& taken);

// The Czech text of a span of days, a year counting 365 days: "0 dní",
// "1 den", "2 dny", "1 rok a 35 dní", "4 roky", "10 let a 2 dny".
std::string formatValidityDuration(std::int64_t days);

}  // namespace kestova::server
