// The validity of a certificate, read with the X.509 structure of
// OpenSSL's own certificate parser but with the subject public key kept as
// its algorithm and bit string. OpenSSL 3.0 builds a key-decoder chain for
// every certificate it parses (a few hundred microseconds each), and a
// certificate parses whether or not its key decodes, so leaving the key out
// accepts exactly the certificates parseCertificatePEM accepts.
#include <openssl/asn1t.h>
#include <openssl/x509.h>

#include <ctime>

#include "lib/format.h"
#include "sslutil/sslutil.h"
#include "x509/pem.h"
#include "x509/pem_block.h"

namespace kestova::server {

namespace {

struct KeyInfo {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* key;
};

struct ToBeSigned {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serialNumber;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  KeyInfo* key;
  ASN1_BIT_STRING* issuerUID;
  ASN1_BIT_STRING* subjectUID;
  STACK_OF(X509_EXTENSION) * extensions;
};

struct Certificate {
  ToBeSigned* toBeSigned;
  X509_ALGOR* signatureAlgorithm;
  ASN1_BIT_STRING* signature;
};

}  // namespace

// The fields, tags and options of OpenSSL's X509, X509_CINF and X509_PUBKEY.
ASN1_SEQUENCE(KeyInfo) = {
    ASN1_SIMPLE(KeyInfo, algorithm, X509_ALGOR),
    ASN1_SIMPLE(KeyInfo, key, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(KeyInfo)

ASN1_SEQUENCE(ToBeSigned) = {
    ASN1_EXP_OPT(ToBeSigned, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(ToBeSigned, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(ToBeSigned, signature, X509_ALGOR),
    ASN1_SIMPLE(ToBeSigned, issuer, X509_NAME),
    ASN1_SIMPLE(ToBeSigned, validity, X509_VAL),
    ASN1_SIMPLE(ToBeSigned, subject, X509_NAME),
    ASN1_SIMPLE(ToBeSigned, key, KeyInfo),
    ASN1_IMP_OPT(ToBeSigned, issuerUID, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(ToBeSigned, subjectUID, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(ToBeSigned, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(ToBeSigned)

ASN1_SEQUENCE(Certificate) = {
    ASN1_SIMPLE(Certificate, toBeSigned, ToBeSigned),
    ASN1_SIMPLE(Certificate, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(Certificate, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Certificate)

lib::Time timeFromASN1(const asn1_string_st* t) {
  if (t == nullptr) return lib::Time();
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return lib::Time();
  return lib::Time::DateUTC(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

lib::Result<CertificateValidity> parseCertificateValidityPEM(std::string_view pem) {
  if (pem.empty()) return lib::Error("empty certificate");
  PemBlock block;
  if (!FirstPemBlock(pem, block)) return lib::Error("invalid PEM format for certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const unsigned char* end = p + block.der.size();
  auto* cert = reinterpret_cast<Certificate*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(block.der.size()), ASN1_ITEM_rptr(Certificate)));
  if (cert == nullptr) return lib::Error("x509: " + sslutil::OpenSSLError("malformed certificate"));
  CertificateValidity out;
  out.notBefore = timeFromASN1(cert->toBeSigned->validity->notBefore);
  out.notAfter = timeFromASN1(cert->toBeSigned->validity->notAfter);
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(cert), ASN1_ITEM_rptr(Certificate));
  if (p != end) return lib::Error("x509: trailing data");
  return out;
}

}  // namespace kestova::server
