/*
 * Generates keys and self-signed certificates with OpenSSL and writes them as PEM for the tests.
 * NewKey supplies the key, SelfSigned builds and signs a certificate around it, and the PEM
 * writers turn either into text, mostly through a memory BIO that Drain empties and frees. The
 * main OpenSSL failures end the process through Fail, so callers get no error result to check.
 */
#include "x509/test_certs.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstdio>

namespace kestova::server::testcerts {

namespace {

// Being noreturn, it lets callers go on using a checked pointer without a return of their own.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test certificate helper: %s failed\n", what);
  std::abort();
}

// Takes over the BIO. The data pointer refers to the BIO's own memory, so the bytes are copied out
// before it is freed.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  // The context starts uninitialised; this marks that there is no configuration database to look
  // names up in.
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

PrivateKey NewKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kEC:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kRSA:
      // The function is variadic and reads the RSA size as a size_t, so a plain int would have the
      // wrong type.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kX25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
  }
  if (key == nullptr) Fail("EVP_PKEY_Q_keygen");
  return PrivateKey(key);
}

std::string PKCS8PEM(const PrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("PEM_write_bio_PrivateKey");
  }
  return Drain(bio);
}

// "type-specific" asks the encoder for the key type's own form instead of PKCS #8. The encoder
// allocates the output, since data goes in null.
std::string TraditionalPEM(const PrivateKey& key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM",
                                                        "type-specific", nullptr);
  if (ctx == nullptr) Fail("OSSL_ENCODER_CTX_new_for_pkey");
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx, &data, &len) != 1) Fail("OSSL_ENCODER_to_data");
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string EncryptedPKCS8PEM(const PrivateKey& key, std::string_view password) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pass(password);
  // Passing a cipher is what makes this an encrypted block, with the label that parsePrivateKeyDER
  // does not accept.
  if (PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), pass.data(),
                                    static_cast<int>(pass.size()), nullptr, nullptr) != 1) {
    Fail("PEM_write_bio_PKCS8PrivateKey");
  }
  return Drain(bio);
}

std::string PublicKeyPEM(const PrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PUBKEY(bio, key.get()) != 1) Fail("PEM_write_bio_PUBKEY");
  return Drain(bio);
}

X509Certificate SelfSigned(const PrivateKey& key, const CertOptions& opts) {
  X509Certificate cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // The offset is in seconds from now: the default 30 days give 30 * 86400 = 2592000.
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opts.days) * 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(opts.common_name.c_str()), -1, -1, 0);
  // Copies the finished subject, so it has to follow the common name being added. The name pointer
  // belongs to the certificate and is not freed.
  X509_set_issuer_name(x, name);
  AddExtension(x, NID_basic_constraints, opts.basic_constraints);
  AddExtension(x, NID_key_usage, opts.key_usage);
  AddExtension(x, NID_ext_key_usage, opts.ext_key_usage);
  AddExtension(x, NID_subject_alt_name, opts.subject_alt_name);
  // Ed25519 does its own hashing and must be signed without a digest; the other keys use SHA-256.
  const EVP_MD* md = key.kind() == PrivateKey::Kind::kEd25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(x, key.get(), md) == 0) Fail("X509_sign");
  return cert;
}

std::string CertificatePEM(const X509Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert.get()) != 1) Fail("PEM_write_bio_X509");
  return Drain(bio);
}

}  // namespace kestova::server::testcerts
