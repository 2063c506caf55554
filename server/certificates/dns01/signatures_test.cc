// The vendors' signing steps against an independent computation: Python's
// hashlib, hmac and zoneinfo for the hashes and Prague's hour (values
// computed once and copied here), and openssl dgst for the RS256
// signature (run by the test).
#include "server/certificates/dns01/signatures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "server/certificates/dns01/gcloud_token.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::server::acme {
namespace {

TEST(OVHSignature, MatchesTheIndependentComputation) {
  struct Case {
    const char* method;
    const char* url;
    const char* body;
    const char* want;
  };
  for (const Case& tc : {
           Case{"GET", "https://eu.api.ovh.com/1.0/domain/zone/example.test/record?fieldType=TXT&subDomain=_acme-challenge",
                "", "$1$3a665f35064bf99dd6572e53044f8d4e24388f6b"},
           Case{"POST", "https://eu.api.ovh.com/1.0/domain/zone/example.test/record",
                R"({"fieldType":"TXT","subDomain":"_acme-challenge","target":"abc","ttl":120})",
                "$1$02a163ad3443b2ab36d9d549a41f780e280a3c53"},
       }) {
    SCOPED_TRACE(tc.method);
    EXPECT_EQ(OVHSignature("7kbG7Bk7S9Nt7ZSV", "MtSwSrPpNjqfVSmJhLbPyr2i45lSDRAu", tc.method, tc.url, tc.body,
                           1366560945),
              tc.want);
  }
}

TEST(WedosAuth, MatchesTheIndependentComputation) {
  EXPECT_EQ(WedosAuth("wapi@example.test", "secret-password", 14), "316a2b24021a589080b81e443d9d02e1388d81d6");
  // The hour has two digits.
  EXPECT_EQ(WedosAuth("wapi@example.test", "secret-password", 3), "809b1b07185a363ca8d466e0ac91baf9a6adddd7");
}

TEST(PragueHour, FollowsCentralEuropeanSummerTime) {
  struct Case {
    std::int64_t unix;
    int hour;
  };
  for (const Case& tc : {
           Case{1774745999, 1},  // 2026-03-29 00:59:59 UTC, still winter time
           Case{1774746000, 3},  // 01:00 UTC: summer time begins
           Case{1781000000, 12},  // June
           Case{1792889999, 2},  // 2026-10-25 00:59:59 UTC, still summer time
           Case{1792893600, 3},  // 02:00 UTC: winter time again
           Case{1700000000, 23},  // November
       }) {
    EXPECT_EQ(PragueHour(lib::Time::FromUnix(tc.unix)), tc.hour) << tc.unix;
  }
}

TEST(KeySecretSignature, MatchesTheIndependentComputation) {
  struct Case {
    const char* method;
    const char* path;
    const char* sig;
    const char* basic;
  };
  for (const Case& tc : {
           Case{"GET", "/v2/service?page=1&limit=500", "b0e098cbc67f6ef013d9350595b07b1a6326982d",
                "d3Mta2V5LWFiY2Q6YjBlMDk4Y2JjNjdmNmVmMDEzZDkzNTA1OTViMDdiMWE2MzI2OTgyZA=="},
           Case{"DELETE", "/v2/service/4101/dns/record/1002", "8b49d6793154be7ef981514dd3fa3b1f8f3ba921",
                "d3Mta2V5LWFiY2Q6OGI0OWQ2NzkzMTU0YmU3ZWY5ODE1MTRkZDNmYTNiMWY4ZjNiYTkyMQ=="},
       }) {
    SCOPED_TRACE(tc.method);
    EXPECT_EQ(KeySecretSignature("ws-secret-1234", tc.method, tc.path, 1700000000), tc.sig);
    EXPECT_EQ(KeySecretAuthorization("ws-key-abcd", "ws-secret-1234", tc.method, tc.path, 1700000000),
              std::string("Basic ") + tc.basic);
  }
}

// A test key, made with "openssl genpkey -algorithm RSA".
constexpr const char* kTestKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBAMv939NQOCK27GY/\n"
    "vLjoKF50uiuEXHZC8YaNVdZOsKC0KG3e2aLFKBa4C9XQBF97Oagsv3WCcIno/wUD\n"
    "OP0xiPPK6kD21osV5GSxcqsOk8r5zHj+SwVlfR5El5Q6vsDCT/tbDi4BdVx9/iBO\n"
    "b8v1Pn80hrfSUoml0BHSdIJZYc0xAgMBAAECgYBg+UBVIVZ+Uj1RYk1iDaNbO9xg\n"
    "4Zxe7/YHg9rhdSkMTHjHul/1vAoRus6Nh0T86wR+yT7/KtI7DVNmW6DU5J54hHev\n"
    "3zcwH7+2IsbLGhEIkZ0GlHnFp64DXMZLE09jDrtKXsYy0u3M2qixemJnR+c1feLD\n"
    "PuK3RoM06D4YV9Yo0QJBAP1rodofoWZCSP1e3l6dmQUnBHYTlQKxNl52dYeH5Dl8\n"
    "WG72BhkOUuBXdgqIBjSEN6XhHKN+h4dVfV0zYPA96Z0CQQDOEXCSbjKvrPjVs6ly\n"
    "JO2X4UPXpa9l8kMqq4coVdg8bCBUSglINy8EB7TdUT163OT4F+MI+ycTwG/uC0Nt\n"
    "97elAkAtGU15cu2XNC6nII30SpmjyBjMJpn7G6xwTSaHUxCzhkR6or/dD6aCFC6G\n"
    "m0R3bhw1IgWltuvJktY3kuAqgOolAkA59knVxk1XgK3VXl2xD5YM/H3asG3vnP8r\n"
    "h2fS/qJ+DGPjkZeeynbdCVXkUq+aWXvGFOH1ar+JHL3fFSf4TI9JAkBZejz0QpX2\n"
    "wyt3JaKaW00AOljsw+B6ywXFAVM2OZoX0ALEW8mQbV2W0oUDBPIQcms49BOS6PQE\n"
    "ePjpM+iMdvzM\n"
    "-----END PRIVATE KEY-----\n";

// What "openssl dgst -sha256 -sign" makes of `data` with the test key.
std::string OpenSSLSignature(testutil::TempDir& dir, const std::string& data) {
  testutil::WriteFile(dir.Path("key.pem"), kTestKey);
  testutil::WriteFile(dir.Path("data"), data);
  testutil::Process p({"openssl", "dgst", "-sha256", "-sign", dir.Path("key.pem"), "-out", dir.Path("sig"),
                       dir.Path("data")},
                      {}, dir.Path("openssl"));
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(p.Wait(), 0) << p.err();
  auto sig = lib::ReadFile(dir.Path("sig"));
  return sig.ok() ? *sig : "";
}

TEST(RS256, SignsAsOpenSSLDoes) {
  testutil::TempDir dir;
  for (const std::string data : {"eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJhIn0", "", "any bytes \x01\x02"}) {
    auto sig = SignRS256(kTestKey, data);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(lib::Base64Encode(*sig), lib::Base64Encode(OpenSSLSignature(dir, data))) << data;
  }
  EXPECT_FALSE(SignRS256("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "x").ok());
}

TEST(RS256, TheServiceAccountAssertionCarriesTheClaimsAndOpenSSLsSignature) {
  GoogleCredentialsFile account;
  account.Type = "service_account";
  account.ClientEmail = "acme@project.iam.gserviceaccount.test";
  account.PrivateKeyPEM = kTestKey;
  account.PrivateKeyID = "kid-1";
  auto jwt = ServiceAccountAssertion(account, "https://oauth2.googleapis.com/token",
                                     "https://www.googleapis.com/auth/ndev.clouddns.readwrite", 1700000000);
  ASSERT_TRUE(jwt.ok()) << jwt.error().message();
  const auto first = jwt->find('.');
  const auto second = jwt->rfind('.');
  ASSERT_NE(first, second);
  auto header = lib::Base64Decode(jwt->substr(0, first), lib::Base64Alphabet::kURL, false);
  auto claims = lib::Base64Decode(jwt->substr(first + 1, second - first - 1), lib::Base64Alphabet::kURL, false);
  ASSERT_TRUE(header.ok() && claims.ok());
  auto h = json::Parse(*header);
  auto c = json::Parse(*claims);
  ASSERT_TRUE(h.ok() && c.ok());
  EXPECT_EQ(h->Find("alg")->as_string(), "RS256");
  EXPECT_EQ(h->Find("kid")->as_string(), "kid-1");
  EXPECT_EQ(c->Find("iss")->as_string(), "acme@project.iam.gserviceaccount.test");
  EXPECT_EQ(c->Find("aud")->as_string(), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(c->Find("scope")->as_string(), "https://www.googleapis.com/auth/ndev.clouddns.readwrite");
  EXPECT_EQ(c->Find("iat")->as_number().i, 1700000000);
  EXPECT_EQ(c->Find("exp")->as_number().i, 1700003600);
  testutil::TempDir dir;
  EXPECT_EQ(jwt->substr(second + 1),
            lib::Base64Encode(OpenSSLSignature(dir, jwt->substr(0, second)), lib::Base64Alphabet::kURL, false));
}

TEST(GoogleCredentials, ReadServiceAccountsAndUserCredentials) {
  struct Case {
    const char* text;
    const char* error;  // "" parses
  };
  for (const Case& tc : {
           Case{R"({"type":"service_account","client_email":"a@b","private_key":"k"})", ""},
           Case{R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r"})", ""},
           Case{R"({"type":"authorized_user","client_id":"i","client_secret":"s"})", "need client_id"},
           Case{R"({"type":"service_account","private_key":"k"})", "no client_email"},
           Case{R"({"type":"external_account"})", "neither"},
           Case{R"(["service_account"])", "not a JSON object"},
       }) {
    SCOPED_TRACE(tc.text);
    auto f = ParseGoogleCredentials(tc.text);
    EXPECT_EQ(f.ok(), *tc.error == '\0');
    if (!f.ok()) {
      EXPECT_THAT(f.error().message(), ::testing::HasSubstr(tc.error));
    }
  }
}

}  // namespace
}  // namespace kestova::server::acme
