// The vendors' providers against local fakes of their interfaces: publish
// and remove, two values of one name, refusals, a service that never
// answers, and the timing of each id.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/text.h"
#include "server/certificates/dns01/provider.h"
#include "server/certificates/dns01/testing/vendorfakes.h"
#include "testutil/testutil.h"

namespace kestova::server::acme {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// One vendor: its fake, the credentials that the fake takes, and where the
// provider is pointed at it.
struct Vendor {
  // Passed to NewDNSProvider and also used as the suffix of the test names, so it must be unique
  // in the table and hold nothing but letters, digits and underscores.
  const char* id;
  const char* name;  // as the provider's errors name it
  std::function<std::unique_ptr<testing::VendorFake>()> fake;
  // Make alone fills in the "{URL}" marker. ProviderAt passes these credentials as they stand, so
  // an entry with the marker (CPANEL, INFOBLOX) has to go through Make.
  std::string creds;       // accepted by the fake ("{URL}" stands for its address)
  std::string bad_creds;   // refused by the fake
  // Sets the vendor's addresses in the environment to those of the fake. It does nothing for
  // CPANEL and INFOBLOX, whose address travels as "host" in the credentials.
  std::function<void(ProviderEnvironment&, const testing::VendorFake&)> point;
  // Looked for in the error only in the round that forces a 403; an empty code skips that check.
  const char* refusal_code;  // the vendor's error code in a 403 refusal ("" none)
};

// GoogleTest picks this overload up by argument-dependent lookup when it prints a parameter.
// Writing the id alone keeps the output readable and the credentials out of it.
void PrintTo(const Vendor& v, std::ostream* os) { *os << v.id; }

// GCLOUD's credentials with the service-account key file of the fake's
// account, signed with test key `key` (1: a key the fake does not know).
std::string GCloudCredentials(int key) {
  json::Value v{json::Value::Object{}};
  v.Set("project", "gc-project");
  // The key file is JSON inside a JSON string, so its quotes and line breaks need escaping.
  // Serialising the object does that, where pasting the text into a literal as the other entries
  // do would not.
  v.Set("serviceAccountJson", testing::GoogleServiceAccountJSON(key));
  auto text = json::Serialize(v);
  return text.ok() ? *text : "";
}

const std::vector<Vendor>& Vendors() {
  // Built on first use and kept until the program ends, so the table is ready when the test suite
  // is instantiated and the references that VendorOf hands out stay valid.
  static const std::vector<Vendor> table = {
      {"CLOUDFLARE", "cloudflare", [] { return testing::NewCloudflareFake(); }, R"({"apiToken":"cf-token"})",
       R"({"apiToken":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Cloudflare = f.URL("/client/v4"); },
       "10000"},
      {"DIGITALOCEAN", "digitalocean", [] { return testing::NewDigitalOceanFake(); }, R"({"apiToken":"do-token"})",
       R"({"apiToken":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.DigitalOcean = f.URL("/v2"); },
       "forbidden"},
      {"HETZNER", "hetzner", [] { return testing::NewHetznerFake(); }, R"({"apiToken":"hz-token"})",
       R"({"apiToken":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Hetzner = f.URL("/api/v1"); }, "403"},
      {"LINODE", "linode", [] { return testing::NewLinodeFake(); }, R"({"apiToken":"li-token"})",
       R"({"apiToken":"wrong"})", [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Linode = f.URL("/v4"); },
       "Unauthorized"},
      {"IONOS", "ionos", [] { return testing::NewIonosFake(); }, R"({"apiKey":"pubprefix.io-secret"})",
       R"({"apiKey":"pubprefix.wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Ionos = f.URL("/dns/v1"); }, "FORBIDDEN"},
      {"NETCUP", "netcup", [] { return testing::NewNetcupFake(); },
       R"({"customerNumber":"12345","apiKey":"nc-api-key","apiPassword":"nc-api-password"})",
       R"({"customerNumber":"12345","apiKey":"nc-api-key","apiPassword":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) {
         e.API.Netcup = f.URL("/run/webservice/servers/endpoint.php?JSON");
       },
       "4013"},
      {"CPANEL", "cpanel", [] { return testing::NewCPanelFake(); },
       R"({"host":"{URL}","username":"cpuser","token":"cp-token"})",
       R"({"host":"{URL}","username":"cpuser","token":"wrong"})", [](ProviderEnvironment&, const testing::VendorFake&) {},
       ""},
      {"AWS", "route53", [] { return testing::NewRoute53Fake(); },
       R"({"accessKeyId":"AKIDEXAMPLE","secretAccessKey":"r53-secret-key"})",
       R"({"accessKeyId":"AKIDEXAMPLE","secretAccessKey":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Route53 = f.URL(""); }, "AccessDenied"},
      {"AZURE", "azure", [] { return testing::NewAzureFake(); },
       R"({"tenantId":"az-tenant","clientId":"az-client","clientSecret":"az-secret","subscriptionId":"az-sub",)"
       R"("resourceGroup":"dns-rg"})",
       R"({"tenantId":"az-tenant","clientId":"az-client","clientSecret":"wrong","subscriptionId":"az-sub",)"
       R"("resourceGroup":"dns-rg"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) {
         // Sign-in and record calls go to the same fake, so its request log holds both and
         // AzureSignIn can count the sign-ins among the other calls.
         e.API.Azure = f.URL("");
         e.API.AzureLogin = f.URL("");
       },
       "AuthorizationFailed"},
      {"GCLOUD", "gcloud", [] { return testing::NewGCloudFake(); }, GCloudCredentials(0), GCloudCredentials(1),
       [](ProviderEnvironment& e, const testing::VendorFake& f) {
         e.API.GCloud = f.URL("/dns/v1");
         // The "/token" path given here is the very target that ConcurrentPublishesShareOneToken
         // counts; change the two together.
         e.API.GoogleToken = f.URL("/token");
       },
       "PERMISSION_DENIED"},
      {"OVH", "ovh", [] { return testing::NewOVHFake(); },
       R"({"endpoint":"ovh-eu","applicationKey":"ovh-app-key","applicationSecret":"ovh-app-secret",)"
       R"("consumerKey":"ovh-consumer-key"})",
       R"({"endpoint":"ovh-eu","applicationKey":"ovh-app-key","applicationSecret":"wrong",)"
       R"("consumerKey":"ovh-consumer-key"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.OVH["ovh-eu"] = f.URL("/1.0"); },
       "NOT_GRANTED_CALL"},
      {"INFOBLOX", "infoblox", [] { return testing::NewInfobloxFake(); },
       R"({"host":"{URL}","username":"ib-user","password":"ib-password","sslVerify":false})",
       R"({"host":"{URL}","username":"ib-user","password":"wrong","sslVerify":false})",
       [](ProviderEnvironment&, const testing::VendorFake&) {}, "Client.Ibap.Auth"},
      {"WEDOS", "wedos", [] { return testing::NewWedosFake(); }, R"({"username":"wd-user","password":"wd-password"})",
       R"({"username":"wd-user","password":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Wedos = f.URL("/wapi/json"); }, "2051"},
      {"ACTIVE24", "active24", [] { return testing::NewKeySecretFake("a24-key", "a24-secret"); },
       R"({"apiKey":"a24-key","secret":"a24-secret"})", R"({"apiKey":"a24-key","secret":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Active24 = f.URL(""); }, "403"},
      {"WEBSUPPORT", "websupport", [] { return testing::NewKeySecretFake("ws-key", "ws-secret"); },
       R"({"apiKey":"ws-key","secret":"ws-secret"})", R"({"apiKey":"ws-key","secret":"wrong"})",
       [](ProviderEnvironment& e, const testing::VendorFake& f) { e.API.Websupport = f.URL(""); }, "403"},
  };
  return table;
}

// The table's entry of `id`.
const Vendor& VendorOf(std::string_view id) {
  for (const Vendor& v : Vendors()) {
    if (id == v.id) return v;
  }
  // An ASSERT cannot be used in a function that returns a value. The failure is recorded instead,
  // and the first entry is returned so that the caller still has a valid reference until its test
  // ends as failed.
  ADD_FAILURE() << "no vendor " << id;
  return Vendors().front();
}

// A provider of the vendor pointed at its fake.
lib::Result<DNSProviderPtr> ProviderAt(const Vendor& vendor, const testing::VendorFake& fake) {
  ProviderEnvironment env;
  vendor.point(env, fake);
  // The fake must outlive the provider's calls, since the environment holds only its address. The
  // caller therefore keeps the fake in a variable of its own.
  return NewDNSProvider(vendor.id, vendor.creds, env);
}

// Publishes the challenge of `domain` with a provider of `id`.
lib::Status PublishWith(std::string_view id, const std::string& creds, const ProviderEnvironment& env,
                        const std::string& domain = "www.example.test") {
  // Construction and publishing report through the one returned status, so a test that expects a
  // failure should check the message to know which of them refused. The key authorization is
  // fixed, which is why callers look for ChallengeRecordValue("t.k").
  auto p = NewDNSProvider(id, creds, env);
  if (!p.ok()) return p.error();
  return (*p)->Present(lib::Background(), domain, "t", "t.k");
}

// Runs each test once per table entry. A new fake is made for every run, so record counts start
// from zero and a refusal or stall set by one test does not reach the next.
class VendorTest : public ::testing::TestWithParam<Vendor> {
 protected:
  void SetUp() override {
    // libcurl sends even loopback requests through a proxy of the environment.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    fake_ = GetParam().fake();
  }
  // Gives nullptr when construction fails, after recording the failure; callers check for it with
  // ASSERT_NE before they use the provider. The short `timeout` is for the test of a service that
  // never answers.
  DNSProviderPtr Make(const std::string& creds, lib::Duration timeout = 30s) {
    ProviderEnvironment env;
    env.APITimeout = timeout;
    GetParam().point(env, *fake_);
    std::string text = creds;
    // The fake's address is known only once it exists, so it cannot be written in the table. Five
    // is the length of "{URL}", and only the first occurrence is replaced, which is enough for one
    // "host" member.
    if (auto at = text.find("{URL}"); at != std::string::npos) text.replace(at, 5, fake_->URL(""));
    auto p = NewDNSProvider(GetParam().id, text, env);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  std::vector<std::string> Values(const std::string& name) const { return fake_->Values(name); }

  std::unique_ptr<testing::VendorFake> fake_;
};

// Walks one provider through the whole life of two records: publish, publish again, publish under
// a deeper zone, remove each, then remove once more. The steps build on one another, so each count
// holds only after the steps before it.
TEST_P(VendorTest, PublishCreatesTheRecordAndRemoveDeletesExactlyIt) {
  auto p = Make(GetParam().creds);
  ASSERT_NE(p, nullptr);
  lib::Status st = p->Present(lib::Background(), "www.example.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(Values("_acme-challenge.www.example.test"), ElementsAre(ChallengeRecordValue("t.k")));
  // Publishing the same value again adds nothing.
  ASSERT_TRUE(p->Present(lib::Background(), "www.example.test", "t", "t.k").ok());
  // One record after two calls with the same value: a provider has to look at what is already
  // there before it writes, or the second call would leave a duplicate.
  EXPECT_EQ(fake_->RecordCount(), 1u);
  // A name of the deeper zone lands there, not in its parent.
  ASSERT_TRUE(p->Present(lib::Background(), "a.sub.example.test", "u", "u.k").ok());
  EXPECT_THAT(Values("_acme-challenge.a.sub.example.test"), ElementsAre(ChallengeRecordValue("u.k")));
  st = p->CleanUp(lib::Background(), "www.example.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(Values("_acme-challenge.www.example.test"), IsEmpty());
  // The record under the other name must survive the removal above, which shows that clean-up goes
  // by name and value and does not empty more than it should.
  EXPECT_THAT(Values("_acme-challenge.a.sub.example.test"), ElementsAre(ChallengeRecordValue("u.k")));
  ASSERT_TRUE(p->CleanUp(lib::Background(), "a.sub.example.test", "u", "u.k").ok());
  EXPECT_EQ(fake_->RecordCount(), 0u);
  // Removing what is not there is no fault.
  EXPECT_TRUE(p->CleanUp(lib::Background(), "www.example.test", "t", "t.k").ok());
}

// A name and its wildcard share the record name: the second value must not
// replace the first, and removing one keeps the other.
TEST_P(VendorTest, TwoValuesOfOneNameStayUntilEachIsRemoved) {
  auto p = Make(GetParam().creds);
  ASSERT_NE(p, nullptr);
  const std::string name = "_acme-challenge.example.test";
  // The two key authorizations give two different values under the same record name, just as the
  // challenges of a name and its wildcard would.
  ASSERT_TRUE(p->Present(lib::Background(), "example.test", "t1", "t1.k").ok());
  ASSERT_TRUE(p->Present(lib::Background(), "example.test", "t2", "t2.k").ok());
  std::vector<std::string> both = {ChallengeRecordValue("t1.k"), ChallengeRecordValue("t2.k")};
  // The comparison below is sensitive to order. The values are digests whose order has nothing to
  // do with the order of publishing, so the expected pair is sorted to match the order in which
  // the fake lists them.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Values(name), both);
  ASSERT_TRUE(p->CleanUp(lib::Background(), "example.test", "t1", "t1.k").ok());
  // A provider that keeps all values in one set has to write the set back without t1's value here;
  // deleting the whole set would lose t2's and fail this check.
  EXPECT_THAT(Values(name), ElementsAre(ChallengeRecordValue("t2.k")));
  ASSERT_TRUE(p->CleanUp(lib::Background(), "example.test", "t2", "t2.k").ok());
  EXPECT_THAT(Values(name), IsEmpty());
}

TEST_P(VendorTest, RefusalsNameTheProviderTheStatusAndTheVendorsCodeButNoCredential) {
  struct Case {
    int status;
    bool wrong_creds;
  };
  // The first three rounds force a status on valid credentials. In the last, status 0 forces
  // nothing and the fake itself has to turn down the wrong credentials.
  for (const Case& tc : {Case{401, false}, Case{403, false}, Case{500, false}, Case{0, true}}) {
    SCOPED_TRACE(tc.status);
    fake_->Refuse(tc.status);
    // A new provider for each round, as the credentials differ between rounds and nothing learned
    // in one, such as a sign-in token, should carry over.
    auto p = Make(tc.wrong_creds ? GetParam().bad_creds : GetParam().creds);
    ASSERT_NE(p, nullptr);
    lib::Status st = p->Present(lib::Background(), "www.example.test", "t", "t.k");
    ASSERT_FALSE(st.ok());
    const std::string msg = st.error().message();
    EXPECT_THAT(msg, ::testing::StartsWith(std::string(GetParam().name) + ": ")) << msg;
    // With wrong credentials the status is whatever the fake answers, which differs by vendor, so
    // that round checks only the provider's name, the absence of secrets and the record count.
    if (tc.status != 0) {
      EXPECT_THAT(msg, HasSubstr(lib::Sprintf("status %d", tc.status))) << msg;
    }
    if (tc.status == 403 && *GetParam().refusal_code != '\0') {
      EXPECT_THAT(msg, HasSubstr(GetParam().refusal_code)) << msg;
    }
    // The list covers all vendors at once and is checked against each of them. Fragments are
    // enough: for IONOS's bad key "pubprefix.wrong", both "pubprefix" and "wrong" would catch a
    // leak. A new table entry needs its secrets added here, and no error text may use the word
    // "wrong" itself.
    for (const char* secret : {"cf-token", "do-token", "hz-token", "li-token", "r53-secret", "io-secret", "pubprefix",
                               "nc-api", "cp-token", "az-secret", "az-token", "ya29", "PRIVATE KEY", "ovh-app", "ovh-consumer", "ib-password", "wd-password", "a24-", "ws-", "wrong",
                               "127.0.0.1"}) {
      EXPECT_THAT(msg, Not(HasSubstr(secret))) << msg;
    }
    EXPECT_EQ(fake_->RecordCount(), 0u);
  }
}

TEST_P(VendorTest, AServiceThatNeverAnswersFailsAfterTheTimeOutAndLeavesNothing) {
  // Set before the first call, so the provider hangs on whichever request it sends first, be it a
  // sign-in or a look-up.
  fake_->Stall(true);
  auto p = Make(GetParam().creds, 1s);
  ASSERT_NE(p, nullptr);
  const auto start = std::chrono::steady_clock::now();
  lib::Status st = p->Present(lib::Background(), "www.example.test", "t", "t.k");
  ASSERT_FALSE(st.ok());
  // Shows that the failure came from the time-out and not from an immediate error. The bound is a
  // little under the 1 s limit to allow for timer rounding, and there is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith(std::string(GetParam().name) + ": "));
  EXPECT_EQ(fake_->RecordCount(), 0u);
}

// The last argument names each run by its vendor, as in "Vendors/VendorTest.<test>/OVH", so a
// single vendor can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Vendors, VendorTest, ::testing::ValuesIn(Vendors()),
                         [](const auto& info) { return std::string(info.param.id); });

// Needs no fake: only Timing() is asked, so the credentials just have to be complete enough for
// construction.
TEST(VendorTiming, EachIdHasItsPropagationTimeOutAndPollingInterval) {
  struct Case {
    const char* id;
    const char* creds;
    lib::Duration timeout, interval;
  };
  for (const Case& tc : {
           // Most rows leave room for 30 polls (300 s / 10 s). NETCUP's 900 s at 30 s also gives
           // 30, while WEDOS's 600 s gives 60 and IONOS's 900 s gives 90, both at 10 s.
           Case{"CLOUDFLARE", R"({"apiToken":"t"})", 300s, 10s},
           Case{"DIGITALOCEAN", R"({"apiToken":"t"})", 300s, 10s},
           Case{"HETZNER", R"({"apiToken":"t"})", 300s, 10s},
           Case{"LINODE", R"({"apiToken":"t"})", 300s, 10s},
           Case{"AWS", R"({"accessKeyId":"a","secretAccessKey":"s"})", 300s, 10s},
           Case{"CPANEL", R"({"host":"h","username":"u","token":"t"})", 300s, 10s},
           Case{"WEDOS", R"({"username":"u","password":"p"})", 600s, 10s},
           Case{"NETCUP", R"({"customerNumber":"1","apiKey":"k","apiPassword":"p"})", 900s, 30s},
           Case{"IONOS", R"({"apiKey":"a.b"})", 900s, 10s},
           Case{"AZURE", R"({"tenantId":"t","clientId":"c","clientSecret":"s","subscriptionId":"s","resourceGroup":"g"})",
                300s, 10s},
           Case{"GCLOUD", R"({"project":"p"})", 300s, 10s},
           Case{"OVH", R"({"endpoint":"ovh-ca","applicationKey":"k","applicationSecret":"s","consumerKey":"c"})", 300s,
                10s},
           Case{"INFOBLOX", R"({"host":"h","username":"u","password":"p"})", 300s, 10s},
           Case{"ACTIVE24", R"({"apiKey":"k","secret":"s"})", 300s, 10s},
           Case{"WEBSUPPORT", R"({"apiKey":"k","secret":"s"})", 300s, 10s},
       }) {
    SCOPED_TRACE(tc.id);
    auto p = NewDNSProvider(tc.id, tc.creds);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->Timing().Timeout, tc.timeout);
    EXPECT_EQ((*p)->Timing().Interval, tc.interval);
  }
}

TEST(VendorCredentials, CloudflareGlobalKeyGoesWithItsEmail) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  auto fake = testing::NewCloudflareFake();
  ProviderEnvironment env;
  env.API.Cloudflare = fake->URL("/client/v4");
  // A second form of CLOUDFLARE's credentials, a key with an email in place of "apiToken", which
  // the table above does not cover.
  auto p = NewDNSProvider("CLOUDFLARE", R"({"apiKey":"cf-global-key","email":"admin@example.test"})", env);
  ASSERT_TRUE(p.ok()) << p.error().message();
  lib::Status st = (*p)->Present(lib::Background(), "www.example.test", "t", "t.k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(fake->Values("_acme-challenge.www.example.test"), ElementsAre(ChallengeRecordValue("t.k")));
  auto wrong = NewDNSProvider("CLOUDFLARE", R"({"apiKey":"other","email":"admin@example.test"})", env);
  // Construction accepts any key that is present; only the vendor can tell that it is wrong, so
  // the refusal shows up at the first call.
  ASSERT_TRUE(wrong.ok());
  // Uses another value than the one published above, so that a record already in place cannot
  // account for the outcome.
  EXPECT_FALSE((*wrong)->Present(lib::Background(), "www.example.test", "t", "t2.k").ok());
}

class Route53Test : public ::testing::Test {
 protected:
  void SetUp() override { setenv("NO_PROXY", "127.0.0.1,localhost", 1); }
  // Takes the fake as an argument because a test here may run several, each expecting another
  // region.
  lib::Status Publish(const testing::VendorFake& fake, const std::string& creds) {
    ProviderEnvironment env;
    env.API.Route53 = fake.URL("");
    return PublishWith("AWS", creds, env);
  }
};

TEST_F(Route53Test, TheRegionOfTheSignatureIsTheGivenOneOrUsEast1) {
  auto east = testing::NewRoute53Fake();
  auto west = testing::NewRoute53Fake("AKIDEXAMPLE", "r53-secret-key", "eu-west-1");
  // The members without their braces, so that each call can append its own "region" and close the
  // object.
  const std::string keys = R"("accessKeyId":"AKIDEXAMPLE","secretAccessKey":"r53-secret-key")";
  EXPECT_TRUE(Publish(*east, "{" + keys + R"(,"region":""})").ok());
  EXPECT_TRUE(Publish(*west, "{" + keys + R"(,"region":"eu-west-1"})").ok());
  // With no region given, the request is not signed for eu-west-1, so this fake refuses the
  // signature. Together with the empty region accepted by `east`, this shows that absent and empty
  // both fall back to the default.
  lib::Status st = Publish(*west, "{" + keys + "}");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("status 403: SignatureDoesNotMatch"));
  // The one record is from the accepted publish; the refused one added nothing.
  EXPECT_EQ(west->RecordCount(), 1u);
}

TEST_F(Route53Test, AGivenHostedZoneIsUsedWithoutListingTheZones) {
  auto fake = testing::NewRoute53Fake();
  const std::string keys = R"("accessKeyId":"AKIDEXAMPLE","secretAccessKey":"r53-secret-key")";
  // The id is given with its "/hostedzone/" prefix, and the publish must succeed in that form.
  ASSERT_TRUE(Publish(*fake, "{" + keys + R"(,"hostedZoneId":"/hostedzone/Z1D633PJN98FT9"})").ok());
  EXPECT_THAT(fake->Values("_acme-challenge.www.example.test"), ElementsAre(ChallengeRecordValue("t.k")));
  for (const auto& r : fake->Requests()) EXPECT_THAT(r.Target, Not(::testing::EndsWith("/hostedzone?maxitems=100")));
  // Without one, the listing is walked page by page to the deeper zone.
  auto listed = testing::NewRoute53Fake();
  // Set up by hand because Publish has a fixed domain, and this part needs a name below the deeper
  // zone. The second fake keeps its records apart from those of the first.
  ProviderEnvironment env;
  env.API.Route53 = listed->URL("");
  auto p = NewDNSProvider("AWS", "{" + keys + "}", env);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Present(lib::Background(), "a.sub.example.test", "t", "t.k").ok());
  EXPECT_THAT(listed->Values("_acme-challenge.a.sub.example.test"), ElementsAre(ChallengeRecordValue("t.k")));
}

TEST(VendorCredentials, AnIonosKeyIsAPrefixAndASecret) {
  // The four ways a key can be malformed: empty, without a dot, with nothing before the dot, and
  // with nothing after it.
  for (const char* key : {"", "nodot", ".secret", "prefix."}) {
    auto p = NewDNSProvider("IONOS", lib::Sprintf(R"({"apiKey":"%s"})", key));
    ASSERT_FALSE(p.ok()) << key;
    EXPECT_THAT(p.error().message(), HasSubstr("public prefix and the secret")) << key;
    // The error must not repeat the key. The empty key is left out because every message contains
    // the empty string, so the check would always fail for it.
    if (*key != '\0') {
      EXPECT_THAT(p.error().message(), Not(HasSubstr(key)));
    }
  }
}

TEST(VendorCredentials, AnEmptyTokenIsRefusedAtConstruction) {
  for (const char* id : {"DIGITALOCEAN", "HETZNER", "LINODE"}) {
    // No environment is given, since the refusal has to come before any request is made.
    auto p = NewDNSProvider(id, R"({"apiToken":""})");
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_THAT(p.error().message(), HasSubstr("missing")) << id;
  }
}

}  // namespace
}  // namespace kestova::server::acme

namespace kestova::server::acme {
namespace {

TEST(InfobloxTLS, AnUntrustedCertificateIsRefusedUnlessSSLVerifyIsFalse) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  struct Case {
    // Starts with a comma when not empty, so it can be appended to the other members and "" still
    // leaves valid JSON.
    const char* ssl;  // the "sslVerify" member, "" none
    bool ok;
  };
  for (const Case& tc : {Case{"", false}, Case{R"(,"sslVerify":true)", false}, Case{R"(,"sslVerify":false)", true}}) {
    SCOPED_TRACE(tc.ssl);
    auto fake = testing::NewInfobloxFake();
    const std::string creds =
        R"({"host":")" + fake->URL("") + R"(","username":"ib-user","password":"ib-password")" + tc.ssl + "}";
    // The default environment is enough here, because the fake's address is in the credentials.
    lib::Status st = PublishWith("INFOBLOX", creds, {});
    EXPECT_EQ(st.ok(), tc.ok) << (st.ok() ? "" : st.error().message());
    EXPECT_EQ(fake->RecordCount(), tc.ok ? 1u : 0u);
    if (!tc.ok) {
      // The connection must fail during the TLS handshake, before a request goes out. An empty log
      // shows that the user name and password never reached the server.
      EXPECT_TRUE(fake->Requests().empty());
      EXPECT_THAT(st.error().message(), ::testing::StartsWith("infoblox: "));
    }
  }
}

TEST(InfobloxTLS, WAPIVersionAndViewGoOutOnlyWhenGiven) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  struct Case {
    const char* extra;
    const char* prefix;  // of every request target
    bool view;           // "view" in the requests
  };
  // An empty "wapiVersion" or "dnsView" must act like an absent one. A given version gets a "v" in
  // front in the path: "2.11" becomes "/wapi/v2.11/".
  for (const Case& tc : {Case{"", "/wapi/v2.6.1/record:txt", false},
                         Case{R"(,"wapiVersion":"2.11","dnsView":"internal")", "/wapi/v2.11/record:txt", true},
                         Case{R"(,"wapiVersion":"","dnsView":"")", "/wapi/v2.6.1/record:txt", false}}) {
    SCOPED_TRACE(tc.extra);
    auto fake = testing::NewInfobloxFake();
    const std::string creds = R"({"host":")" + fake->URL("") +
                              R"(","username":"ib-user","password":"ib-password","sslVerify":false)" + tc.extra + "}";
    ASSERT_TRUE(PublishWith("INFOBLOX", creds, {}).ok());
    const auto requests = fake->Requests();
    ASSERT_EQ(requests.size(), 2u);  // the look-up, the creation
    for (const auto& r : requests) {
      EXPECT_THAT(r.Target, ::testing::StartsWith(tc.prefix));
      // The view may travel in the query or in the JSON body, depending on the request, so either
      // place counts. With a view given, both requests must carry it; without one, neither may.
      EXPECT_EQ(r.Target.find("view=") != std::string::npos || r.Body.find("\"view\"") != std::string::npos, tc.view)
          << r.Target << " " << r.Body;
    }
  }
}

// Runs GCLOUD without a key of its own, so the provider searches the machine. The fixture hides
// the real machine's credentials by changing process-wide environment variables, so these tests
// must not run alongside threads that read them.
class GCloudAmbientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // Copied into a string because the pointer from getenv may not hold once the variable is
    // changed below.
    if (const char* v = std::getenv("GOOGLE_APPLICATION_CREDENTIALS")) saved_gac_ = v;
    if (const char* v = std::getenv("HOME")) saved_home_ = v;
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    setenv("HOME", home_.path().c_str(), 1);  // no gcloud configuration there
  }
  void TearDown() override {
    // A variable that was unset before is unset again, not set to "", which keeps the two states
    // apart for later tests in this process.
    if (saved_gac_) setenv("GOOGLE_APPLICATION_CREDENTIALS", saved_gac_->c_str(), 1);
    else unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }
  ProviderEnvironment EnvFor(const testing::VendorFake& fake) {
    ProviderEnvironment env;
    env.API.GCloud = fake.URL("/dns/v1");
    env.API.GoogleToken = fake.URL("/token");
    // Without this, a run on a cloud machine could reach the real metadata server and pass or fail
    // by what that one answers.
    env.API.GoogleMetadata = fake.URL("");
    return env;
  }

  // A member, so the directory exists before SetUp puts its path in HOME and is still there when
  // TearDown runs.
  testutil::TempDir home_;
  std::optional<std::string> saved_gac_, saved_home_;
};

TEST_F(GCloudAmbientTest, WithoutAKeyTheMachinesCredentialsAreUsedInTheirOrder) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("sa.json"), testing::GoogleServiceAccountJSON());
  testutil::WriteFile(dir.Path("user.json"),
                      R"({"type":"authorized_user","client_id":"gc-client","client_secret":"gc-secret",)"
                      R"("refresh_token":"gc-refresh"})");
  // Valid JSON of a known type, but without the client and refresh token that the type needs.
  testutil::WriteFile(dir.Path("broken.json"), R"({"type":"authorized_user"})");
  struct Case {
    const char* name;
    // A std::string, not a const char* like its neighbours, because the paths are built at run
    // time and a pointer into the temporary would dangle.
    std::string gac;        // GOOGLE_APPLICATION_CREDENTIALS, "" unset
    bool adc_file;          // the gcloud configuration's file in HOME
    bool metadata;          // the fake answers as a metadata server
    const char* error;      // "" publishes
  };
  // The row with the broken file has a working metadata server as well and still expects an error:
  // a named file that cannot be used ends the search and is not passed over for the next source.
  for (const Case& tc : {
           Case{"metadata server", "", false, true, ""},
           Case{"key file named", dir.Path("sa.json"), false, false, ""},
           Case{"user credentials named", dir.Path("user.json"), false, false, ""},
           Case{"gcloud configuration", "", true, false, ""},
           Case{"broken file named", dir.Path("broken.json"), false, true, "gcloud: the machine's credentials file: "},
           Case{"nothing", "", false, false,
                "gcloud: no credentials: serviceAccountJson is empty, no credentials file is set up on this machine "
                "and the metadata server gave none: gcloud: asking the metadata server: status 404"},
       }) {
    SCOPED_TRACE(tc.name);
    auto fake = testing::NewGCloudFake("gc-project", tc.metadata);
    // The variable outlives a round, so every case sets or clears it; otherwise the file named by
    // one case would be found by the next.
    if (tc.gac.empty()) {
      unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    } else {
      setenv("GOOGLE_APPLICATION_CREDENTIALS", tc.gac.c_str(), 1);
    }
    // Clears the file that an earlier case may have written; removing a path that does not exist
    // is no error.
    std::filesystem::remove_all(home_.Path(".config"));
    if (tc.adc_file) {
      std::filesystem::create_directories(home_.Path(".config/gcloud"));
      testutil::WriteFile(home_.Path(".config/gcloud/application_default_credentials.json"),
                          testing::GoogleServiceAccountJSON());
    }
    // The empty "serviceAccountJson" is what sends the provider to the machine's credentials. Each
    // round builds a new provider, so none found earlier is reused.
    lib::Status st = PublishWith("GCLOUD", R"({"project":"gc-project","serviceAccountJson":""})", EnvFor(*fake));
    if (*tc.error == '\0') {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_THAT(fake->Values("_acme-challenge.www.example.test"), ElementsAre(ChallengeRecordValue("t.k")));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(tc.error));
      EXPECT_EQ(fake->RecordCount(), 0u);
    }
  }
}

// Three operations on one provider, each made of several requests, must be served by a single
// sign-in.
TEST(AzureSignIn, OneTokenServesTheCallsUntilItEnds) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  const Vendor& azure = VendorOf("AZURE");
  auto fake = azure.fake();
  auto p = ProviderAt(azure, *fake);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Present(lib::Background(), "example.test", "a", "a.k").ok());
  ASSERT_TRUE((*p)->Present(lib::Background(), "example.test", "b", "b.k").ok());
  ASSERT_TRUE((*p)->CleanUp(lib::Background(), "example.test", "a", "a.k").ok());
  int sign_ins = 0;
  for (const auto& r : fake->Requests()) {
    sign_ins += r.Target == "/az-tenant/oauth2/v2.0/token" ? 1 : 0;
    // Every request with "/TXT/" in its target must carry one of the two headers, whatever its
    // method. Looking up a set therefore has to use a target without that part, or it would fail
    // here.
    if (r.Target.find("/TXT/") != std::string::npos) {
      // Every write of a set names the version it replaces, or that there is none.
      bool guarded = false;
      // Header names are compared with their exact case, so the provider has to send them spelled
      // this way.
      for (const auto& [k, v] : r.Header) guarded = guarded || k == "If-Match" || k == "If-None-Match";
      EXPECT_TRUE(guarded) << r.Method << " " << r.Target;
    }
  }
  EXPECT_EQ(sign_ins, 1);
  // Removing a's value must rewrite the shared set and leave b's in it.
  EXPECT_THAT(fake->Values("_acme-challenge.example.test"), ElementsAre(ChallengeRecordValue("b.k")));
}

// Publishes of several names at once share the provider's sign-in (its
// token is kept under a lock) and each lands.
TEST(VendorSignIn, ConcurrentPublishesShareOneToken) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  struct Case {
    const char* id;
    const char* sign_in;  // the sign-in's request target
  };
  for (const Case& tc : {Case{"AZURE", "/az-tenant/oauth2/v2.0/token"}, Case{"GCLOUD", "/token"}}) {
    SCOPED_TRACE(tc.id);
    const Vendor& vendor = VendorOf(tc.id);
    auto fake = vendor.fake();
    auto p = ProviderAt(vendor, *fake);
    ASSERT_TRUE(p.ok());
    constexpr int kNames = 4;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<lib::Status> results(kNames);
    std::vector<std::thread> threads;
    for (int i = 0; i < kNames; ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them through the join below.
      threads.emplace_back([&, i] {
        results[i] = (*p)->Present(lib::Background(), "n" + std::to_string(i) + ".example.test", "t", "t.k");
      });
    }
    // All threads are joined before the first ASSERT. An early return with a thread still joinable
    // would end the whole program.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kNames; ++i) {
      ASSERT_TRUE(results[i].ok()) << results[i].error().message();
      EXPECT_THAT(fake->Values("_acme-challenge.n" + std::to_string(i) + ".example.test"),
                  ElementsAre(ChallengeRecordValue("t.k")));
    }
    int sign_ins = 0;
    for (const auto& r : fake->Requests()) sign_ins += r.Target == tc.sign_in ? 1 : 0;
    // Each of the four publishes needs a token, so without the shared cache there could be up to
    // four sign-ins.
    EXPECT_EQ(sign_ins, 1);
  }
}

}  // namespace
}  // namespace kestova::server::acme
