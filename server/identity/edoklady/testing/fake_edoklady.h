// A loopback stand-in of the eDoklady relying-party API for tests: HTTPS
// with TLS 1.3 only and a required client certificate, counters with QR
// codes, server-flow presentations, scripted answers and silence.
//
//   testing::FakeEDoklady api({.CertPEM = srv, .KeyPEM = srvKey, .ClientCAPEM = ca});
//   api.AddCounter("KST-PC042");
//   edoklady::SetSettings({.Endpoint = api.Endpoint(), .RootsPEM = ca});
//   api.Script("GET", "/integration/virtualServiceCounters/vs-0001", {.Status = 204});
//   api.SetTransaction("tx-1", "RESPONSE_RECEIVED", resultJSON);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/httpfake.h"

namespace kestova::server::edoklady::testing {

// One presented attribute of a result answer, as text.
std::string CredentialJSON(const std::string& name, const std::string& value);
// A result answer ("presentationResult" `status`) with one
// "org.iso.18013.5.1.CZ.mID" document per list of credentials.
std::string ResultJSON(const std::vector<std::vector<std::string>>& documents, const std::string& status = "SUCCESS");

class FakeEDoklady {
 public:
  // `tls` is the server's certificate and the CA of accepted client
  // certificates; TLS 1.3 is the only version accepted.
  explicit FakeEDoklady(testutil::HTTPFakeTLS tls);

  // "https://127.0.0.1:<port>".
  std::string Endpoint() const;

  // A counter of this name; its id ("vs-0001", ...) is returned.
  std::string AddCounter(const std::string& name);
  void RemoveCounter(const std::string& id);
  // The names of the counters, in the order they were made.
  std::vector<std::string> CounterNames() const;

  // A presentation with its state and the answer of its "/result".
  void SetTransaction(const std::string& id, const std::string& state, const std::string& resultJSON);
  // The states the next reads of the presentation give, one per read of its
  // state; the last one stays.
  void ScriptStates(const std::string& id, std::vector<std::string> states);
  // The bodies of the presentation requests received.
  std::vector<std::string> PresentationRequests() const;

  // Every request of `method` for exactly `path` gets `answer` (until
  // Unscript); "" for any method.
  void Script(const std::string& method, const std::string& path, testutil::FakeAnswer answer);
  void Unscript();
  // Every request from now on gets no answer at all (until the fake ends
  // or ReleaseStalls).
  void Silence();
  void ReleaseStalls();

  std::vector<testutil::RecordedRequest> Requests() const;

 private:
  testutil::FakeAnswer Serve(const testutil::RecordedRequest& req);

  struct Counter {
    std::string id, name, qr, validTo;
  };
  struct Transaction {
    std::string state, result;
    std::vector<std::string> next;  // scripted states still to come
  };

  mutable std::mutex mu_;
  std::vector<Counter> counters_;                  // guarded by mu_
  int nextID_ = 1;                                 // guarded by mu_
  int qrSerial_ = 1;                               // guarded by mu_
  std::map<std::string, Transaction> transactions_;  // guarded by mu_
  std::vector<std::string> presentationRequests_;  // guarded by mu_
  std::map<std::string, testutil::FakeAnswer> scripts_;  // "METHOD path"; guarded by mu_
  bool silent_ = false;                            // guarded by mu_
  std::unique_ptr<testutil::HTTPFake> http_;
};

}  // namespace kestova::server::edoklady::testing
