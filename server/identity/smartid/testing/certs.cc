/*
 * Makes X.509 certificates and their keys with OpenSSL, for tests. MakeCertificate takes a spec
 * and an optional issuer, fills in a new certificate field by field and signs it last. The result
 * can be issuer of the next call, which is how a CA and its leaves are chained. Leaf certificates
 * draw their key from a pair kept for the whole process, while CA keys are new each time. A failed
 * OpenSSL step that goes through Check ends in an exception.
 */
#include "server/identity/smartid/testing/certs.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "lib/base64.h"
#include "x509/test_certs.h"

namespace kestova::server::smartid::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The value is OpenSSL's configuration text, such as "critical,CA:TRUE". The context hands over
// both certificates because some values are computed from them: "hash" digests the subject's
// public key, so that key must be set first. X509_add_ext stores a copy, hence the free at the
// end.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// One key per kind for every leaf certificate (an RSA key takes long to
// make); each CA gets a key of its own.
const PrivateKey& LeafKey(bool rsa) {
  // Both keys are made on the first call, whichever kind is asked for. Leaves of one kind
  // therefore share a public key, and a signature made for one also verifies with another.
  static const PrivateKey rsaKey = testcerts::NewKey(testcerts::KeyType::kRSA);
  static const PrivateKey ecKey = testcerts::NewKey(testcerts::KeyType::kEC);
  return rsa ? rsaKey : ecKey;
}

}  // namespace

std::string Made::PEM() const { return testcerts::CertificatePEM(cert); }
std::string Made::KeyPEM() const { return testcerts::PKCS8PEM(key); }

std::string Made::Base64DER() const {
  unsigned char* der = nullptr;
  // Given a null buffer pointer, i2d_X509 allocates the output itself, and the caller has to
  // release it with OPENSSL_free.
  const int len = i2d_X509(cert.get(), &der);
  Check(len > 0, "DER");
  std::string out = lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return out;
}

Attribute Text(std::string name, std::string value) { return {std::move(name), V_ASN1_UTF8STRING, std::move(value)}; }

std::vector<Attribute> EstonianSubject(const std::string& serial) {
  return {Text("C", "EE"), Text("CN", "TAMM,MARI"), Text("SN", "TAMM"), Text("GN", "MARI"),
          Text("serialNumber", serial)};
}

Made MakeCertificate(const CertSpec& spec, const Made* issuer) {
  Made m;
  m.key = spec.ca ? testcerts::NewKey(spec.rsa ? testcerts::KeyType::kRSA : testcerts::KeyType::kEC)
                  : LeafKey(spec.rsa).Share();
  X509* x = X509_new();
  Check(x != nullptr, "new");
  // m.cert takes the certificate over before later checks can throw; x goes on pointing to the
  // same object.
  m.cert = X509Certificate(x);
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(x, 2) == 1, "version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xFF becomes 0x7F
  // and needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial number");
  BN_free(bn);
  // Both offsets count from the present: -3600 starts the validity an hour ago, and a negative
  // notAfterSeconds makes an expired certificate.
  Check(X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeSeconds) != nullptr, "not before");
  Check(X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterSeconds) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& a : spec.subject) {
    // Position -1 with set 0 appends each attribute as an RDN of its own, so the subject keeps the
    // order of the spec.
    Check(X509_NAME_add_entry_by_txt(name, a.name.c_str(), a.type, reinterpret_cast<const unsigned char*>(a.value.data()),
                                     static_cast<int>(a.value.size()), -1, 0) == 1,
          "subject attribute");
  }
  // A self-signed certificate is its own issuer, so its subject must be complete before the name
  // is copied.
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : x;
  Check(X509_set_issuer_name(x, X509_get_subject_name(issuerCert)) == 1, "issuer");
  Check(X509_set_pubkey(x, m.key.get()) == 1, "public key");
  if (spec.ca) {
    AddExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(x, issuerCert, NID_key_usage, "critical,digitalSignature");
  }
  AddExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  if (!spec.ipSAN.empty()) {
    AddExtension(x, issuerCert, NID_subject_alt_name, ("IP:" + spec.ipSAN + ",DNS:localhost").c_str());
    AddExtension(x, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers all fields and extensions set above, so it has to come last.
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : m.key.get();
  Check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
  return m;
}

}  // namespace kestova::server::smartid::testing
