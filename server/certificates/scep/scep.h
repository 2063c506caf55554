// The SCEP client (RFC 8894): the CA's capabilities, its CA and RA
// certificates, and enrolment with a PKCSReq whose answer may be a
// certificate, a failure or a pending state.
//
//   auto client = scep::NewClient({.ServerURL = "http://ca.example/scep", .ChallengePassword = pw});
//   scep::PendingInfo pending;
//   auto res = (*client)->RequestCertificate(ctx, {.CommonName = "host"}, &pending);
//   if (!res.ok() && res.error().SameAs(scep::ErrCertificatePending())) show(pending.TransactionID);
//
// Keys are RSA only. The client connects directly, never through the
// environment's proxy. One client serves one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "server/certificates/enrol/enrol.h"
#include "x509/pem.h"

namespace kestova::server::scep {

struct Config {
  std::string ServerURL;  // with its path; required
  std::string ChallengePassword;
  std::string CAIdentifier;  // sent as "message" with GetCACert when set
  // The only TLS roots when given, and the CA that GetCACert's answer and
  // every CertRep signer must be (or be issued by).
  std::vector<X509Certificate> CACerts;
  bool SkipVerify = false;
  lib::Duration RequestTimeout{};  // of each request; zero: 120 s
  logging::Logger* Log = nullptr;  // warnings; none when null
};

// KeyAlgorithm: "", "rsa-2048" or "rsa-4096".
using EnrollmentRequest = enrol::EnrollmentRequest;

struct CertificateResult {
  std::string Certificate;  // PEM of the issued certificate
  std::string PrivateKey;   // "RSA PRIVATE KEY"
  std::string CACerts;      // PEM of the CA and RA certificates
  std::string TransactionID;
};

// A request that the CA holds for approval.
struct PendingInfo {
  std::string TransactionID;
  std::string SenderNonce;
  server::PrivateKey PrivateKey;
  enrol::RequestPtr CSR;
};

// "certificate pending - manual approval required", returned unwrapped.
const lib::Error& ErrCertificatePending();
// "SCEP request failed", the cause of every FAILURE answer.
const lib::Error& ErrRequestFailed();
// "server error", a failed GetCACaps or GetCACert.
const lib::Error& ErrServerError();

class Client {
 public:
  lib::Result<std::vector<std::string>> GetCACaps(const lib::ContextPtr& ctx);
  const std::vector<std::string>& GetCapabilities() const { return capabilities_; }
  bool HasCapability(std::string_view name) const;
  lib::Result<std::vector<X509Certificate>> GetCACert(const lib::ContextPtr& ctx);
  // On ErrCertificatePending `pending` (when given) receives the request.
  lib::Result<CertificateResult> RequestCertificate(const lib::ContextPtr& ctx, const EnrollmentRequest& req,
                                                    PendingInfo* pending = nullptr);
  lib::Status TestConnection(const lib::ContextPtr& ctx);

  const Config& config() const { return config_; }
  const std::vector<X509Certificate>& caCerts() const { return caCerts_; }

  // The URL of an operation: ServerURL's query kept, "operation" and a
  // non-empty "message" set, parameters sorted and form-encoded.
  lib::Result<std::string> buildURL(std::string_view operation, std::string_view message) const;
  lib::Result<std::string> sendPKIOperation(const lib::ContextPtr& ctx, std::string_view der);

 private:
  friend lib::Result<std::unique_ptr<Client>> NewClient(Config config);
  Client(Config config, httpclient::ClientOptions opts) : config_(std::move(config)), http_(std::move(opts)) {}
  lib::Result<httpclient::Response> Get(const lib::ContextPtr& ctx, std::string_view op, std::string_view msg);

  Config config_;
  httpclient::Client http_;
  std::vector<X509Certificate> caCerts_;
  std::vector<X509Certificate> signers_;  // caCerts_ that may sign a CertRep
  std::vector<std::string> capabilities_;
};

lib::Result<std::unique_ptr<Client>> NewClient(Config config);

// URL-safe Base64 with padding, one line.
std::string base64Encode(std::string_view data);
// The certificate a request is enveloped for: the first with key
// encipherment, else the first that is no CA, else the first.
lib::Result<const X509Certificate*> getRecipientCert(const std::vector<X509Certificate>& certs);
lib::Result<PrivateKey> generateRSAKey(std::string_view algorithm);
lib::Result<enrol::RequestPtr> createCSR(const PrivateKey& key, const std::string& challenge,
                                         const EnrollmentRequest& req);
lib::Result<X509Certificate> createSelfSignedCert(const PrivateKey& key, X509_REQ* csr);
lib::Result<std::string> encodeRSAPrivateKey(const PrivateKey& key);
// A GetCACert body by its content type.
lib::Result<std::vector<X509Certificate>> parseCACertBody(std::string_view content_type, std::string_view body);

}  // namespace kestova::server::scep
