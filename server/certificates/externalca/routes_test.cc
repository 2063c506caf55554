// The external-CA routes behind the real router over loopback, on a real
// configuration file and system database, against Pebble with the knot name
// server, the local EST service, the local SCEP service and scepserver.
#include "server/certificates/externalca/routes.h"

#include <filesystem>
#include <functional>

#include "lib/base64.h"
#include "server/certificates/acme/testing/pebble.h"
#include "server/certificates/dns01/dnsclient.h"
#include "server/certificates/dns01/testing/nameservers.h"
#include "server/certificates/est/testing/estfake.h"
#include "server/certificates/routes/certificate_routes_fixture.h"
#include "server/certificates/scep/testing/scepfake.h"
#include "server/certificates/scep/testing/scepserver.h"

namespace kestova::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;

json::Value Parse(const Reply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<" + std::string(key) + " missing>";
}
std::string ErrorReply(const std::string& message) {
  return R"({"status":"error","message":")" + message + R"("})";
}

class ExternalCATest : public CertificatePartsTest {
 protected:
  static void SetUpTestSuite() {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    knot_ = new acme::testing::KnotServer();
    if (knot_->ok()) pebble_ = new acme::testing::Pebble(knot_->port(), {});
  }
  static void TearDownTestSuite() {
    delete pebble_;
    delete knot_;
    pebble_ = nullptr;
    knot_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenParts(lib::SystemClock(), nullptr));

    CertificateRoutesOptions co;
    co.config = &cfg_;
    co.store = store_;
    co.dataDir = dir_.path();
    co.hub = [this] { return hub_; };
    co.locks = std::make_shared<CertificateLocks>();
    certificates_ = std::make_unique<CertificateRoutes>(std::move(co));
    externalca::RoutesOptions o;
    o.config = &cfg_;
    o.store = store_;
    o.hub = [this] { return hub_; };
    o.logger = log_.logger.get();
    if (knot_ != nullptr && knot_->ok() && pebble_ != nullptr && pebble_->ok()) o.acme = {.Resolvers = {knot_->Address()}, .ExtraRootsPEM = pebble_->Roots()};
    routes_ = std::make_unique<externalca::Routes>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, certificates_->Handlers());
    kestova::testing::RegisterAll(handlers, routes_->Handlers());
    ASSERT_NO_FATAL_FAILURE(Serve(handlers));
  }

  void NeedACME() {
    ASSERT_TRUE(knot_->ok()) << knot_->error();
    ASSERT_NE(pebble_, nullptr);
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Exchange(port_, method, "/api/v1" + path, body);
  }
  // A new CA; its uuid.
  std::string Create(const std::string& body) {
    Reply r = Call("POST", "/external-ca", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(Parse(r), "uuid");
  }
  std::string ACMEBody(const std::string& name, const std::string& provider) {
    const std::string creds =
        provider == "MANUAL"
            ? ""
            : lib::Sprintf(R"({"nameserver":"%s","tsigKeyName":"%s","tsigKey":"%s","tsigAlgorithm":"hmac-sha256"})",
                           knot_->Address(), knot_->KeyName(), knot_->Secret());
    return lib::Sprintf(
        R"({"name":%q,"type":"acme","enabled":true,"acme":{"directoryUrl":%q,"email":"ops@example.test",)"
        R"("dnsProvider":%q,"dnsCredentials":%q,"dnsPropagation":10}})",
        name, pebble_->DirectoryURL(), provider, creds);
  }
  // The stored record of the CA (a copy).
  tConfigExternalCA Stored(const std::string& uuid) {
    std::shared_lock lock(cfg_.lock);
    for (const tConfigExternalCA& ca : cfg_.externalCAs)
      if (ca.uuid == uuid) return ca;
    ADD_FAILURE() << "no CA " << uuid;
    return {};
  }
  // The CA as config.json holds it.
  json::Value InFile(const std::string& uuid) {
    auto v = json::Parse(testutil::ReadFile(dir_.Path("config.json")));
    EXPECT_TRUE(v.ok());
    if (!v.ok() || v->Find("externalCAs") == nullptr) return {};
    for (const json::Value& ca : v->Find("externalCAs")->as_array())
      if (Str(ca, "uuid") == uuid) return ca;
    return {};
  }
  // A certificate record with `pem` and no key; its uuid.
  std::string StoreCertificate(const std::string& name, const std::string& pem) {
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    view.Name = name;
    EXPECT_TRUE(view.updateSelectedCertificate(pem, "", nullptr).ok());
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }

  static acme::testing::KnotServer* knot_;
  static acme::testing::Pebble* pebble_;
  std::unique_ptr<CertificateRoutes> certificates_;
  std::unique_ptr<externalca::Routes> routes_;
};
acme::testing::KnotServer* ExternalCATest::knot_ = nullptr;
acme::testing::Pebble* ExternalCATest::pebble_ = nullptr;

TEST_F(ExternalCATest, CreateRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"name":"x","type":"ACME"})", 400, "invalid type, must be one of: acme, est, scep"},
      {"", 400, "invalid type, must be one of: acme, est, scep"},
      {R"({"type":"est"})", 400, "name is required"},
      {R"({"name":"x","type":"est"})", 400, "est configuration is required for EST type"},
      {R"({"name":"x","type":"est","est":{}})", 400, "server URL is required for EST"},
      {R"({"name":"x","type":"acme"})", 400, "acme configuration is required for ACME type"},
      {R"({"name":"x","type":"acme","acme":{}})", 400, "directory URL is required for ACME"},
      {R"({"name":"x","type":"acme","acme":{"directoryUrl":"u"}})", 400, "email is required for ACME"},
      {R"({"name":"x","type":"acme","acme":{"directoryUrl":"u","email":"e"}})", 400,
       "DNS provider is required for ACME"},
      {R"({"name":"x","type":"scep","scep":{}})", 400, "server URL is required for SCEP"},
      {R"({"name":"x","type":"scep"})", 400, "scep configuration is required for SCEP type"},
  };
  for (const Case& c : cases) {
    // An empty body still says it is JSON.
    Reply r = c.body.empty() ? Exchange(port_, "POST", "/api/v1/external-ca", "", true, "application/json",
                                        "Content-Type: application/json\r\nContent-Length: 0\r\n")
                             : Call("POST", "/external-ca", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrorReply(c.message)) << c.body;
  }
  Reply bad = Call("POST", "/external-ca", R"({"name":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(Str(Parse(bad), "message"), StartsWith("invalid request: "));
  EXPECT_TRUE(cfg_.externalCAs.empty());
}

TEST_F(ExternalCATest, ConfigurationKeepsSecretsSealedAndMergesUpdates) {
  const std::string est = Create(
      R"({"name":"EST one","type":"est","enabled":true,"renewBeforeDays":0,"est":{"serverUrl":"https://est.test/x",)"
      R"("authType":"both","username":"u","password":"pw-1","clientCertUuid":"c1","caCertUuid":"ca1"}})");
  EXPECT_THAT(Notifications(1), ElementsAre(R"({"type":"config_reloaded"})"));
  const std::string acme = Create(
      R"({"name":"ACME one","type":"acme","renewBeforeDays":-5,"acme":{"directoryUrl":"https://acme.test/dir",)"
      R"("email":"e@x.test","dnsProvider":"MANUAL","dnsCredentials":"{\"a\":1}","eabKeyId":"kid","eabHmacKey":"hm"}})");
  EXPECT_EQ(Stored(est).renewBeforeDays, 30);
  EXPECT_EQ(Stored(acme).renewBeforeDays, -5);

  // List and detail carry no secret, not even as a key.
  Reply list = Call("GET", "/external-ca");
  EXPECT_EQ(list.body,
            R"({"status":"ok","externalCAs":[{"uuid":")" + est +
                R"(","name":"EST one","type":"est","enabled":true,"autoRenew":false,"renewBeforeDays":30,)"
                R"("serverUrl":"https://est.test/x"},{"uuid":")" + acme +
                R"(","name":"ACME one","type":"acme","enabled":false,"autoRenew":false,"renewBeforeDays":-5,)"
                R"("directoryUrl":"https://acme.test/dir","email":"e@x.test","dnsProvider":"MANUAL"}]})");
  EXPECT_EQ(Call("GET", "/external-ca/" + est).body,
            R"({"status":"ok","externalCA":{"uuid":")" + est +
                R"(","name":"EST one","type":"est","enabled":true,"autoRenew":false,"renewBeforeDays":30,)"
                R"("est":{"serverUrl":"https://est.test/x","authType":"both","clientCertUuid":"c1","caCertUuid":"ca1"}}})");
  Reply detail = Call("GET", "/external-ca/" + acme);
  for (const char* secret : {"dnsCredentials", "eabKeyId", "eabHmacKey", "accountKey", "username", "password"})
    EXPECT_EQ(detail.body.find(secret), std::string::npos) << secret;

  // The file holds the secrets sealed.
  const json::Value file_est = InFile(est);
  const std::string sealed_pw = Str(*file_est.Find("est"), "password");
  EXPECT_EQ(*decryptSecret(sealed_pw), "pw-1");
  const json::Value file_acme = InFile(acme);
  EXPECT_EQ(*decryptSecret(Str(*file_acme.Find("acme"), "dnsCredentials")), R"({"a":1})");
  EXPECT_EQ(*decryptSecret(Str(*file_acme.Find("acme"), "eabHmacKey")), "hm");

  // An empty password keeps the sealed text; omitted keys clear the
  // certificate references and switch the CA off.
  ASSERT_EQ(Call("PUT", "/external-ca/" + est, R"({"est":{"password":"","serverUrl":"https://est.test/y"}})").status, 200);
  tConfigExternalCA after = Stored(est);
  EXPECT_EQ(after.est->password, sealed_pw);
  EXPECT_EQ(after.est->serverUrl, "https://est.test/y");
  EXPECT_EQ(after.est->username, "u");
  EXPECT_EQ(after.est->caCertUuid, "");
  EXPECT_EQ(after.est->clientCertUuid, "");
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.name, "EST one");
  EXPECT_EQ(after.renewBeforeDays, 30);
  ASSERT_EQ(Call("PUT", "/external-ca/" + est, R"({"enabled":true,"est":{"password":"pw-2"}})").status, 200);
  const std::string resealed = Stored(est).est->password;
  EXPECT_NE(resealed, sealed_pw);
  EXPECT_EQ(*decryptSecret(resealed), "pw-2");
  EXPECT_EQ(*decryptSecret(Str(*InFile(est).Find("est"), "password")), "pw-2");

  // An ACME CA given only an EST section: name, switches and days only.
  const tConfigExternalCA acme_before = Stored(acme);
  ASSERT_EQ(Call("PUT", "/external-ca/" + acme,
                 R"({"name":"ACME two","type":"est","enabled":true,"autoRenew":true,"renewBeforeDays":7,)"
                 R"("est":{"serverUrl":"https://elsewhere"}})")
                .status,
            200);
  tConfigExternalCA acme_after = Stored(acme);
  EXPECT_EQ(acme_after.name, "ACME two");
  EXPECT_EQ(acme_after.type, "acme");
  EXPECT_TRUE(acme_after.enabled);
  EXPECT_TRUE(acme_after.autoRenew);
  EXPECT_EQ(acme_after.renewBeforeDays, 7);
  EXPECT_FALSE(acme_after.est.has_value());
  EXPECT_EQ(*lib::ToJSON(*acme_after.acme), *lib::ToJSON(*acme_before.acme));

  // Upper-case uuids match nothing; an unknown delete leaves the file alone.
  std::string upper = est;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Reply r = Call(method, "/external-ca/" + upper, method == std::string("PUT") ? "{}" : "");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, ErrorReply("external CA not found")) << method;
  }
  const std::string file_before = testutil::ReadFile(dir_.Path("config.json"));
  EXPECT_EQ(Call("DELETE", "/external-ca/0c9d7a44-2b1e-4f63-9a55-1d2e3f405060").status, 404);
  EXPECT_EQ(testutil::ReadFile(dir_.Path("config.json")), file_before);
  EXPECT_EQ(Call("DELETE", "/external-ca/" + est).body, R"({"status":"ok","message":"external CA deleted"})");
  EXPECT_TRUE(InFile(est).is_null());
  EXPECT_EQ(Call("GET", "/external-ca/" + est).status, 404);
}

// A secret was given for one server (or DNS provider): it never follows the
// entry to another one unless the same update gives it again.
TEST_F(ExternalCATest, SecretsStayWithTheAddressTheyWereGivenFor) {
  const std::string est = Create(
      R"({"name":"EST bound","type":"est","enabled":true,"est":{"serverUrl":"https://est.test:8443/a",)"
      R"("authType":"basic","username":"u","password":"pw-1"}})");
  const std::string scep = Create(
      R"({"name":"SCEP bound","type":"scep","scep":{"serverUrl":"http://scep.test/cgi","challengePassword":"ch"}})");
  const std::string acme = Create(
      R"({"name":"ACME bound","type":"acme","acme":{"directoryUrl":"https://acme.test/dir","email":"e@x.test",)"
      R"("dnsProvider":"cloudflare","dnsCredentials":"{\"token\":\"t\"}","eabKeyId":"kid","eabHmacKey":"hm"}})");
  struct Case {
    std::string uuid;
    std::string body;
    std::function<std::string(const tConfigExternalCA&)> secret;
    bool kept;
  };
  auto est_pw = [](const tConfigExternalCA& c) { return c.est->password; };
  auto scep_pw = [](const tConfigExternalCA& c) { return c.scep->challengePassword; };
  auto dns = [](const tConfigExternalCA& c) { return c.acme->dnsCredentials; };
  auto eab = [](const tConfigExternalCA& c) { return c.acme->eabHmacKey; };
  const std::vector<Case> cases = {
      {est, R"({"est":{"serverUrl":"HTTPS://EST.test:8443/other/path"}})", est_pw, true},
      {est, R"({"est":{"serverUrl":"https://est.test:9443/a"}})", est_pw, false},
      {est, R"({"est":{"serverUrl":"https://est.test:8443/a","password":"pw-2"}})", est_pw, true},
      {est, R"({"est":{"serverUrl":"http://est.test:8443/a"}})", est_pw, false},
      {scep, R"({"scep":{"serverUrl":"http://scep.test:80/other"}})", scep_pw, true},
      {scep, R"({"scep":{"serverUrl":"http://elsewhere.test/cgi"}})", scep_pw, false},
      {acme, R"({"acme":{"directoryUrl":"https://acme.test/dir2"}})", eab, true},
      {acme, R"({"acme":{"directoryUrl":"https://other.test/dir"}})", eab, false},
      {acme, R"({"acme":{"dnsProvider":"cloudflare"}})", dns, true},
      {acme, R"({"acme":{"dnsProvider":"MANUAL"}})", dns, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts from an entry that holds its secrets.
    if (c.uuid == est) {
      ASSERT_EQ(Call("PUT", "/external-ca/" + est,
                     R"({"est":{"serverUrl":"https://est.test:8443/a","password":"pw-1"}})").status, 200);
    } else if (c.uuid == scep) {
      ASSERT_EQ(Call("PUT", "/external-ca/" + scep,
                     R"({"scep":{"serverUrl":"http://scep.test/cgi","challengePassword":"ch"}})").status, 200);
    } else {
      ASSERT_EQ(Call("PUT", "/external-ca/" + acme,
                     R"({"acme":{"directoryUrl":"https://acme.test/dir","dnsProvider":"cloudflare",)"
                     R"("dnsCredentials":"{\"token\":\"t\"}","eabHmacKey":"hm"}})").status, 200);
    }
    ASSERT_FALSE(c.secret(Stored(c.uuid)).empty());
    ASSERT_EQ(Call("PUT", "/external-ca/" + c.uuid, c.body).status, 200);
    EXPECT_EQ(!c.secret(Stored(c.uuid)).empty(), c.kept);
  }
}

// Fields that an empty value leaves as stored: given as "" (or 0) they are
// emptied, left out they stay.
TEST_F(ExternalCATest, AnUpdateCanEmptyFieldsThatAnOmittedKeyKeeps) {
  const std::string est = Create(
      R"({"name":"E","type":"est","est":{"serverUrl":"https://est.test/a","authType":"basic","username":"u"}})");
  const std::string acme = Create(
      R"({"name":"A","type":"acme","acme":{"directoryUrl":"https://acme.test/dir","email":"a@b.test",)"
      R"("dnsProvider":"MANUAL","dnsPropagation":90,"eabKeyId":"kid"}})");
  const std::string scep = Create(
      R"({"name":"S","type":"scep","scep":{"serverUrl":"https://scep.test/cgi","caIdentifier":"ca-id"}})");
  struct Case {
    std::string uuid, filled, field;
    std::function<std::string(const tConfigExternalCA&)> value;
    std::string stored;
  };
  auto user = [](const tConfigExternalCA& c) { return c.est->username; };
  auto kid = [](const tConfigExternalCA& c) { return c.acme->eabKeyId; };
  auto wait = [](const tConfigExternalCA& c) { return std::to_string(c.acme->dnsPropagation); };
  auto caid = [](const tConfigExternalCA& c) { return c.scep->caIdentifier; };
  const std::vector<Case> cases = {
      {est, R"({"est":{"username":"u"}})", R"("username":"")", user, "u"},
      {acme, R"({"acme":{"eabKeyId":"kid"}})", R"("eabKeyId":"")", kid, "kid"},
      {acme, R"({"acme":{"dnsPropagation":90}})", R"("dnsPropagation":0)", wait, "90"},
      {scep, R"({"scep":{"caIdentifier":"ca-id"}})", R"("caIdentifier":"")", caid, "ca-id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string section = c.uuid == est ? "est" : c.uuid == acme ? "acme" : "scep";
    ASSERT_EQ(Call("PUT", "/external-ca/" + c.uuid, c.filled).status, 200);
    ASSERT_EQ(Call("PUT", "/external-ca/" + c.uuid, R"({")" + section + R"(":{}})").status, 200);
    EXPECT_EQ(c.value(Stored(c.uuid)), c.stored);  // left out: kept
    ASSERT_EQ(Call("PUT", "/external-ca/" + c.uuid, R"({")" + section + R"(":{)" + c.field + "}}").status, 200);
    EXPECT_EQ(c.value(Stored(c.uuid)), c.uuid == acme && c.stored == "90" ? "0" : "");
  }
}

// Only a test that registered the account keeps the key it made.
TEST_F(ExternalCATest, AFailedACMETestStoresNoAccountKey) {
  const int closed = kestova::testing::FreePort();
  const std::string ca = Create(lib::Sprintf(
      R"({"name":"Nowhere","type":"acme","enabled":true,"acme":{"directoryUrl":"https://127.0.0.1:%d/dir",)"
      R"("email":"ops@example.test","dnsProvider":"MANUAL"}})",
      closed));
  Reply test = Call("POST", "/external-ca/" + ca + "/test");
  EXPECT_EQ(test.status, 200);
  EXPECT_THAT(Str(Parse(test), "message"), StartsWith("ACME connection test failed: "));
  EXPECT_EQ(Stored(ca).acme->accountKey, "");
  EXPECT_EQ(InFile(ca).Find("acme")->Find("accountKey"), nullptr);
}

// The password was given for the first server; the second one, reached
// after only the address changed, never sees it nor a login at all.
TEST_F(ExternalCATest, AnESTServerAtANewAddressGetsNoCredentials) {
  est::testing::ESTFake first({.Username = "u", .Password = "pw-1"});
  est::testing::ESTFake second;
  const std::string first_root = StoreCertificate("first root", *encodeCertificatePEM(first.Roots()[0]));
  const std::string second_root = StoreCertificate("second root", *encodeCertificatePEM(second.Roots()[0]));
  const std::string ca = Create(lib::Sprintf(
      R"({"name":"EST moving","type":"est","enabled":true,"est":{"serverUrl":%q,"authType":"basic",)"
      R"("username":"u","password":"pw-1","caCertUuid":%q}})",
      first.URL(), first_root));
  ASSERT_EQ(Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"first-host"})").status, 200);
  auto authorization = [](const testutil::RecordedRequest& r) {
    for (const auto& [name, value] : r.Header) {
      if (lib::EqualFoldAscii(name, "Authorization")) return value;
    }
    return std::string();
  };
  ASSERT_FALSE(first.Requests().empty());
  EXPECT_EQ(authorization(first.Requests().back()), "Basic " + lib::Base64Encode("u:pw-1"));

  ASSERT_EQ(Call("PUT", "/external-ca/" + ca,
                 lib::Sprintf(R"({"enabled":true,"est":{"serverUrl":%q,"caCertUuid":%q}})", second.URL(), second_root))
                .status,
            200);
  EXPECT_EQ(Stored(ca).est->password, "");
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/test").body,
            R"({"status":"ok","message":"EST connection successful","caCertCount":2})");
  Reply second_request = Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"second-host"})");
  ASSERT_EQ(second_request.status, 200) << second_request.body;
  ASSERT_GE(second.Requests().size(), 2u);
  for (const testutil::RecordedRequest& r : second.Requests()) {
    SCOPED_TRACE(r.Target);
    EXPECT_EQ(authorization(r), "");
  }
}

// A login in the clear would be readable on the way: refused before any
// request, by the test and by a certificate request alike.
TEST_F(ExternalCATest, ESTCredentialsAreNeverSentOverPlainHTTP) {
  testutil::HTTPFake plain;
  const std::string refusal = "EST credentials are never sent over plain http: use an https server address";
  struct Case {
    std::string est;
  };
  const Case cases[] = {
      {lib::Sprintf(R"("serverUrl":%q,"authType":"basic","username":"u","password":"pw")", plain.URL("/est"))},
      {lib::Sprintf(R"("serverUrl":%q,"authType":"both","password":"pw")", plain.URL("/est"))},
      {lib::Sprintf(R"("serverUrl":" HTTP://127.0.0.1:%s","authType":"basic","username":"u")",
                    plain.URL("/est").substr(std::string("http://127.0.0.1:").size()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.est);
    const std::string ca = Create(R"({"name":"Plain","type":"est","enabled":true,"est":{)" + c.est + "}}");
    EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/test").body, ErrorReply(refusal));
    Reply req = Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"h"})");
    EXPECT_EQ(req.status, 500);
    EXPECT_EQ(req.body, ErrorReply(refusal));
  }
  EXPECT_TRUE(plain.Requests().empty());
  // Without a login, plain http is the administrator's choice.
  const std::string open = Create(lib::Sprintf(
      R"({"name":"Open","type":"est","enabled":true,"est":{"serverUrl":%q,"authType":"basic"}})", plain.URL("/est")));
  EXPECT_THAT(Call("POST", "/external-ca/" + open + "/test").body, HasSubstr("EST connection test failed: "));
  EXPECT_FALSE(plain.Requests().empty());
}

TEST_F(ExternalCATest, AFailedSaveChangesNothing) {
  const std::string est = Create(R"({"name":"kept","type":"est","enabled":true,"est":{"serverUrl":"https://a"}})");
  const std::string list_before = Call("GET", "/external-ca").body;
  // config.json as a folder that is not empty: the rename over it fails.
  std::filesystem::remove(dir_.Path("config.json"));
  std::filesystem::create_directories(dir_.Path("config.json/blocked"));
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"POST", "/external-ca", R"({"name":"new","type":"est","est":{"serverUrl":"https://b"}})"},
      {"PUT", "/external-ca/" + est, R"({"name":"renamed"})"},
      {"DELETE", "/external-ca/" + est, ""},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.method;
    EXPECT_THAT(Str(Parse(r), "message"), StartsWith("failed to save configuration: ")) << c.method;
    EXPECT_EQ(Call("GET", "/external-ca").body, list_before) << c.method;
  }
  // A later save writes none of the refused changes.
  std::filesystem::remove_all(dir_.Path("config.json"));
  ASSERT_TRUE(cfg_.Save().ok());
  EXPECT_EQ(Str(InFile(est), "name"), "kept");
}

TEST_F(ExternalCATest, Catalogues) {
  Reply providers = Call("GET", "/dns-providers");
  ASSERT_EQ(providers.status, 200);
  std::vector<std::string> names;
  const json::Value provider_list = Parse(providers);
  for (const json::Value& p : provider_list.Find("providers")->as_array()) {
    names.push_back(Str(p, "name"));
    EXPECT_TRUE(p.Find("schema") != nullptr && p.Find("schema")->is_object());
  }
  EXPECT_THAT(names, ElementsAre("MANUAL", "WEBHOOK", "CLOUDFLARE", "AZURE", "AWS", "GCLOUD", "DIGITALOCEAN", "HETZNER",
                                 "OVH", "IONOS", "NETCUP", "WEDOS", "ACTIVE24", "WEBSUPPORT", "LINODE", "CPANEL",
                                 "RFC2136", "POWERDNS", "INFOBLOX"));

  json::Value servers = Parse(Call("GET", "/acme-servers"));
  std::vector<std::string> rows;
  for (const json::Value& s : servers.Find("servers")->as_array()) {
    rows.push_back(Str(s, "name") + (s.Find("requireEab")->as_bool() ? " eab" : "") +
                   (s.Find("isFree")->as_bool() ? " free" : ""));
    EXPECT_THAT(Str(s, "url"), StartsWith("https://"));
  }
  ASSERT_THAT(rows, SizeIs(8));
  EXPECT_EQ(rows[0], "Let's Encrypt free");
  EXPECT_EQ(rows[1], "ZeroSSL free");
  EXPECT_EQ(rows[2], "Google Trust Services free");
  EXPECT_THAT(rows[3], ::testing::EndsWith(" (free) free"));
  EXPECT_THAT(std::vector<std::string>(rows.begin() + 4, rows.end()),
              ElementsAre("DigiCert eab", "Sectigo (DV) eab", "Sectigo (OV) eab", "GlobalSign eab"));

  // The store's CAs first (not revoked, with the CA flag), then the list.
  ASSERT_EQ(Exchange(port_, "POST", "/api/v1/certificate/generate-ca", R"({"name":"Kestova Local CA"})").status, 200);
  std::string local;
  for (const tStoredCertificate& c : store_->getCertificates())
    if (c.Name == "Kestova Local CA") local = c.UUID;
  ASSERT_EQ(Exchange(port_, "POST", "/api/v1/certificate/sign", R"({"caUUID":")" + local + R"(","name":"leaf"})").status,
            200);
  ASSERT_EQ(Exchange(port_, "POST", "/api/v1/certificate/generate-ca", R"({"name":"Old CA"})").status, 200);
  for (tStoredCertificate& c : store_->getCertificates()) {
    if (c.Name != "Old CA") continue;
    c.Revoked = true;
    ASSERT_TRUE(store_->setCertificate(c).ok());
  }
  const std::string scep = Create(R"({"name":"S","type":"scep","enabled":true,"scep":{"serverUrl":"http://s"}})");
  json::Value cas = Parse(Call("GET", "/cas"));
  const auto& all = cas.Find("cas")->as_array();
  ASSERT_THAT(all, SizeIs(2));
  EXPECT_EQ(Str(all[0], "uuid"), local);
  EXPECT_EQ(Str(all[0], "caType"), "local");
  EXPECT_THAT(Str(all[0], "subject"), StartsWith("Kestova Local CA"));
  EXPECT_TRUE(all[0].Find("isLocal")->as_bool());
  EXPECT_EQ(Str(all[0], "validFrom").size(), 10u);
  EXPECT_EQ(Str(all[1], "uuid"), scep);
  EXPECT_EQ(Str(all[1], "caType"), "scep");
  EXPECT_EQ(Str(all[1], "serverUrl"), "http://s");
  EXPECT_FALSE(all[1].Find("isLocal")->as_bool());
}

TEST_F(ExternalCATest, ACMETestStoresTheAccountKeyAndRequestsCertificates) {
  NeedACME();
  const std::string ca = Create(ACMEBody("Pebble", "RFC2136"));
  Reply test = Call("POST", "/external-ca/" + ca + "/test");
  EXPECT_EQ(test.body, R"({"status":"ok","message":"ACME connection successful, account registered"})")
      << pebble_->Log();
  const std::string key = Str(*InFile(ca).Find("acme"), "accountKey");
  EXPECT_THAT(*decryptSecret(key), StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  json::Value cas = Parse(Call("GET", "/cas"));
  EXPECT_TRUE(cas.Find("cas")->as_array().back().Find("hasAccountKey")->as_bool());
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/test").status, 200);
  EXPECT_EQ(Stored(ca).acme->accountKey, key);  // no new key

  struct Refusal {
    std::string body;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"domains":["*."]})", "invalid DNS name format: "},
      {R"({"domains":["a.example.test",")" + std::string(250, 'a') + R"(.tst"]})",
       "DNS name too long (max 253 characters)"},
      {R"({"domains":[]})", ""},
  };
  for (const Refusal& r : refusals) {
    Reply got = Call("POST", "/external-ca/" + ca + "/request", r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    if (r.message.empty()) EXPECT_THAT(Str(Parse(got), "message"), StartsWith("invalid request: "));
    else EXPECT_EQ(got.body, ErrorReply(r.message));
  }

  Reply issued = Call("POST", "/external-ca/" + ca + "/request",
                      R"({"domains":["a.example.test","b.example.test","c.example.test"],"autoRenew":true})");
  ASSERT_EQ(issued.status, 200) << issued.body << "\n" << pebble_->Log() << "\nknotd:\n" << knot_->Log();
  json::Value v = Parse(issued);
  EXPECT_EQ(Str(v, "status"), "OK");
  EXPECT_EQ(Str(v, "message"), "certificate obtained successfully");
  auto record = store_->getCertificate(Str(v, "certificateUuid"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Name, "a.example.test (+2)");
  EXPECT_THAT(record->Domains, ElementsAre("a.example.test", "b.example.test", "c.example.test"));
  EXPECT_EQ(record->ExternalCAUUID, ca);
  EXPECT_EQ(record->KeyAlgorithm, "ecdsa-p256");
  EXPECT_TRUE(record->AutoRenew);
  auto material = record->decodedMaterial();
  ASSERT_TRUE(material.ok());
  EXPECT_THAT(material->key, StartsWith("-----BEGIN EC PRIVATE KEY-----"));

  // Disabled: no request, but a test.
  ASSERT_EQ(Call("PUT", "/external-ca/" + ca, R"({"enabled":false})").status, 200);
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/request", R"({"domains":["d.example.test"]})").body,
            ErrorReply("external CA is disabled"));
  EXPECT_EQ(Str(Parse(Call("POST", "/external-ca/" + ca + "/test")), "status"), "ok");
}

TEST_F(ExternalCATest, ManualACMEOrdersWaitAndContinue) {
  NeedACME();
  const std::string ca = Create(ACMEBody("Manual", "MANUAL"));
  const std::string other = Create(ACMEBody("Other", "MANUAL"));
  Reply r = Call("POST", "/external-ca/" + ca + "/request", R"({"domains":["m1.example.test","m2.example.test"],"autoRenew":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << pebble_->Log();
  json::Value v = Parse(r);
  EXPECT_EQ(Str(v, "status"), "PENDING");
  EXPECT_EQ(Str(v, "message"), "manual DNS verification required");
  const json::Value& pending = *v.Find("pending");
  EXPECT_EQ(Str(pending, "domain"), "m1.example.test");
  EXPECT_EQ(Str(pending, "recordName"), "_acme-challenge.m1.example.test.");
  auto expires = lib::ParseRFC3339(Str(pending, "expiresAt"));
  EXPECT_TRUE(expires.ok());
  const auto& challenges = v.Find("challenges")->as_array();
  ASSERT_THAT(challenges, SizeIs(2));
  EXPECT_EQ(Str(challenges[1], "domain"), "m2.example.test");
  const std::string id = Str(pending, "requestId");
  EXPECT_TRUE(store_->getCertificates().empty());

  const std::string unknown = ErrorReply("pending order not found");
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/request/MANUAL-none-1/continue").body, unknown);
  EXPECT_EQ(Call("POST", "/external-ca/" + other + "/request/" + id + "/continue").body, unknown);
  EXPECT_EQ(Call("POST", "/external-ca/not-a-uuid/request/" + id + "/continue").status, 400);

  for (const json::Value& c : challenges) {
    lib::Status st = acme::DNSClient::UpdateTXT(knot_->Address(), "example.test.", Str(c, "recordName"),
                                                Str(c, "recordValue"), 60, acme::UpdateAction::kAdd,
                                                acme::TSIGKey{knot_->KeyName(), knot_->Secret(), "hmac-sha256"}, 5s);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Reply done = Call("POST", "/external-ca/" + ca + "/request/" + id + "/continue");
  ASSERT_EQ(done.status, 200) << done.body << "\n" << pebble_->Log();
  json::Value d = Parse(done);
  EXPECT_EQ(Str(d, "status"), "OK");
  EXPECT_EQ(Str(d, "message"), "certificate obtained successfully");
  auto record = store_->getCertificate(Str(d, "certificateUuid"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Name, "m1.example.test (+1)");
  EXPECT_EQ(record->ExternalCAUUID, ca);
  EXPECT_TRUE(record->AutoRenew);  // as the request asked
  // Completed once.
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/request/" + id + "/continue").body, unknown);
}

TEST_F(ExternalCATest, ESTTestAndRequest) {
  est::testing::ESTFake fake({.Username = "u", .Password = "p"});
  const std::string root = StoreCertificate("EST root", *encodeCertificatePEM(fake.Roots()[0]));
  const std::string ca = Create(lib::Sprintf(
      R"({"name":"EST","type":"est","enabled":true,"est":{"serverUrl":%q,"authType":"basic","username":"u",)"
      R"("password":"p","caCertUuid":%q,"clientCertUuid":"0c9d7a44-2b1e-4f63-9a55-1d2e3f405060"}})",
      fake.URL(), root));
  (void)Notifications(1);
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/test").body,
            R"({"status":"ok","message":"EST connection successful","caCertCount":2})");

  struct Refusal {
    std::string body, message;
  };
  const Refusal refusals[] = {
      {R"({"commonName":")" + std::string(65, 'h') + R"("})", "common name too long (max 64 characters)"},
      {"{\"commonName\":\"\xC4\x8C\xC3\xA1p\"}", "common name contains invalid characters"},
      {R"({"commonName":"h","dnsNames":["ok.test","bad_name"]})", "invalid DNS name format: bad_name"},
      {R"({"commonName":"h","ipAddresses":["1.2.3"]})", "invalid IP address: 1.2.3"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/request", r.body).body,
                                              ErrorReply(r.message));

  Reply r = Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"counter-7.example.test"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = Parse(r);
  EXPECT_EQ(Str(v, "message"), "certificate obtained successfully via EST");
  auto record = store_->getCertificate(Str(v, "certificateUuid"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Name, "counter-7.example.test");
  EXPECT_THAT(record->Domains, ElementsAre("counter-7.example.test"));
  EXPECT_EQ(record->KeyAlgorithm, "ecdsa-p256");
  EXPECT_EQ(record->ExternalCAUUID, ca);
  EXPECT_EQ(record->IssuerUUID, "");
  EXPECT_FALSE(record->IsCA);
  EXPECT_THAT(Notifications(1), ElementsAre(R"({"type":"certificates_refresh"})"));

  // The trust anchor gone: the test says so with 200.
  ASSERT_TRUE(store_->DeleteCertificate(root).ok());
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/test").body, ErrorReply("CA certificate not found"));
}

TEST_F(ExternalCATest, ESTClientCertificateSetUp) {
  est::testing::ESTFake fake({.RequireClientCert = true});
  auto client = fake.IssueClientCert("counter-7");
  tStoredCertificate with_key;
  with_key.UUID = *lib::generateUUID();
  with_key.Name = "client";
  ASSERT_TRUE(with_key
                  .updateSelectedCertificate(*encodeCertificatePEM(client.Certificate),
                                             *encodePrivateKeyToPEM(client.Key), nullptr)
                  .ok());
  ASSERT_TRUE(store_->setCertificate(with_key).ok());
  const std::string keyless = StoreCertificate("keyless", *encodeCertificatePEM(client.Certificate));
  const std::string root = StoreCertificate("root", *encodeCertificatePEM(fake.Roots()[0]));
  // From an intermediate that the service does not trust: stored with its
  // chain, which must go out with it.
  auto chained_client = fake.IssueClientCertThroughIntermediate("counter-8");
  tStoredCertificate chained;
  chained.UUID = *lib::generateUUID();
  chained.Name = "chained client";
  ASSERT_TRUE(chained
                  .updateSelectedCertificate(*encodeCertificatePEM(chained_client.Certificate) +
                                                 *encodeCertificatePEM(chained_client.Chain[0]),
                                             *encodePrivateKeyToPEM(chained_client.Key), nullptr)
                  .ok());
  ASSERT_TRUE(store_->setCertificate(chained).ok());
  struct Case {
    std::string authType, clientCert;
    std::string testReply;
    int requestStatus;  // of a request with the same settings
  };
  const Case cases[] = {
      {"certificate", with_key.UUID, R"({"status":"ok","message":"EST connection successful","caCertCount":2})", 200},
      {"certificate", chained.UUID, R"({"status":"ok","message":"EST connection successful","caCertCount":2})", 200},
      {"certificate", keyless, ErrorReply("client certificate has no private key"), 400},
      {"certificate", "0c9d7a44-2b1e-4f63-9a55-1d2e3f405060", ErrorReply("client certificate not found"), 400},
      // "basic" ignores the stored certificate, which the service wants.
      {"basic", with_key.UUID, "", 500},
  };
  for (const Case& c : cases) {
    const std::string ca = Create(lib::Sprintf(
        R"({"name":"E","type":"est","enabled":true,"est":{"serverUrl":%q,"authType":%q,"clientCertUuid":%q,)"
        R"("caCertUuid":%q}})",
        fake.URL(), c.authType, c.clientCert, root));
    Reply test = Call("POST", "/external-ca/" + ca + "/test");
    EXPECT_EQ(test.status, 200) << c.authType;
    if (!c.testReply.empty()) { EXPECT_EQ(test.body, c.testReply) << c.authType; }
    Reply req = Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"h"})");
    EXPECT_EQ(req.status, c.requestStatus) << c.authType << " " << req.body;
  }
}

TEST_F(ExternalCATest, SCEPHeldRequestKeepsItsKeyForTheImport) {
  scep::testing::SCEPFake fake;
  const std::string ca = Create(lib::Sprintf(
      R"({"name":"SCEP","type":"scep","enabled":true,"scep":{"serverUrl":%q,"challengePassword":"stored"}})",
      fake.URL()));
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"h","keyAlgorithm":"ecdsa-p256"})").body,
            ErrorReply("SCEP requires RSA keys (rsa-2048 or rsa-4096)"));

  Reply issued = Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"issued-host"})");
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(Str(Parse(issued), "message"), "certificate obtained successfully via SCEP");
  auto got = store_->getCertificate(Str(Parse(issued), "certificateUuid"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->KeyAlgorithm, "rsa-2048");

  fake.SetReply(scep::testing::Reply::kPending);
  Reply held = Call("POST", "/external-ca/" + ca + "/request", R"({"commonName":"held-host","challengePassword":"own"})");
  ASSERT_EQ(held.status, 200) << held.body;
  json::Value v = Parse(held);
  EXPECT_EQ(Str(v, "status"), "PENDING");
  EXPECT_EQ(Str(v, "message"), "Certificate request is pending manual approval on the SCEP server");
  ASSERT_THAT(fake.Seen(), SizeIs(2));
  EXPECT_EQ(Str(v, "transactionId"), fake.Seen()[1].TransactionID);
  auto pending = store_->getCertificate(Str(v, "certificateUuid"));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->Name, "held-host");
  EXPECT_EQ(pending->Cert, "");
  EXPECT_EQ(pending->ExternalCAUUID, ca);
  EXPECT_THAT(*decryptSecret(pending->Key), StartsWith("-----BEGIN PRIVATE KEY-----"));

  // The CA approves later: its certificate for the held request completes
  // the record through the import.
  const std::string csr_der = fake.Seen()[1].CSR;
  testutil::WriteFile(dir_.Path("held.der"), csr_der);
  ASSERT_EQ(OpenSSL("req -inform DER -in " + dir_.Path("held.der") + " -out " + dir_.Path("held.csr")).exitCode, 0);
  ASSERT_EQ(OpenSSL("req -x509 -newkey rsa:2048 -nodes -keyout " + dir_.Path("ca.key") + " -out " + dir_.Path("ca.crt") +
                    " -subj /CN=Approving-CA -days 30")
                .exitCode,
            0);
  auto signed_out = OpenSSL("x509 -req -in " + dir_.Path("held.csr") + " -CA " + dir_.Path("ca.crt") + " -CAkey " +
                            dir_.Path("ca.key") + " -CAcreateserial -days 30 -out " + dir_.Path("held.crt"));
  ASSERT_EQ(signed_out.exitCode, 0) << signed_out.output;
  const std::string body = "--KstBoundary\r\nContent-Disposition: form-data; name=\"certificate\"; "
                           "filename=\"signed.crt\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           testutil::ReadFile(dir_.Path("held.crt")) + "\r\n--KstBoundary--\r\n";
  Reply imported = Exchange(port_, "PUT", "/api/v1/certificate/" + pending->UUID + "/import-signed", body, true,
                            "multipart/form-data; boundary=KstBoundary");
  EXPECT_EQ(imported.status, 200) << imported.body;
  auto completed = store_->getCertificate(pending->UUID);
  ASSERT_TRUE(completed.has_value());
  EXPECT_NE(completed->Cert, "");
}

TEST_F(ExternalCATest, SCEPServerTestAndMissingSections) {
  scep::testing::SCEPServer server;
  ASSERT_TRUE(server.error().empty()) << server.error();
  const std::string ca = Create(lib::Sprintf(
      R"({"name":"scepserver","type":"scep","enabled":false,"scep":{"serverUrl":%q,"challengePassword":"s3cret"}})",
      server.URL()));
  Reply r = Call("POST", "/external-ca/" + ca + "/test");
  ASSERT_EQ(r.status, 200);
  json::Value v = Parse(r);
  EXPECT_EQ(Str(v, "status"), "ok") << r.body;
  EXPECT_EQ(Str(v, "message"), "SCEP connection successful");
  EXPECT_FALSE(v.Find("capabilities")->as_array().empty());
  EXPECT_EQ(v.Find("caCertCount")->as_double(), 1);

  // Records edited in the file: a missing section, an unknown type, a
  // secret that cannot be opened.
  {
    std::unique_lock lock(cfg_.lock);
    cfg_.externalCAs.front().scep.reset();
    const tConfigExternalCA edited = cfg_.externalCAs.front();
    tConfigExternalCA typed = edited;
    typed.uuid = "0c9d7a44-2b1e-4f63-9a55-1d2e3f405061";
    typed.type = "ACME";
    cfg_.externalCAs.push_back(typed);
    tConfigExternalCA broken = edited;
    broken.uuid = "0c9d7a44-2b1e-4f63-9a55-1d2e3f405062";
    broken.scep = tConfigSCEP{.serverUrl = server.URL(), .challengePassword = "not sealed"};
    cfg_.externalCAs.push_back(broken);
  }
  EXPECT_EQ(Call("POST", "/external-ca/" + ca + "/test").body, ErrorReply("SCEP configuration is missing"));
  EXPECT_EQ(Call("POST", "/external-ca/0c9d7a44-2b1e-4f63-9a55-1d2e3f405061/test").body,
            ErrorReply("unknown CA type: ACME"));
  Reply broken = Call("POST", "/external-ca/0c9d7a44-2b1e-4f63-9a55-1d2e3f405062/test");
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(Str(Parse(broken), "message"), StartsWith("failed to decrypt challenge password: "));
}

}  // namespace
}  // namespace kestova::server
