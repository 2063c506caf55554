/*
 * Turns PEM or DER bytes into handles that own OpenSSL objects, and checks whether a certificate's
 * usages fit a web server. Both PEM parsers start with FirstPemBlock; the certificate path then
 * ignores the block's label, while the key path picks its decoder by it. A decoded object goes
 * into a handle before the last checks, so an early error return frees it. Bytes left over after
 * the DER structure are an error for certificates and keys alike.
 */
#include "x509/pem.h"

#include <openssl/bio.h>
#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/format.h"
#include "sslutil/sslutil.h"
#include "x509/pem_block.h"

namespace kestova::server {

// Handles ---------------------------------------------------------------

X509Certificate::~X509Certificate() { X509_free(cert_); }

// The old object is freed before the new one is taken over. Without the self-check, moving a
// handle onto itself would free the object and keep the dangling pointer.
X509Certificate& X509Certificate::operator=(X509Certificate&& other) noexcept {
  if (this != &other) {
    X509_free(cert_);
    cert_ = other.release();
  }
  return *this;
}

// The caller takes over the reference. The handle is left null, so its destructor frees nothing.
x509_st* X509Certificate::release() noexcept {
  x509_st* c = cert_;
  cert_ = nullptr;
  return c;
}

// The added reference is the one the new handle's destructor drops. Both handles point at the same
// object, and an empty handle yields another empty one.
X509Certificate X509Certificate::Share() const {
  if (cert_ != nullptr) X509_up_ref(cert_);
  return X509Certificate(cert_);
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.release();
  }
  return *this;
}

evp_pkey_st* PrivateKey::release() noexcept {
  evp_pkey_st* k = key_;
  key_ = nullptr;
  return k;
}

PrivateKey PrivateKey::Share() const {
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
  return PrivateKey(key_);
}

// Empty handles and other key types, X25519 among them, come out as kOther, which DecodePKCS8 uses
// to refuse them.
PrivateKey::Kind PrivateKey::kind() const {
  if (key_ == nullptr) return Kind::kOther;
  switch (EVP_PKEY_get_base_id(key_)) {
    case EVP_PKEY_RSA:
      return Kind::kRSA;
    case EVP_PKEY_EC:
      return Kind::kECDSA;
    case EVP_PKEY_ED25519:
      return Kind::kEd25519;
    default:
      return Kind::kOther;
  }
}

namespace {

// Decodes a DER private key in the key type's own form (SEC 1 for "EC",
// PKCS #1 for "RSA"). Only the private-key form is tried, so a public key
// under a private-key label is refused.
lib::Result<PrivateKey> DecodeTypeSpecific(const std::string& der, const char* key_type,
                                           std::string_view what) {
  // OpenSSL's type-specific decoders also take PKCS #8; a block whose label
  // promises the key type's own form must hold that form.
  {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    // For a well-formed key the probe above is meant to fail, so the errors it queued are dropped
    // before the real decoding.
    ERR_clear_error();
    if (info != nullptr) {
      PKCS8_PRIV_KEY_INFO_free(info);
      return lib::Errorf("%s: the block holds a PKCS #8 key", what);
    }
  }
  // The decoder context keeps the address of pkey and fills it in during OSSL_DECODER_from_data.
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", key_type,
                                                        OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr);
  if (ctx == nullptr) return lib::Errorf("%s: %s", what, sslutil::OpenSSLError("no decoder"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The decoder lowers this count by what it consumes: one byte appended to a complete key leaves
  // 1, which is refused below.
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return lib::Errorf("%s: %s", what, sslutil::OpenSSLError("malformed key"));
  }
  ERR_clear_error();
  PrivateKey key(pkey);
  if (left != 0) return lib::Errorf("%s: trailing data", what);
  return key;
}

// PKCS #8 PrivateKeyInfo holding an RSA, ECDSA or Ed25519 key.
lib::Result<PrivateKey> DecodePKCS8(const std::string& der) {
  constexpr std::string_view kWhat = "x509: failed to parse PKCS #8 private key";
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return lib::Errorf("%s: %s", kWhat, sslutil::OpenSSLError("malformed key"));
  // d2i moves p past the structure it read, so p falls short of end when bytes follow. No key is
  // built in that case.
  const bool trailing = p != end;
  EVP_PKEY* pkey = trailing ? nullptr : EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return lib::Errorf("%s: trailing data", kWhat);
  if (pkey == nullptr) return lib::Errorf("%s: %s", kWhat, sslutil::OpenSSLError("malformed key"));
  ERR_clear_error();
  PrivateKey key(pkey);
  // X25519, for example, decodes without error and is turned away only here. The type name belongs
  // to pkey, which the handle keeps alive while the message is built.
  if (key.kind() == PrivateKey::Kind::kOther) {
    return lib::Errorf("x509: PKCS #8 private key with unsupported algorithm %s", EVP_PKEY_get0_type_name(pkey));
  }
  return key;
}

}  // namespace

// Leaves the block untouched on failure. The size limit is there because BIO_new_mem_buf takes an
// int length and treats a negative one as a request to use strlen.
bool FirstPemBlock(std::string_view text, PemBlock& block) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the first BEGIN line is skipped. The body is only base64-decoded: encryption
  // parameters in the header are not applied, and the header is dropped.
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (ok == 1) {
    block.type = name;
    block.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Text without a PEM block queues an OpenSSL error too; clearing it keeps it out of later error
  // reports on this thread.
  ERR_clear_error();
  return ok == 1;
}

lib::Result<X509Certificate> parseCertificatePEM(std::string_view pem) {
  if (pem.empty()) return lib::Error("empty certificate");
  PemBlock block;
  if (!FirstPemBlock(pem, block)) return lib::Error("invalid PEM format for certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const unsigned char* end = p + block.der.size();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
  if (raw == nullptr) return lib::Error("x509: " + sslutil::OpenSSLError("malformed certificate"));
  // The handle owns the certificate from here on, so the trailing-data return frees it.
  X509Certificate cert(raw);
  if (p != end) return lib::Error("x509: trailing data");
  return cert;
}

lib::Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem) {
  if (pem.empty()) return lib::Error("empty private key");
  PemBlock block;
  if (!FirstPemBlock(pem, block)) return lib::Error("invalid PEM format for private key");
  return parsePrivateKeyDER(block.type, block.der);
}

// The label alone selects the decoder and no other form is tried after a failure. An encrypted
// PKCS #8 block has a label of its own and ends at the unsupported-type error.
lib::Result<PrivateKey> parsePrivateKeyDER(std::string_view type, std::string_view der_view) {
  const std::string der(der_view);
  if (type == "PRIVATE KEY") return DecodePKCS8(der);
  if (type == "EC PRIVATE KEY") {
    return DecodeTypeSpecific(der, "EC", "x509: failed to parse EC private key");
  }
  if (type == "RSA PRIVATE KEY") {
    return DecodeTypeSpecific(der, "RSA", "x509: failed to parse PKCS #1 RSA private key");
  }
  return lib::Errorf("unsupported private key type: %s", type);
}

lib::Status validateServerCertificate(const X509Certificate& cert, std::string_view label) {
  X509* x = cert.get();
  if (x == nullptr) return lib::Errorf("certificate '%s' does not have suitable KeyUsage for web server", label);
  std::uint32_t flags = X509_get_extension_flags(x);
  // The flag has to be tested first: X509_get_key_usage returns all bits set when the extension is
  // missing, which would pass the check below. One of the two usages is enough.
  std::uint32_t usage = (flags & EXFLAG_KUSAGE) != 0 ? X509_get_key_usage(x) : 0;
  if ((usage & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT)) == 0) {
    return lib::Errorf("certificate '%s' does not have suitable KeyUsage for web server", label);
  }
  // Same rule as for the key usage: a missing extension must count as no usage, not as all of
  // them. The "any" usage has its own bit, so it does not satisfy XKU_SSL_SERVER.
  std::uint32_t ext_usage = (flags & EXFLAG_XKUSAGE) != 0 ? X509_get_extended_key_usage(x) : 0;
  if ((ext_usage & XKU_SSL_SERVER) == 0) {
    return lib::Errorf("certificate '%s' must have Extended Key Usage: Server Authentication", label);
  }
  return {};
}

}  // namespace kestova::server
