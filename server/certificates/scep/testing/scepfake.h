// A local SCEP service for the tests on the loopback HTTP fake: GetCACaps
// with a settable body, GetCACert as the test CA plus an RA certificate
// with key encipherment ("application/x-x509-ca-ra-cert"), and PKIOperation
// by POST or GET answering with an issued certificate, PENDING, FAILURE or
// a chosen bad answer, the CertRep signed by the RA.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/certificates/enrol/testing/testca.h"
#include "testutil/httpfake.h"
#include "x509/pem.h"

namespace kestova::server::scep::testing {

enum class Reply { kIssue, kPending, kFailure, kNotPKCS7, kBadSignature, kBrokenEnvelope };

// What one PKIOperation carried.
struct SeenRequest {
  std::string Method;
  std::string TransactionID;
  std::string MessageType;
  std::string CSR;  // DER, after decryption
};

class SCEPFake {
 public:
  SCEPFake();
  ~SCEPFake();

  std::string URL() const;  // "http://127.0.0.1:<port>/scep"
  void SetCaps(std::string body);
  void SetReply(Reply reply, std::string fail_info = "2");
  // Answer GetCACert with the CA alone as "application/x-x509-ca-cert".
  void SetCAOnly(bool ca_only);
  std::vector<X509Certificate> CA() const;  // the CA, to pin
  std::vector<testutil::RecordedRequest> Requests() const;
  std::vector<SeenRequest> Seen() const;

 private:
  testutil::FakeAnswer Serve(const testutil::RecordedRequest& r);
  testutil::FakeAnswer PKIOperation(const testutil::RecordedRequest& r, const std::string& der);

  enrol::testing::TestCA ca_;
  X509Certificate ra_;
  PrivateKey raKey_;
  testutil::HTTPFake http_;
  mutable std::mutex mu_;
  std::string caps_ = "POSTPKIOperation\nSHA-256\nAES\n";  // guarded by mu_
  Reply reply_ = Reply::kIssue;                             // guarded by mu_
  std::string failInfo_;                                    // guarded by mu_
  bool caOnly_ = false;                                     // guarded by mu_
  std::vector<SeenRequest> seen_;                           // guarded by mu_
};

}  // namespace kestova::server::scep::testing
