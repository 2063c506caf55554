/*
 * Runs the provider against a name server started by the fixture, and reads the zone back with Dig
 * after each step, so the checks rest on what the server holds and not just on the returned
 * status. Providers are built through NewDNSProvider from JSON settings, which covers the
 * settings' path as well. The server has a zone that demands a signed update, example.test, and
 * one that takes unsigned updates, open.test.
 */
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "server/certificates/dns01/provider.h"
#include "server/certificates/dns01/testing/nameservers.h"

namespace kestova::server::acme {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so every test has its own server and records left by
// one are not seen by another.
class RFC2136Test : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(knot_.ok()) << knot_.error(); }

  ProviderEnvironment Env() const {
    ProviderEnvironment env;
    // The same server acts as resolver and as update target, so the zone lookup is answered from
    // the zones under test.
    env.Resolvers = {knot_.Address()};
    env.DNSTimeout = 5s;
    return env;
  }
  // The secret is a parameter so that a test can pair the server's real key name with a different
  // secret. The values are pasted into the JSON without escaping, so they must not contain quotes
  // or backslashes.
  std::string Signed(const std::string& secret) const {
    return lib::Sprintf(R"({"nameserver":"%s","tsigKeyName":"%s","tsigKey":"%s","tsigAlgorithm":"hmac-sha256"})",
                        knot_.Address(), knot_.KeyName(), secret);
  }
  // Dig gives TXT data in its quoted form, so the expected value needs the quotes too.
  std::string Quoted(const std::string& key_auth) const { return "\"" + ChallengeRecordValue(key_auth) + "\""; }

  testing::KnotServer knot_;
};

TEST_F(RFC2136Test, SignedUpdateAddsAndRemovesTheRecord) {
  auto p = NewDNSProvider("RFC2136", Signed(knot_.Secret()), Env());
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->Present(lib::Background(), "www.example.test", "tok", "tok.thumb").ok());
  EXPECT_THAT(knot_.Dig("_acme-challenge.www.example.test.", "TXT"), ElementsAre(Quoted("tok.thumb")));
  lib::Status st = (*p)->CleanUp(lib::Background(), "www.example.test", "tok", "tok.thumb");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(knot_.Dig("_acme-challenge.www.example.test.", "TXT"), IsEmpty());
}

// Creation succeeds, since a mismatched secret only shows once the server verifies a signature.
// The message must carry both the TSIG error and the response code, and the final Dig proves that
// the refused update left no record behind.
TEST_F(RFC2136Test, AWrongSecretIsRefusedWithBADSIG) {
  auto p = NewDNSProvider("RFC2136", Signed("d3Jvbmcgc2VjcmV0IHdyb25nIHNlY3JldCB3cm9uZyE="), Env());
  ASSERT_TRUE(p.ok()) << p.error().message();
  lib::Status st = (*p)->Present(lib::Background(), "www.example.test", "tok", "tok.thumb");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("BADSIG"));
  EXPECT_THAT(st.error().message(), HasSubstr("NOTAUTH"));
  EXPECT_THAT(knot_.Dig("_acme-challenge.www.example.test.", "TXT"), IsEmpty());
}

// With only a nameserver in the settings the provider has no key and sends plain updates. One
// provider is used for both zones, so the different outcome comes from the zone and not from the
// settings.
TEST_F(RFC2136Test, UnsignedUpdatesReachAnOpenZoneAndAreRefusedBySignedOnes) {
  auto open = NewDNSProvider("RFC2136", lib::Sprintf(R"({"nameserver":"%s"})", knot_.Address()), Env());
  ASSERT_TRUE(open.ok()) << open.error().message();
  lib::Status st = (*open)->Present(lib::Background(), "a.open.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(knot_.Dig("_acme-challenge.a.open.test.", "TXT"), ElementsAre(Quoted("t.k")));
  // The zone that wants a key refuses the same unsigned update.
  lib::Status refused = (*open)->Present(lib::Background(), "a.example.test", "t", "t.k");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("refused"));
}

// Guards against a cleanup that drops the whole record set: removing t1's value must leave t2's,
// or the second validation would lose its record.
TEST_F(RFC2136Test, TwoValuesOfOneNameStayUntilBothAreRemoved) {
  auto p = NewDNSProvider("RFC2136", Signed(knot_.Secret()), Env());
  ASSERT_TRUE(p.ok()) << p.error().message();
  // A name and its wildcard are both validated at "_acme-challenge." and
  // the name: two values of one record name.
  ASSERT_TRUE((*p)->Present(lib::Background(), "example.test", "t1", "t1.k").ok());
  ASSERT_TRUE((*p)->Present(lib::Background(), "example.test", "t2", "t2.k").ok());
  EXPECT_THAT(knot_.Dig("_acme-challenge.example.test.", "TXT"),
              UnorderedElementsAre(Quoted("t1.k"), Quoted("t2.k")));
  ASSERT_TRUE((*p)->CleanUp(lib::Background(), "example.test", "t1", "t1.k").ok());
  EXPECT_THAT(knot_.Dig("_acme-challenge.example.test.", "TXT"), ElementsAre(Quoted("t2.k")));
  ASSERT_TRUE((*p)->CleanUp(lib::Background(), "example.test", "t2", "t2.k").ok());
  EXPECT_THAT(knot_.Dig("_acme-challenge.example.test.", "TXT"), IsEmpty());
}

// One provider serves several challenges of an order at once.
TEST_F(RFC2136Test, ConcurrentChallengesOfOneProvider) {
  auto p = NewDNSProvider("RFC2136", Signed(knot_.Secret()), Env());
  ASSERT_TRUE(p.ok()) << p.error().message();
  constexpr int kNames = 4;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<lib::Status> results(kNames);
  for (int i = 0; i < kNames; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      const std::string name = "n" + std::to_string(i) + ".example.test";
      results[i] = (*p)->Present(lib::Background(), name, "t", "t.k" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kNames; ++i) {
    // Checked on the main thread after the join, where a fatal assertion can end the test itself.
    // Each name gets a distinct value, so a mix-up between calls would show.
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_THAT(knot_.Dig("_acme-challenge.n" + std::to_string(i) + ".example.test.", "TXT"),
                ElementsAre(Quoted("t.k" + std::to_string(i))));
  }
}

// No zone of the server covers this name, so Present must report an error, and the prefix shows
// that it came through the provider.
TEST_F(RFC2136Test, ANameOutsideEveryZoneFails) {
  auto p = NewDNSProvider("RFC2136", Signed(knot_.Secret()), Env());
  ASSERT_TRUE(p.ok());
  lib::Status st = (*p)->Present(lib::Background(), "www.elsewhere.invalid", "t", "t.k");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("rfc2136: "));
}

}  // namespace
}  // namespace kestova::server::acme
