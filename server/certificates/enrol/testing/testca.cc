#include "server/certificates/enrol/testing/testca.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

#include "lib/base64.h"
#include "server/certificates/ca/ca.h"

namespace kestova::server::enrol::testing {
namespace {

lib::Time Now() { return lib::Time::FromSystem(std::chrono::system_clock::now()); }

template <class T>
T Must(lib::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

}  // namespace

TestCA MakeTestCA(const std::string& common_name) {
  auto key = Must(generateKeyPair("rsa-2048"));
  CertificateTemplate t;
  t.serialNumber = Must(generateSerialNumber());
  t.subject = {.country = "CZ", .organization = "Kestova Tests", .commonName = common_name};
  t.notBefore = Now().Add(-std::chrono::hours(1));
  t.notAfter = Now().AddDate(1, 0, 0);
  t.isCA = true;
  t.keyUsage = kKeyUsageCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature;
  t.subjectKeyID = true;
  auto cert = Must(createCertificate(t, key, nullptr, key));
  return {std::move(cert), std::move(key)};
}

X509Certificate IssueTestCert(const TestCA& ca, const PrivateKey& key, const std::string& common_name,
                              std::uint32_t key_usage, bool is_ca) {
  CertificateTemplate t;
  t.serialNumber = Must(generateSerialNumber());
  t.subject = {.commonName = common_name};
  t.notBefore = Now().Add(-std::chrono::hours(1));
  t.notAfter = Now().AddDate(1, 0, 0);
  t.isCA = is_ca;
  t.keyUsage = key_usage;
  t.extKeyUsage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  t.ipAddresses = {"127.0.0.1"};
  t.subjectKeyID = true;
  return Must(createCertificate(t, key, &ca.Cert, ca.Key));
}

X509Certificate IssueFromCSR(const TestCA& ca, X509_REQ* req) {
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  if (pub == nullptr || X509_REQ_verify(req, pub) != 1) return {};
  X509Certificate cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  auto serial = Must(generateSerialNumber());
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_set_issuer_name(c, X509_get_subject_name(ca.Cert.get()));
  X509_set_subject_name(c, X509_REQ_get_subject_name(req));
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, pub);
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req)) {
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(c, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (X509_sign(c, ca.Key.get(), EVP_sha256()) <= 0) return {};
  return cert;
}

std::string Base64Lines(const std::string& der) {
  std::string b64 = lib::Base64Encode(der);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  return out;
}

}  // namespace kestova::server::enrol::testing
