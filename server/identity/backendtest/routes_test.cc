// The connection tests and the relay checks behind the real router and
// serve loop, asked over loopback, with a real config.json and system
// database, and local fakes of the eDoklady API (mutual TLS 1.3), the
// Smart-ID API, the MojeID provider, the mObywatel broker and the callback
// relay (HTTPS with the test CA).
#include "server/identity/backendtest/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/json.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/testing/certs.h"
#include "server/identity/edoklady/testing/fake_edoklady.h"
#include "server/identity/edoklady/testing/stored_certificates.h"
#include "server/identity/edoklady/virtual_service.h"
#include "server/identity/mobywatel/client.h"
#include "server/identity/mojeid/client.h"
#include "server/identity/smartid/client.h"
#include "server/identity/smartid/testing/certs.h"
#include "server/identity/smartid/testing/fake_smartid.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using edoklady::testing::Issue;
using edoklady::testing::Issued;
using edoklady::testing::Role;

constexpr char kCertUUID[] = "0a6b0b8e-2222-4222-8222-000000000001";
constexpr char kNoKeyUUID[] = "0a6b0b8e-2222-4222-8222-000000000002";
constexpr char kUnsealedUUID[] = "0a6b0b8e-2222-4222-8222-000000000003";
constexpr char kUnknownUUID[] = "0a6b0b8e-2222-4222-8222-0000000000ff";
constexpr char kGroupUUID[] = "6f1e2d3c-bbbb-4bbb-8bbb-000000000001";
constexpr char kRelayGroupUUID[] = "6f1e2d3c-bbbb-4bbb-8bbb-000000000002";
constexpr char kStoredBrokerKey[] = "stored-broker-key-0123456789";
constexpr char kMachineGUID[] = "4c4c4544-0042-3510-8052-b4c04f4d3232";

// The group with a stored mObywatel key and, when `relay`, a group that
// uses the MojeID callback relay.
std::string ConfigJSON(bool relay, int httpTimeoutSeconds) {
  std::string groups = std::string(R"({"uuid": ")") + kGroupUUID +
                       R"(", "name": "Default", "serverUrl": "http://srv-1:51201",
       "datasourcePlMobywatel": {"apiKey": ")" + kStoredBrokerKey + R"("}})";
  if (relay) {
    groups += std::string(R"(, {"uuid": ")") + kRelayGroupUUID +
              R"(", "name": "Relay", "serverUrl": "http://srv-1:51201", "dataSourceEnabled": ["CZ_MOJEID"],
       "datasourceCzMojeId": {"useRelayServer": true, "clientId": "relay-client"}})";
  }
  return R"({"grpcServerPort": 51201, "timeouts": {"httpClientDefaultSeconds": )" +
         std::to_string(httpTimeoutSeconds) + R"(}, "groups": [)" + groups + "]}";
}

json::Value Parsed(const kestova::testing::RoutedReply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

std::string Header(const testutil::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Header)
    if (lib::AsciiLower(k) == lib::AsciiLower(name)) return v;
  return "";
}

// Holds the requests that pass it until it opens.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testutil::kWaitLimit, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

class BackendTestRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Issued(Issue("Backend Test CA", Role::kCA, nullptr));
    server_ = new Issued(Issue("127.0.0.1", Role::kServer, ca_));
    client_ = new Issued(Issue("counter-client", Role::kClient, ca_));
    smartidCA_ = new smartid::testing::Made(
        smartid::testing::MakeCertificate({.subject = {{"CN", V_ASN1_UTF8STRING, "TLS Test CA"}}, .ca = true, .rsa = false}, nullptr));
    smartidServer_ = new smartid::testing::Made(smartid::testing::MakeCertificate(
        {.subject = {{"CN", V_ASN1_UTF8STRING, "127.0.0.1"}}, .rsa = false, .ipSAN = "127.0.0.1"}, smartidCA_));
  }

  BackendTestRoutesTest()
      : edoklady_({.CertPEM = server_->certPEM, .KeyPEM = server_->keyPEM, .ClientCAPEM = ca_->certPEM}),
        smartid_({.CertPEM = smartidServer_->PEM(), .KeyPEM = smartidServer_->KeyPEM()}),
        relay_({.CertPEM = server_->certPEM, .KeyPEM = server_->keyPEM}) {}

  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    edoklady::SetSettings({.Endpoint = edoklady_.Endpoint(), .RootsPEM = ca_->certPEM});
    edoklady::ForgetVirtualServices();
    edoklady_.AddCounter("KST-PC001");
    smartid::SetSettings({.DemoEndpoint = smartid_.Endpoint(), .ProductionEndpoint = smartid_.Endpoint(),
                          .RootsPEM = smartidCA_->PEM()});
    mojeid::SetSettings({.Endpoint = provider_.URL("")});
    mobywatel::SetDefaultBaseURL(defaultBroker_.URL(""));

    ASSERT_TRUE(certs_.status().ok()) << certs_.status().message();
    ASSERT_TRUE(certs_.Put(kCertUUID, client_->certPEM + ca_->certPEM, client_->keyPEM).ok());
    ASSERT_TRUE(certs_.Put(kNoKeyUUID, client_->certPEM, "").ok());
    ASSERT_TRUE(certs_.Put(kUnsealedUUID, client_->certPEM, client_->keyPEM, /*sealed=*/false).ok());

    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path(), nullptr, log_.logger.get());
    cfg_.env->mojeid_relay_endpoint = relay_.URL("");
    cfg_.env->machine_guid = [] { return std::string(kMachineGUID); };
    Configure(true, 30);

    BackendTestRoutesOptions o;
    o.config = &cfg_;
    o.store = certs_.store();
    o.logger = log_.logger.get();
    o.relayRootsPEM = ca_->certPEM;
    HandlerRegistry handlers;
    // Each handler as the routes have it, with the contexts of its requests kept.
    for (auto& [name, h] : BackendTestHandlers(std::move(o))) {
      handlers.Register(name, [this, h = h](Request& req, Response& res) {
        {
          std::lock_guard lock(contexts_mu_);
          contexts_.push_back(req.Context());
        }
        h(req, res);
      });
    }
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");
    ro.checkSession = [](Request&, Response&) {};
    ro.env.appLog = log_.logger.get();
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  void TearDown() override {
    gate_.Open();
    served_.reset();
    edoklady::SetSettings({});
    edoklady::ForgetVirtualServices();
    smartid::SetSettings({});
    mojeid::SetSettings({});
    mobywatel::SetDefaultBaseURL("");
  }

  // Writes config.json and loads it as the running server does.
  void Configure(bool relay, int httpTimeoutSeconds) {
    testutil::WriteFile(dir_.Path("config.json"), ConfigJSON(relay, httpTimeoutSeconds));
    ASSERT_TRUE(cfg_.LoadShared().ok());
  }

  kestova::testing::RoutedReply Post(const std::string& path, const std::string& body,
                                     const std::string& contentType = "application/json") {
    return served_->Send("POST", "/api/v1/test/backend/" + path, body, contentType);
  }
  kestova::testing::RoutedReply Get(const std::string& path) { return served_->Send("GET", "/api/v1" + path); }

  // Sends a test request on a connection of its own, which stays open
  // until the returned descriptor is closed.
  int Begin(const std::string& path, const std::string& body) {
    const int fd = kestova::testing::ConnectTCP("127.0.0.1", port_);
    const std::string raw = "POST /api/v1/test/backend/" + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    return fd;
  }
  lib::ContextPtr LastContext() {
    std::lock_guard lock(contexts_mu_);
    return contexts_.empty() ? nullptr : contexts_.back();
  }

  std::string InstallationID() {
    std::shared_lock lock(cfg_.lock);
    return cfg_.InstallationID;
  }

  static inline Issued* ca_ = nullptr;
  static inline Issued* server_ = nullptr;
  static inline Issued* client_ = nullptr;
  static inline smartid::testing::Made* smartidCA_ = nullptr;
  static inline smartid::testing::Made* smartidServer_ = nullptr;

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  Gate gate_;  // outlives the fakes whose handlers wait at it
  std::mutex contexts_mu_;
  std::vector<lib::ContextPtr> contexts_;  // guarded by contexts_mu_
  edoklady::testing::FakeEDoklady edoklady_;
  smartid::testing::FakeSmartID smartid_;
  testutil::HTTPFake provider_;
  testutil::HTTPFake defaultBroker_;
  testutil::HTTPFake testBroker_;
  testutil::HTTPFake relay_;
  edoklady::testing::StoredCertificates certs_{dir_.path()};
  tConfig cfg_;
  int port_ = kestova::testing::FreePort();
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

// eDoklady ---------------------------------------------------------------

TEST_F(BackendTestRoutesTest, EDokladyRefusesWithErrorObjects) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 400, "missing certificate UUID"},
      {std::string(R"({"certificate":")") + kUnknownUUID + "\"}", 404, "certificate not found"},
      {std::string(R"({"certificate":")") + kNoKeyUUID + "\"}", 500, "error while loading TLS certificate"},
      {std::string(R"({"certificate":")") + kUnsealedUUID + "\"}", 500, "error while decoding certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post("eDokladyCZ", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}");
  }
  EXPECT_TRUE(edoklady_.Requests().empty());
}

TEST_F(BackendTestRoutesTest, EDokladyTestsTheStoredCertificateOverTLS13) {
  auto r = Post("eDokladyCZ", std::string(R"({"certificate":")") + kCertUUID + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Parsed(r);
  ASSERT_NE(v.Find("success"), nullptr) << r.body;
  EXPECT_TRUE(v.Find("success")->as_bool()) << r.body;
  const json::Value* tls = v.Find("tlsInfo");
  ASSERT_NE(tls, nullptr) << r.body;
  EXPECT_EQ(Str(*tls, "tlsVersion"), "TLS 1.3");
  EXPECT_EQ(Str(*tls, "clientCertCN"), "counter-client");
  ASSERT_FALSE(edoklady_.Requests().empty());
  EXPECT_EQ(edoklady_.Requests().front().PeerCommonName, "counter-client");
  EXPECT_THAT(log_.text(), HasSubstr("API-TestBackendEDokladyCZ connection test completed, success: true"));
}

// MojeID -----------------------------------------------------------------

TEST_F(BackendTestRoutesTest, MojeIDRefusesEmptyKeysWithTheFormTexts) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"{}", "Client ID je povinný pro test spojení. Vyplňte Client ID ve formuláři."},
      {R"({"redirectUrl":"https://kst.example/cb"})",
       "Client ID je povinný pro test spojení. Vyplňte Client ID ve formuláři."},
      {R"({"clientId":"kst"})", "Redirect URL je povinná pro test spojení. Vyplňte Redirect URL ve formuláři."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Post("mojeIDCZ", c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"success\":false,\"message\":\"" + c.message + "\"}");
  }
  EXPECT_TRUE(provider_.Requests().empty());
}

TEST_F(BackendTestRoutesTest, MojeIDTestsTheProviderWithTheTypedClient) {
  provider_.Answer(std::string(mojeid::kDiscoveryPath), {.Status = 200, .Body = "{}"});
  provider_.Answer(std::string(mojeid::kAuthorizationPath), {.Status = 200, .Body = "login"});
  auto r = Post("mojeIDCZ", R"({"clientId":"kst-client","redirectUrl":"https://kst.example/cb"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Parsed(r).Find("success")->as_bool()) << r.body;
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].Target, HasSubstr("client_id=kst-client"));
  EXPECT_THAT(reqs[1].Target, HasSubstr("redirect_uri=https%3A%2F%2Fkst.example%2Fcb"));
}

// mObywatel --------------------------------------------------------------

TEST_F(BackendTestRoutesTest, MobywatelLogsTheKeyMasked) {
  testBroker_.Answer("/v1/health", {.Status = 200, .Body = "{}"});
  const std::string url = testBroker_.URL("");
  struct Case {
    std::string key, logged;
  } cases[] = {
      {"abcdef", "***masked***"},
      {"k1k2" + std::string(32, 'x') + "z9z8", "k1k2...z9z8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = Post("mobywatelPL", R"({"apiKey":")" + c.key + R"(","serverUrl":")" + url + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(testutil::LoggedAt(log_.text(), "INFO",
                                   "API-TestBackendMobywatelPL testing connection with API key: " + c.logged + "\x1B"));
    EXPECT_THAT(log_.text(), Not(HasSubstr(c.key)));
  }
}

TEST_F(BackendTestRoutesTest, MobywatelTestsTheGivenBrokerAndReportsNoAPIVersion) {
  testBroker_.Answer("/v1/health", {.Status = 200, .Body = R"({"status":"ok","version":"1.4"})"});
  auto r = Post("mobywatelPL", R"({"apiKey":"typed-key-0123456789","serverUrl":")" + testBroker_.URL("") + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Parsed(r);
  EXPECT_TRUE(v.Find("success")->as_bool()) << r.body;
  EXPECT_NE(v.Find("responseTime"), nullptr) << r.body;
  EXPECT_EQ(v.Find("apiVersion"), nullptr) << r.body;
  ASSERT_EQ(testBroker_.Requests().size(), 1u);
  EXPECT_EQ(Header(testBroker_.Requests()[0], "Authorization"), "Bearer typed-key-0123456789");
  EXPECT_TRUE(defaultBroker_.Requests().empty());
}

TEST_F(BackendTestRoutesTest, MobywatelWithoutServerURLTestsTheDefaultBroker) {
  defaultBroker_.Answer("/v1/health", {.Status = 401, .Body = "{}"});
  auto r = Post("mobywatelPL", R"({"apiKey":"typed-key-0123456789"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(Parsed(r), "message"), "Neplatný API klíč. Zkontrolujte konfiguraci.");
  EXPECT_EQ(defaultBroker_.Requests().size(), 1u);
}

TEST_F(BackendTestRoutesTest, MobywatelTakesTheMaskedKeyFromTheNamedGroup) {
  testBroker_.Answer("/v1/health", {.Status = 200, .Body = "{}"});
  const std::string url = testBroker_.URL("");
  auto r = Post("mobywatelPL",
                R"({"apiKey":"********","groupUuid":")" + std::string(kGroupUUID) + R"(","serverUrl":")" + url + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(testBroker_.Requests().size(), 1u);
  EXPECT_EQ(Header(testBroker_.Requests()[0], "Authorization"), std::string("Bearer ") + kStoredBrokerKey);

  const std::string empty = R"({"success":false,"message":"API klíč je povinný pro test spojení. Vyplňte API klíč ve formuláři."})";
  for (const std::string& body : {std::string(R"({"apiKey":""})"), std::string(R"({"apiKey":"********"})"),
                                  R"({"apiKey":"********","groupUuid":")" + std::string(kUnknownUUID) + "\"}",
                                  R"({"apiKey":"********","groupUuid":")" + std::string(kRelayGroupUUID) + "\"}"}) {
    SCOPED_TRACE(body);
    auto refused = Post("mobywatelPL", body + "");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, empty);
  }
  EXPECT_EQ(testBroker_.Requests().size(), 1u);
  EXPECT_TRUE(defaultBroker_.Requests().empty());
}

// Smart-ID ---------------------------------------------------------------

TEST_F(BackendTestRoutesTest, SmartIDChoosesTheEndpointByTheExactEnvironment) {
  struct Case {
    std::string environment, pathPrefix, reported;
  } cases[] = {
      {"DEMO", "/smart-id-rp/v3/", "Demo"},
      {"demo", "/v3/", "Production"},
      {"", "/v3/", "Production"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    auto r = Post("smartIDEE", R"({"environment":")" + c.environment +
                                   R"(","relyingPartyUuid":"00000000-0000-4000-8000-000000000000"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Str(Parsed(r), "environment"), c.reported) << r.body;
    auto reqs = smartid_.Requests();
    ASSERT_EQ(reqs.size(), seen + 1);
    EXPECT_EQ(reqs.back().Target.rfind(c.pathPrefix, 0), 0u) << reqs.back().Target;
    seen = reqs.size();
  }
}

TEST_F(BackendTestRoutesTest, SmartIDFillsTheNameAndLevelOnlyWhenEmpty) {
  struct Case {
    std::string extra, name, level;
  } cases[] = {
      {"", "Kestova Test", "QUALIFIED"},
      {R"(,"relyingPartyName":"Úřad","certificateLevel":"ADVANCED")", "Úřad", "ADVANCED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = Post("smartIDEE", R"({"relyingPartyUuid":"00000000-0000-4000-8000-000000000000")" + c.extra + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto sent = json::Parse(smartid_.Requests().back().Body);
    ASSERT_TRUE(sent.ok()) << smartid_.Requests().back().Body;
    EXPECT_EQ(Str(*sent, "relyingPartyName"), c.name);
    EXPECT_EQ(Str(*sent, "certificateLevel"), c.level);
    EXPECT_EQ(Str(*sent, "relyingPartyUUID"), "00000000-0000-4000-8000-000000000000");
  }
  auto r = Post("smartIDEE", R"({"environment":"DEMO"})");
  EXPECT_EQ(r.body,
            R"({"success":false,"message":"Relying Party UUID je povinný pro test spojení. Vyplňte UUID ve formuláři."})");
}

// The route checks -------------------------------------------------------

TEST_F(BackendTestRoutesTest, ABodyThatIsNoJSONIsRefusedBeforeTheHandler) {
  for (const char* path : {"eDokladyCZ", "mojeIDCZ", "mobywatelPL", "smartIDEE"}) {
    SCOPED_TRACE(path);
    auto r = Post(path, R"({"clientId":"x"})", "text/plain");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"status":"error","error":"Content-Type must be application/json"})");
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr("POST requested")));
  for (const char* path : {"eDokladyCZ", "mojeIDCZ", "mobywatelPL", "smartIDEE"}) {
    SCOPED_TRACE(path);
    auto bad = Post(path, "{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"status":"error","error":"invalid request format"})");
  }
}

// The administrator leaving -----------------------------------------------

TEST_F(BackendTestRoutesTest, TheAdministratorLeavingEndsTheTestsThatRunUnderTheRequest) {
  edoklady_.Silence();
  provider_.Answer(std::string(mojeid::kDiscoveryPath), {.Silent = true});
  testBroker_.Answer("/v1/health", {.Silent = true});
  struct Case {
    std::string path, body, prefix;
    std::function<std::size_t()> received;  // requests the held service has
  } cases[] = {
      {"eDokladyCZ", std::string(R"({"certificate":")") + kCertUUID + "\"}", "API-TestBackendEDokladyCZ",
       [&] { return edoklady_.Requests().size(); }},
      {"mojeIDCZ", R"({"clientId":"kst-client","redirectUrl":"https://kst.example/cb"})", "API-TestBackendMojeIDCZ",
       [&] { return provider_.Requests().size(); }},
      {"mobywatelPL", R"({"apiKey":"typed-key-0123456789","serverUrl":")" + testBroker_.URL("") + "\"}",
       "API-TestBackendMobywatelPL", [&] { return testBroker_.Requests().size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = Begin(c.path, c.body);
    ASSERT_TRUE(testutil::WaitUntil([&] { return c.received() == 1; })) << log_.text();
    ::close(fd);
    // The service still holds the request: only the request's end stops the test.
    ASSERT_TRUE(testutil::WaitUntil([&] {
      return testutil::LoggedAt(log_.text(), "INFO", c.prefix + " connection test completed, success: false");
    })) << log_.text();
    EXPECT_EQ(c.received(), 1u);
  }
  edoklady_.ReleaseStalls();
  provider_.ReleaseStalls();
  testBroker_.ReleaseStalls();
}

TEST_F(BackendTestRoutesTest, SmartIDRunsOnWhenTheAdministratorLeaves) {
  smartid_.http().Handle("/v3/authentication/device-link", [this](const testutil::RecordedRequest&) {
    gate_.Pass();
    return testutil::FakeAnswer{.Status = 200, .Body = "{}"};
  });
  const int fd = Begin("smartIDEE", R"({"relyingPartyUuid":"00000000-0000-4000-8000-000000000000"})");
  ASSERT_TRUE(gate_.WaitEntered(1)) << log_.text();
  ::close(fd);
  // The server has seen the administrator leave: the request's context ended.
  ASSERT_TRUE(testutil::WaitUntil([&] { return LastContext() != nullptr && LastContext()->Done(); }));
  gate_.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return testutil::LoggedAt(log_.text(), "INFO", "API-TestBackendSmartIDEE connection test completed, success: true");
  })) << log_.text();
}

// The relay --------------------------------------------------------------

TEST_F(BackendTestRoutesTest, WithoutARelayGroupBothRelayRoutesSayNotConfigured) {
  Configure(false, 30);
  for (const char* path : {"/test/mojeid-relay-connection", "/register/mojeid-relay-server"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":false,"message":"Relay server není nakonfigurován"})");
  }
  EXPECT_TRUE(relay_.Requests().empty());
}

TEST_F(BackendTestRoutesTest, WithoutAMachineGUIDTheRelayIsNeverConfigured) {
  cfg_.env->machine_guid = [] { return std::string(); };
  Configure(true, 30);
  for (const char* path : {"/test/mojeid-relay-connection", "/register/mojeid-relay-server"}) {
    auto r = Get(path);
    EXPECT_EQ(r.body, R"({"success":false,"message":"Relay server není nakonfigurován"})") << path;
  }
  EXPECT_TRUE(relay_.Requests().empty());
}

TEST_F(BackendTestRoutesTest, RelayHealthAnswers) {
  const std::string relay = relay_.URL("");
  struct Case {
    testutil::FakeAnswer answer;
    std::string reply;
  } cases[] = {
      {{.Status = 200, .Body = R"({"status":"healthy","version":"1"})"},
       R"({"success":true,"message":"Spojení s relay serverem )" + relay + R"( je funkční"})"},
      {{.Status = 503, .Body = "down"}, R"({"success":false,"message":"Relay server vrátil chybu: HTTP 503"})"},
      {{.Status = 200, .Body = R"({"status":"ok"})"}, R"({"success":false,"message":"Relay server není v pořádku"})"},
      {{.Status = 200, .Body = R"({"status":1})"}, R"({"success":false,"message":"Relay server není v pořádku"})"},
      {{.Status = 200, .Body = R"({})"}, R"({"success":false,"message":"Relay server není v pořádku"})"},
      {{.Status = 200, .Body = "<html>ok</html>"},
       R"({"success":false,"message":"Chyba při parsování odpovědi od relay serveru"})"},
      {{.Status = 200, .Body = R"(["healthy"])"},
       R"({"success":false,"message":"Chyba při parsování odpovědi od relay serveru"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.Body);
    relay_.Answer("/health", c.answer);
    auto r = Get("/test/mojeid-relay-connection");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(relay_.Requests().back().Target, "/health");
}

TEST_F(BackendTestRoutesTest, RelayStatsAnswers) {
  const std::string id = InstallationID();
  ASSERT_FALSE(id.empty());
  const std::string callback = relay_.URL("/api/v1/callback/") + id;
  const std::string registered = R"({"success":true,"message":"Installation ID )" + id +
                                 R"( je zaregistrováno na relay serveru","callbackUrl":")" + callback;
  struct Case {
    testutil::FakeAnswer answer;
    std::string reply;
  } cases[] = {
      {{.Status = 200, .Body = R"({"status":"success"})"}, registered + R"(","stats":null})"},
      {{.Status = 200, .Body = R"({"status":"success","stats":{"pending":2,"delivered":7}})"},
       registered + R"(","stats":{"delivered":7,"pending":2}})"},
      {{.Status = 200, .Body = R"({"status":"error","message":"unknown installation"})"},
       R"({"success":false,"message":"Relay server vrátil chybu"})"},
      {{.Status = 404, .Body = "{}"}, R"({"success":false,"message":"Relay server vrátil chybu: HTTP 404"})"},
      {{.Status = 200, .Body = "not json"},
       R"({"success":false,"message":"Chyba při parsování odpovědi od relay serveru"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.Body);
    relay_.Answer("/api/v1/stats/" + id, c.answer);
    auto r = Get("/register/mojeid-relay-server");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(relay_.Requests().back().Target, "/api/v1/stats/" + id);
  // The callback URL is the redirect URL the relay group was given.
  std::shared_lock lock(cfg_.lock);
  EXPECT_EQ(cfg_.groups.back().datasourceCzMojeId.redirectUrl, callback);
}

TEST_F(BackendTestRoutesTest, ASilentRelayCannotBeReached) {
  Configure(true, 1);
  relay_.Answer("/health", {.Silent = true});
  relay_.Answer("/api/v1/stats/" + InstallationID(), {.Silent = true});
  for (const char* path : {"/test/mojeid-relay-connection", "/register/mojeid-relay-server"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":false,"message":"Nelze se připojit k relay serveru"})");
  }
  relay_.ReleaseStalls();
}

}  // namespace
}  // namespace kestova::server
