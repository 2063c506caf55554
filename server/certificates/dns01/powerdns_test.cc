/*
 * Drives the POWERDNS provider, built through NewDNSProvider, against two kinds of server. The
 * fixture tests share one PowerDNSServer and ask it with Dig what is visible after Present and
 * CleanUp, so a record left behind by one test would show up in the next. The last test puts an
 * HTTPFake with canned zone answers in its place and checks the requests themselves.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "server/certificates/dns01/provider.h"
#include "server/certificates/dns01/testing/nameservers.h"
#include "testutil/httpfake.h"

namespace kestova::server::acme {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// TXT content is compared in its quoted form. The value is base64url, which holds neither quotes
// nor backslashes, so nothing inside needs escaping.
std::string Quoted(const std::string& key_auth) { return "\"" + ChallengeRecordValue(key_auth) + "\""; }

class PowerDNSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before any request goes out, so that a proxy configured in the environment does not
    // swallow the calls to the local server. The 1 overwrites a value that is already there.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    pdns_ = new testing::PowerDNSServer("pdns.test.");
  }
  static void TearDownTestSuite() {
    delete pdns_;
    pdns_ = nullptr;
  }
  // A constructor cannot return a failure, so the server's start is checked here. A fatal failure
  // in SetUp makes gtest skip the test body.
  void SetUp() override { ASSERT_TRUE(pdns_->ok()) << pdns_->error(); }

  // Uses EXPECT because ASSERT needs a void function. A failure therefore comes back as null, and
  // callers must check for it before using the pointer. The key is put into the JSON unescaped.
  DNSProviderPtr Make(const std::string& key) {
    auto p = NewDNSProvider("POWERDNS", lib::Sprintf(R"({"serverUrl":"%s","apiKey":"%s"})", pdns_->APIURL(), key));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  static testing::PowerDNSServer* pdns_;
};

testing::PowerDNSServer* PowerDNSTest::pdns_ = nullptr;

TEST_F(PowerDNSTest, ThePatchReachesTheServerAndDigSeesTheRecord) {
  auto p = Make(pdns_->APIKey());
  ASSERT_NE(p, nullptr);
  lib::Status st = p->Present(lib::Background(), "www.pdns.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(pdns_->Dig("_acme-challenge.www.pdns.test.", "TXT"), ElementsAre(Quoted("t.k")));
  // Publishing the same value again changes nothing.
  ASSERT_TRUE(p->Present(lib::Background(), "www.pdns.test", "t", "t.k").ok());
  // ElementsAre with one matcher also fails on a second copy of the same value.
  EXPECT_THAT(pdns_->Dig("_acme-challenge.www.pdns.test.", "TXT"), ElementsAre(Quoted("t.k")));
  st = p->CleanUp(lib::Background(), "www.pdns.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(pdns_->Dig("_acme-challenge.www.pdns.test.", "TXT"), IsEmpty());
}

TEST_F(PowerDNSTest, TwoValuesOfOneNameStayUntilBothAreRemoved) {
  auto p = Make(pdns_->APIKey());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Present(lib::Background(), "pdns.test", "t1", "t1.k").ok());
  ASSERT_TRUE(p->Present(lib::Background(), "pdns.test", "t2", "t2.k").ok());
  // The order of records within one name and type carries no meaning in DNS, so either order
  // passes.
  EXPECT_THAT(pdns_->Dig("_acme-challenge.pdns.test.", "TXT"), UnorderedElementsAre(Quoted("t1.k"), Quoted("t2.k")));
  ASSERT_TRUE(p->CleanUp(lib::Background(), "pdns.test", "t1", "t1.k").ok());
  EXPECT_THAT(pdns_->Dig("_acme-challenge.pdns.test.", "TXT"), ElementsAre(Quoted("t2.k")));
  ASSERT_TRUE(p->CleanUp(lib::Background(), "pdns.test", "t2", "t2.k").ok());
  EXPECT_THAT(pdns_->Dig("_acme-challenge.pdns.test.", "TXT"), IsEmpty());
}

TEST_F(PowerDNSTest, AWrongKeyAndANameOutsideTheZonesFail) {
  // Building succeeds with a wrong key; the refusal comes only when Present reaches the server.
  auto wrong = Make("not-the-key");
  ASSERT_NE(wrong, nullptr);
  lib::Status st = wrong->Present(lib::Background(), "www.pdns.test", "t", "t.k");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("status 401"));
  auto p = Make(pdns_->APIKey());
  ASSERT_NE(p, nullptr);
  lib::Status outside = p->Present(lib::Background(), "www.other.test", "t", "t.k");
  ASSERT_FALSE(outside.ok());
  EXPECT_THAT(outside.error().message(), HasSubstr("no zone of the server holds _acme-challenge.www.other.test."));
}

// The longest zone that ends the name is the one changed; the request
// shapes are the ones the PowerDNS interface takes.
TEST(PowerDNSZones, LongestSuffixWinsAndTheRRSetIsReplaced) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testutil::HTTPFake fake;
  // All three names end the record's name as plain text, "ample.test." even in the middle of a
  // label. The longest must win, and its id differs from its name, so the later paths show which
  // of the two is used.
  fake.Answer("/api/v1/servers/localhost/zones",
              {.Body = R"([{"id":"example.test.","name":"example.test."},)"
                       R"({"id":"=2Fsub.example.test.","name":"sub.example.test."},)"
                       R"({"id":"ample.test.","name":"ample.test."}])"});
  fake.Answer("/api/v1/servers/localhost/zones/=2Fsub.example.test.",
              {.Body = R"({"rrsets":[{"name":"_acme-challenge.www.sub.example.test.","type":"TXT","ttl":60,)"
                       R"("records":[{"content":"\"other\"","disabled":false}]}]})"});
  // The address ends in a slash here, yet the expected target below has no doubled one.
  auto p = NewDNSProvider("POWERDNS", lib::Sprintf(R"({"serverUrl":"%s/","apiKey":"k"})", fake.URL("")));
  ASSERT_TRUE(p.ok());
  // The fake answers the PATCH with the zone's body and 200: a 2xx.
  lib::Status st = (*p)->Present(lib::Background(), "www.sub.example.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto reqs = fake.Requests();
  // One request lists the zones, one reads the chosen zone, and one changes it.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Method, "PATCH");
  EXPECT_EQ(reqs[2].Target, "/api/v1/servers/localhost/zones/=2Fsub.example.test.");
  // REPLACE overwrites the whole record set, so the value already present must be sent along or it
  // would be lost. The set's TTL goes from 60 to 120.
  EXPECT_EQ(reqs[2].Body, lib::Sprintf(R"({"rrsets":[{"name":"_acme-challenge.www.sub.example.test.","type":"TXT",)"
                                       R"("ttl":120,"changetype":"REPLACE","records":[)"
                                       R"({"content":"\"other\"","disabled":false},)"
                                       R"({"content":"\"%s\"","disabled":false}]}]})",
                                       ChallengeRecordValue("t.k")));
  for (const auto& r : reqs) {
    bool keyed = false;
    for (const auto& [k, v] : r.Header) keyed = keyed || (k == "X-API-Key" && v == "k");
    EXPECT_TRUE(keyed) << r.Target;
  }
}

}  // namespace
}  // namespace kestova::server::acme
