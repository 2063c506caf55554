// A loopback stand-in for the server's public crash-report intake
// ("POST /api/crash-report"), plain HTTP or TLS with a given certificate.
// It keeps the intake's rules: "deviceId" from the query (else the form)
// of letters, digits, "-" and "_", at most 128 characters; a body of at
// most 51 MiB; the form file "report", not empty, at most 50 MiB; the file
// stored under a name of its own, and the intake's JSON answers.
//
//   testing::FakeIntake intake;                   // plain, 127.0.0.1, free port
//   upload(intake.URL());                          // "http://127.0.0.1:<port>"
//   ASSERT_EQ(intake.Requests().size(), 1u);
//   intake.Requests()[0].StoredFile               // where the ZIP was kept
//
// `ForceStatus` answers every request with that status instead (the body is
// still read); `AnswerBeforeBody` answers with that status as soon as the
// request's head has come, and reads none of the body (a request then keeps
// only its method, target, transfer and answer); `OnRequest` runs before
// each answer that follows a whole body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestova::crashupload::testing {

struct IntakeRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Header;
  bool Chunked = false;        // the body came with chunked transfer
  std::string DeviceID;        // decoded, as the intake read it
  std::vector<std::string> PartNames;  // form fields in order
  std::string FileName;        // of the part "report"
  std::string FileType;        // its content type
  std::string StoredFile;      // path of the stored file, "" when none
  int Status = 0;              // the answer
  std::string Answer;          // the answer's body
};

struct FakeIntakeOptions {
  std::string StoreDir;  // where reports are stored; "" keeps nothing on disk
  // TLS with this certificate chain and key (PEM); empty: plain HTTP.
  std::string CertPEM;
  std::string KeyPEM;
};

class FakeIntake {
 public:
  explicit FakeIntake(FakeIntakeOptions opts = {});
  ~FakeIntake();
  FakeIntake(const FakeIntake&) = delete;
  FakeIntake& operator=(const FakeIntake&) = delete;

  // "http://127.0.0.1:<port>" or "https://…".
  std::string URL() const;
  void ForceStatus(int status, std::string body);
  void AnswerBeforeBody(int status, std::string body);
  void OnRequest(std::function<void()> fn);
  std::vector<IntakeRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::crashupload::testing
