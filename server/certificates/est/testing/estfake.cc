/*
 * Plays an EST server for tests, with its own CA made afresh for each instance. The constructor
 * issues the server certificate, prepares the "/cacerts" body and registers two handlers on an
 * HTTPS fake, and enrolment requests then run through Enroll, which issues under the same CA.
 * Tests steer the answers through ScriptEnroll and SetCACertsBody and read back what arrived. The
 * scripted answers, recorded requests and "/cacerts" body are shared between those calls and the
 * handlers, so mu_ guards them.
 */
#include "server/certificates/est/testing/estfake.h"

#include <stdexcept>

#include "lib/base64.h"
#include "server/certificates/ca/ca.h"

namespace kestova::server::est::testing {

using enrol::testing::Base64Lines;
using enrol::testing::IssueFromCSR;
using enrol::testing::IssueTestCert;
using enrol::testing::MakeTestCA;
using enrol::testing::TestCA;

namespace {

// Throws instead of returning a status, since a fixture that can't encode its own certificate has
// nothing to test.
std::string PEM(const X509Certificate& c) {
  auto pem = encodeCertificatePEM(c);
  if (!pem.ok()) throw std::runtime_error(pem.error().message());
  return *pem;
}

// Header names compare without regard to case. The length test comes first because strncasecmp
// alone would accept a longer name with the same start. The first match wins, and an absent header
// reads the same as an empty one.
std::string HeaderValue(const testutil::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

}  // namespace

ESTFake::ESTFake(ESTFakeOptions opts) : opts_(std::move(opts)) {
  TestCA ca = MakeTestCA("Kestova Test EST CA");
  auto server_key = generateKeyPair("ecdsa-p256");
  auto other_key = generateKeyPair("ecdsa-p256");
  if (!server_key.ok() || !other_key.ok()) throw std::runtime_error("key generation failed");
  X509Certificate server = IssueTestCert(ca, *server_key, "127.0.0.1", kKeyUsageDigitalSignature);
  second_ = IssueTestCert(ca, *other_key, "Kestova Test EST RA", kKeyUsageDigitalSignature);
  // The CA moves into the members only after both certificates are issued from it, and before ca_
  // is used below for the "/cacerts" body and the client CA setting.
  ca_ = std::move(ca.Cert);
  caKey_ = std::move(ca.Key);
  std::vector<X509Certificate> both;
  both.push_back(ca_.Share());
  both.push_back(second_.Share());
  auto der = enrol::CertsOnlyDER(both);
  if (!der.ok()) throw std::runtime_error(der.error().message());
  cacertsBody_ = Base64Lines(*der);
  auto key_pem = encodePrivateKeyToPEM(*server_key);
  if (!key_pem.ok()) throw std::runtime_error(key_pem.error().message());
  http_ = std::make_unique<testutil::HTTPFake>(testutil::HTTPFakeTLS{
      .CertPEM = PEM(server), .KeyPEM = *key_pem, .ClientCAPEM = opts_.RequireClientCert ? PEM(ca_) : ""});
  // The handlers capture this, so they rely on the object staying at one address.
  http_->Handle(opts_.Path + "/cacerts", [this](const testutil::RecordedRequest&) {
    std::lock_guard lock(mu_);
    return testutil::FakeAnswer{.Header = {{"Content-Type", "application/pkcs7-mime"}}, .Body = cacertsBody_};
  });
  http_->Handle(opts_.Path + "/simpleenroll", [this](const testutil::RecordedRequest& r) { return Enroll(r); });
}

ESTFake::~ESTFake() = default;

std::string ESTFake::Origin() const { return http_->URL(""); }
std::string ESTFake::URL() const { return http_->URL(opts_.Path); }

std::vector<X509Certificate> ESTFake::Roots() const {
  std::vector<X509Certificate> out;
  out.push_back(ca_.Share());
  return out;
}

std::vector<X509Certificate> ESTFake::CACerts() const {
  std::vector<X509Certificate> out;
  out.push_back(ca_.Share());
  out.push_back(second_.Share());
  return out;
}

enrol::ClientCertificate ESTFake::IssueClientCert(const std::string& common_name) const {
  auto key = generateKeyPair("ecdsa-p256");
  if (!key.ok()) throw std::runtime_error(key.error().message());
  TestCA ca{ca_.Share(), caKey_.Share()};
  X509Certificate cert = IssueTestCert(ca, *key, common_name, kKeyUsageDigitalSignature);
  // The chain is empty because the test CA signs this certificate directly.
  return {std::move(cert), std::move(*key), {}};
}

enrol::ClientCertificate ESTFake::IssueClientCertThroughIntermediate(const std::string& common_name) const {
  auto ca_key = generateKeyPair("ecdsa-p256");
  auto key = generateKeyPair("ecdsa-p256");
  if (!ca_key.ok() || !key.ok()) throw std::runtime_error("generating the intermediate's keys");
  TestCA root{ca_.Share(), caKey_.Share()};
  // The intermediate needs both the CA flag and the certificate-signing usage to act as an issuer
  // for the leaf below.
  TestCA intermediate{IssueTestCert(root, *ca_key, "EST Fake Intermediate", kKeyUsageCertSign, /*is_ca=*/true),
                      std::move(*ca_key)};
  X509Certificate cert = IssueTestCert(intermediate, *key, common_name, kKeyUsageDigitalSignature);
  std::vector<X509Certificate> chain;
  // Moved out only after the leaf is signed, as IssueTestCert still needs the intermediate whole.
  // The root is left out of the chain.
  chain.push_back(std::move(intermediate.Cert));
  return {std::move(cert), std::move(*key), std::move(chain)};
}

void ESTFake::ScriptEnroll(int status, std::string body) {
  std::lock_guard lock(mu_);
  // Answers are used up in call order: scripting 202 and then 500 gives those two, after which
  // enrolment issues again.
  script_.emplace_back(status, std::move(body));
}

void ESTFake::SetCACertsBody(std::string body) {
  std::lock_guard lock(mu_);
  cacertsBody_ = std::move(body);
}

std::vector<testutil::RecordedRequest> ESTFake::Requests() const { return http_->Requests(); }

std::vector<std::string> ESTFake::ReceivedCSRs() const {
  std::lock_guard lock(mu_);
  return csrs_;
}

testutil::FakeAnswer ESTFake::Enroll(const testutil::RecordedRequest& r) {
  std::string body = r.Body;
  // Base64 bodies may be broken into lines, so the breaks go before decoding.
  std::erase_if(body, [](char c) { return c == '\r' || c == '\n'; });
  auto der = lib::Base64Decode(body);
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so ReceivedCSRs also shows requests that get a scripted answer or
    // a refusal. A body that doesn't decode is not recorded.
    if (der.ok()) csrs_.push_back(*der);
    // A scripted answer comes ahead of the login, content type and request checks, so it is given
    // whatever the client sent.
    if (!script_.empty()) {
      auto [status, text] = script_.front();
      script_.pop_front();
      return {.Status = status, .Body = text};
    }
  }
  if (!opts_.Username.empty()) {
    // With "u" and "p" the expected header is "Basic dTpw".
    std::string want = "Basic " + lib::Base64Encode(opts_.Username + ":" + opts_.Password);
    if (HeaderValue(r, "Authorization") != want) return {.Status = 401, .Body = "unauthorized"};
  }
  // The match is exact, so a value with parameters after the type is refused too.
  if (HeaderValue(r, "Content-Type") != "application/pkcs10") return {.Status = 400, .Body = "wrong content type"};
  if (!der.ok()) return {.Status = 400, .Body = "request is not base64"};
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509_REQ advances the pointer it is given, hence the separate p. It returns null on
  // malformed DER, and req owns the result otherwise.
  enrol::RequestPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  if (!req) return {.Status = 400, .Body = "request is not PKCS #10"};
  TestCA ca{ca_.Share(), caKey_.Share()};
  X509Certificate cert = IssueFromCSR(ca, req.get());
  if (!cert) return {.Status = 400, .Body = "request signature does not verify"};
  std::vector<X509Certificate> one;
  one.push_back(std::move(cert));
  auto out = enrol::CertsOnlyDER(one);
  if (!out.ok()) return {.Status = 500, .Body = out.error().message()};
  return {.Header = {{"Content-Type", "application/pkcs7-mime; smime-type=certs-only"}}, .Body = Base64Lines(*out)};
}

}  // namespace kestova::server::est::testing
