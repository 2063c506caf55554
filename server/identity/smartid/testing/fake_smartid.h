// A loopback stand-in of the Smart-ID relying-party API v3 for tests, on
// HTTPS: it opens device-link sessions, holds each status request up to
// its "timeoutMs" while the session runs, and once the test completes the
// session answers with the outcome, signing the session's challenge with
// the outcome's key.
//
//   testing::FakeSmartID api({.CertPEM = srv.PEM(), .KeyPEM = srv.KeyPEM()});
//   smartid::SetSettings({.ProductionEndpoint = api.Endpoint(), .RootsPEM = ca.PEM()});
//   api.Complete({.EndResult = "OK", .Cert = &person});
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/identity/smartid/testing/certs.h"
#include "testutil/httpfake.h"

namespace kestova::server::smartid::testing {

struct Outcome {
  std::string State = "COMPLETE";
  bool NoResult = false;
  std::string EndResult = "OK";
  std::string InteractionFlowUsed = "displayTextAndPIN";
  const Made* Cert = nullptr;  // none: no "certificate"
  std::string CertValue;       // in place of Cert's Base64 when set
  std::string CertificateLevel = "QUALIFIED";
  bool NoSignature = false;
  std::string Algorithm = "sha256WithRSAEncryption";
  // Signs these bytes in place of the session's challenge.
  std::optional<std::string> SignedBytes;
};

class FakeSmartID {
 public:
  explicit FakeSmartID(testutil::HTTPFakeTLS tls);
  ~FakeSmartID();  // releases every held request first

  // "https://127.0.0.1:<port>".
  std::string Endpoint() const;

  // The id of the next session opened (then "session-<n>" again).
  void NextSessionID(std::string id);
  // Every session from now on answers with `outcome`; held requests
  // answer at once.
  void Complete(Outcome outcome);
  // Status requests waiting for their session to change.
  int Held() const;

  // The canned answers and the recorded requests.
  testutil::HTTPFake& http() { return *http_; }
  std::vector<testutil::RecordedRequest> Requests() const { return http_->Requests(); }

 private:
  testutil::FakeAnswer Serve(const testutil::RecordedRequest& req);
  testutil::FakeAnswer Open(const testutil::RecordedRequest& req);
  testutil::FakeAnswer Status(const testutil::RecordedRequest& req, const std::string& id);
  std::string Result(const Outcome& o, const std::string& challenge) const;

  struct Session {
    std::string secret, challenge;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
  std::optional<Outcome> outcome_;           // guarded by mu_
  std::string next_id_;                      // guarded by mu_
  int count_ = 0;                            // guarded by mu_
  int held_ = 0;                             // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::unique_ptr<testutil::HTTPFake> http_;
};

}  // namespace kestova::server::smartid::testing
