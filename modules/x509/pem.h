// Certificate and private-key PEM text, and the check of a listener
// certificate.
//
//   auto cert = server::parseCertificatePEM(pem);      // first block: the leaf
//   if (!cert.ok()) return cert.error();
//   auto key = server::parsePrivateKeyPEM(key_pem);    // SEC 1, PKCS #1 or PKCS #8
//   if (auto st = server::validateServerCertificate(*cert, uuid); !st.ok()) ...
//   X509* raw = cert->get();                           // for OpenSSL calls in .cc files
//
// The OpenSSL objects are owned by two small move-only handles; the header
// names the OpenSSL types only by their forward-declared structs.
#pragma once

#include <string_view>

#include "lib/error.h"
#include "lib/time.h"

struct x509_st;      // X509
struct evp_pkey_st;  // EVP_PKEY
struct asn1_string_st;  // ASN1_TIME

namespace kestova::server {

// Owns one X509 object.
class X509Certificate {
 public:
  X509Certificate() = default;
  explicit X509Certificate(x509_st* cert) noexcept : cert_(cert) {}  // takes ownership
  ~X509Certificate();
  X509Certificate(X509Certificate&& other) noexcept : cert_(other.release()) {}
  X509Certificate& operator=(X509Certificate&& other) noexcept;
  X509Certificate(const X509Certificate&) = delete;
  X509Certificate& operator=(const X509Certificate&) = delete;

  x509_st* get() const { return cert_; }
  x509_st* release() noexcept;
  explicit operator bool() const { return cert_ != nullptr; }
  // A second handle on the same certificate (reference counted).
  X509Certificate Share() const;

 private:
  x509_st* cert_ = nullptr;
};

// Owns one EVP_PKEY holding a private key.
class PrivateKey {
 public:
  enum class Kind { kRSA, kECDSA, kEd25519, kOther };

  PrivateKey() = default;
  explicit PrivateKey(evp_pkey_st* key) noexcept : key_(key) {}  // takes ownership
  ~PrivateKey();
  PrivateKey(PrivateKey&& other) noexcept : key_(other.release()) {}
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  evp_pkey_st* get() const { return key_; }
  evp_pkey_st* release() noexcept;
  explicit operator bool() const { return key_ != nullptr; }
  PrivateKey Share() const;
  Kind kind() const;

 private:
  evp_pkey_st* key_ = nullptr;
};

// The certificate of the first PEM block (text before it is skipped, later
// blocks such as a chain are ignored, the block type is not checked).
// Errors: "empty certificate", "invalid PEM format for certificate", or the
// X.509 parser's error.
lib::Result<X509Certificate> parseCertificatePEM(std::string_view pem);

// The validity period of the certificate of the first PEM block, read
// without building its public key: the texts parseCertificatePEM accepts,
// with its errors, at a small part of its cost (for counting through many
// stored certificates).
struct CertificateValidity {
  lib::Time notBefore;
  lib::Time notAfter;
};
lib::Result<CertificateValidity> parseCertificateValidityPEM(std::string_view pem);

// An ASN.1 UTCTime or GeneralizedTime as a time; the zero time when it
// does not read.
lib::Time timeFromASN1(const asn1_string_st* t);

// The private key of the first PEM block: "PRIVATE KEY" (PKCS #8 holding an
// RSA, ECDSA or Ed25519 key), "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY"
// (PKCS #1). Errors: "empty private key", "invalid PEM format for private
// key", "unsupported private key type: <type>", or the parser's error.
lib::Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem);

// The private key of one decoded block of that PEM type, read as
// parsePrivateKeyPEM reads it (DER keys without a PEM wrapping go through
// here with the type of the form they are tried as).
lib::Result<PrivateKey> parsePrivateKeyDER(std::string_view type, std::string_view der);

// Whether a certificate may serve the listener: its key usage must allow
// digital signature or key encipherment ("certificate '<label>' does not have
// suitable KeyUsage for web server", also when the extension is missing) and
// its extended key usage must list server authentication, the "any" usage
// not counting ("certificate '<label>' must have Extended Key Usage: Server
// Authentication"). Validity dates are not looked at.
lib::Status validateServerCertificate(const X509Certificate& cert, std::string_view label);

}  // namespace kestova::server
