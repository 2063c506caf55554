// A local EST service for the tests, over HTTPS on loopback: "/cacerts" as
// CR LF-broken Base64 of a certs-only structure (the test CA, then a second
// certificate), "/simpleenroll" issuing from the request under the test CA,
// an optional client-certificate requirement and Basic check, and scripted
// enrolment answers.
//
//   testing::ESTFake fake({.Username = "u", .Password = "p"});
//   auto client = est::NewClient({.ServerURL = fake.URL(), ..., .CACerts = fake.Roots()});
//   fake.ScriptEnroll(202, "");   // the next enrolment answers 202
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/certificates/enrol/enrol.h"
#include "server/certificates/enrol/testing/testca.h"
#include "testutil/httpfake.h"
#include "x509/pem.h"

namespace kestova::server::est::testing {

struct ESTFakeOptions {
  std::string Path = "/.well-known/est";
  bool RequireClientCert = false;  // issued by the test CA
  std::string Username;            // when set, enrolment needs this Basic login
  std::string Password;
};

class ESTFake {
 public:
  explicit ESTFake(ESTFakeOptions opts = {});
  ~ESTFake();

  // "https://127.0.0.1:<port>" + the service path.
  std::string URL() const;
  std::string Origin() const;  // "https://127.0.0.1:<port>"
  // The test CA, to trust as the only root.
  std::vector<X509Certificate> Roots() const;
  // The two certificates that "/cacerts" gives, in order.
  std::vector<X509Certificate> CACerts() const;
  // A client certificate with key issued by the test CA.
  enrol::ClientCertificate IssueClientCert(const std::string& common_name) const;
  // One issued by an intermediate CA under the test CA, which is its Chain;
  // the fake trusts the test CA alone, so the chain must be sent.
  enrol::ClientCertificate IssueClientCertThroughIntermediate(const std::string& common_name) const;
  // The next enrolment answers `status` with `body` instead of issuing.
  void ScriptEnroll(int status, std::string body);
  // Replaces the "/cacerts" body.
  void SetCACertsBody(std::string body);
  std::vector<testutil::RecordedRequest> Requests() const;
  // The signing requests that "/simpleenroll" received, decoded (DER).
  std::vector<std::string> ReceivedCSRs() const;

 private:
  testutil::FakeAnswer Enroll(const testutil::RecordedRequest& r);

  ESTFakeOptions opts_;
  X509Certificate ca_;
  PrivateKey caKey_;
  X509Certificate second_;
  std::unique_ptr<testutil::HTTPFake> http_;
  mutable std::mutex mu_;
  std::deque<std::pair<int, std::string>> script_;  // guarded by mu_
  std::vector<std::string> csrs_;                   // guarded by mu_
  std::string cacertsBody_;                         // guarded by mu_
};

}  // namespace kestova::server::est::testing
