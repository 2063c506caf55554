/*
 * Checks the provider table, the credential schemas, the reading of credentials and the challenge
 * record without calling any DNS service. Most tests walk a table of cases and name the current
 * one with SCOPED_TRACE. The table from Ids is shared by the tests of timing and of unreadable
 * input, so a vendor added there gets both checks. Bad credentials are followed through two stages
 * that have different messages: the parser, which speaks with a common prefix, and the vendor's
 * constructor, which speaks in its own words.
 */
#include "server/certificates/dns01/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/certificates/dns01/credentials.h"
#include "lib/json.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::server::acme {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The writer appends to the string it was built on, so the text is complete once Write returns.
// Comparing the text checks keys, values and types of a whole object at once.
std::string Written(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Write(v);
  return out;
}

// One vendor as the tests expect it. `what` has to match the name in the provider table letter for
// letter, since the tests build the expected message from it.
struct IdCase {
  const char* id;
  const char* what;  // the name in the parse message
  const char* valid;  // credentials that build the provider
  ProviderTiming timing;
};

// Holds every id but MANUAL, which NewDNSProvider refuses. The expectations are written out by
// hand and not taken from the code under test; nothing compares this list with DNSProviderIDs, so
// a new vendor has to be added here as well.
const std::vector<IdCase>& Ids() {
  static const std::vector<IdCase> cases = {
      {"CLOUDFLARE", "Cloudflare", R"({"apiToken":"t"})", {300s, 10s}},
      {"AZURE", "Azure",
       R"({"tenantId":"t","clientId":"c","clientSecret":"s","subscriptionId":"u","resourceGroup":"g"})",
       {300s, 10s}},
      {"AWS", "AWS", R"({"accessKeyId":"a","secretAccessKey":"s"})", {300s, 10s}},
      {"GCLOUD", "Google Cloud", R"({"project":"p"})", {300s, 10s}},
      {"DIGITALOCEAN", "DigitalOcean", R"({"apiToken":"t"})", {300s, 10s}},
      {"HETZNER", "Hetzner", R"({"apiToken":"t"})", {300s, 10s}},
      {"OVH", "OVH",
       R"({"endpoint":"ovh-eu","applicationKey":"k","applicationSecret":"s","consumerKey":"c"})", {300s, 10s}},
      {"LINODE", "Linode", R"({"apiToken":"t"})", {300s, 10s}},
      {"CPANEL", "cPanel", R"({"host":"h","username":"u","token":"t"})", {300s, 10s}},
      {"RFC2136", "RFC2136", R"({"nameserver":"127.0.0.1:53"})", {300s, 10s}},
      {"POWERDNS", "PowerDNS", R"({"serverUrl":"http://127.0.0.1:1","apiKey":"k"})", {300s, 10s}},
      {"INFOBLOX", "Infoblox", R"({"host":"h","username":"u","password":"p"})", {300s, 10s}},
      {"WEBHOOK", "webhook", R"({"endpoint":"http://127.0.0.1:1"})", {300s, 10s}},
      {"WEDOS", "WEDOS", R"({"username":"u","password":"p"})", {600s, 10s}},
      {"ACTIVE24", "Active24", R"({"apiKey":"k","secret":"s"})", {300s, 10s}},
      {"WEBSUPPORT", "Websupport", R"({"apiKey":"k","secret":"s"})", {300s, 10s}},
      {"NETCUP", "Netcup", R"({"customerNumber":"1","apiKey":"k","apiPassword":"p"})", {900s, 30s}},
      {"IONOS", "Ionos", R"({"apiKey":"p.s"})", {900s, 10s}},
  };
  return cases;
}

// ElementsAre checks order and length, so a moved, missing or extra id fails.
TEST(DNSProviderIDs, NineteenInTheOfferedOrder) {
  EXPECT_THAT(DNSProviderIDs(),
              ::testing::ElementsAre("MANUAL", "WEBHOOK", "CLOUDFLARE", "AZURE", "AWS", "GCLOUD", "DIGITALOCEAN",
                                     "HETZNER", "OVH", "IONOS", "NETCUP", "WEDOS", "ACTIVE24", "WEBSUPPORT", "LINODE",
                                     "CPANEL", "RFC2136", "POWERDNS", "INFOBLOX"));
}

// Whole texts are compared, so an unexpected "required":false or an empty description would fail
// too. The raw strings use the delimiter j because some descriptions end in a bracket followed by
// a quote, which would close a plain raw string early.
TEST(CredentialsSchema, ExactObjectsWithKeysInAlphabeticalOrder) {
  struct Case {
    const char* id;
    const char* key;   // "" for the whole schema
    const char* want;
  };
  for (const Case& tc : {
           Case{"MANUAL", "",
                R"j({"description":"Manual DNS verification - no credentials required","properties":{},"type":"object"})j"},
           Case{"INFOBLOX", "sslVerify", R"j({"description":"Verify SSL (default: true)","type":"boolean"})j"},
           Case{"WEDOS", "username", R"j({"description":"WEDOS account username","required":true,"type":"string"})j"},
           Case{"AZURE", "tenantId", R"j({"required":true,"type":"string"})j"},
           Case{"CLOUDFLARE", "email", R"j({"description":"Account email (required with apiKey)","type":"string"})j"},
           Case{"GCLOUD", "serviceAccountJson",
                R"j({"description":"Service account JSON key","required":true,"type":"string"})j"},
           Case{"WEBHOOK", "",
                R"j({"properties":{"endpoint":{"description":"Webhook base URL","required":true,"type":"string"},)j"
                R"j("mode":{"description":"RAW or default","type":"string"},)j"
                R"j("password":{"description":"Basic auth password","type":"string"},)j"
                R"j("username":{"description":"Basic auth username","type":"string"}},"type":"object"})j"},
       }) {
    SCOPED_TRACE(tc.id);
    auto schema = GetProviderCredentialsSchema(tc.id);
    ASSERT_TRUE(schema.ok()) << schema.error().message();
    // Points into `schema`, which has to stay alive until the comparison. An empty key leaves the
    // pointer on the whole object.
    const json::Value* v = &*schema;
    if (*tc.key != '\0') {
      v = schema->Find("properties")->Find(tc.key);
      ASSERT_NE(v, nullptr);
    }
    EXPECT_EQ(Written(*v), tc.want);
  }
  auto rfc = GetProviderCredentialsSchema("RFC2136");
  ASSERT_TRUE(rfc.ok());
  EXPECT_THAT(rfc->Find("properties")->Find("nameserver")->Find("description")->as_string(), HasSubstr(":53"));
}

TEST(CredentialsSchema, EveryIdHasOneAndUnknownIdsFail) {
  for (const std::string& id : DNSProviderIDs()) {
    auto s = GetProviderCredentialsSchema(id);
    ASSERT_TRUE(s.ok()) << id;
    EXPECT_EQ(s->Find("type")->as_string(), "object");
    // Afresh on each call: a caller's change does not reach the next one.
    s->Set("type", "changed");
    EXPECT_EQ(GetProviderCredentialsSchema(id)->Find("type")->as_string(), "object");
  }
  // "manual" in small letters is as unknown as "x". For the empty id the message simply ends after
  // the colon and space.
  for (const char* id : {"x", "manual", ""}) {
    auto s = GetProviderCredentialsSchema(id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), std::string("unknown provider: ") + id);
  }
}

TEST(NewDNSProvider, ExactIdsOnly) {
  // "{}" can be parsed, so the failure comes from the id and not from the credentials.
  auto manual = NewDNSProvider("MANUAL", "{}");
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error().message(), "MANUAL provider should not be created via NewDNSProvider");
  // "manual" gets the general message here: the special refusal applies to the exact spelling
  // only.
  for (const char* id : {"cloudflare", "manual", "Webhook", "x", ""}) {
    auto p = NewDNSProvider(id, "{}");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), std::string("unsupported DNS provider: ") + id);
  }
}

// The credentials name hosts such as "h" and ports where no service is expected, so this relies on
// a provider being built without reaching its service.
TEST(NewDNSProvider, TimingsPerId) {
  for (const IdCase& tc : Ids()) {
    SCOPED_TRACE(tc.id);
    auto p = NewDNSProvider(tc.id, tc.valid);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->Timing().Timeout, tc.timing.Timeout);
    EXPECT_EQ((*p)->Timing().Interval, tc.timing.Interval);
  }
}

TEST(NewDNSProvider, UnreadableCredentialsFailWithTheProvidersOwnMessage) {
  for (const IdCase& tc : Ids()) {
    SCOPED_TRACE(tc.id);
    const std::string prefix = std::string("failed to parse ") + tc.what + " credentials: ";
    // Covers no text at all, text cut off in the middle, text that is not JSON, and valid JSON
    // that is not an object. "null" belongs to the last group and must not pass as a record
    // without keys.
    for (const char* bad : {"", "   ", "[]", "null", "\"text\"", "{\"a\":", "not json"}) {
      auto p = NewDNSProvider(tc.id, bad);
      ASSERT_FALSE(p.ok()) << bad;
      // Only the prefix is fixed, since the cause after it differs from one input to the next.
      EXPECT_THAT(p.error().message(), ::testing::StartsWith(prefix)) << bad;
    }
  }
}

// Unknown keys are skipped whatever they hold, even nested objects, so credentials with extra
// entries still work. "Region" with a capital letter must not be a fault either.
TEST(NewDNSProvider, ListedKeysOfTheWrongTypeFailUnknownKeysDoNot) {
  struct Case {
    const char* id;
    const char* creds;
    bool ok;
  };
  for (const Case& tc : {
           Case{"INFOBLOX", R"({"sslVerify":"false"})", false},
           Case{"INFOBLOX", R"({"sslVerify":false,"host":"h","username":"u","password":"p"})", true},
           Case{"RFC2136", R"({"nameserver":53})", false},
           Case{"WEBHOOK", R"({"endpoint":"http://h","mode":["RAW"]})", false},
           Case{"WEDOS", R"({"username":"u","password":"p","other":{"deep":[1,2]},"more":5})", true},
           Case{"AWS", R"({"Region":"eu-central-1","accessKeyId":"a","secretAccessKey":"s"})", true},
       }) {
    SCOPED_TRACE(std::string(tc.id) + " " + tc.creds);
    EXPECT_EQ(NewDNSProvider(tc.id, tc.creds).ok(), tc.ok);
  }
}

// Empty strings count as missing: an empty token with a key and an empty email is refused. The
// last case has a usable token and still fails, because a listed key of the wrong type stops the
// reading before the choice is made.
TEST(NewDNSProvider, CloudflareNeedsATokenOrAKeyWithItsEmail) {
  struct Case {
    const char* creds;
    bool ok;
  };
  for (const Case& tc : {Case{R"({"apiKey":"k"})", false}, Case{R"({"email":"e@x"})", false},
                         Case{R"({"apiToken":"","apiKey":"k","email":""})", false}, Case{"{}", false},
                         Case{R"({"apiToken":"t"})", true}, Case{R"({"apiKey":"k","email":"e@x"})", true},
                         Case{R"({"apiToken":"t","apiKey":5})", false}}) {
    SCOPED_TRACE(tc.creds);
    auto p = NewDNSProvider("CLOUDFLARE", tc.creds);
    EXPECT_EQ(p.ok(), tc.ok);
    // The digit 5 occurs only in the case with the wrongly typed key. That one fails in the parser
    // with another message, so it is left out of this comparison.
    if (!p.ok() && std::string(tc.creds).find('5') == std::string::npos) {
      EXPECT_EQ(p.error().message(), "cloudflare credentials require either apiToken or apiKey+email");
    }
  }
}

// Each text here is readable JSON with keys of the right type, so the parser lets it through and
// the message must come from the constructor. Port 99999 is one such case: it is a fine string but
// lies above the highest port, 65535.
TEST(NewDNSProvider, ConstructorsRefuseWhatTheyCannotWorkWithout) {
  struct Case {
    const char* id;
    const char* creds;
    const char* want;
  };
  for (const Case& tc : {
           Case{"RFC2136", "{}", "rfc2136: nameserver missing"},
           Case{"RFC2136", R"({"nameserver":"ns:99999"})", "rfc2136: invalid port in"},
           Case{"RFC2136", R"({"nameserver":"ns:53","tsigKeyName":"k"})", "must be given together"},
           Case{"POWERDNS", R"({"apiKey":"k"})", "pdns: API URL missing"},
           Case{"POWERDNS", R"({"serverUrl":"http://h"})", "pdns: API key missing"},
           Case{"WEBHOOK", R"({"mode":"RAW"})", "webhook: endpoint missing"},
           Case{"AZURE", R"({"tenantId":"t","clientId":"c","clientSecret":"s","subscriptionId":"u"})",
                "azure: tenant, client id, client secret, subscription and resource group required"},
           Case{"GCLOUD", R"({"serviceAccountJson":""})", "gcloud: project required"},
           Case{"GCLOUD", R"({"project":"p","serviceAccountJson":"{\"type\":\"service_account\"}"})",
                "gcloud: serviceAccountJson: the service-account key has no client_email"},
           Case{"GCLOUD", R"({"project":"p","serviceAccountJson":"not json"})",
                "gcloud: serviceAccountJson: the Google credentials are not a JSON object"},
           Case{"GCLOUD",
                R"({"project":"p","serviceAccountJson":"{\"type\":\"service_account\",\"client_email\":\"a@b\",)"
                R"(\"private_key\":\"SECRETKEY\"}"})",
                "gcloud: serviceAccountJson: the private key is not a PEM key"},
           Case{"OVH", R"({"endpoint":"ovh-eu","applicationKey":"k","applicationSecret":"s"})",
                "ovh: endpoint, application key, application secret and consumer key required"},
           Case{"OVH", R"({"endpoint":"ovh-mars","applicationKey":"k","applicationSecret":"s","consumerKey":"c"})",
                "ovh: unknown endpoint ovh-mars"},
           Case{"INFOBLOX", R"({"host":"h","username":"u"})", "infoblox: host, user and password required"},
           Case{"WEDOS", R"({"username":"u"})", "wedos: user and WAPI password required"},
           Case{"ACTIVE24", R"({"apiKey":"k"})", "active24: API key and secret required"},
           Case{"WEBSUPPORT", R"({"secret":"s"})", "websupport: API key and secret required"},
       }) {
    SCOPED_TRACE(tc.creds);
    auto p = NewDNSProvider(tc.id, tc.creds);
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().message(), HasSubstr(tc.want));
    // Bites in the case whose private key is "SECRETKEY": the message may say that the key is not
    // PEM but must not quote it.
    EXPECT_THAT(p.error().message(), Not(HasSubstr("SECRET")));
  }
}

// Checking is switched off only by an explicit false. An absent key and a null both leave it on,
// so an incomplete record cannot turn it off by accident.
TEST(Credentials, InfobloxChecksTheCertificateUnlessSSLVerifyIsFalse) {
  struct Case {
    const char* creds;
    bool verify;
  };
  for (const Case& tc : {Case{"{}", true}, Case{R"({"sslVerify":true})", true}, Case{R"({"sslVerify":null})", true},
                         Case{R"({"sslVerify":false})", false}}) {
    // A fresh record for each case, so a false read earlier cannot carry over into the next.
    InfobloxCredentials c;
    ASSERT_TRUE(ReadCredentials(tc.creds, c).ok()) << tc.creds;
    EXPECT_EQ(c.VerifyTLS(), tc.verify) << tc.creds;
  }
}

// "TSIGALGORITHM" has no exact match among the keys and is still taken for tsigAlgorithm. The TSIG
// key stays the base64 text that was given; reading does not decode it.
TEST(Credentials, ReadEveryKeyAndLetterCaseMatchesWhenNoExactKeyDoes) {
  RFC2136Credentials r;
  ASSERT_TRUE(ReadCredentials(
                  R"({"nameserver":"ns:53","tsigKeyName":"n","tsigKey":"c2VjcmV0","TSIGALGORITHM":"hmac-sha512"})", r)
                  .ok());
  EXPECT_EQ(r.Nameserver, "ns:53");
  EXPECT_EQ(r.TSIGKeyName, "n");
  EXPECT_EQ(r.TSIGKey, "c2VjcmV0");
  EXPECT_EQ(r.TSIGAlgorithm, "hmac-sha512");
  NetcupCredentials n;
  ASSERT_TRUE(ReadCredentials(R"({"customerNumber":"1","apiKey":"k","apiPassword":"p"})", n).ok());
  // Joins the three fields so that one comparison also catches two of them being swapped.
  EXPECT_EQ(n.CustomerNumber + n.APIKey + n.APIPassword, "1kp");
}

// The parse messages reach the administrator's page: they name the place
// and kind of the fault, never the text that was read.
TEST(Credentials, ErrorsNeverCarryTheTextRead) {
  // Each text puts the secret where a parser might quote it: in a string that is cut off, as the
  // whole input, as a bare word, after a "t" that starts like true, and inside an array of the
  // wrong type.
  for (const char* bad : {R"({"apiToken":"SECRETVALUE)", R"(SECRETVALUE)", R"({"apiToken":SECRETVALUE})",
                          R"({"apiToken":"x","apiKey":tSECRETVALUE})", R"({"email":["SECRETVALUE"]})"}) {
    auto p = NewDNSProvider("CLOUDFLARE", bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_THAT(p.error().message(), Not(HasSubstr("SECRET"))) << p.error().message();
    EXPECT_THAT(p.error().message(), ::testing::StartsWith("failed to parse Cloudflare credentials: "));
  }
  auto typed = NewDNSProvider("CLOUDFLARE", R"({"email":["SECRETVALUE"]})");
  // Pins the full message once: it gives the key, the expected kind and the kind found, which is
  // enough to correct the entry.
  EXPECT_EQ(typed.error().message(), "failed to parse Cloudflare credentials: email: expected string, got array");
}

TEST(ChallengeRecord, NameAndValueAsAnIndependentComputationGivesThem) {
  EXPECT_EQ(ChallengeRecordName("www.example.test"), "_acme-challenge.www.example.test.");
  // The wildcard label stays in the name; this function does not strip it.
  EXPECT_EQ(ChallengeRecordName("*.example.test"), "_acme-challenge.*.example.test.");
  // Declared outside the loop so that the directory outlives each process started with a path in
  // it.
  testutil::TempDir dir;
  for (const std::string ka : {"token-abc.thumbprint-xyz", "", "a", "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA"}) {
    SCOPED_TRACE(ka);
    // The text travels as an argument of its own, with no shell between, so even the empty one
    // arrives unchanged. The script strips the padding and prints no line end, which leaves its
    // output directly comparable.
    testutil::Process py({"/usr/bin/python3", "-c",
                          "import hashlib,base64,sys; "
                          "print(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode()).digest())"
                          ".decode().rstrip('='), end='')",
                          ka},
                         {}, dir.Path("py"));
    ASSERT_TRUE(py.ok()) << "python3 missing: install the Debian package python3";
    // ok() above tells whether the process could be started, Wait whether it succeeded. Waiting
    // comes before out() so that the output is complete when it is compared.
    ASSERT_EQ(py.Wait(), 0) << py.err();
    EXPECT_EQ(ChallengeRecordValue(ka), py.out());
    // A digest is 32 bytes whatever the input: ten groups of three give 40 characters and the two
    // bytes left over give 3 more, so even the empty text yields 43.
    EXPECT_EQ(ChallengeRecordValue(ka).size(), 43u);
  }
}

}  // namespace
}  // namespace kestova::server::acme
