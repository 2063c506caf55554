// Certificates made in the test with OpenSSL: a CA, the fake service's TLS
// certificate and Smart-ID authentication certificates with the subject
// attributes a test asks for.
#pragma once

#include <string>
#include <vector>

#include "x509/pem.h"

namespace kestova::server::smartid::testing {

// One subject attribute: its short name ("CN", "SN", "GN", "serialNumber",
// "C", ...), its ASN.1 string type (V_ASN1_UTF8STRING, ...) and its bytes.
struct Attribute {
  std::string name;
  int type;
  std::string value;
};

struct Made {
  X509Certificate cert;
  PrivateKey key;
  std::string PEM() const;
  std::string KeyPEM() const;
  std::string Base64DER() const;  // standard Base64 of the DER form
};

struct CertSpec {
  std::vector<Attribute> subject;
  long notBeforeSeconds = -3600;  // from now
  long notAfterSeconds = 86400;
  bool ca = false;
  bool rsa = true;           // else P-256
  std::string ipSAN;         // "127.0.0.1" for a TLS server
};

// Signed by `issuer` (self-signed when null). A CA gets a fresh key; leaf
// certificates share one key of their kind. Throws std::runtime_error
// when OpenSSL fails.
Made MakeCertificate(const CertSpec& spec, const Made* issuer);

// A UTF-8 attribute.
Attribute Text(std::string name, std::string value);

// The subject of a typical Estonian authentication certificate.
std::vector<Attribute> EstonianSubject(const std::string& serial = "PNOEE-38001085718");

}  // namespace kestova::server::smartid::testing
