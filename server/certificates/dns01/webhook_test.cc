#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/text.h"
#include "server/certificates/dns01/provider.h"
#include "server/certificates/dns01/testing/nameservers.h"
#include "testutil/httpfake.h"

namespace kestova::server::acme {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string HeaderOf(const testutil::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (lib::EqualFoldAscii(k, name)) return v;
  }
  return "<none>";
}

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl sends even loopback requests through a proxy of the environment.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(knot_.ok()) << knot_.error();
    fake_.Answer("/hook/present", {.Status = 200, .Body = "{}"});
    fake_.Answer("/hook/cleanup", {.Status = 204});
  }

  ProviderEnvironment Env(lib::Duration timeout = 30s) const {
    ProviderEnvironment env;
    env.Resolvers = {knot_.Address()};
    env.DNSTimeout = 5s;
    env.WebhookTimeout = timeout;
    return env;
  }
  DNSProviderPtr Make(const std::string& extra, lib::Duration timeout = 30s) {
    auto p = NewDNSProvider("WEBHOOK", lib::Sprintf(R"({"endpoint":"%s"%s})", fake_.URL("/hook/"), extra),
                            Env(timeout));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  std::string DefaultBody(const std::string& fqdn, const std::string& key_auth) const {
    return lib::Sprintf(R"({"fqdn":"%s","value":"%s"})", fqdn, ChallengeRecordValue(key_auth)) + "\n";
  }

  testing::KnotServer knot_{{.OpenZoneRecords = "_acme-challenge.c CNAME _acme-challenge.b.open.test.\n"
                                                "_acme-challenge.l1 CNAME _acme-challenge.l2.open.test.\n"
                                                "_acme-challenge.l2 CNAME _acme-challenge.l1.open.test.\n"}};
  testutil::HTTPFake fake_;
};

TEST_F(WebhookTest, PresentAndCleanUpPostTheRecordAsJSONWithALineFeed) {
  auto p = Make("");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Present(lib::Background(), "a.open.test", "tok", "tok.thumb").ok());
  lib::Status st = p->CleanUp(lib::Background(), "a.open.test", "tok", "tok.thumb");
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/hook/present");
  EXPECT_EQ(reqs[1].Target, "/hook/cleanup");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Body, DefaultBody("_acme-challenge.a.open.test.", "tok.thumb"));
    EXPECT_EQ(HeaderOf(r, "Accept"), "application/json");
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(r, "Authorization"), "<none>");
  }
}

TEST_F(WebhookTest, BasicAuthenticationOnlyWithBothUserAndPassword) {
  struct Case {
    const char* extra;
    std::string want;
  };
  for (const Case& tc : {Case{R"(,"username":"u","password":"p:w")", "Basic " + lib::Base64Encode("u:p:w")},
                         Case{R"(,"username":"u")", "<none>"}, Case{R"(,"password":"p")", "<none>"},
                         Case{R"(,"username":"","password":"p")", "<none>"}}) {
    SCOPED_TRACE(tc.extra);
    auto p = Make(tc.extra);
    ASSERT_NE(p, nullptr);
    const std::size_t before = fake_.Requests().size();
    ASSERT_TRUE(p->Present(lib::Background(), "a.open.test", "tok", "tok.thumb").ok());
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(HeaderOf(reqs.back(), "Authorization"), tc.want);
  }
}

TEST_F(WebhookTest, RawModeOnlyInUpperCase) {
  auto raw = Make(R"(,"mode":"RAW")");
  auto lower = Make(R"(,"mode":"raw")");
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(lower, nullptr);
  ASSERT_TRUE(raw->Present(lib::Background(), "a.open.test", "tok", "tok.thumb").ok());
  ASSERT_TRUE(lower->Present(lib::Background(), "a.open.test", "tok", "tok.thumb").ok());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body, std::string(R"({"domain":"a.open.test","token":"tok","keyAuth":"tok.thumb"})") + "\n");
  EXPECT_EQ(reqs[1].Body, DefaultBody("_acme-challenge.a.open.test.", "tok.thumb"));
}

TEST_F(WebhookTest, AliasesAreFollowedAndALoopEndsAfterFiftyLookUps) {
  auto p = Make("");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Present(lib::Background(), "c.open.test", "tok", "tok.thumb").ok());
  // Fifty steps of a two-name loop end where they began.
  lib::Status loop = p->Present(lib::Background(), "l1.open.test", "tok", "tok.thumb");
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body, DefaultBody("_acme-challenge.b.open.test.", "tok.thumb"));
  EXPECT_EQ(reqs[1].Body, DefaultBody("_acme-challenge.l1.open.test.", "tok.thumb"));
}

TEST_F(WebhookTest, AnyAnswerOutside2xxOrNoAnswerInTimeFailsTheStep) {
  fake_.Answer("/bad/present", {.Status = 500, .Body = "boom"});
  fake_.Answer("/bad/cleanup", {.Status = 302, .Header = {{"Location", "/elsewhere"}}});
  fake_.Answer("/slow/present", {.Status = 200, .Header = {{"Content-Length", "10"}}, .Stall = true});
  auto bad = NewDNSProvider("WEBHOOK", lib::Sprintf(R"({"endpoint":"%s","mode":"RAW"})", fake_.URL("/bad")), Env());
  ASSERT_TRUE(bad.ok());
  lib::Status st = (*bad)->Present(lib::Background(), "a.open.test", "tok", "tok.thumb");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("status 500"));
  EXPECT_FALSE((*bad)->CleanUp(lib::Background(), "a.open.test", "tok", "tok.thumb").ok());

  auto slow = NewDNSProvider("WEBHOOK", lib::Sprintf(R"({"endpoint":"%s","mode":"RAW"})", fake_.URL("/slow")),
                             Env(1s));
  ASSERT_TRUE(slow.ok());
  lib::Status late = (*slow)->Present(lib::Background(), "a.open.test", "tok", "tok.thumb");
  fake_.ReleaseStalls();
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().message(), HasSubstr("timed out after 1s"));
}

TEST_F(WebhookTest, ErrorsDoNotCarryTheEndpointsPassword) {
  auto p = NewDNSProvider("WEBHOOK", R"({"endpoint":"http://user:SECRETPW@127.0.0.1:1/hook","mode":"RAW"})", Env());
  ASSERT_TRUE(p.ok());
  lib::Status st = (*p)->Present(lib::Background(), "a.open.test", "tok", "tok.thumb");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("SECRETPW")));
  EXPECT_THAT(st.error().message(), HasSubstr("http://127.0.0.1:1/hook/present"));
}

}  // namespace
}  // namespace kestova::server::acme
