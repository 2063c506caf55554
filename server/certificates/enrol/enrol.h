// What the EST and SCEP clients share: the certificate signing request of an
// enrolment, the reading of certificates-only PKCS #7 answers, PEM lists of
// certificates and the settings of their direct HTTP client.
//
//   auto req = enrol::CreateCSR(key, {.CommonName = "host", .DNSNames = {"host.example"}});
//   auto certs = enrol::ParseCertificates(der);   // certs-only, one DER cert, or several
//   auto pem = enrol::CertificatesPEM(*certs);
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/certificates/ca/owned.h"
#include "x509/pem.h"

namespace kestova::server::enrol {

using RequestPtr = ossl::Owned<X509_REQ, X509_REQ_free>;

struct CSRFields {
  std::string CommonName;
  std::string Organization;
  std::string Country;
  std::string Province;
  std::string Locality;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // texts that are no address are left out
  std::vector<std::string> EmailAddresses;
  std::string ChallengePassword;  // a PKCS #9 challengePassword attribute when set
};

// What an EST or SCEP enrolment asks for: the subject and names of the
// request and the kind of the new key (each protocol names the kinds it
// takes).
struct EnrollmentRequest {
  std::string CommonName;
  std::string Organization;
  std::string Country;
  std::string Province;
  std::string Locality;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  std::vector<std::string> EmailAddresses;
  std::string KeyAlgorithm;
};

// The signing-request fields of an enrolment, `challenge` as its
// challengePassword.
CSRFields FieldsOf(const EnrollmentRequest& req, std::string challenge = "");

// A PKCS #10 request for the public half of `key`, signed with it by the
// key's usual digest (SHA-256; SHA-384 on P-384; none for Ed25519). The
// subject holds C, ST, L, O and CN, each only when given, C as
// PrintableString and the rest as UTF8String, written as given. The request
// is encoded and read back before it is returned.
lib::Result<RequestPtr> CreateCSR(const PrivateKey& key, const CSRFields& fields);

// `what`, then ": " and the oldest error of OpenSSL's queue of this thread
// when it holds one; the queue is emptied.
std::string OpenSSLError(std::string_view what);

// The DER encoding of a request.
lib::Result<std::string> RequestDER(X509_REQ* req);

// The certificates of a PKCS #7 signed-data structure of the certs-only
// kind, in their order (none when it holds none); "not a PKCS #7 signed-data
// structure" otherwise.
lib::Result<std::vector<X509Certificate>> ParseCertsOnly(std::string_view der);

// A certs-only structure, or one or more DER certificates one after
// another; anything else fails with "failed to parse certificate data".
lib::Result<std::vector<X509Certificate>> ParseCertificates(std::string_view der);

// A certs-only PKCS #7 signed-data structure holding `certs` in order, DER.
lib::Result<std::string> CertsOnlyDER(const std::vector<X509Certificate>& certs);

// One DER certificate taking all of `der`.
lib::Result<X509Certificate> ParseCertificateDER(std::string_view der);

// "CERTIFICATE" blocks, in order; "" for none.
lib::Result<std::string> CertificatesPEM(const std::vector<X509Certificate>& certs);

// The DER encoding of a certificate.
std::string CertificateDER(const X509Certificate& cert);

struct ClientCertificate {
  X509Certificate Certificate;
  PrivateKey Key;
  // Sent after Certificate, so that a server that trusts only the root can
  // build the path through the intermediates.
  std::vector<X509Certificate> Chain;
};

// A client certificate as the store keeps it: the certificate PEM with its
// chain after it, and the key PEM. Errors: the parser's, or "private key
// does not match public key".
lib::Result<ClientCertificate> LoadClientCertificate(std::string_view cert_pem, std::string_view key_pem);

struct HTTPSettings {
  const std::vector<X509Certificate>* Roots = nullptr;  // none or empty: the system's
  bool SkipVerify = false;
  const ClientCertificate* ClientCert = nullptr;  // presented whenever given
  lib::Duration Timeout{};
  httpclient::TLSVersion MinTLS = httpclient::TLSVersion::kAny;
};

// A client that connects directly (never through the environment's proxy),
// reads at most the certificate answer limit and ends each request after
// `Timeout`.
lib::Result<httpclient::ClientOptions> ClientOptions(const HTTPSettings& s);

}  // namespace kestova::server::enrol
