#include "server/certificates/est/est.h"

#include "lib/base64.h"
#include "lib/format.h"
#include "server/certificates/ca/ca.h"

namespace kestova::server::est {

const lib::Error& ErrServerError() {
  static const lib::Error e("server error");
  return e;
}
const lib::Error& ErrCertificateNotIssued() {
  static const lib::Error e("certificate not issued");
  return e;
}
const lib::Error& ErrBadRequest() {
  static const lib::Error e("bad request");
  return e;
}
const lib::Error& ErrUnauthorized() {
  static const lib::Error e("unauthorized");
  return e;
}

lib::Result<std::unique_ptr<Client>> NewClient(Config config) {
  if (config.ServerURL.empty()) return lib::Error("server URL is required");
  if (config.ServerURL.back() == '/') config.ServerURL.pop_back();
  if (config.RequestTimeout == lib::Duration::zero()) config.RequestTimeout = std::chrono::seconds(30);
  auto opts = enrol::ClientOptions({.Roots = &config.CACerts,
                                    .SkipVerify = config.SkipVerify,
                                    .ClientCert = config.ClientCert ? &*config.ClientCert : nullptr,
                                    .Timeout = config.RequestTimeout});
  if (!opts.ok()) return opts.error();
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*opts)));
}

void Client::addAuth(httpclient::Request& req) const {
  if (config_.AuthType != "basic" && config_.AuthType != "both") return;
  if (config_.Username.empty() || config_.Password.empty()) return;
  req.Header.emplace_back("Authorization", "Basic " + lib::Base64Encode(config_.Username + ":" + config_.Password));
}

lib::Result<std::string> decodeBase64Body(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (char c : body) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  return lib::Base64Decode(text);
}

lib::Result<std::vector<X509Certificate>> parsePKCS7(std::string_view der) { return enrol::ParseCertificates(der); }

lib::Result<std::vector<X509Certificate>> Client::GetCACerts(const lib::ContextPtr& ctx) {
  httpclient::Request req{.URL = config_.ServerURL + "/cacerts", .Header = {{"Accept", "application/pkcs7-mime"}}};
  auto res = http_.Do(ctx, req);
  if (!res.ok()) return lib::Errorf("failed to send request: %w", res.error());
  if (res->Status != 200) return lib::Errorf("server returned status %d: %w", res->Status, ErrServerError());
  auto der = decodeBase64Body(res->Body);
  if (!der.ok()) return lib::Errorf("failed to decode response: %w", der.error());
  auto certs = parsePKCS7(*der);
  if (!certs.ok()) return lib::Errorf("failed to parse certificates: %w", certs.error());
  caCerts_.clear();
  for (auto& c : *certs) caCerts_.push_back(c.Share());
  return certs;
}

lib::Result<std::string> Client::SimpleEnroll(const lib::ContextPtr& ctx, X509_REQ* csr) {
  auto der = enrol::RequestDER(csr);
  if (!der.ok()) return lib::Errorf("failed to create request: %w", der.error());
  httpclient::Request req{.Method = "POST",
                          .URL = config_.ServerURL + "/simpleenroll",
                          .Header = {{"Content-Type", "application/pkcs10"}, {"Accept", "application/pkcs7-mime"}},
                          .Body = lib::Base64Encode(*der)};
  addAuth(req);
  auto res = http_.Do(ctx, req);
  if (!res.ok()) return lib::Errorf("failed to send request: %w", res.error());
  switch (res->Status) {
    case 200:
      break;
    case 202:
      return ErrCertificateNotIssued();
    case 400:
      return lib::Errorf("%w: %s", ErrBadRequest(), res->Body);
    case 401:
      return ErrUnauthorized();
    default:
      return lib::Errorf("server returned status %d: %s", res->Status, res->Body);
  }
  auto body = decodeBase64Body(res->Body);
  if (!body.ok()) return lib::Errorf("failed to decode response: %w", body.error());
  auto certs = parsePKCS7(*body);
  if (!certs.ok()) return lib::Errorf("failed to parse certificate: %w", certs.error());
  if (certs->empty()) return lib::Error("no certificate in response");
  auto pem = enrol::CertificatesPEM(*certs);
  if (!pem.ok()) return lib::Errorf("failed to encode certificate: %w", pem.error());
  return pem;
}

lib::Result<PrivateKey> generatePrivateKey(std::string_view algorithm) {
  // The key generator of the CA makes a P-256 key for names it does not
  // know, so the names are checked here first.
  static constexpr std::string_view kNames[] = {"ecdsa-p256", "ecdsa-p384", "rsa-2048", "rsa-4096", "ed25519"};
  if (algorithm.empty()) algorithm = "ecdsa-p256";
  for (auto n : kNames) {
    if (n == algorithm) return generateKeyPair(algorithm);
  }
  return lib::Errorf("unsupported key algorithm: %s", algorithm);
}

lib::Result<enrol::RequestPtr> createCSR(const PrivateKey& key, const EnrollmentRequest& r) {
  return enrol::CreateCSR(key, enrol::FieldsOf(r));
}

lib::Result<std::string> encodePrivateKey(const PrivateKey& key) {
  if (key.kind() == PrivateKey::Kind::kRSA || key.kind() == PrivateKey::Kind::kECDSA) {
    return encodePrivateKeyToPEM(key);
  }
  return encodePrivateKeyToPKCS8PEM(key);
}

lib::Result<CertificateResult> Client::RequestCertificate(const lib::ContextPtr& ctx, const EnrollmentRequest& r) {
  auto key = generatePrivateKey(r.KeyAlgorithm);
  if (!key.ok()) return lib::Errorf("failed to generate key: %w", key.error());
  auto csr = createCSR(*key, r);
  if (!csr.ok()) return lib::Errorf("failed to create CSR: %w", csr.error());
  auto cert = SimpleEnroll(ctx, csr->get());
  if (!cert.ok()) return lib::Errorf("failed to enroll: %w", cert.error());
  auto key_pem = encodePrivateKey(*key);
  if (!key_pem.ok()) return lib::Errorf("failed to encode key: %w", key_pem.error());
  auto ca_pem = enrol::CertificatesPEM(caCerts_);
  if (!ca_pem.ok()) return lib::Errorf("failed to encode CA cert: %w", ca_pem.error());
  return CertificateResult{.Certificate = std::move(*cert), .PrivateKey = std::move(*key_pem),
                           .CACerts = std::move(*ca_pem)};
}

}  // namespace kestova::server::est
