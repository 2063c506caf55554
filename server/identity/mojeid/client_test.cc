// The MojeID client against a loopback fake of the provider: the
// connection test's verdicts, the token exchange and the claims fetch with
// their requests, error texts and log lines, and the claim accessors.
#include "server/identity/mojeid/client.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/context.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "testutil/header_values.h"
#include "testutil/httpfake.h"
#include "testutil/port.h"
#include "testutil/testutil.h"

namespace kestova::server::mojeid {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::HeaderValues;

// Points the package at a loopback fake and a captured logger, then puts the package back to
// having neither. A test scripts the fake's answer for a path, calls one operation, and compares
// the result, the requests the fake recorded and the log text. Settings and logger belong to the
// package, not to a client object, so a test that replaces the settings affects each later call
// until the destructor clears them. The accessor test at the end stands outside the fixture,
// because decoding claims needs neither a server nor settings.
class MojeIDClientTest : public ::testing::Test {
 protected:
  MojeIDClientTest() {
    // The client honours the environment's proxy, so a proxy set on the build machine could
    // otherwise take the loopback requests. The last argument overwrites a value that is already
    // there.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    SetLogger(log_.logger.get());
    // The base carries no path, because the client appends its own paths, which start with a
    // slash.
    SetSettings({.Endpoint = fake_.URL("")});
    // The connection test asks for discovery first and stops when that fails. This default lets a
    // test script the authorization endpoint alone; a later Answer for the same path overrides it.
    fake_.Answer(std::string(kDiscoveryPath), {.Body = R"({"issuer":"x"})"});
  }
  ~MojeIDClientTest() override {
    // The destructor body runs before the members are destroyed, so the package drops its logger
    // pointer while log_ still exists. Without this it would keep a pointer to a destroyed logger.
    SetLogger(nullptr);
    // With an empty endpoint, a later call that sets none of its own fails at once instead of
    // dialling this fake's old port.
    SetSettings({});
  }

  std::string LogText() const { return log_.text(); }

  // Members are built before the constructor body that uses them, and destroyed in reverse order,
  // so the log outlives the fake.
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  testutil::HTTPFake fake_;
  lib::ContextPtr ctx_ = lib::Background();
};

// The client id is checked before the redirect URL: with both empty, the first row, the message
// names the id.
TEST_F(MojeIDClientTest, TestConnectionNeedsClientIDThenRedirectURL) {
  struct Case {
    std::string id, redirect, want;
  } cases[] = {
      {"", "", "Client ID je povinný pro test spojení"},
      {"", "https://app/cb", "Client ID je povinný pro test spojení"},
      {"client", "", "Redirect URL je povinná pro test spojení"},
  };
  for (const auto& c : cases) {
    TestConnectionResult r = TestConnection(ctx_, c.id, c.redirect);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, c.want);
  }
  // The arguments are checked before the discovery probe as well, so nothing at all reaches the
  // provider.
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

// The verdict comes from the status left after redirects. 200 succeeds, 400 and 401 blame the
// client id, 500 and 503 fail as server errors, and the other statuses here, 404 and 418, still
// count as a working connection, with a warning that the id could not be fully verified.
TEST_F(MojeIDClientTest, TheFinalAuthorizationAnswerDecides) {
  const std::string ok = "Připojení k mojeID bylo úspěšné a Client ID je platné. Konfigurace vypadá správně.";
  // The refusal text depends on the body's length as well: a 400 with 999 bytes gets this long
  // text, while 1000 bytes or an empty body gets the short one. The 401 with a two-byte body gets
  // the long one too.
  const std::string invalid_long =
      "Neplatný Client ID nebo konfigurace. Zkontrolujte přihlašovací údaje v administraci mojeID.";
  struct Case {
    testutil::FakeAnswer answer;
    bool success;
    std::string message;
    std::string log_level, log_line;
  } cases[] = {
      {{.Status = 200, .Body = "<form>login</form>"}, true, ok, "DEBUG", "TestConnection completed successfully"},
      {{.Status = 302, .Header = {{"Location", "/final/ok"}}}, true, ok, "DEBUG", "TestConnection completed"},
      {{.Status = 302, .Header = {{"Location", "/final/missing"}}},
       true,
       "Připojení k mojeID bylo úspěšné (HTTP Not Found). Client ID nelze plně ověřit bez uživatelské autentizace.",
       "WARN",
       "TestConnection received unexpected status"},
      {{.Status = 400, .Body = std::string(999, 'x')}, false, invalid_long, "ERROR", "TestConnection client validation failed"},
      {{.Status = 400, .Body = std::string(1000, 'x')}, false, "Neplatný Client ID", "ERROR", "client validation failed"},
      {{.Status = 400}, false, "Neplatný Client ID", "ERROR", "client validation failed"},
      {{.Status = 401, .Body = "{}"}, false, invalid_long, "ERROR", "client validation failed"},
      {{.Status = 500, .Body = "oops"},
       false,
       "mojeID authorization endpoint vrátil chybový kód: Internal Server Error",
       "ERROR",
       "TestConnection received server error status"},
      {{.Status = 503},
       false,
       "mojeID authorization endpoint vrátil chybový kód: Service Unavailable",
       "ERROR",
       "TestConnection received server error status"},
      {{.Status = 418},
       true,
       "Připojení k mojeID bylo úspěšné (HTTP I'm a teapot). Client ID nelze plně ověřit bez uživatelské autentizace.",
       "WARN",
       "TestConnection received unexpected status"},
  };
  // Only one of the two redirect targets is scripted. The other, /final/missing, ends in the
  // fake's 404, which is how that row comes to expect "Not Found" in a successful message.
  fake_.Answer("/final/ok", {.Status = 200});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.Status);
    // Only the authorization answer changes from case to case; discovery keeps the fixture's
    // answer, so each case reaches the second probe.
    fake_.Answer(std::string(kAuthorizationPath), c.answer);
    TestConnectionResult r = TestConnection(ctx_, "client-1", "https://app.example/cb?x=1");
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_TRUE(testutil::LoggedAt(LogText(), c.log_level, c.log_line)) << LogText();
  }
  auto reqs = fake_.Requests();
  // The redirect cases add requests of their own, so the total is only bounded from below. The
  // first case has no redirect, which fixes entries 0 and 1 as its discovery and authorization
  // requests.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, kDiscoveryPath);
  // The redirect URL has a query of its own, and its "?" and "=" must arrive as %3F and %3D, or
  // x=1 would no longer be plainly part of redirect_uri. Spaces in the scope become "+", and the
  // parameters are in alphabetical order.
  EXPECT_EQ(reqs[1].Target,
            "/oidc/authorization/?client_id=client-1&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1"
            "&response_type=code&scope=openid+profile+email&state=test_connection");
}

TEST_F(MojeIDClientTest, DiscoveryFailuresStopTheTest) {
  fake_.Answer(std::string(kDiscoveryPath), {.Status = 404});
  TestConnectionResult r = TestConnection(ctx_, "client-1", "https://app/cb");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "mojeID discovery endpoint vrátil chybový kód: Not Found");
  // One request means the authorization endpoint was not asked after discovery failed.
  EXPECT_EQ(fake_.Requests().size(), 1u);

  // Here no answer comes back at all, unlike the 404 above. The tail of the message is the
  // transport's own text, so only its start is compared.
  SetSettings({.Endpoint = "http://127.0.0.1:" + std::to_string(testutil::FreePort())});
  r = TestConnection(ctx_, "client-1", "https://app/cb");
  EXPECT_FALSE(r.Success);
  EXPECT_THAT(r.Message, StartsWith("Chyba při připojení k mojeID discovery endpoint: "));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "TestConnection failed to access discovery endpoint"));
}

// The three operations wrap the same cause, each with its own prefix. The arguments are non-empty
// so that the argument checks pass and the missing endpoint is what fails.
TEST_F(MojeIDClientTest, WithoutAnEndpointEveryRequestFails) {
  SetSettings({});
  EXPECT_EQ(TestConnection(ctx_, "c", "r").Message,
            "Chyba při připojení k mojeID discovery endpoint: mojeID endpoint is not configured");
  auto token = ExchangeCodeForToken(ctx_, "code", "c", "s", "r");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "failed to call token endpoint: mojeID endpoint is not configured");
  auto claims = FetchUserInfo(ctx_, "token");
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().message(), "failed to call userinfo endpoint: mojeID endpoint is not configured");
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

// Each row fills in one argument more than the row before, so the expected text shows which check
// comes next: code, client id, secret, redirect URI.
TEST_F(MojeIDClientTest, TokenArgumentsAreCheckedInOrderWithoutARequest) {
  struct Case {
    std::string code, id, secret, redirect, want;
  } cases[] = {
      {"", "", "", "", "authorization code is required"},
      {"c", "", "", "", "client ID is required"},
      {"c", "i", "", "", "client secret is required"},
      {"c", "i", "s", "", "redirect URI is required"},
  };
  for (const auto& c : cases) {
    auto r = ExchangeCodeForToken(ctx_, c.code, c.id, c.secret, c.redirect);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(MojeIDClientTest, TokenRequestIsASortedFormWithTheCallersHeaders) {
  fake_.Answer(std::string(kTokenPath),
               {.Body = R"({"access_token":"at-123456789","token_type":"Bearer","expires_in":600,)"
                        R"("refresh_token":"rt","id_token":"a.b.c","scope":"openid"})"});
  // The space, "&" and "=" in these values are there for the form encoding: "s3cr&t=pw" must
  // arrive as s3cr%26t%3Dpw, or the secret would break into two fields.
  auto r = ExchangeCodeForToken(ctx_, "code-abcdefghij", "client 1", "s3cr&t=pw", "https://app/cb");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AccessToken, "at-123456789");
  EXPECT_EQ(r->TokenType, "Bearer");
  EXPECT_EQ(r->ExpiresIn, 600);
  EXPECT_EQ(r->RefreshToken, "rt");
  EXPECT_EQ(r->IDToken, "a.b.c");
  EXPECT_EQ(r->Scope, "openid");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, kTokenPath);
  EXPECT_EQ(reqs[0].Body,
            "client_id=client+1&client_secret=s3cr%26t%3Dpw&code=code-abcdefghij&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fapp%2Fcb");
  // A caller's Content-Type replaces the package's, while other extra headers are added beside it.
  // That is why this list holds one value and Accept below holds the same value twice.
  EXPECT_THAT(HeaderValues(reqs[0], "Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
  EXPECT_THAT(HeaderValues(reqs[0], "Accept"), ElementsAre("application/json", "application/json"));
  EXPECT_THAT(HeaderValues(reqs[0], "Accept-Language"), ElementsAre("cs-CZ", "cs"));
  EXPECT_THAT(HeaderValues(reqs[0], "Connection"), ElementsAre("close"));
  EXPECT_THAT(HeaderValues(reqs[0], "User-Agent"), ElementsAre("Kestova-mojeID (Quorvant s.r.o.)"));
  // The log keeps the first eight characters of the code, "code-abc", followed by dots; the next
  // check makes sure the whole code is absent.
  EXPECT_THAT(LogText(), HasSubstr("code-abc..."));
  EXPECT_THAT(LogText(), Not(HasSubstr("code-abcdefghij")));
  // These four characters come before the first one that form encoding changes, so the check
  // catches the secret both raw and encoded.
  EXPECT_THAT(LogText(), Not(HasSubstr("s3cr")));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "DEBUG", "ExchangeCodeForToken completed successfully"));
}

// For a refused status, a body that decodes as an error record gives "error - description"; "{}"
// decodes to two empty fields, hence the bare " - ". A body that does not decode, such as HTML or
// a numeric error, is quoted whole after the status. With status 200, an empty token and a null
// body end in the same error, and expires_in as the text "600" is a parse failure, not a number.
TEST_F(MojeIDClientTest, TokenAnswersOtherThanATokenAreErrors) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  struct Case {
    testutil::FakeAnswer answer;
    std::string want;  // the whole text, or its start when `prefix`
    // Set for the parse failures, whose message ends in the JSON decoder's own wording.
    bool prefix;
  } cases[] = {
      {{.Status = 400, .Body = "{}"}, "token exchange failed:  - ", false},
      {{.Status = 400, .Body = R"({"error":"invalid_grant","error_description":"grant request is invalid"})"},
       "token exchange failed: invalid_grant - grant request is invalid",
       false},
      {{.Status = 502, .Body = html}, "token exchange failed with status 502: " + html, false},
      {{.Status = 401, .Body = R"({"error":7})"}, R"(token exchange failed with status 401: {"error":7})", false},
      {{.Status = 200, .Body = R"({"access_token":"","token_type":"Bearer"})"}, "received empty access token", false},
      {{.Status = 200, .Body = "null"}, "received empty access token", false},
      {{.Status = 200, .Body = R"({"access_token":"t","expires_in":"600"})"}, "failed to parse token response: ", true},
      {{.Status = 200, .Body = html}, "failed to parse token response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.Body);
    fake_.Answer(std::string(kTokenPath), c.answer);
    auto r = ExchangeCodeForToken(ctx_, "code", "client", "the-client-secret", "https://app/cb");
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      EXPECT_THAT(r.error().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // No log line holds the secret or an answer's body.
  EXPECT_THAT(LogText(), Not(HasSubstr("the-client-secret")));
  // The returned error for the 502 does quote this body, as the table expects; only the log leaves
  // it out.
  EXPECT_THAT(LogText(), Not(HasSubstr("Bad Gateway</h1>")));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "ExchangeCodeForToken received non-OK status"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "ExchangeCodeForToken received error"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "ExchangeCodeForToken received empty access token"));
}

TEST_F(MojeIDClientTest, UserInfoSendsTheBearerTokenAndReturnsTheClaims) {
  fake_.Answer(std::string(kUserInfoPath), {.Body = R"({"sub":"abc","email_verified":true,"mojeid_age":35.9})"});
  auto r = FetchUserInfo(ctx_, "access-token-1234");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(r->GetString("sub"), "abc");
  EXPECT_TRUE(r->GetBool("email_verified"));
  // 35.9 is cut to 35, not rounded to 36.
  EXPECT_EQ(r->GetInt("mojeid_age"), 35);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_THAT(HeaderValues(reqs[0], "Authorization"), ElementsAre("Bearer access-token-1234"));
  // A single value here, because this call adds no Accept of its own to the package's, unlike the
  // token exchange.
  EXPECT_THAT(HeaderValues(reqs[0], "Accept"), ElementsAre("application/json"));
  EXPECT_THAT(LogText(), Not(HasSubstr("access-token-1234")));
  EXPECT_THAT(LogText(), HasSubstr("access-t..."));
}

TEST_F(MojeIDClientTest, UserInfoFailures) {
  auto empty = FetchUserInfo(ctx_, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "access token is required");

  // A null body counts as success with no claims, so a caller cannot take a good result to mean
  // that "sub" is present.
  fake_.Answer(std::string(kUserInfoPath), {.Body = "null"});
  auto null = FetchUserInfo(ctx_, "t");
  ASSERT_TRUE(null.ok()) << null.error().message();
  EXPECT_TRUE(null->empty());

  fake_.Answer(std::string(kUserInfoPath), {.Status = 401, .Body = R"({"error":"invalid_token","name":"Jan"})"});
  auto refused = FetchUserInfo(ctx_, "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            R"(userinfo request failed with status 401: {"error":"invalid_token","name":"Jan"})");

  // The first body is not JSON; the second is valid JSON but an array, and claims can only come
  // from an object. Both end in the same parse error.
  for (const char* body : {"<html>Jan Novák</html>", R"(["Jan Novák"])"}) {
    fake_.Answer(std::string(kUserInfoPath), {.Body = body});
    auto bad = FetchUserInfo(ctx_, "t");
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), StartsWith("failed to parse userinfo response: "));
  }
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "FetchUserInfo received non-OK status"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "FetchUserInfo failed to parse response"));
  // This name occurs in the refused body and in both malformed ones, so one check covers the log
  // lines of all three failures.
  EXPECT_THAT(LogText(), Not(HasSubstr("Jan")));
}

TEST_F(MojeIDClientTest, AnEndedContextEndsTheCall) {
  // The fake holds back this answer, so the call can end only through its context or the client's
  // timeout.
  fake_.Answer(std::string(kUserInfoPath), {.Body = "{}", .Silent = true});
  auto [ctx, cancel] = lib::WithCancel(ctx_);
  // Cancelling before the call keeps the test free of threads and timing.
  cancel();
  auto r = FetchUserInfo(ctx, "t");
  // The held request is released before the assertions, since a failing ASSERT leaves the test at
  // once and would skip it.
  fake_.ReleaseStalls();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to call userinfo endpoint: "));
}

TEST(MojeIDUserInfo, AccessorsReadOnlyTheirOwnKind) {
  // -3.9 tells truncation from rounding down, which would give -4 instead of -3. 1e300 does not
  // fit an int64, where a plain C++ cast would be undefined, so the accessor has to stop at the
  // maximum. The texts "5" and "true" check that nothing is converted from a string.
  auto claims = ParseUserInfo(
      R"({"pos":3.9,"neg":-3.9,"text":"5","t":true,"ttext":"true","big":1e300,"s":"x",)"
      R"("address":{"locality":"Praha","n":5,"country":"CZ"}})");
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->GetInt("pos"), 3);
  EXPECT_EQ(claims->GetInt("neg"), -3);
  EXPECT_EQ(claims->GetInt("text"), 0);
  EXPECT_EQ(claims->GetInt("missing"), 0);
  EXPECT_EQ(claims->GetInt("big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(claims->GetBool("t"));
  EXPECT_FALSE(claims->GetBool("ttext"));
  EXPECT_FALSE(claims->GetBool("missing"));
  EXPECT_EQ(claims->GetString("s"), "x");
  EXPECT_EQ(claims->GetString("pos"), "");
  auto address = claims->GetAddress();
  ASSERT_TRUE(address.has_value());
  // The numeric member "n" is dropped rather than turned into text, and the other members are
  // kept.
  EXPECT_EQ(*address, (std::map<std::string, std::string>{{"country", "CZ"}, {"locality", "Praha"}}));
  auto text_address = ParseUserInfo(R"({"address":"Praha"})");
  ASSERT_TRUE(text_address.ok());
  EXPECT_FALSE(text_address->GetAddress().has_value());
}

}  // namespace
}  // namespace kestova::server::mojeid
