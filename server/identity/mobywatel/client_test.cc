// The mObywatel client against a loopback fake of the broker: session
// requests with their defaults, status queries, error answers, the
// connection test, the masked log lines and TLS session resumption.
#include "server/identity/mobywatel/client.h"

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/context.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/testing/testca.h"
#include "testutil/header_values.h"
#include "testutil/httpfake.h"
#include "testutil/port.h"
#include "testutil/testutil.h"

namespace kestova::server::mobywatel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::HeaderValues;

// The `expires_at` carries a fraction and a +01:00 offset, so each successful CreateSession also
// has to parse a time that isn't plain UTC. The QR data is 37 bytes, more than twice the 8 kept at
// each end, so its masked form shows both ends and not the placeholder.
constexpr std::string_view kCreated =
    R"({"session_id":"s-1","qr_code_data":"mobywatel://verify?s=abcdef0123456789","deep_link":"https://m/l",)"
    R"("six_digit_code":"123456","expires_at":"2026-12-19T12:05:00.5+01:00","status":"pending"})";

// There is no address, portrait or signature here, and tests below rely on them being absent.
// `attributes` lists "b" before "a" on purpose: writing the record out again has to sort the keys.
constexpr std::string_view kCompleted =
    R"({"session_id":"s-1","status":"completed","updated_at":"2026-12-19T12:01:00Z","data":{)"
    R"("document_type":"ID_CARD","document_number":"ABC123456","given_names":"Jan","surname":"Kowalski",)"
    R"("pesel":"80010212345","date_of_birth":"1980-01-02","sex":"M","nationality":"POL",)"
    R"("verified_at":"2026-12-19T12:00:59.5Z","assurance_level":"high","attributes":{"b":1,"a":[true]}}})";

// Gives every test its own log, fake broker and client. The logger and the default base address
// are process-wide, so the fixture sets them in the constructor and clears them in the destructor;
// tests that only decode or mask don't need it and use plain TEST.
class MobywatelTest : public ::testing::Test {
 protected:
  MobywatelTest() {
    // The client follows the environment's proxy settings, so loopback has to be exempted or a
    // configured proxy would receive the requests. The variable stays set after the test.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    SetLogger(log_.logger.get());
    // Has to come before NewClient below, which copies the default into the client; a later change
    // does not reach clients already made.
    SetDefaultBaseURL(fake_.URL(""));
    // The broker keeps every session body it was sent.
    fake_.Handle("/v1/sessions", [](const testutil::RecordedRequest& r) -> testutil::FakeAnswer {
      // Creation is told apart from a plain query by the method alone: a POST gets 201 with a
      // session, anything else 200 with an empty list.
      if (r.Method == "POST") return {.Status = 201, .Body = std::string(kCreated)};
      return {.Status = 200, .Body = "[]"};
    });
    client_ = NewClient("key-0123456789-abcd");
  }
  ~MobywatelTest() override {
    // The destructor body runs before the members are destroyed, so the package lets go of the
    // logger while `log_` still owns it.
    SetLogger(nullptr);
    SetDefaultBaseURL("");
  }

  std::string LogText() const { return log_.text(); }

  // Declared first, so it is ready when the constructor body hands out its logger and is destroyed
  // after the client and the fake.
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  testutil::HTTPFake fake_;
  lib::ContextPtr ctx_ = lib::Background();
  Client client_;
};

TEST_F(MobywatelTest, NewClientTakesTheDefaultsAndMasksTheKey) {
  EXPECT_EQ(client_.APIKey, "key-0123456789-abcd");
  EXPECT_EQ(client_.BaseURL, fake_.URL(""));
  EXPECT_EQ(client_.HTTPClient.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(client_.HTTPClient.TLSHandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(client_.HTTPClient.IdleConnTimeout, std::chrono::seconds(90));
  EXPECT_EQ(client_.HTTPClient.KeepAlive, std::chrono::seconds(30));
  // The 19-byte key is longer than 2 * 4, so its first and last four bytes are logged. "short678"
  // below has exactly 8 bytes, which is not longer, and gives the placeholder.
  EXPECT_THAT(LogText(), HasSubstr("key-...abcd"));
  (void)NewClient("short678");
  EXPECT_THAT(LogText(), HasSubstr("***masked***"));
  // The captured log accumulates, so these two checks cover the lines of both clients made so far.
  EXPECT_THAT(LogText(), Not(HasSubstr("short678")));
  EXPECT_THAT(LogText(), Not(HasSubstr("0123456789")));
}

TEST_F(MobywatelTest, SessionDefaultsAreFilledInPlaceAndSent) {
  // Only 0 counts as unset and becomes 300. 600 is the highest value kept and 601 is cut to it,
  // while -5 goes out unchanged because there is no lower bound.
  struct Case {
    std::int64_t expires;
    std::string locale;
    std::int64_t want_expires;
    std::string want_locale;
  } cases[] = {{0, "", 300, "pl"}, {600, "en", 600, "en"}, {601, "pl", 600, "pl"}, {-5, "", -5, "pl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    // Built anew for each case, since CreateSession writes the defaults into the caller's object;
    // a reused request would carry the last case's values into the next.
    SessionCreateRequest req{.DataBundle = "bundle-1", .ExpiresIn = c.expires, .Locale = c.locale};
    auto r = client_.CreateSession(ctx_, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(req.ExpiresIn, c.want_expires);
    EXPECT_EQ(req.Locale, c.want_locale);
    const auto reqs = fake_.Requests();
    // Compares the whole text, which fixes the key order and shows that an empty callback address,
    // custom data and attribute list are left out rather than sent as empty values.
    EXPECT_EQ(reqs.back().Body, lib::Sprintf(R"({"data_bundle":"bundle-1","expires_in":%d,"locale":"%s"})",
                                             c.want_expires, c.want_locale));
  }
  // With every field set, nothing is omitted, so this pins the position of the optional keys:
  // `callback_url` before `expires_in`, the other two after `locale`.
  SessionCreateRequest full{.DataBundle = "b", .CallbackURL = "https://cb", .ExpiresIn = 60, .Locale = "pl",
                            .CustomData = "x", .RequestedAttributes = {"pesel", "portrait"}};
  ASSERT_TRUE(client_.CreateSession(ctx_, full).ok());
  EXPECT_EQ(fake_.Requests().back().Body,
            R"({"data_bundle":"b","callback_url":"https://cb","expires_in":60,"locale":"pl","custom_data":"x",)"
            R"("requested_attributes":["pesel","portrait"]})");
}

TEST_F(MobywatelTest, TheSessionRequestIsAChunkedAuthorizedPOST) {
  SessionCreateRequest req{.DataBundle = "bundle-1"};
  auto r = client_.CreateSession(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SessionID, "s-1");
  EXPECT_EQ(r->QRCodeData, "mobywatel://verify?s=abcdef0123456789");
  EXPECT_EQ(r->DeepLink, "https://m/l");
  EXPECT_EQ(r->SixDigitCode, "123456");
  EXPECT_EQ(r->Status, "pending");
  const auto reqs = fake_.Requests();
  // Exactly one request also shows that nothing was sent twice.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& s = reqs[0];
  EXPECT_EQ(s.Method, "POST");
  EXPECT_EQ(s.Target, "/v1/sessions");
  // A chunked body announces no length, so the two framing headers are checked together: one
  // absent, the other present.
  EXPECT_THAT(HeaderValues(s, "Content-Length"), IsEmpty());
  EXPECT_THAT(HeaderValues(s, "Transfer-Encoding"), ElementsAre("chunked"));
  EXPECT_THAT(HeaderValues(s, "Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(HeaderValues(s, "Authorization"), ElementsAre("Bearer key-0123456789-abcd"));
  EXPECT_THAT(HeaderValues(s, "Accept"), ElementsAre("application/json"));
  EXPECT_THAT(HeaderValues(s, "Connection"), ElementsAre("close"));
  EXPECT_THAT(HeaderValues(s, "Accept-Language"), ElementsAre("pl,en-US;q=0.9,en;q=0.8"));
  EXPECT_THAT(HeaderValues(s, "User-Agent"), ElementsAre("Kestova-mObywatel (Quorvant s.r.o.)"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "INFO", "Session created successfully"));
  // Eight bytes are kept at each end of the QR data. The part in between holds most of the session
  // secret and must not reach the log.
  EXPECT_THAT(LogText(), HasSubstr("mobywate...23456789"));
  EXPECT_THAT(LogText(), Not(HasSubstr("verify?s=")));
}

TEST_F(MobywatelTest, ErrorAnswersBecomeAPIErrors) {
  // The text is the first non-empty string of `message` and `error`, else the standard phrase of
  // the status; details follow after ": ", so 400 gives "E: D". HTML or a `message` that is a
  // number falls back to the phrase, and 299 has none, so its text is empty. 202 is a refusal even
  // with a complete session in the body.
  struct Case {
    testutil::FakeAnswer answer;
    std::string text, code;
  } cases[] = {
      {{.Status = 202, .Body = std::string(kCreated)}, "Accepted", ""},
      {{.Status = 202, .Body = R"({"message":"queued"})"}, "queued", ""},
      {{.Status = 400, .Body = R"({"error":"E","details":"D"})"}, "E: D", ""},
      {{.Status = 401, .Body = R"({"code":"auth","message":"bad key","error":"x"})"}, "bad key", "auth"},
      {{.Status = 500, .Body = R"({"message":"","error":"boom"})"}, "boom", ""},
      {{.Status = 502, .Body = "<html><body>502 Bad Gateway</body></html>"}, "Bad Gateway", ""},
      {{.Status = 503, .Body = R"({"message":5})"}, "Service Unavailable", ""},
      {{.Status = 299}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.Status);
    // Takes the place of the fixture's handler for this path, and of the previous case's answer.
    fake_.Answer("/v1/sessions", c.answer);
    SessionCreateRequest req{.DataBundle = "b"};
    // A new record each round, so a code or status left from an earlier case can't satisfy the
    // checks.
    APIError refusal;
    auto r = client_.CreateSession(ctx_, req, &refusal);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(lib::Is(r.error(), ErrAPI()));
    EXPECT_EQ(refusal.StatusCode, c.answer.Status);
    EXPECT_EQ(refusal.Code, c.code);
  }
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "WARN", "Session creation returned non-success status"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "API error parsed"));
}

TEST_F(MobywatelTest, StatusQueriesSucceedOnlyWith200) {
  // Registered without a path, so it sees every request and matches on the target as sent, still
  // percent-encoded.
  fake_.Handle([](const testutil::RecordedRequest& r) -> testutil::FakeAnswer {
    if (r.Target == "/v1/sessions/s-1") return {.Status = 200, .Body = std::string(kCompleted)};
    if (r.Target == "/v1/sessions/created") return {.Status = 201, .Body = std::string(kCompleted)};
    // Reached only if the slash in the ID is escaped. Sent raw, "a/b" would become two path
    // segments and end in the 404 below.
    if (r.Target == "/v1/sessions/a%2Fb") return {.Status = 200, .Body = R"({"session_id":"a/b","status":"pending"})"};
    if (r.Target == "/v1/sessions/empty-time") return {.Status = 200, .Body = R"({"updated_at":""})"};
    return {.Status = 404, .Body = R"({"error":"not_found","details":"no such session"})"};
  });
  auto done = client_.GetSessionStatus(ctx_, "s-1");
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->Status, "completed");
  ASSERT_TRUE(done->Data.has_value());
  EXPECT_EQ(done->Data->Surname, "Kowalski");
  EXPECT_EQ(done->Data->PESEL, "80010212345");
  EXPECT_FALSE(done->Data->Address.has_value());

  // A 201 fails here although its body is a complete status, whereas CreateSession accepts 201.
  // The body has neither `message` nor `error`, so the text is the phrase "Created".
  auto created = client_.GetSessionStatus(ctx_, "created");
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(lib::Is(created.error(), ErrAPI()));
  EXPECT_EQ(created.error().message(), "Created");

  auto slashed = client_.GetSessionStatus(ctx_, "a/b");
  ASSERT_TRUE(slashed.ok()) << slashed.error().message();
  EXPECT_EQ(slashed->SessionID, "a/b");

  auto missing = client_.GetSessionStatus(ctx_, "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "not_found: no such session");

  auto bad_time = client_.GetSessionStatus(ctx_, "empty-time");
  ASSERT_FALSE(bad_time.ok());
  EXPECT_THAT(bad_time.error().message(), StartsWith("failed to parse response: "));
  // Some reason has to follow the prefix; its wording is left open.
  EXPECT_GT(bad_time.error().message().size(), std::string("failed to parse response: ").size());

  const auto reqs = fake_.Requests();
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_THAT(HeaderValues(reqs[0], "Content-Type"), IsEmpty());
  // The document number and the PESEL are masked.
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "DEBUG", "Session data received"));
  // Document number and PESEL keep two bytes at each end: "ABC123456" becomes "AB...56".
  EXPECT_THAT(LogText(), HasSubstr("AB...56"));
  EXPECT_THAT(LogText(), HasSubstr("80...45"));
  EXPECT_THAT(LogText(), Not(HasSubstr("ABC123456")));
  EXPECT_THAT(LogText(), Not(HasSubstr("80010212345")));
}

TEST_F(MobywatelTest, TransportFailuresAndAMissingEndpoint) {
  // A copy, so pointing it at a port with no listener leaves the fixture's client alone.
  Client closed = client_;
  closed.BaseURL = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  SessionCreateRequest req{.DataBundle = "b"};
  auto r = closed.CreateSession(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("API call failed: "));
  // No answer came back, so the error must not look like a broker's refusal; callers tell the two
  // apart by this cause.
  EXPECT_FALSE(lib::Is(r.error(), ErrAPI()));

  SetDefaultBaseURL("");
  Client unset = NewClient("k");
  auto s = unset.GetSessionStatus(ctx_, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "API call failed: mObywatel endpoint is not configured");
  ConnectionTestResult t = unset.TestConnection(ctx_);
  EXPECT_FALSE(t.Success);
  // TestConnection returns no error, only a result, so the cause goes into the Czech message,
  // without the "API call failed: " prefix that GetSessionStatus adds.
  EXPECT_EQ(t.Message, "Nelze se připojit k API: mObywatel endpoint is not configured");
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(MobywatelTest, ConnectionTestVerdicts) {
  // Health is asked first, and only a 404 there leads to the session list, whose answer then
  // decides. 401 and 403 have fixed texts. Other failures show the broker's own message, or else
  // "HTTP" and the number, not the status phrase that CreateSession errors use.
  struct Case {
    testutil::FakeAnswer health;
    testutil::FakeAnswer sessions;  // asked only after a 404 of health
    bool success;
    std::string message;  // "" for the success text
    std::size_t requests;
  } cases[] = {
      {{.Status = 200}, {}, true, "", 1},
      {{.Status = 204}, {}, true, "", 1},
      {{.Status = 404}, {.Status = 200, .Body = "[]"}, true, "", 2},
      {{.Status = 404}, {.Status = 404}, false, "API vrátilo chybu: HTTP 404", 2},
      {{.Status = 404}, {.Status = 404, .Body = R"({"message":"no sessions"})"}, false, "no sessions", 2},
      {{.Status = 401}, {}, false, "Neplatný API klíč. Zkontrolujte konfiguraci.", 1},
      {{.Status = 403}, {}, false, "Přístup zamítnut. API klíč nemá dostatečná oprávnění.", 1},
      {{.Status = 500, .Body = R"({"message":"","error":"db down"})"}, {}, false, "db down", 1},
      {{.Status = 503, .Body = "<html>down</html>"}, {}, false, "API vrátilo chybu: HTTP 503", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One fake per case, so the request count starts at zero.
    testutil::HTTPFake broker;
    broker.Answer("/v1/health", c.health);
    broker.Answer("/v1/sessions", c.sessions);
    Client client = NewClient("k");
    client.BaseURL = broker.URL("");
    ConnectionTestResult r = client.TestConnection(ctx_);
    EXPECT_EQ(r.Success, c.success);
    if (c.success) {
      // The text contains the measured time, so the expected value is built from the result
      // itself.
      EXPECT_EQ(r.Message, lib::Sprintf("Spojení s mObywatel API je funkční (odpověď: %dms)", r.ResponseTime));
    } else {
      EXPECT_EQ(r.Message, c.message);
    }
    EXPECT_GE(r.ResponseTime, 0);
    const auto reqs = broker.Requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].Target, "/v1/health");
    if (c.requests == 2) {
      EXPECT_EQ(reqs[1].Target, "/v1/sessions");
    }
  }
  auto json = lib::ToJSON(ConnectionTestResult{.Success = true, .Message = "m", .ResponseTime = 7});
  ASSERT_TRUE(json.ok());
  // This record uses `responseTime` in camel case, unlike the broker's snake-case keys.
  EXPECT_EQ(*json, R"({"success":true,"message":"m","responseTime":7})");
}

TEST_F(MobywatelTest, OneStopwatchCoversBothProbes) {
  // Each probe takes at least 30 ms: one stopwatch sees both.
  testutil::HTTPFake broker;
  const auto slow = [](int status) {
    // The inner lambda outlives this call inside the fake, so it holds `status` by value.
    return [status](const testutil::RecordedRequest&) -> testutil::FakeAnswer {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return {.Status = status};
    };
  };
  broker.Handle("/v1/health", slow(404));
  broker.Handle("/v1/sessions", slow(200));
  Client client = NewClient("k");
  client.BaseURL = broker.URL("");
  ConnectionTestResult r = client.TestConnection(ctx_);
  EXPECT_TRUE(r.Success) << r.Message;
  // 30 + 30 ms. A stopwatch restarted for the second probe could report only about 30.
  EXPECT_GE(r.ResponseTime, 60);
}

TEST_F(MobywatelTest, ATrailingSlashGivesADoubleSlash) {
  testutil::HTTPFake broker;
  broker.Answer("//v1/health", {.Status = 200});
  Client client = NewClient("k");
  // The base address ends in "/" and the path is appended as it is, giving "//v1/health". Trimming
  // the slash would change the target and fail the last check.
  client.BaseURL = broker.URL("/");
  ConnectionTestResult r = client.TestConnection(ctx_);
  EXPECT_TRUE(r.Success) << r.Message;
  ASSERT_EQ(broker.Requests().size(), 1u);
  EXPECT_EQ(broker.Requests()[0].Target, "//v1/health");
}

TEST(MobywatelRecords, VerificationDataInTableOrderWithOmissions) {
  auto status = ParseSessionStatusResponse(kCompleted);
  ASSERT_TRUE(status.ok()) << status.error().message();
  auto json = lib::ToJSON(*status->Data);
  ASSERT_TRUE(json.ok());
  // Plain string fields are written even when empty, such as `issue_date`, while the missing
  // address, portrait and signature are dropped. The attributes come out sorted, "a" before "b".
  EXPECT_EQ(*json,
            R"({"document_type":"ID_CARD","document_number":"ABC123456","issue_date":"","expiry_date":"",)"
            R"("issuing_authority":"","given_names":"Jan","surname":"Kowalski","pesel":"80010212345",)"
            R"("date_of_birth":"1980-01-02","place_of_birth":"","sex":"M","nationality":"POL",)"
            R"("attributes":{"a":[true],"b":1},"verified_at":"2026-12-19T12:00:59.5Z","assurance_level":"high"})");
  VerificationData full = *status->Data;
  full.Address = AddressData{.Street = "Długa", .City = "Warszawa"};
  full.Portrait = "data:image/png;base64,AA==";
  full.Attributes.clear();
  auto with = lib::ToJSON(full);
  ASSERT_TRUE(with.ok());
  // Once an address is present, its own empty fields are written too.
  EXPECT_THAT(*with, HasSubstr(R"("nationality":"POL","address":{"street":"Długa","house_number":"",)"));
  // `verified_at` directly after the portrait shows that both the empty signature and the emptied
  // attribute map were skipped.
  EXPECT_THAT(*with, HasSubstr(R"("portrait":"data:image/png;base64,AA==","verified_at")"));
  EXPECT_THAT(*with, Not(HasSubstr("signature")));
  EXPECT_THAT(*with, Not(HasSubstr("attributes")));
}

// A missing or null time is accepted. An empty string, a space instead of "T" or a number fails
// the whole answer, and so does a bad time nested inside `data`.
TEST(MobywatelRecords, DateTimesMustBeRFC3339OrNull) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"status":"pending"})", true},
      {R"({"updated_at":null})", true},
      {R"({"updated_at":"2026-12-19T12:01:00.123+02:00"})", true},
      {R"({"updated_at":""})", false},
      {R"({"updated_at":"2026-12-19 12:01:00"})", false},
      {R"({"updated_at":1700000000})", false},
      {R"({"data":{"verified_at":""}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParseSessionStatusResponse(c.body).ok(), c.ok);
  }
  EXPECT_FALSE(ParseSessionCreateResponse(R"({"expires_at":""})").ok());
}

// With 4 bytes kept at each end, an 8-byte value would be shown in full, hence the placeholder.
// From 9 bytes on at least one byte stays hidden.
TEST(MobywatelMask, EndsOrPlaceholder) {
  EXPECT_EQ(MaskEnds("12345678", 4), "***masked***");
  EXPECT_EQ(MaskEnds("123456789", 4), "1234...6789");
  EXPECT_EQ(MaskEnds("1234", 2), "***masked***");
  EXPECT_EQ(MaskEnds("12345", 2), "12...45");
  EXPECT_EQ(MaskEnds("", 2), "***masked***");
}

// TLS to the broker: the process-wide cache resumes the session of an
// earlier client.
TEST(MobywatelTLS, ALaterClientResumesTheSession) {
  const enrol::testing::TestCA ca = enrol::testing::MakeTestCA("mObywatel Test CA");
  auto key = generateKeyPair("ecdsa-p256");
  // The broker's certificate is issued for the loopback address, the host the client connects to
  // and verifies.
  ASSERT_TRUE(key.ok());
  const X509Certificate cert = enrol::testing::IssueTestCert(ca, *key, "127.0.0.1", kKeyUsageDigitalSignature);
  auto ca_pem = encodeCertificatePEM(ca.Cert);
  auto cert_pem = encodeCertificatePEM(cert);
  auto key_pem = encodePrivateKeyToPEM(*key);
  ASSERT_TRUE(ca_pem.ok() && cert_pem.ok() && key_pem.ok());
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("ca.pem"), *ca_pem);
  // Makes the test CA the trusted root. It must be set before the first request, and `dir` has to
  // live until the last one.
  setenv("SSL_CERT_FILE", dir.Path("ca.pem").c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testutil::HTTPFake broker({.CertPEM = *cert_pem, .KeyPEM = *key_pem});
  broker.Answer("/v1/health", {.Status = 200});
  // Each round uses a new client, and "Connection: close" rules out reusing a connection, so only
  // the shared TLS cache can link the two handshakes.
  for (int i = 0; i < 2; ++i) {
    Client client = NewClient("k");
    client.BaseURL = broker.URL("");
    ConnectionTestResult r = client.TestConnection(lib::Background());
    EXPECT_TRUE(r.Success) << r.Message;
  }
  // Cleared so that later tests don't look for roots in a deleted file.
  unsetenv("SSL_CERT_FILE");
  const auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first handshake must be a full one, otherwise the resumed second would not prove that the
  // first client filled the cache.
  EXPECT_FALSE(reqs[0].Resumed);
  EXPECT_TRUE(reqs[1].Resumed);
}

}  // namespace
}  // namespace kestova::server::mobywatel
