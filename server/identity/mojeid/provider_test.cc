// The MojeID client against a real OpenID Connect provider (the npm package
// oidc-provider over HTTPS on loopback, see testing/provider): the
// connection test of its client, a real authorization code exchanged for
// tokens, the claims fetched with them and turned into a document, and the
// provider's own refusals.
#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/json.h"
#include "logging/logger.h"
#include "server/identity/mojeid/claims.h"
#include "server/identity/mojeid/client.h"
#include "server/identity/mojeid/testing/provider_process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::mojeid {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The provider is started with these three values as its one client, so a test that passes them
// unchanged is accepted and a test that swaps one of them provokes a refusal.
constexpr char kClientID[] = "kestova-test-client";
constexpr char kClientSecret[] = "kestova-test-secret-4f1d9c";
constexpr char kRedirectURI[] = "https://app.kestova.test/mojeid/callback";

// One provider for every test of the suite.
class Provider : public testing::ProviderProcess {
 public:
  // The claims are one JSON object split over adjacent raw strings, which the compiler joins. The
  // document test expects values from here, so a change to a claim needs the matching change
  // there.
  Provider()
      : ProviderProcess(KESTOVA_NODE, KESTOVA_MOJEID_PROVIDER,
                        {.clientID = kClientID,
                         .clientSecret = kClientSecret,
                         .redirectURI = kRedirectURI,
                         .claims = R"({"sub":"mojeid-7f3a","name":"Jan Karel Novák","given_name":"Jan",)"
                                   R"("family_name":"Novák","birthdate":"1980-02-03","gender":"male","mojeid_age":45,)"
                                   R"("address":{"locality":"Praha","country":"CZ"},"email":"jan@example.cz",)"
                                   R"("email_verified":true})"}) {}
};

// One provider process serves the whole suite, while the captured log and the context are members
// and so are new for every test. A log assertion therefore sees only lines of its own test.
class MojeIDProviderTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test. Construction starts a child process and
  // waits for it, which would be slow to repeat for each test.
  static void SetUpTestSuite() { provider_ = new Provider(); }
  static void TearDownTestSuite() {
    // The destructor stops the child process and waits for it, so the provider does not outlive
    // the suite.
    delete provider_;
    provider_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a provider
    // that did not start. The child's output is printed as the explanation.
    ASSERT_TRUE(provider_->ready()) << provider_->Log();
    // Keeps requests to the loopback address away from a proxy that the environment of the test
    // run may name.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The provider's certificate comes from a CA made at run time, which no system store holds.
    // Without this variable the TLS handshake would be refused.
    setenv("SSL_CERT_FILE", provider_->CAFile().c_str(), 1);
    // This is a plain pointer into log_, a member of the fixture. TearDown sets it back to null
    // before the fixture and its logger are destroyed.
    SetLogger(log_.logger.get());
    SetSettings({.Endpoint = provider_->Issuer()});
  }
  void TearDown() override {
    SetLogger(nullptr);
    SetSettings({});
    unsetenv("SSL_CERT_FILE");
  }

  // A fresh authorization code of the test account, as the provider's
  // login stub hands it to the redirect URI.
  std::string Code() const {
    // Every failure on the way (no answer, a status other than 200, bad JSON, no string "code")
    // gives "", so callers assert that the code is not empty before they use it.
    httpclient::Client client;
    auto res = client.Do(ctx_, {.URL = provider_->Issuer() + "/test/code?state=s1"});
    if (!res.ok() || res->Status != 200) return "";
    auto v = json::Parse(res->Body);
    const json::Value* code = v.ok() ? v->Find("code") : nullptr;
    return code != nullptr && code->is_string() ? code->as_string() : "";
  }

  static Provider* provider_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::ContextPtr ctx_ = lib::Background();
};

Provider* MojeIDProviderTest::provider_ = nullptr;

TEST_F(MojeIDProviderTest, TheConnectionTestOfTheProvidersClientSucceeds) {
  TestConnectionResult r = TestConnection(ctx_, kClientID, kRedirectURI);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Message, "Připojení k mojeID bylo úspěšné a Client ID je platné. Konfigurace vypadá správně.");
}

TEST_F(MojeIDProviderTest, AnUnknownClientOrRedirectFailsTheConnectionTest) {
  // Each pair changes just one value: first an unknown client with the right redirect URI, then
  // the right client with a redirect URI it did not register.
  for (const auto& [id, redirect] : {std::pair<std::string, std::string>{"no-such-client", kRedirectURI},
                                     std::pair<std::string, std::string>{kClientID, "https://evil.test/cb"}}) {
    SCOPED_TRACE(id + " " + redirect);
    TestConnectionResult r = TestConnection(ctx_, id, redirect);
    EXPECT_FALSE(r.Success);
    // Both refusals start with the same text, so a wrong redirect URI is also reported as an
    // invalid Client ID.
    EXPECT_THAT(r.Message, StartsWith("Neplatný Client ID"));
  }
  // Checked after the loop, so it asks for at least one such line from the two cases together.
  EXPECT_TRUE(testutil::LoggedAt(log_.text(), "ERROR", "TestConnection client validation failed"));
}

TEST_F(MojeIDProviderTest, ARealCodeGivesTokensAndTheClaimsADocument) {
  const std::string code = Code();
  ASSERT_FALSE(code.empty()) << provider_->Log();
  // OAuth ties a code to the redirect URI it was issued for, so the exchange has to repeat that
  // same URI.
  auto token = ExchangeCodeForToken(ctx_, code, kClientID, kClientSecret, kRedirectURI);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_FALSE(token->AccessToken.empty());
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_GT(token->ExpiresIn, 0);
  EXPECT_FALSE(token->IDToken.empty());

  auto claims = FetchUserInfo(ctx_, token->AccessToken);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->GetString("sub"), "mojeid-7f3a");
  EXPECT_EQ(claims->GetString("email"), "jan@example.cz");
  EXPECT_TRUE(claims->GetBool("email_verified"));
  EXPECT_EQ(claims->GetInt("mojeid_age"), 45);

  document::Transaction txn;
  ASSERT_TRUE(ParseUserInfoToDocument(&*claims, &txn, {"name"}).ok());
  EXPECT_EQ(txn.Document.PersonalData.Surname, "Novák");
  // The full name claim is "Jan Karel Novák", so a plain "Jan" shows that the given names come
  // from given_name.
  EXPECT_EQ(txn.Document.PersonalData.GivenNames, "Jan");
  EXPECT_EQ(txn.Document.PersonalData.DateOfBirth, "1980-02-03");
  // The claim "male" becomes the document's one-letter form "M".
  EXPECT_EQ(txn.Document.PersonalData.Sex, "M");
  EXPECT_EQ(txn.Document.PersonalData.Address.City, "Praha");
  // The document number is filled from the subject identifier, the "sub" claim.
  EXPECT_EQ(txn.Document.DocumentDetails.DocumentNumber, "mojeid-7f3a");

  // Neither the secret nor a token or claim reaches the log.
  const std::string text = log_.text();
  EXPECT_THAT(text, Not(HasSubstr(kClientSecret)));
  EXPECT_THAT(text, Not(HasSubstr(token->AccessToken)));
  EXPECT_THAT(text, Not(HasSubstr("jan@example.cz")));
}

TEST_F(MojeIDProviderTest, TheProvidersRefusals) {
  const std::string code = Code();
  ASSERT_FALSE(code.empty()) << provider_->Log();
  // The client's own authentication fails here, hence invalid_client and not invalid_grant.
  auto wrong_secret = ExchangeCodeForToken(ctx_, code, kClientID, "wrong-secret", kRedirectURI);
  ASSERT_FALSE(wrong_secret.ok());
  EXPECT_THAT(wrong_secret.error().message(), StartsWith("token exchange failed: invalid_client - "));

  // The client now authenticates correctly, so the refusal moves on to the grant. In OAuth
  // invalid_grant covers a redirect URI that differs as well as a code the provider does not know,
  // which is the next case.
  auto wrong_redirect = ExchangeCodeForToken(ctx_, code, kClientID, kClientSecret, "https://app.kestova.test/other");
  ASSERT_FALSE(wrong_redirect.ok());
  EXPECT_THAT(wrong_redirect.error().message(), StartsWith("token exchange failed: invalid_grant - "));

  auto unknown_code = ExchangeCodeForToken(ctx_, "not-a-code-at-all", kClientID, kClientSecret, kRedirectURI);
  ASSERT_FALSE(unknown_code.ok());
  EXPECT_THAT(unknown_code.error().message(), StartsWith("token exchange failed: invalid_grant - "));

  // A refused access token shows up as an HTTP status in the message, not as an OAuth error code
  // as in the exchanges above.
  auto claims = FetchUserInfo(ctx_, "not-a-token");
  ASSERT_FALSE(claims.ok());
  EXPECT_THAT(claims.error().message(), StartsWith("userinfo request failed with status 401: "));
  EXPECT_THAT(log_.text(), Not(HasSubstr(kClientSecret)));
}

}  // namespace
}  // namespace kestova::server::mojeid
