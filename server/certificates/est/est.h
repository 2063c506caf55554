// Enrolment over Secure Transport (RFC 7030): the CA certificates
// ("/cacerts") and simple enrolment ("/simpleenroll") with a key pair and
// signing request made here.
//
//   auto client = est::NewClient({.ServerURL = "https://ca.example/.well-known/est",
//                                 .AuthType = "basic", .Username = "u", .Password = "p"});
//   auto res = (*client)->RequestCertificate(ctx, {.CommonName = "host", .KeyAlgorithm = "ecdsa-p256"});
//   if (lib::Is(res.status(), est::ErrCertificateNotIssued())) ...
//
// The client connects directly, never through the environment's proxy. One
// client serves one caller at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/certificates/enrol/enrol.h"
#include "x509/pem.h"

namespace kestova::server::est {

using ClientCertificate = enrol::ClientCertificate;

struct Config {
  std::string ServerURL;  // the service's whole path; required
  std::string AuthType;   // "basic", "certificate" or "both"
  std::string Username;
  std::string Password;
  std::optional<ClientCertificate> ClientCert;  // presented whenever given
  std::vector<X509Certificate> CACerts;         // the only TLS roots when given
  bool SkipVerify = false;
  lib::Duration RequestTimeout{};  // of each request; zero: 30 s
};

// KeyAlgorithm: "", "ecdsa-p256", "ecdsa-p384", "rsa-2048", "rsa-4096", "ed25519".
using EnrollmentRequest = enrol::EnrollmentRequest;

struct CertificateResult {
  std::string Certificate;  // every issued certificate as PEM, in order
  std::string PrivateKey;   // encodePrivateKey
  std::string CACerts;      // the fetched CA certificates as PEM; "" when never fetched
};

const lib::Error& ErrServerError();           // "server error"
const lib::Error& ErrCertificateNotIssued();  // "certificate not issued"
const lib::Error& ErrBadRequest();            // "bad request"
const lib::Error& ErrUnauthorized();          // "unauthorized"

class Client {
 public:
  // The CA certificates, kept for later results.
  lib::Result<std::vector<X509Certificate>> GetCACerts(const lib::ContextPtr& ctx);
  // The issued certificate(s) as PEM.
  lib::Result<std::string> SimpleEnroll(const lib::ContextPtr& ctx, X509_REQ* csr);
  lib::Result<CertificateResult> RequestCertificate(const lib::ContextPtr& ctx, const EnrollmentRequest& req);

  const Config& config() const { return config_; }
  const std::vector<X509Certificate>& caCerts() const { return caCerts_; }

 private:
  friend lib::Result<std::unique_ptr<Client>> NewClient(Config config);
  Client(Config config, httpclient::ClientOptions opts) : config_(std::move(config)), http_(std::move(opts)) {}
  void addAuth(httpclient::Request& req) const;

  Config config_;
  httpclient::Client http_;
  std::vector<X509Certificate> caCerts_;
};

lib::Result<std::unique_ptr<Client>> NewClient(Config config);

// The key of one of the names of EnrollmentRequest::KeyAlgorithm;
// "unsupported key algorithm: <name>" for any other.
lib::Result<PrivateKey> generatePrivateKey(std::string_view algorithm);
lib::Result<enrol::RequestPtr> createCSR(const PrivateKey& key, const EnrollmentRequest& req);
// "RSA PRIVATE KEY", "EC PRIVATE KEY", or "PRIVATE KEY" for any other key.
lib::Result<std::string> encodePrivateKey(const PrivateKey& key);
// A certs-only structure, one DER certificate or several in a row.
lib::Result<std::vector<X509Certificate>> parsePKCS7(std::string_view der);
// Standard Base64 with padding, where CR and LF are skipped.
lib::Result<std::string> decodeBase64Body(std::string_view body);

}  // namespace kestova::server::est
