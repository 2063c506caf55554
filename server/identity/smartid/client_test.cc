// The Smart-ID client against the fake service over TLS: session start,
// status long poll, error answers, the verification of "OK" answers, the
// caller's context and the connection test.
#include "server/identity/smartid/client.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/context.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/text.h"
#include "server/identity/smartid/testing/certs.h"
#include "server/identity/smartid/testing/fake_smartid.h"
#include "testutil/port.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::smartid {
namespace {

using testing::Made;
using testing::Text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Makes a CA certificate with only a common name. The null second argument means that no other
// certificate issues it; certificates made later pass the result as their issuer.
testing::Made MakeCA(const char* cn) {
  return testing::MakeCertificate({.subject = {Text("CN", cn)}, .ca = true}, nullptr);
}

// Collects every value sent under the name, compared without regard to case. Returning the whole
// list lets ElementsAre with one element also fail when a header is sent twice, which a plain
// lookup would hide.
std::vector<std::string> HeaderValues(const testutil::RecordedRequest& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Header) {
    if (lib::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// Counts lines, not occurrences: a line adds 1 however often the text appears in it. The match is
// on any part of the line, so a message that quotes "ERROR" counts as well.
int CountAt(const std::vector<std::string>& lines, std::string_view level) {
  int n = 0;
  for (const auto& l : lines) n += l.find(level) != std::string::npos;
  return n;
}

// Gives each test its own fake service, anchor folder and captured log, while the certificates are
// made once and shared. The settings and the logger belong to the package, not to a Client, so the
// constructor installs them and the destructor clears them; two of these tests must not run at
// once in one process.
class SmartIDTest : public ::testing::Test {
 protected:
  // Builds two separate chains: tls_ca_ signs the fake's server certificate, and anchor_ signs the
  // person's. Each issuer must exist before the certificate it signs, and server_ before the first
  // fixture is constructed, since the constructor hands its PEM to the fake.
  static void SetUpTestSuite() {
    tls_ca_ = new Made(MakeCA("TLS Test CA"));
    // The address is also set as an IP subject alternative name, because TLS host checks compare a
    // numeric host with those entries and not with the common name.
    server_ = new Made(testing::MakeCertificate({.subject = {Text("CN", "127.0.0.1")}, .rsa = false, .ipSAN = "127.0.0.1"},
                                                tls_ca_));
    anchor_ = new Made(MakeCA("Smart-ID Test Root"));
    person_ = new Made(testing::MakeCertificate({.subject = testing::EstonianSubject()}, anchor_));
  }

  SmartIDTest() : api_({.CertPEM = server_->PEM(), .KeyPEM = server_->KeyPEM()}) {
    // The client follows the environment's proxy, so on a machine with a proxy set the requests to
    // the local fake could go there instead. The final 1 overwrites an existing value.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    log_ = testutil::CapturedLogger::New();
    // Ownership of the logger moves to the package here; afterwards the tests read what was logged
    // through log_.text() and log_.out.
    SetLogger(std::shared_ptr<logging::Logger>(std::move(log_.logger)));
    // Only the root of the person's chain goes into the anchor folder. The TLS root is passed
    // separately as RootsPEM, so trusting the connection does not make an authentication
    // certificate trusted.
    testutil::WriteFile(anchors_.Path("root.pem"), anchor_->PEM());
    Configure(anchors_.path());
  }
  ~SmartIDTest() override {
    // The destructor body runs before the members are destroyed, so the package lets go of the
    // logger while log_ still exists, and no endpoint of this test's fake stays configured.
    SetLogger(nullptr);
    SetSettings({});
  }

  void Configure(const std::string& anchorsDir) {
    SetSettings({.DemoEndpoint = api_.Endpoint(),
                 .ProductionEndpoint = api_.Endpoint() + "/",
                 .AnchorsDir = anchorsDir,
                 .RootsPEM = tls_ca_->PEM()});
  }

  // The base URL is worked out from the settings in force at this moment and stored in the Client.
  // Change the settings first and call Party afterwards; a Client made earlier keeps its old URL.
  Client Party(std::string_view environment = "PRODUCTION") const {
    return NewClient({.BaseURL = BaseURLFor(environment), .RelyingPartyUUID = "00000000-0000-4000-8000-000000000000",
                      .RelyingPartyName = "DEMO"});
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with an empty QRCodeData, so later failures in the same test may only be
  // consequences.
  QRCodeData Open(const Client& c) {
    auto qr = c.CreateDeviceLinkAuthentication(ctx_);
    EXPECT_TRUE(qr.ok()) << qr.error().message();
    return qr.ok() ? *qr : QRCodeData{};
  }
  // Runs a whole session: open, complete, ask. Completing before asking means that the status
  // request finds an ended session and is not held. The Client is made anew each time, so a
  // preceding Configure takes effect.
  lib::Result<std::optional<AuthenticationData>> Poll(const testing::Outcome& outcome) {
    const Client c = Party();
    const QRCodeData qr = Open(c);
    api_.Complete(outcome);
    return c.GetSessionStatus(ctx_, qr);
  }

  static inline Made* tls_ca_ = nullptr;
  static inline Made* server_ = nullptr;
  static inline Made* anchor_ = nullptr;
  static inline Made* person_ = nullptr;
  testutil::TempDir anchors_;
  testing::FakeSmartID api_;
  testutil::CapturedLogger log_;
  lib::ContextPtr ctx_ = lib::Background();
};

TEST_F(SmartIDTest, DefaultsAndEndpoints) {
  const Client c = NewClient({});
  EXPECT_EQ(c.CertificateLevel, "QUALIFIED");
  EXPECT_EQ(c.PollTimeoutMs, 120000);
  EXPECT_EQ(c.PollIntervalMs, 2000);
  EXPECT_EQ(BaseURLFor("DEMO"), api_.Endpoint() + "/smart-id-rp/v3");
  EXPECT_EQ(BaseURLFor("demo"), api_.Endpoint() + "/v3");
  EXPECT_EQ(BaseURLFor(""), api_.Endpoint() + "/v3");
  // Without an endpoint the result must be wholly empty and not the bare version path, since the
  // empty string is what marks the environment as unconfigured.
  SetSettings({});
  EXPECT_EQ(BaseURLFor("DEMO"), "");
}

TEST_F(SmartIDTest, DisplayTextLengthsAndTheStartRequest) {
  // The lengths stand on both sides of each limit: 59 and 60, 200 and 201. Length 0 means that no
  // text is given and is accepted.
  struct Case {
    std::size_t length;
    const char* error;  // nullptr: sent
  } cases[] = {{0, nullptr}, {59, "display text must be 60-200 characters, got 59"}, {60, nullptr}, {200, nullptr},
               {201, "display text must be 60-200 characters, got 201"}};
  const Client c = Party();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    // The fake keeps the requests of earlier cases, so each case compares the count with the one
    // before its own call.
    const std::size_t before = api_.Requests().size();
    const std::string text(tc.length, 'x');
    auto qr = c.CreateDeviceLinkAuthentication(ctx_, text);
    const auto reqs = api_.Requests();
    if (tc.error != nullptr) {
      ASSERT_FALSE(qr.ok());
      EXPECT_EQ(qr.error().message(), tc.error);
      EXPECT_EQ(reqs.size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_TRUE(qr.ok()) << qr.error().message();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/v3/authentication/device-link");
    auto body = json::Parse(r.Body);
    ASSERT_TRUE(body.ok());
    const std::string challenge = body->Find("rpChallenge")->as_string();
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
    // 44 characters, the last one padding.
    EXPECT_EQ(challenge.size(), 44u);
    EXPECT_EQ(lib::Base64Decode(challenge)->size(), 32u);
    EXPECT_EQ(qr->RPChallenge, challenge);
    // The body is compared as text, which fixes the order of the members and rules out extra ones.
    // The challenge is random, so it is taken from the request itself.
    const std::string head = R"({"relyingPartyUUID":"00000000-0000-4000-8000-000000000000","relyingPartyName":"DEMO",)"
                             R"("certificateLevel":"QUALIFIED","rpChallenge":")" + challenge + "\"";
    // Without a display text the "interactions" member is left out altogether, not sent as an
    // empty list.
    if (tc.length == 0) {
      EXPECT_EQ(r.Body, head + "}");
    } else {
      EXPECT_EQ(r.Body, head + R"(,"interactions":[{"type":"displayTextAndPIN","displayText":")" + text + "\"}]}");
    }
    EXPECT_EQ(qr->SessionSecret, "secret-of-" + qr->SessionID);
    EXPECT_EQ(qr->SessionToken, "token-of-" + qr->SessionID);
    EXPECT_EQ(qr->DeviceLinkURL, "https://smart-id.test/device-link?session=" + qr->SessionID);
    EXPECT_THAT(HeaderValues(r, "Content-Type"), ::testing::ElementsAre("application/json"));
    EXPECT_THAT(HeaderValues(r, "Accept"), ::testing::ElementsAre("application/json"));
    EXPECT_THAT(HeaderValues(r, "User-Agent"), ::testing::ElementsAre("Kestova-SmartID (Quorvant s.r.o.)"));
    EXPECT_THAT(HeaderValues(r, "Connection"), ::testing::ElementsAre("close"));
  }
  // A fresh challenge for every session.
  EXPECT_NE(Open(c).RPChallenge, Open(c).RPChallenge);
}

TEST_F(SmartIDTest, ErrorAnswers) {
  // The cases show the order in which the error text is chosen: a non-empty string "message", then
  // the text for the status, then the raw body. So 404 with "m" gives "m", 400 with an empty
  // message and 580 with a number fall back to the status text, and 418, which has no such text,
  // shows "teapot". The 200 case passes the status check and fails in parsing; its ending comes
  // from the parser, hence the prefix match.
  struct Case {
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {471, "<html>no</html>", "Smart-ID API error 471: No suitable account of requested type found"},
      {404, R"({"message":"m"})", "Smart-ID API error 404: m"},
      {418, "teapot", "Smart-ID API error 418: teapot"},
      {400, R"({"message":""})", "Smart-ID API error 400: Bad Request - RP request was invalid"},
      {580, R"({"message":7})", "Smart-ID API error 580: System under maintenance"},
      {200, "not json", "failed to parse response: "},
  };
  const Client c = Party();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    api_.http().Answer("/v3/authentication/device-link", {.Status = tc.status, .Body = tc.body});
    auto qr = c.CreateDeviceLinkAuthentication(ctx_);
    ASSERT_FALSE(qr.ok());
    EXPECT_THAT(qr.error().message(), StartsWith(tc.want));
  }
}

TEST_F(SmartIDTest, TheStatusRequestIsAGetWithItsWaitInTheBody) {
  const Client c = Party();
  // An ID with a slash shows the escaping: unescaped, "a/b" would become two path segments and
  // name another resource.
  api_.NextSessionID("a/b");
  const QRCodeData qr = Open(c);
  ASSERT_EQ(qr.SessionID, "a/b");
  api_.Complete({.EndResult = "USER_REFUSED"});
  auto st = c.GetSessionStatus(ctx_, qr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const auto r = api_.Requests().back();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Target, "/v3/session/a%2Fb");
  // The wait is the default PollTimeoutMs, sent in the body although the method is GET.
  EXPECT_EQ(r.Body, R"({"timeoutMs":120000})");
  EXPECT_THAT(HeaderValues(r, "X-Session-Secret"), ::testing::ElementsAre("secret-of-a/b"));
  EXPECT_THAT(HeaderValues(r, "Content-Type"), ::testing::ElementsAre("application/json"));
}

TEST_F(SmartIDTest, ARunningSessionGivesNothingAfterTheHeldWait) {
  Client c = Party();
  // Nothing completes this session, so the fake holds the request for the whole wait; 1 ms keeps
  // that short where the default would hold it for up to two minutes.
  c.PollTimeoutMs = 1;
  const QRCodeData qr = Open(c);
  auto st = c.GetSessionStatus(ctx_, qr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // A running session is a successful call with an empty optional, so callers must check both the
  // result and the optional before reading an outcome.
  EXPECT_FALSE(st->has_value());
  EXPECT_EQ(api_.Requests().back().Body, R"({"timeoutMs":1})");
}

TEST_F(SmartIDTest, ARefusalWithoutCertificateAndItsJSONForm) {
  auto st = Poll({.EndResult = "USER_REFUSED"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->has_value());
  const AuthenticationData& d = **st;
  EXPECT_FALSE(d.Certificate.has_value());
  // Verification applies to "OK" answers alone, so an empty VerifyError here does not mean that
  // anybody was authenticated. Callers must check EndResult too.
  EXPECT_EQ(d.VerifyError, "");
  // An absent certificate and signature are written as null and not left out, and VerifyError does
  // not appear in the JSON.
  EXPECT_EQ(*lib::ToJSON(d), R"({"SessionID":"session-1","EndResult":"USER_REFUSED",)"
                             R"("InteractionFlowUsed":"displayTextAndPIN","Certificate":null,"Signature":null,)"
                             R"("RawData":{"end_result":"USER_REFUSED","interaction_flow_used":"displayTextAndPIN"}})");
}

TEST_F(SmartIDTest, AVerifiedAuthentication) {
  auto st = Poll({.EndResult = "OK", .Cert = person_});
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->has_value());
  const AuthenticationData& d = **st;
  EXPECT_EQ(d.VerifyError, "") << log_.text();
  ASSERT_TRUE(d.Certificate.has_value());
  EXPECT_EQ(d.Certificate->IdentityCode, "38001085718");
  ASSERT_TRUE(d.Signature.has_value());
  EXPECT_EQ(d.Signature->Algorithm, "sha256WithRSAEncryption");
  const std::string json = *lib::ToJSON(d);
  EXPECT_THAT(json, HasSubstr(R"("Certificate":{"GivenName":"MARI","Surname":"TAMM",)"));
  EXPECT_THAT(json, HasSubstr(R"("Signature":{"value":")" + d.Signature->Value + R"(","algorithm":"sha256WithRSAEncryption"})"));
  // Leaving out the first letter catches both "Verify" and "verify", so the verification error
  // cannot slip into the JSON under either spelling.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("erify")));
  EXPECT_FALSE(testutil::LoggedAt(log_.text(), "WARN", "Smart-ID answer not verified")) << log_.text();
}

TEST_F(SmartIDTest, AnswersThatDoNotVerifyStillSucceed) {
  // The offsets are seconds from now: this certificate ran out an hour ago, and the next one
  // starts in an hour. Settings.Clock is null here, so the checks use the system clock.
  const Made expired = testing::MakeCertificate(
      {.subject = testing::EstonianSubject(), .notBeforeSeconds = -7200, .notAfterSeconds = -3600}, anchor_);
  const Made notYet = testing::MakeCertificate(
      {.subject = testing::EstonianSubject(), .notBeforeSeconds = 3600, .notAfterSeconds = 7200}, anchor_);
  const Made otherCA = MakeCA("Other Root");
  const Made stranger = testing::MakeCertificate({.subject = testing::EstonianSubject()}, &otherCA);
  const Made ecKey = testing::MakeCertificate({.subject = testing::EstonianSubject(), .rsa = false}, anchor_);
  // Each case breaks one thing, apart from the two that verify with a longer hash. The outcomes
  // hold pointers to the certificates above, which must therefore outlive the loop.
  struct Case {
    const char* name;
    testing::Outcome outcome;
    const char* want;  // "" verifies
  } cases[] = {
      {"sha384", {.Cert = person_, .Algorithm = "sha384WithRSAEncryption"}, ""},
      {"sha512", {.Cert = person_, .Algorithm = "sha512WithRSAEncryption"}, ""},
      {"wrong signature", {.Cert = person_, .SignedBytes = std::string(32, 'x')}, "signature does not verify"},
      {"expired", {.Cert = &expired}, "certificate has expired"},
      {"not yet valid", {.Cert = &notYet}, "certificate is not yet valid"},
      {"another CA", {.Cert = &stranger}, "certificate chain: unable to get local issuer certificate"},
      {"missing signature", {.Cert = person_, .NoSignature = true}, "no signature in the answer"},
      {"wrong algorithm", {.Cert = person_, .Algorithm = "sha1WithRSAEncryption"},
       "unsupported signature algorithm: sha1WithRSAEncryption"},
      {"not RSA", {.Cert = &ecKey}, "signature does not verify"},
      {"no certificate", {}, "no certificate in the answer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = Poll(tc.outcome);
    // A failed verification is reported in VerifyError and not as a failed call, so st.ok() alone
    // says nothing about the person's identity.
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(st->has_value());
    EXPECT_EQ((*st)->EndResult, "OK");
    EXPECT_EQ((*st)->VerifyError, tc.want);
  }
}

TEST_F(SmartIDTest, WithoutAnchorsNoOKAnswerVerifies) {
  testutil::TempDir empty;
  // Covers an existing folder without certificates and no folder at all. Both must end in an
  // error; treating "no anchors" as "nothing to check" would accept any certificate.
  for (const std::string& dir : {empty.path(), std::string()}) {
    Configure(dir);
    auto st = Poll({.Cert = person_});
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(st->has_value());
    EXPECT_THAT((*st)->VerifyError, StartsWith("no trust anchors in "));
  }
}

TEST_F(SmartIDTest, BadStatusAnswers) {
  // Complete without a result.
  auto st = Poll({.NoResult = true});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "session complete but no result");

  // A certificate that is not Base64: no certificate, one error line.
  const std::size_t errorsBefore = CountAt(log_.out->lines(), "ERROR");
  st = Poll({.Cert = person_, .CertValue = "%%%not-base64%%%"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->has_value());
  EXPECT_FALSE((*st)->Certificate.has_value());
  EXPECT_THAT((*st)->VerifyError, StartsWith("certificate: illegal base64"));
  EXPECT_EQ(CountAt(log_.out->lines(), "ERROR") - errorsBefore, 1u) << log_.text();
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "Failed to parse certificate"));

  // A body that is not JSON, and an error answer of the status route.
  const Client c = Party();
  // Choosing the ID beforehand makes the status path known, so that a fixed answer can be set for
  // exactly that route.
  api_.NextSessionID("s-bad");
  const QRCodeData qr = Open(c);
  api_.http().Answer("/v3/session/s-bad", {.Status = 200, .Body = "<html>"});
  st = c.GetSessionStatus(ctx_, qr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("failed to parse status response: "));
  api_.http().Answer("/v3/session/s-bad", {.Status = 404, .Body = ""});
  st = c.GetSessionStatus(ctx_, qr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Smart-ID API error 404: Not Found - User has no active Smart-ID account");
}

TEST_F(SmartIDTest, ACancelledContextEndsAHeldStatusRequest) {
  Client c = Party();
  // Ten minutes is longer than the 150 s limit on a request and far beyond this test, so the end
  // of the hold cannot be mistaken for the effect of the cancel.
  c.PollTimeoutMs = 600000;
  const QRCodeData qr = Open(c);
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  std::atomic<bool> done{false};
  // Starts as a success without an outcome, so the final check for an error passes only if the
  // call has stored one.
  lib::Result<std::optional<AuthenticationData>> st = std::optional<AuthenticationData>();
  std::thread poll([&, ctx = ctx] {
    st = c.GetSessionStatus(ctx, qr);
    done = true;
  });
  // Waits until the fake holds the request, so that the cancel meets a call in progress and not
  // one that has yet to be sent.
  ASSERT_TRUE(testutil::WaitUntil([&] { return api_.Held() == 1; })) << "the fake never held the request";
  EXPECT_FALSE(done.load());
  cancel();
  EXPECT_TRUE(testutil::WaitUntil([&] { return done.load(); })) << "the request outlived its context";
  if (!done) api_.Complete({.EndResult = "TIMEOUT"});  // lets a broken build end
  // The poll thread writes st without a lock; joining it first makes the reads below free of a
  // race.
  poll.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context canceled");
}

TEST_F(SmartIDTest, TheConnectionTest) {
  const ConnectionTestResult real = Party().TestConnection(ctx_);  // the fake itself: 200
  EXPECT_TRUE(real.Success) << real.Message;
  EXPECT_THAT(*lib::ToJSON(real), StartsWith(R"({"success":true,"message":"Spojení s Smart-ID API (Production) je)"));
  // The 500 cases show that "message" wins over "error", and that "error" is used when it stands
  // alone. A 502 without JSON gives just the status number, and 201 counts as success like 200.
  struct Case {
    const char* environment;
    int status;
    std::string body;
    bool success;
    const char* message;
    const char* shown;
  } cases[] = {
      {"DEMO", 401, "", false, "Neplatné přihlašovací údaje. Zkontrolujte Relying Party UUID.", "Demo"},
      {"PRODUCTION", 403, "", false, "Přístup zamítnut. Relying Party nemá oprávnění.", "Production"},
      {"PRODUCTION", 404, "", false, "API endpoint nenalezen. Zkontrolujte URL serveru.", "Production"},
      {"PRODUCTION", 500, R"({"error":"boom"})", false, "boom", "Production"},
      {"PRODUCTION", 500, R"({"message":"m","error":"boom"})", false, "m", "Production"},
      {"PRODUCTION", 502, "bad gateway", false, "API vrátilo chybu: HTTP 502", "Production"},
      {"DEMO", 201, "{}", true, "Spojení s Smart-ID API (Demo) je funkční (odpověď: ", "Demo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    const Client c = Party(tc.environment);
    // One side is made a std::string so that the texts are compared; two const char* would compare
    // addresses.
    const std::string path = std::string(tc.environment == std::string("DEMO") ? "/smart-id-rp/v3" : "/v3") +
                             "/authentication/device-link";
    api_.http().Answer(path, {.Status = tc.status, .Body = tc.body});
    const ConnectionTestResult r = c.TestConnection(ctx_);
    EXPECT_EQ(r.Success, tc.success);
    EXPECT_THAT(r.Message, StartsWith(tc.message));
    EXPECT_EQ(r.Environment, tc.shown);
    // A local answer can take less than one unit of the measured time, so zero is allowed.
    EXPECT_GE(r.ResponseTime, 0);
    const auto body = json::Parse(api_.Requests().back().Body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->Find("interactions"), nullptr);
  }
}

TEST_F(SmartIDTest, ATransportFailureAndAMissingEndpoint) {
  const int port = testutil::FreePort();
  // No server is expected on the port just found free, so the connection itself fails. SetSettings
  // replaces everything, which also leaves the demo endpoint empty.
  SetSettings({.ProductionEndpoint = "https://127.0.0.1:" + std::to_string(port), .RootsPEM = tls_ca_->PEM()});
  const ConnectionTestResult down = Party().TestConnection(ctx_);
  EXPECT_FALSE(down.Success);
  EXPECT_THAT(down.Message, StartsWith("Nelze se připojit k API: "));
  EXPECT_EQ(down.Environment, "Production");

  SetSettings({});
  const ConnectionTestResult none = Party("DEMO").TestConnection(ctx_);
  EXPECT_FALSE(none.Success);
  EXPECT_EQ(none.Message, "Smart-ID endpoint is not configured");
  // With no endpoint the Client's base URL is empty and carries no trace of "DEMO", so the result
  // is labelled "Production". The response time is 0.
  EXPECT_EQ(*lib::ToJSON(none),
            R"({"success":false,"message":"Smart-ID endpoint is not configured","responseTime":0,"environment":"Production"})");
  auto qr = Party().CreateDeviceLinkAuthentication(ctx_);
  ASSERT_FALSE(qr.ok());
  EXPECT_EQ(qr.error().message(), "Smart-ID endpoint is not configured");
  auto st = Party().GetSessionStatus(ctx_, {.SessionID = "s", .SessionSecret = "x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Smart-ID endpoint is not configured");
  // Covers the whole test: the first call went to another port, and the unconfigured ones failed
  // before sending anything.
  EXPECT_TRUE(api_.Requests().empty()) << "no connection";
}

}  // namespace
}  // namespace kestova::server::smartid
