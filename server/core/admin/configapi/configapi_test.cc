// The configuration routes behind the real router and front door, spoken to
// over loopback, on a real configuration file and system database.
#include "server/core/admin/configapi/configapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/platform/passwords/passwords.h"
#include "server/core/http/router/routes.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

namespace http = boost::beast::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One HTTP answer, cut down to what the tests compare. A status of 0 means that no complete header
// came back, so a dropped connection shows up as a wrong status in the test and not as a crash.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request over its own connection, answered and closed.
Reply Exchange(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& host = "127.0.0.1:51201", bool session = true,
               const std::string& content_type = "application/json") {
  // "Connection: close" asks the server to end the connection after this answer, so the end of the
  // stream also marks the end of the reply. The Host header is free text here: the connection goes
  // to the given port whatever the header says, which lets tests see what the handlers make of the
  // header.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  // This is the one cookie TestSessionCheck accepts. With session=false the request goes out
  // without it and is answered 401.
  if (session) raw += "Cookie: login=test-admin\r\n";
  // An empty body sends neither header, as a plain GET or a POST without content does. The length
  // counts bytes, not letters, so the user name "správce" (7 letters, 8 bytes in UTF-8) does not
  // cut the JSON short.
  if (!body.empty()) {
    raw += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  Reply r;
  std::string data = kestova::testing::ExchangeRaw(port, raw, std::chrono::seconds(20));
  if (data.empty()) return r;
  http::response_parser<http::string_body> parser;
  // Without eager the parser stops after the header even when more bytes are at hand, and the
  // single put below would leave the body empty.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data), ec);
  // A body without a stated length ends with the stream, and put_eof tells the parser so. The
  // error code is not looked at: the test for a finished header decides whether there is a reply,
  // and a body that was cut off is returned as far as it came.
  if (!parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return r;
  r.status = static_cast<int>(parser.get().result_int());
  r.contentType = std::string(parser.get()[http::field::content_type]);
  r.body = parser.get().body();
  return r;
}

// The answer of a refused request; none of the messages needs escaping.
std::string ErrorBody(const std::string& text) { return R"({"error":")" + text + R"("})"; }

// Four groups of expert settings as a freshly loaded configuration holds them.
constexpr char kLoadedIntervalsToDelays[] =
    R"j("intervals":{"sessionCleanupMinutes":10,"transactionCleanupMinutes":10,)j"
    R"j("grpcConnectionCleanupSeconds":20,"crashReportCleanupHours":24,"websocketCleanupSeconds":30,)j"
    R"j("supportLoginCleanupMinutes":5,"databaseWatcherSeconds":30,"websocketPingSeconds":30,)j"
    R"j("stoplistImportCheckHours":1,"stoplistDownloadHours":24,"remoteSupportPingSeconds":30,)j"
    R"j("metricsCollectionMinutes":1,"transactionProcessorTickSeconds":2,"driverHeartbeatSeconds":20,)j"
    R"j("desktopEventsSeconds":20,"mojeIdRelayPollSeconds":1,"mObywatelPollSeconds":2,)j"
    R"j("crashReportCleanupInitialMinutes":1,"stoplistImportInitialMinutes":1},)j"
    R"j("retention":{"crashReportDays":365,"deviceRecordsDays":30,"metricsHours":24,)j"
    R"j("nominatimDataStaleDays":7},"thresholds":{"deviceHeartbeatMaxMinutes":5,"deviceOnlineMinutes":3,)j"
    R"j("deviceTimestampStaleMinutes":5,"deviceEventsActivityMinutes":5,"diagnosticsActiveWindowMinutes":5,)j"
    R"j("websocketClientInactivityMinutes":2,"certificateExpiryWarningDays":30,"timeSyncWarningMinutes":1,)j"
    R"j("timeSyncErrorMinutes":10},"delays":{"specimenGenerationSeconds":3,"deviceRenameSeconds":1,)j"
    R"j("nominatimRateLimitSeconds":1,"databaseRestoreSeconds":30,"configSaveDebounceSeconds":2})j";

// The body of a PUT "/config".
struct Put {
  // The address, port, user, log level and idle defaults equal what a freshly loaded configuration
  // holds. A test that alters one member therefore changes just that setting, and
  // "addressChanged=false" can be expected in the log.
  std::vector<std::string> addresses = {"0.0.0.0", "::0"};
  std::int64_t port = 51201;
  // Empty by default, which the server refuses with "at least one TLS certificate must be
  // selected". Valid() fills in the certificate the fixture stored.
  std::vector<std::string> certs;
  std::vector<std::string> tls = {"1.3"};
  std::string user = "admin";
  // Empty means that the member is left out of the JSON, which keeps the stored password.
  std::string password;
  std::string token;
  bool enabled = false;
  std::string logLevel = "INFO";
  bool saveTransactions = false;
  std::int64_t idle = 15;

  // Builds the request text with the JSON writer, so quotes and other special characters in a
  // value are escaped. Two members are optional, password and saveTransactions; the others are
  // written even when empty, because an empty value has a meaning of its own: an empty token, for
  // example, removes the stored one.
  std::string JSON() const {
    std::string out;
    json::Writer w(out);
    // An empty list is still written, as [], so the "is required" and "at least one" refusals are
    // tested with an empty array and not with a missing key.
    auto list = [&](const char* key, const std::vector<std::string>& v) {
      w.Key(key);
      w.BeginArray();
      for (const auto& s : v) w.String(s);
      w.EndArray();
    };
    w.BeginObject();
    list("grpcServerAddress", addresses);
    w.Key("grpcServerPort");
    w.Int(port);
    list("grpcServerCerts", certs);
    list("grpcServerTlsVersions", tls);
    w.Key("user");
    w.String(user);
    if (!password.empty()) {
      w.Key("password");
      w.String(password);
    }
    w.Key("remoteSupportToken");
    w.String(token);
    w.Key("remoteSupportEnabled");
    w.Bool(enabled);
    w.Key("logLevel");
    w.String(logLevel);
    // False is expressed by leaving the member out. The server takes a missing saveTransactions as
    // off, which the test of an accepted change relies on.
    if (saveTransactions) {
      w.Key("saveTransactions");
      w.Bool(true);
    }
    w.Key("transactionMaxIdleTime");
    w.Int(idle);
    w.EndObject();
    return out;
  }
};

// A login check that knows one test session.
void TestSessionCheck(Request& req, Response& res) {
  // Returning without touching the response lets the request go on to its route.
  if (req.Cookie("login") == "test-admin") return;
  // The answer has to be written here because Abort ends the handling of the request, and no route
  // handler follows to write one.
  res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
  req.Abort();
}

// The shared set-up: a temporary folder with a real log, system database and configuration file,
// and the routes served on a loopback port. The two outside effects, the listener reload and the
// support client, are replaced by a counter and a list of calls. GoogleTest makes a new fixture
// object for each test, so settings, counters and log start afresh and no test sees the changes of
// another.
class ConfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set ahead of everything else, as the steps below load the configuration and store a sealed
    // certificate.
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    log_ = testutil::FileLogger(dir_.path(), "application.log");

    SystemDatabaseOptions dbo;
    dbo.DataDir = dir_.path();
    // The layers are built from the bottom up: the open database, the certificate bucket on it,
    // then the store that the handlers are given. A failed ASSERT in SetUp makes GoogleTest skip
    // the test body, so no test runs on a half-built fixture.
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());
    certdb_ = std::make_unique<SystemCertificateDatabase>(*db_);
    store_ = std::make_shared<CertificateStore>(*certdb_, clock_, nullptr);

    env_ = testing::TestConfigEnvironment(dir_.path(), &clock_, log_.get(), "counter-7");
    cfg_.env = env_;
    // There is no config.json yet, so Load fills in the defaults and also leaves the file behind.
    // Some tests remove or edit that file without saving first.
    ASSERT_TRUE(cfg_.Load().ok());

    // Has a private key, a year left to run, a suitable key usage and server authentication, so it
    // passes each certificate check of the PUT. It is stored but not yet selected: the
    // configuration starts with no certificates, and the first accepted PUT therefore counts as a
    // TLS change.
    fit_ = StoreCert("Listener", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature, {ExtKeyUsage::kServerAuth});

    ConfigAPIOptions o;
    o.config = &cfg_;
    o.certificates = store_;
    // Reads the members at the time of the request, so a test can set interfaces_ or
    // interfaces_error_ after the server is up. A non-empty error text wins over the list.
    o.interfaceAddresses = [this]() -> lib::Result<std::vector<std::string>> {
      if (!interfaces_error_.empty()) return lib::Error(interfaces_error_);
      return interfaces_;
    };
    // The reload is counted and not carried out. The test server thus stays on port_ and can be
    // asked again even after a PUT has stored another port such as 51202.
    o.scheduleServerReload = [this] { ++reloads_; };
    o.remoteSupport.stop = [this] { support_.push_back("stop"); };
    // Records the token just as the handler passes it on, then returns what the test has chosen.
    // Stop and start share one list, so their order can be checked too.
    o.remoteSupport.start = [this](const std::string& token) {
      support_.push_back("start " + token);
      return start_result_;
    };
    o.logger = log_.get();
    // Expiry is judged by this clock, the same one from which the tests work out the certificates'
    // end dates.
    o.clock = &clock_;
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, ConfigHandlers(o));
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");
    ro.checkSession = TestSessionCheck;
    ro.env.appLog = log_.get();
        served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  // A certificate with its key (or without), stored sealed; gives its UUID.
  std::string StoreCert(const std::string& cn, lib::Time not_after, std::uint32_t usage,
                        std::vector<ExtKeyUsage> ext, bool with_key = true) {
    auto key = generateKeyPair("ecdsa-p256");
    CertificateTemplate t;
    t.serialNumber = *generateSerialNumber();
    t.subject = {.country = "CZ", .organization = "Kestova", .commonName = cn};
    // Two years of validity counted back from the end, so that each certificate in use here has
    // already begun. One ending in a year began a year ago; one that ended on 2024-05-06 began on
    // 2022-05-06. Expiry is then the one thing about the dates that can differ.
    t.notBefore = not_after.AddDate(-2, 0, 0);
    t.notAfter = not_after;
    t.keyUsage = usage;
    t.extKeyUsage = std::move(ext);
    // With no issuer given and the same key in both places, the certificate is signed by its own
    // key.
    auto cert = createCertificate(t, *key, nullptr, *key);
    EXPECT_TRUE(cert.ok());
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    // Differs from the common name on purpose of the list reply, where "name" must read "Old
    // record" and "subject" just "Old"; equal texts would hide a mix-up of the two.
    view.Name = cn + " record";
    // An empty key text stores the certificate alone, which is how the record without a private
    // key is made.
    EXPECT_TRUE(view.updateSelectedCertificate(*encodeCertificatePEM(*cert),
                                               with_key ? *encodePrivateKeyToPEM(*key) : std::string(), nullptr)
                    .ok());
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }

  // The host argument changes nothing but the Host header; the request goes to port_ in either
  // case.
  Reply PutConfig(const Put& p, const std::string& host = "127.0.0.1:51201") {
    return Exchange(port_, "PUT", "/api/v1/config", p.JSON(), host);
  }
  // A request that passes every check as it stands. Each call gives a new copy, so a test can
  // spoil one member without affecting the next request.
  Put Valid() const {
    Put p;
    p.certs = {fit_};
    return p;
  }
  // Reads the whole log since the start of the test. A match may therefore come from an earlier
  // request, and a check that some text is missing has to stand before the request that writes it.
  std::string LogText() const { return testutil::ReadFile(dir_.Path("logs/application.log")); }
  std::string ConfigFile() const { return testutil::ReadFile(dir_.Path("config.json")); }
  // Runs f on the configuration under the shared lock, since the handlers work on the same object
  // from the server's side. The auto return type drops references, so the caller gets a copy that
  // stays valid after the lock is gone. f must not take cfg_.lock itself, as the calling thread
  // already holds it.
  template <class F>
  auto Locked(F f) {
    std::shared_lock lock(cfg_.lock);
    return f(cfg_);
  }

  // Members are destroyed in reverse order of declaration. The folder comes first here and so goes
  // last, after the server, the configuration and the database that work with files in it.
  testutil::TempDir dir_;
  // Starts at the real time in whole seconds, which suits certificates, whose dates carry no
  // fractions.
  lib::FakeClock clock_{lib::Time::FromUnix(std::time(nullptr)).Local()};
  logging::LoggerPtr log_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certdb_;
  std::shared_ptr<CertificateStore> store_;
  ConfigEnvironmentPtr env_;
  tConfig cfg_;
  std::string fit_;
  std::vector<std::string> interfaces_;
  std::string interfaces_error_;
  // Number of listener reloads asked for. One PUT can ask more than once: a new log level and a
  // changed listener count separately.
  int reloads_ = 0;
  // Calls to the support client in order, as "stop" or "start " followed by the token.
  std::vector<std::string> support_;
  lib::Status start_result_;
  // The port really listened on. It has nothing to do with the configured 51201 or with the port
  // in the Host header, so a redirect URL that shows the configured port cannot have come from the
  // socket.
  int port_ = kestova::testing::FreePort();
  // Declared last and so destroyed first: the server is gone before the configuration, clock, log
  // and counters that its handlers refer to.
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

TEST_F(ConfigRoutesTest, RefusedChangesAnswerTheirCheckAndChangeNothing) {
  // One fit certificate makes TLS configured, so the refused requests below
  // would otherwise only differ from the stored values where they fail.
  {
    // The inner block gives the lock back before Save and the requests, which work on the same
    // configuration.
    std::unique_lock lock(cfg_.lock);
    cfg_.grpcServerCerts = {fit_};
    cfg_.grpcServerTlsVersions = {"1.3"};
  }
  // Brings the file in line with the values just set in memory. The text read next is then the one
  // that must still be there after all the refusals.
  ASSERT_TRUE(cfg_.Save().ok());
  const std::string before = ConfigFile();

  // This record and the three after it differ from the fit certificate in one respect each: no
  // private key, client instead of server authentication, a signing-only key usage, and the
  // revoked mark. Each one can thus be refused for a single reason.
  const std::string no_key = StoreCert("NoKey", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature,
                                       {ExtKeyUsage::kServerAuth}, /*with_key=*/false);
  const std::string client = StoreCert("Client", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature,
                                       {ExtKeyUsage::kClientAuth});
  const std::string signer = StoreCert("Signer", clock_.Now().AddDate(1, 0, 0), kKeyUsageCertSign,
                                       {ExtKeyUsage::kServerAuth});
  // Fit in every other way, but revoked.
  const std::string revoked = StoreCert("Revoked", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature,
                                        {ExtKeyUsage::kServerAuth});
  {
    // The record is fetched, marked and stored again under the same UUID, so the certificate
    // itself stays as good as the fit one.
    tStoredCertificate r = *store_->getCertificate(revoked);
    r.Revoked = true;
    ASSERT_TRUE(store_->setCertificate(r).ok());
  }
  // Cert is filled with text that was not sealed by encodeSecret, so it already fails at decoding.
  // The server answers this with 500, as a damaged record is not a mistake in the request.
  tStoredCertificate broken;
  broken.UUID = "ffffffff-1111-4111-8111-000000000001";
  broken.Name = "Broken";
  broken.Cert = "bm90IHNlYWxlZA==";
  ASSERT_TRUE(store_->setCertificate(broken).ok());
  // The counterpart of the broken record: both fields are sealed properly and decode, but what
  // comes out is no certificate, which gives 400. The key is filled in so that the refusal for a
  // missing private key cannot answer in its place.
  tStoredCertificate garbage;
  garbage.UUID = "ffffffff-1111-4111-8111-000000000002";
  garbage.Name = "Garbage";
  garbage.Cert = encodeSecret("not a certificate", nullptr);
  garbage.Key = encodeSecret("not a key", nullptr);
  ASSERT_TRUE(store_->setCertificate(garbage).ok());
  const std::string missing = "0a6b0b8e-1111-4111-8111-000000000009";

  struct Case {
    std::function<void(Put&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Put& p) { p.addresses = {}; }, 400, "grpcServerAddress is required"},
      {[](Put& p) { p.addresses = {"0.0.0.0", "  "}; }, 400, "grpcServerAddress contains empty value"},
      {[](Put& p) { p.addresses = {" 10.0.0.300 "}; }, 400, "invalid IP address: 10.0.0.300"},
      {[](Put& p) { p.addresses = {"localhost"}; }, 400, "invalid IP address: localhost"},
      {[](Put& p) { p.addresses = {"0.0.0.0", "192.168.1.5"}; }, 400,
       "cannot combine 'all IPv4 interfaces' (0.0.0.0) with specific IPv4 addresses"},
      {[](Put& p) { p.addresses = {"0.0.0.0", "::ffff:10.0.0.1"}; }, 400,
       "cannot combine 'all IPv4 interfaces' (0.0.0.0) with specific IPv4 addresses"},
      {[](Put& p) { p.addresses = {"::", "fe80::1"}; }, 400,
       "cannot combine 'all IPv6 interfaces' (::0) with specific IPv6 addresses"},
      {[](Put& p) { p.port = 0; }, 400, "grpcServerPort must be between 1 and 65535"},
      {[](Put& p) { p.port = 65536; }, 400, "grpcServerPort must be between 1 and 65535"},
      {[](Put& p) { p.certs = {}; }, 400, "at least one TLS certificate must be selected"},
      {[](Put& p) { p.certs = {" "}; }, 400, "at least one TLS certificate must be selected"},
      {[](Put& p) { p.tls = {}; }, 400, "at least one TLS version must be selected"},
      {[](Put& p) { p.tls = {"1.2", "1.1"}; }, 400, "invalid TLS version, allowed values are '1.2' and/or '1.3'"},
      {[&](Put& p) { p.certs = {fit_, " " + missing}; }, 404, "certificate '" + missing + "' not found"},
      {[&](Put& p) { p.certs = {broken.UUID}; }, 500, "failed to decode certificate '" + broken.UUID + "'"},
      {[&](Put& p) { p.certs = {no_key}; }, 400, "certificate '" + no_key + "' must contain private key"},
      {[&](Put& p) { p.certs = {revoked}; }, 400, "certificate '" + revoked + "' is revoked"},
      {[&](Put& p) { p.certs = {fit_, revoked}; }, 400, "certificate '" + revoked + "' is revoked"},
      {[&](Put& p) { p.certs = {garbage.UUID}; }, 400, "failed to parse certificate '" + garbage.UUID + "'"},
      {[&](Put& p) { p.certs = {signer}; }, 400,
       "certificate '" + signer + "' does not have suitable KeyUsage for web server"},
      {[&](Put& p) { p.certs = {client}; }, 400,
       "certificate '" + client + "' must have Extended Key Usage: Server Authentication"},
      {[](Put& p) { p.logLevel = "WARNING"; }, 400, "invalid log level, allowed values are: debug, info, warn, error"},
      {[](Put& p) { p.user = " "; }, 400, "username is required"},
      {[](Put& p) { p.user = "ab"; }, 400, "username must have at least 3 characters"},
      {[](Put& p) { p.user = std::string(51, 'a'); }, 400, "username can have at most 50 characters"},
      {[](Put& p) { p.user = "Support"; }, 400, "username 'support' is reserved and cannot be used"},
      {[](Put& p) { p.user = "_admin"; }, 400, "username must not start or end with dot, hyphen or underscore"},
      {[](Put& p) { p.user = "admin."; }, 400, "username must not start or end with dot, hyphen or underscore"},
      {[](Put& p) { p.user = "admin!"; }, 400, "username can only contain letters, digits, dot, hyphen and underscore"},
      {[](Put& p) { p.user = "_adm!n"; }, 400, "username must not start or end with dot, hyphen or underscore"},
      {[](Put& p) { p.user = "správce"; }, 400, "username can only contain letters, digits, dot, hyphen and underscore"},
      {[](Put& p) { p.password = "1234567"; }, 400, "password must have at least 8 characters"},
      {[](Put& p) { p.password = std::string(73, 'x'); }, 500, "failed to change password"},
      // The first failing check decides: a short user name with a new port.
      {[](Put& p) { p.user = "ab"; p.port = 51300; }, 400, "username must have at least 3 characters"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Starts from a valid body each time, so the spoiled values of the earlier cases do not add up
    // and the reply belongs to this case alone.
    Put p = Valid();
    cases[i].change(p);
    Reply r = PutConfig(p);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.body, ErrorBody(cases[i].error));
  }
  // Checked once after the whole table: had any refused request saved something, the file would
  // differ by now.
  EXPECT_EQ(ConfigFile(), before);
  // The last case sends the valid new port 51300 with a bad user name. The old port shows that the
  // values are not applied one by one while the checks still run.
  EXPECT_EQ(Locked([](const tConfig& c) { return c.grpcServerPort; }), 51201);
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(support_.empty());
  // A certificate the administrator named but cannot be used is their
  // mistake: a warning.
  EXPECT_THAT(LogText(), HasSubstr("[WARNING] API-Config certificate '" + missing + "' not found"));
  // The log words this differently from the reply, which says "must contain private key".
  EXPECT_THAT(LogText(), HasSubstr("[WARNING] API-Config certificate '" + no_key + "' does not have private key"));
  EXPECT_THAT(LogText(), HasSubstr("[WARNING] API-Config certificate '" + client +
                                   "' must have Extended Key Usage: Server Authentication"));
  // The reason for the failed hashing goes to the log alone; the client is told just "failed to
  // change password".
  EXPECT_THAT(LogText(), HasSubstr("API-Config error hashing password: "));

  // Without a login session nothing is answered.
  EXPECT_EQ(Exchange(port_, "PUT", "/api/v1/config", Valid().JSON(), "127.0.0.1", /*session=*/false).status, 401);
}

TEST_F(ConfigRoutesTest, ABodyOfTheWrongShapeIsRefusedBeforeAnyCheck) {
  ASSERT_TRUE(cfg_.Save().ok());
  const std::string before = ConfigFile();
  // Each body is otherwise valid; the log names the first mismatch.
  const std::pair<std::string, std::string> cases[] = {
      {R"("grpcServerPort":"51201")", "grpcServerPort: expected integer, got string"},
      {R"("status":1)", "status: expected string, got number"},
      {R"("password":[])", "password: expected string, got array"},
      {R"("grpcServerAddressAvailable":{})", "grpcServerAddressAvailable: expected array, got object"},
      {R"("remoteSupportEnabled":"yes")", "remoteSupportEnabled: expected boolean, got string"},
      {R"("ttl":5)", "ttl: expected object, got number"},
      {R"("timeouts":{"httpIdleSeconds":true},"delays":[])",
       "timeouts: httpIdleSeconds: expected integer, got boolean"},
  };
  for (const auto& [member, error] : cases) {
    SCOPED_TRACE(member);
    std::string body = Valid().JSON();
    // Puts the member right after the opening brace, ahead of the valid ones. For grpcServerPort
    // the key then appears twice, first as a string and later as the number 51201; the first
    // mismatch refuses the body although a good value follows.
    body.insert(1, member + ",");
    Reply r = Exchange(port_, "PUT", "/api/v1/config", body);
    EXPECT_EQ(r.status, 400);
    // This reply has a "status" member and hides which field was wrong, unlike the replies that
    // ErrorBody builds. The field is named in the log.
    EXPECT_EQ(r.body, R"({"status":"error","error":"invalid request format"})");
    EXPECT_THAT(LogText(), HasSubstr("JSON binding failed [PUT /api/v1/config]: " + error));
  }
  EXPECT_EQ(ConfigFile(), before);
  EXPECT_EQ(reloads_, 0);

  // Keys match without regard to letter case.
  std::string shouting = Valid().JSON();
  // Has to match the writer's output to the letter, without a space after the colon. If it were
  // not found, replace would throw std::out_of_range.
  const std::string from = R"("grpcServerPort":51201)";
  shouting.replace(shouting.find(from), from.size(), R"("GRPCSERVERPORT":51203)");
  ASSERT_EQ(Exchange(port_, "PUT", "/api/v1/config", shouting).status, 200);
  EXPECT_EQ(Locked([](const tConfig& c) { return c.grpcServerPort; }), 51203);
}

TEST_F(ConfigRoutesTest, AnAcceptedChangeIsAppliedSavedAndAnswered) {
  // Ended yesterday. An expired certificate is accepted with a warning in the log, while a revoked
  // one is refused.
  const std::string expired = StoreCert("Expired", clock_.Now().AddDate(0, 0, -1), kKeyUsageDigitalSignature,
                                        {ExtKeyUsage::kServerAuth});
  Put p = Valid();
  // The spaces around the address, user, log level and token must be gone from the stored values.
  // The letter case of the log level stays: " Warn " becomes "Warn".
  p.addresses = {" 0.0.0.0 ", "::0"};
  p.port = 51202;
  p.certs = {fit_, expired};
  p.user = " admin2 ";
  p.password = "12345678";
  p.logLevel = " Warn ";
  p.token = " tok ";
  p.enabled = false;
  // Zero is not stored as it is: the reply and the configuration both show 15.
  p.idle = 0;

  Reply r = PutConfig(p);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"status":"success","config":{"status":"success","grpcServerAddress":["0.0.0.0","::0"],)"
                    R"("grpcServerAddressAvailable":null,"grpcServerPort":51202,"grpcServerCerts":[")" +
                        fit_ + R"(",")" + expired +
                        R"("],"grpcServerTlsVersions":["1.3"],"user":"admin2","password":"","remoteSupportToken":"********",)"
                        R"("remoteSupportEnabled":false,"logLevel":"Warn","saveTransactions":false,)"
                        R"("transactionMaxIdleTime":15},"redirectUrl":"http://127.0.0.1:51202"})");

  // The same values as in the reply, but with the real token and a hash that fits the new
  // password: masking concerns the reply and not what is stored.
  Locked([&](const tConfig& c) {
    EXPECT_THAT(c.grpcServerAddress, ElementsAre("0.0.0.0", "::0"));
    EXPECT_EQ(c.grpcServerPort, 51202);
    EXPECT_THAT(c.grpcServerCerts, ElementsAre(fit_, expired));
    EXPECT_EQ(c.user, "admin2");
    EXPECT_EQ(c.logLevel, "Warn");
    EXPECT_EQ(c.remoteSupportToken, "tok");
    EXPECT_EQ(c.transactionMaxIdleTime, 15);
    EXPECT_TRUE(CheckPassword(c.pwdHash, "12345678"));
    return 0;
  });
  // The file is checked apart from the memory, as a change that was applied but not saved would be
  // lost at the next load.
  auto file = json::Parse(ConfigFile());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->Find("grpcServerPort"), json::Value(51202));
  EXPECT_EQ(*file->Find("logLevel"), json::Value("Warn"));
  EXPECT_EQ(*file->Find("user"), json::Value("admin2"));

  // Log level and listener: two reloads. The token changed, but support stays off.
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(support_, (std::vector<std::string>{"stop"}));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("API-Config using expired certificate '" + expired + "' (expired: "));
  EXPECT_THAT(log, HasSubstr("API-Config password has been changed"));
  EXPECT_THAT(log, HasSubstr("API-Config detected remote support change (tokenChanged=true, enabledChanged=false)"));
  EXPECT_THAT(log, HasSubstr("API-Config remote support has been stopped (disabled or token removed)"));
  EXPECT_THAT(log, HasSubstr("API-Config detected log level change to 'Warn', reinitializing loggers..."));
  EXPECT_THAT(log, HasSubstr("API-Config starting server restart (addressChanged=false, portChanged=true, "
                             "tlsChanged=true, tlsVersionsChanged=true, certChanged=true)"));
  EXPECT_THAT(log, HasSubstr("API-Config redirect URL: http://127.0.0.1:51202"));

  // A body without a password keeps it; without saveTransactions turns saving off.
  {
    // Set directly in memory, so that the next PUT, which leaves the member out, has something to
    // turn off.
    std::unique_lock lock(cfg_.lock);
    cfg_.saveTransactions = true;
  }
  p.password.clear();
  ASSERT_EQ(PutConfig(p).status, 200);
  Locked([](const tConfig& c) {
    EXPECT_TRUE(CheckPassword(c.pwdHash, "12345678"));
    EXPECT_FALSE(c.saveTransactions);
    return 0;
  });
}

TEST_F(ConfigRoutesTest, RedirectAndReloadsFollowWhatChanged) {
  // TLS is configured and the listener stays: only the log level changes.
  Put p = Valid();
  ASSERT_EQ(PutConfig(p).status, 200);  // TLS was not configured before
  // The first PUT selected a certificate and so asked for a reload of its own; without the reset
  // it would be counted with the one for the log level.
  reloads_ = 0;
  p.logLevel = "debug";
  Reply level = PutConfig(p);
  ASSERT_EQ(level.status, 200);
  // A redirect is offered when the listener changes, and a new log level leaves the address as it
  // was.
  EXPECT_THAT(level.body, Not(HasSubstr("redirectUrl")));
  EXPECT_EQ(reloads_, 1);

  // A port change: the host of the request keeps its brackets.
  const std::pair<std::string, std::string> hosts[] = {
      {"[::1]:51201", "http://[::1]:51300"},
      {"[fe80::1%25eth0]", "http://[fe80::1%25eth0]:51301"},
      {"server.example:8443", "http://server.example:51302"},
      {"server.example", "http://server.example:51303"},
  };
  // Each host gets a port of its own, 51300 to 51303. Sending the same port twice would be no
  // change, and the reply would then have no redirectUrl to look at.
  std::int64_t port = 51300;
  for (const auto& [host, want] : hosts) {
    p.port = port++;
    Reply r = PutConfig(p, host);
    ASSERT_EQ(r.status, 200) << r.body;
    // The closing quote is part of the match, so nothing may follow the new port. For
    // "server.example:8443" it also proves that the old port was taken off before 51302 was added.
    EXPECT_THAT(r.body, HasSubstr("\"redirectUrl\":\"" + want + "\"")) << host;
  }
}

TEST_F(ConfigRoutesTest, RemoteSupportRestartsWhenItsSettingsChange) {
  Put p = Valid();
  p.enabled = true;
  p.token = " dG9rZW4= ";
  ASSERT_EQ(PutConfig(p).status, 200);
  // The client gets the trimmed token, and the stop comes before the start.
  EXPECT_EQ(support_, (std::vector<std::string>{"stop", "start dG9rZW4="}));
  EXPECT_THAT(LogText(), HasSubstr("API-Config remote support has been started"));

  // Unchanged settings leave the client alone.
  support_.clear();
  // The token is sent with its spaces again, so the comparison with the stored one must take place
  // after trimming; otherwise each save would restart the client.
  ASSERT_EQ(PutConfig(p).status, 200);
  EXPECT_TRUE(support_.empty());

  // A failing start is only logged.
  start_result_ = lib::Error("error decoding support token: illegal base64 data at input byte 0");
  p.token = "%%%";
  // Still 200: the settings are already saved, and the support client not starting does not undo
  // that.
  ASSERT_EQ(PutConfig(p).status, 200);
  EXPECT_EQ(support_, (std::vector<std::string>{"stop", "start %%%"}));
  EXPECT_THAT(LogText(), HasSubstr("API-Config error starting remote support: error decoding support token: "
                                   "illegal base64 data at input byte 0"));

  support_.clear();
  // The token stays in place; switching the client off is enough to get a stop without a start.
  p.enabled = false;
  ASSERT_EQ(PutConfig(p).status, 200);
  EXPECT_EQ(support_, (std::vector<std::string>{"stop"}));
}

// The replies never carry the secrets; the pages send the masked token
// back with every save, and that keeps the stored one.
TEST_F(ConfigRoutesTest, SecretsAreMaskedAndAPutOfTheMaskKeepsThem) {
  Put p = Valid();
  p.enabled = true;
  p.token = "dG9rZW4=";
  Reply put = PutConfig(p);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_THAT(put.body, HasSubstr(R"("remoteSupportToken":"********")"));
  EXPECT_THAT(put.body, Not(HasSubstr("dG9rZW4=")));
  const std::string hash = Locked([](const tConfig& c) { return c.pwdHash; });
  // An empty hash would be found in any text, so the later check that the raw reply does not
  // contain it would fail for no good reason.
  ASSERT_FALSE(hash.empty());
  {
    // These secrets belong to a group, which the body of this PUT does not carry, so they are set
    // directly in memory.
    std::unique_lock lock(cfg_.lock);
    ASSERT_FALSE(cfg_.groups.empty());
    cfg_.groups[0].datasourceCzMojeId.clientSecret = "group-client-secret";
    cfg_.groups[0].addressValidation.tomtomApiKey = "group-tomtom-key";
  }

  Reply get = Exchange(port_, "GET", "/api/v1/config");
  ASSERT_EQ(get.status, 200);
  auto got = json::Parse(get.body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got->Find("remoteSupportToken"), json::Value("********"));
  EXPECT_THAT(get.body, Not(HasSubstr("dG9rZW4=")));

  Reply raw = Exchange(port_, "GET", "/api/v1/config/raw");
  ASSERT_EQ(raw.status, 200);
  auto raw_config = json::Parse(raw.body);
  ASSERT_TRUE(raw_config.ok());
  const json::Value* config = raw_config->Find("config");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(*config->Find("remoteSupportToken"), json::Value("********"));
  EXPECT_EQ(*config->Find("pwdHash"), json::Value("********"));
  EXPECT_THAT(raw.body, Not(HasSubstr("dG9rZW4=")));
  EXPECT_THAT(raw.body, Not(HasSubstr(hash)));
  // The groups' secrets too.
  EXPECT_THAT(raw.body, Not(HasSubstr("group-client-secret")));
  EXPECT_THAT(raw.body, Not(HasSubstr("group-tomtom-key")));
  EXPECT_THAT(raw.body, HasSubstr(R"("clientSecret":"********")"));
  EXPECT_THAT(raw.body, HasSubstr(R"("tomtomApiKey":"********")"));

  // The GET reply sent back as it is: both secrets stay, and the support
  // client is left alone as nothing of it changed.
  support_.clear();
  // The body holds more than a change needs, among it the status, the offered addresses and an
  // empty password. All of it must be accepted, and the empty password taken as "keep the old
  // one".
  Reply again = Exchange(port_, "PUT", "/api/v1/config", get.body);
  ASSERT_EQ(again.status, 200) << again.body;
  Locked([&](const tConfig& c) {
    EXPECT_EQ(c.remoteSupportToken, "dG9rZW4=");
    EXPECT_EQ(c.pwdHash, hash);
    return 0;
  });
  // The file must hold the real token. Had the mask been stored, the secret would be lost with the
  // first save from the pages.
  EXPECT_EQ(*json::Parse(ConfigFile())->Find("remoteSupportToken"), json::Value("dG9rZW4="));
  EXPECT_TRUE(support_.empty());

  // An unset secret shows as empty, not as the mask.
  p.token = "";
  // An empty token is not the same as the mask: it removes the stored token.
  ASSERT_EQ(PutConfig(p).status, 200);
  {
    std::unique_lock lock(cfg_.lock);
    // A PUT without a password keeps the hash, so the hash is emptied directly in memory.
    cfg_.pwdHash.clear();
  }
  EXPECT_EQ(*json::Parse(Exchange(port_, "GET", "/api/v1/config").body)->Find("remoteSupportToken"), json::Value(""));
  auto rawAfter = json::Parse(Exchange(port_, "GET", "/api/v1/config/raw").body);
  ASSERT_TRUE(rawAfter.ok());
  const json::Value* cleared = rawAfter->Find("config");
  ASSERT_NE(cleared, nullptr);
  // The raw record leaves an empty token out altogether but keeps an empty pwdHash as "", hence
  // the two different checks.
  EXPECT_EQ(cleared->Find("remoteSupportToken"), nullptr);
  ASSERT_NE(cleared->Find("pwdHash"), nullptr);
  EXPECT_EQ(*cleared->Find("pwdHash"), json::Value(""));
}

TEST_F(ConfigRoutesTest, AFailedSaveAnswers500AndSkipsTheSideEffects) {
  // A folder where the file should be makes the save fail.
  ASSERT_EQ(::unlink(dir_.Path("config.json").c_str()), 0);
  // A folder in the way makes the write fail for any user, root included, which taking away
  // permissions would not. The file has to be removed first, as mkdir fails on an existing name.
  ASSERT_EQ(::mkdir(dir_.Path("config.json").c_str(), 0700), 0);
  Put p = Valid();
  // The port, the switch and the token all change, so a successful save would cause both a reload
  // and a support start. That gives the zero counts below their meaning.
  p.port = 51299;
  p.enabled = true;
  p.token = "tok";
  Reply r = PutConfig(p);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("failed to save configuration"));
  EXPECT_THAT(LogText(), HasSubstr("API-Config error saving: "));
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(support_.empty());
  // The values stay in memory.
  EXPECT_EQ(Locked([](const tConfig& c) { return c.grpcServerPort; }), 51299);

  // The overwrite route fails on the same folder. Its message begins with a capital letter, unlike
  // that of the PUT, and the comparison is exact.
  EXPECT_EQ(Exchange(port_, "POST", "/api/v1/config/file/overwrite").body, ErrorBody("Failed to save configuration"));
  EXPECT_THAT(LogText(), HasSubstr("Failed to save configuration to file error="));
}

TEST_F(ConfigRoutesTest, TheCurrentSettingsWithTheOfferedAddresses) {
  interfaces_ = {"127.0.0.1", "10.1.2.3", "172.20.0.1", "172.32.0.1", "192.168.1.5", "169.254.10.1", "8.8.8.8",
                 "::1", "fe80::1", "fd00::5", "2001:db8::1", "ff02::1", "::", "fec0::1"};
  {
    std::unique_lock lock(cfg_.lock);
    // Empties two groups of settings and sets a single value. The reply must then show that one
    // timeout alone and an empty object for ttl, not zeros for what is unset.
    cfg_.timeouts = {};
    cfg_.timeouts.httpIdleSeconds = 120;
    cfg_.ttl = {};
  }
  Reply r = Exchange(port_, "GET", "/api/v1/config");
  ASSERT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  // The groups in their order; every expert setting only when it is set.
  EXPECT_EQ(r.body,
            R"j({"status":"success","grpcServerAddress":["0.0.0.0","::0"],)j"
            R"j("grpcServerAddressAvailable":[{"address":"0.0.0.0","scope":"Wildcard IPv4"},{"address":"::0",)j"
            R"j("scope":"Wildcard IPv6"},{"address":"127.0.0.1","scope":"IPv4 Loopback"},{"address":"10.1.2.3",)j"
            R"j("scope":"IPv4 Private"},{"address":"172.20.0.1","scope":"IPv4 Private"},{"address":"172.32.0.1",)j"
            R"j("scope":"IPv4 Public"},{"address":"192.168.1.5","scope":"IPv4 Private"},{"address":"169.254.10.1",)j"
            R"j("scope":"IPv4 Link-Local"},{"address":"8.8.8.8","scope":"IPv4 Public"},{"address":"::1",)j"
            R"j("scope":"IPv6 Loopback"},{"address":"fe80::1","scope":"IPv6 Link-Local"},{"address":"fd00::5",)j"
            R"j("scope":"IPv6 ULA (Private)"},{"address":"2001:db8::1","scope":"IPv6 Global"}],)j"
            R"j("grpcServerPort":51201,"grpcServerCerts":[],"grpcServerTlsVersions":[],"user":"admin","password":"",)j"
            R"j("remoteSupportToken":"","remoteSupportEnabled":false,"logLevel":"INFO","saveTransactions":false,)j"
            R"j("transactionMaxIdleTime":15,"ttl":{},"timeouts":{"httpIdleSeconds":120},)j"
            + std::string(kLoadedIntervalsToDelays) + "}");
  EXPECT_EQ(*v->Find("timeouts"), json::Value(json::Value::Object{{"httpIdleSeconds", 120}}));
  EXPECT_EQ(*v->Find("ttl"), json::Value(json::Value::Object{}));
  EXPECT_EQ(*v->Find("transactionMaxIdleTime"), json::Value(15));
  EXPECT_NE(v->Find("intervals"), nullptr);
  // The groups and the password hash belong to the raw record and have no place in this reply.
  EXPECT_EQ(v->Find("groups"), nullptr);
  EXPECT_EQ(v->Find("pwdHash"), nullptr);

  // Without the interface list the whole request fails, and no shortened settings are sent. The
  // cause is found in the log and not in the reply.
  interfaces_error_ = "route ip+net: no such device";
  Reply failed = Exchange(port_, "GET", "/api/v1/config");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorBody("failed to get available addresses"));
  EXPECT_THAT(LogText(), HasSubstr("API-Config error getting available addresses: route ip+net: no such device"));
}

TEST_F(ConfigRoutesTest, TheRawRecordAndTheFitCertificates) {
  Reply raw = Exchange(port_, "GET", "/api/v1/config/raw");
  ASSERT_EQ(raw.status, 200);
  // This route sends the type without a charset, unlike the reply to a PUT.
  EXPECT_EQ(raw.contentType, "application/json");
  // The whole record as the file holds it, the password hash masked.
  EXPECT_EQ(raw.body,
            R"j({"status":"success","config":{"grpcServerAddress":["0.0.0.0","::0"],"grpcServerPort":51201,)j"
            R"j("grpcServerCerts":[],"grpcServerTlsVersions":[],"user":"admin",)j"
            R"j("pwdHash":"********","logLevel":"INFO",)j"
            R"j("transactionMaxIdleTime":15,"timeouts":{"databaseOpenSeconds":5,"databaseReadOnlySeconds":1,)j"
            R"j("stoplistDbSeconds":5,"grpcKeepaliveMinTimeSeconds":5,"grpcKeepalivePingIntervalSeconds":20,)j"
            R"j("grpcKeepalivePingTimeoutSeconds":60,"grpcConnectionStaleSeconds":60,"httpIdleSeconds":120,)j"
            R"j("httpShutdownSeconds":10,"httpClientDefaultSeconds":30,"updateCheckSeconds":10,)j"
            R"j("blacklistDownloadSeconds":30,"stoplistImportSeconds":30,"remoteSupportHttpSeconds":30,)j"
            R"j("transactionPollSeconds":10,"transactionStatusCheckSeconds":10,"oauthTokenExchangeSeconds":30,)j"
            R"j("oauthUserInfoFetchSeconds":30,"mojeIdRelayHttpSeconds":10,"websocketReadDeadlineSeconds":60,)j"
            R"j("websocketWriteDeadlineSeconds":10,"schedulerTaskTimeoutMinutes":10,"remoteSupportPingSeconds":60,)j"
            R"j("remoteSupportReconnectSeconds":5,"remoteSupportHandshakeSeconds":10},)j"
            + std::string(kLoadedIntervalsToDelays) + ","
            R"j("ttl":{"supportLoginHours":1,"qrCodeMinutes":15,"mObywatelQRMinutes":5},"crypto":{"rsaKeyBits":2048,)j"
            R"j("certificateNotBeforeHours":1},"limits":{"uploadSizes":{"certificateMB":10,"crashReportMB":50,)j"
            R"j("installerMB":500,"specimenMB":10,"templateMB":10,"translationMB":10,"stoplistDownloadMB":10},)j"
            R"j("bufferSizes":{"logBufferKB":512,"websocketReadBuffer":1024,"websocketWriteBuffer":1024,)j"
            R"j("websocketClientSendBuffer":256,"websocketBroadcastBuffer":256,"nominatimCopyBufferKB":32}},)j"
            R"j("certificateSettings":{},"stoplists":{"czPassportsAutoUpdate":true,"czIdCardsAutoUpdate":true,)j"
            R"j("euSanctionsAutoUpdate":true},"groups":[{"uuid":"abcdef00-0000-4000-8000-000000000001",)j"
            R"j("modifiedAt":"0001-01-01T00:00:00Z","name":"Default","serverUrl":"http://counter-7:51201",)j"
            R"j("validateServerCert":false,"peripherals":{},"datasourceMrz":{"heuristicNameFormatting":false,)j"
            R"j("quendraLedIdle":{"color":"","brightness":0},"quendraLedSuccess":{"color":"","brightness":0},)j"
            R"j("quendraLedError":{"color":"","brightness":0},"quendraBuzzerSuccess":{"frequency":0,"duration":0},)j"
            R"j("quendraBuzzerError":{"frequency":0,"duration":0}},"datasourceCzEdoklady":{"certificate":"",)j"
            R"j("virtualServicePrefix":"","defaultDataSet":"","heuristicNameFormatting":false,)j"
            R"j("heuristicAddressFormatting":false},"datasourceCzMojeId":{"defaultDataSet":""},)j"
            R"j("datasourcePlMobywatel":{"defaultDataset":"","sessionTimeout":0,"pollingInterval":0},)j"
            R"j("datasourceEeSmartId":{"defaultDataSet":""},)j"
            R"j("datasourceFullpageScanner":{"heuristicNameFormatting":false,"acuant":{},)j"
            R"j("quendra":{"featureImage":false,"featureOcr":false,"featureMsr":false,"featureBcr":false,)j"
            R"j("ledIdle":{},"ledSuccess":{},"ledError":{},"buzzerSuccess":{},"buzzerError":{}}},)j"
            R"j("datasourceMobileReader":{"heuristicNameFormatting":false},"onlineCheck":{"enabled":false,)j"
            R"j("czechRepublic":false,"slovakia":false,"ukraine":false,"slovenia":false,)j"
            R"j("euSanctions":{"enabled":false,"checkNames":false,"checkBirthDate":false,"checkNationality":false,)j"
            R"j("cacheEnabled":false}},"addressValidation":{"enabled":false,"nominatim":false,"mapyCom":false,)j"
            R"j("localDb":false,"googleGeocoding":false,"here":false,"tomtom":false},)j"
            R"j("desktop":{"windowsHotkeyEnabled":false,"macOsHotkeyEnabled":false},)j"
            R"j("dataOutputFile":{"enabled":false},"dataOutputApiServer":{"enabled":false},)j"
            R"j("dataOutputApiClient":{"enabled":false,"validateServerCert":false}}]}})j");

  // Long expired, and with key encipherment instead of digital signature: either usage is suitable
  // for the server port. The fixed date gives a validTo text that can be written out in full.
  const std::string expired = StoreCert("Old", lib::Time::DateUTC(2024, 5, 6, 7, 8, 9), kKeyUsageKeyEncipherment,
                                        {ExtKeyUsage::kServerAuth});
  StoreCert("NoKey", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature, {ExtKeyUsage::kServerAuth}, false);
  StoreCert("Client", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature, {ExtKeyUsage::kClientAuth});
  {
    // Fit in every other way, but revoked: never offered.
    tStoredCertificate r = *store_->getCertificate(
        StoreCert("Revoked", clock_.Now().AddDate(1, 0, 0), kKeyUsageDigitalSignature, {ExtKeyUsage::kServerAuth}));
    r.Revoked = true;
    ASSERT_TRUE(store_->setCertificate(r).ok());
  }
  Reply r = Exchange(port_, "GET", "/api/v1/config/grpcservercertificate/available");
  ASSERT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->Find("status"), json::Value("success"));
  const auto& list = v->Find("certificates")->as_array();
  // Five certificates are stored by now, and two are offered: the fit one and the expired one.
  ASSERT_EQ(list.size(), 2u) << r.body;
  // The UUIDs are generated, so the order of the entries differs from run to run and they are
  // looked up by UUID. The pointers lead into v, which has to outlive the map.
  std::map<std::string, const json::Value*> by_uuid;
  for (const auto& c : list) by_uuid[c.Find("uuid")->as_string()] = &c;
  ASSERT_TRUE(by_uuid.count(expired) && by_uuid.count(fit_));
  EXPECT_EQ(*by_uuid[expired]->Find("name"), json::Value("Old record"));
  EXPECT_EQ(*by_uuid[expired]->Find("subject"), json::Value("Old"));
  EXPECT_EQ(*by_uuid[expired]->Find("validTo"), json::Value("2024-05-06 07:08:09"));
  EXPECT_EQ(*by_uuid[expired]->Find("isExpired"), json::Value(true));
  EXPECT_EQ(*by_uuid[fit_]->Find("isExpired"), json::Value(false));
  // The first object follows the bracket at once and begins with its uuid; the exact text is
  // compared further down.
  EXPECT_EQ(r.body.find(R"({"uuid":)"), r.body.find("[") + 1);

  // In the order of the bucket's keys.
  std::map<std::string, std::string> rest_by_uuid = {
      {expired, R"(","name":"Old record","subject":"Old","validTo":"2024-05-06 07:08:09","isExpired":true})"},
      {fit_, R"(","name":"Listener record","subject":"Listener","validTo":")" +
                 lib::FormatLayout(clock_.Now().AddDate(1, 0, 0).UTC(), "2006-01-02 15:04:05") +
                 R"(","isExpired":false})"},
  };
  // The map is walked in the order of the UUIDs, which is also the order of the bucket's keys, so
  // the expected text fits whichever of the two certificates comes first.
  std::string want = R"({"status":"success","certificates":[)";
  for (const auto& [uuid, rest] : rest_by_uuid) {
    // A comma belongs between entries. Before the first one the text ends with "[" and none is
    // added; after it the text ends with "}".
    if (want.back() == '}') want += ",";
    want += R"({"uuid":")" + uuid + rest;
  }
  EXPECT_EQ(r.body, want + "]}");
}

TEST_F(ConfigRoutesTest, ReloadAndOverwriteTheFile) {
  // An outside edit, taken in on request.
  std::string text = ConfigFile();
  // The space after the colon is needed: the file is written in a spaced form, while the replies
  // are compact.
  const std::string from = "\"grpcServerPort\": 51201";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "\"grpcServerPort\": 52000");
  testutil::WriteFile(dir_.Path("config.json"), text);
  Reply r = Exchange(port_, "POST", "/api/v1/config/file/reload");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","message":"Configuration has been successfully reloaded"})");
  EXPECT_EQ(Locked([](const tConfig& c) { return c.grpcServerPort; }), 52000);
  // Reading the file does not make the listener listen again, even though the port has changed to
  // 52000.
  EXPECT_EQ(reloads_, 0);

  testutil::WriteFile(dir_.Path("config.json"), "{ not json");
  Reply bad = Exchange(port_, "POST", "/api/v1/config/file/reload");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, ErrorBody("Failed to load configuration"));
  // A file that cannot be parsed leaves the settings in memory as the last good load made them.
  EXPECT_EQ(Locked([](const tConfig& c) { return c.grpcServerPort; }), 52000);
  EXPECT_THAT(LogText(), HasSubstr("Failed to reload configuration from file error="));

  // Writing the record back repairs the file.
  Reply over = Exchange(port_, "POST", "/api/v1/config/file/overwrite");
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, R"({"status":"success","message":"Configuration file has been successfully overwritten"})");
  auto file = json::Parse(ConfigFile());
  ASSERT_TRUE(file.ok());
  // The 52000 comes from memory, as the file held no usable JSON before the overwrite.
  EXPECT_EQ(*file->Find("grpcServerPort"), json::Value(52000));
}

TEST_F(ConfigRoutesTest, TheSetUpPasswordChange) {
  const std::string original = Locked([](const tConfig& c) { return c.pwdHash; });
  // Sends one password through the set-up route. The JSON writer does the escaping, so any text
  // can be tried.
  auto change = [&](const std::string& password) {
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    w.Key("password");
    w.String(password);
    w.EndObject();
    return Exchange(port_, "POST", "/api/v1/setup/change-password", body);
  };
  EXPECT_EQ(change("   ").body, ErrorBody("password is required"));
  // Nine characters as sent, but seven once the spaces are trimmed, and that is the length that
  // counts.
  EXPECT_EQ(change(" 1234567 ").body, ErrorBody("password must have at least 8 characters"));
  Reply too_long = change(std::string(73, 'x'));
  EXPECT_EQ(too_long.status, 500);
  EXPECT_EQ(too_long.body, ErrorBody("failed to change password"));
  // One comparison covers all three refusals, since each of them would have replaced the hash.
  EXPECT_EQ(Locked([](const tConfig& c) { return c.pwdHash; }), original);

  Reply ok = change("  new-secret  ");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"success","message":"Password has been changed successfully"})");
  const std::string hash = Locked([](const tConfig& c) { return c.pwdHash; });
  // The hash belongs to the trimmed password; the spaces around it were not hashed.
  EXPECT_TRUE(CheckPassword(hash, "new-secret"));
  EXPECT_EQ(*json::Parse(ConfigFile())->Find("pwdHash"), json::Value(hash));
  EXPECT_THAT(LogText(), HasSubstr("Password has been changed successfully during initial setup"));
}

// The change is what ends the login's request for it: the initial password
// as the new one would keep asking at every login.
TEST_F(ConfigRoutesTest, TheSetUpPasswordChangeRefusesTheInitialPassword) {
  auto initial = HashPassword("initial-secret", 4);
  ASSERT_TRUE(initial.ok());
  // The environment holds the initial hash and the configuration the current one. Making them
  // equal, here and just below, gives the state of an installation whose password has not yet been
  // changed.
  env_->initial_password_hash = *initial;
  {
    std::unique_lock lock(cfg_.lock);
    cfg_.pwdHash = *initial;
  }
  // The hash was changed in memory and not saved, so the file differs from the memory here. A
  // refused request that saved anyway would be noticed.
  const std::string file_before = ConfigFile();
  // The second form shows that the comparison is made after trimming, tabs included.
  for (const char* same : {"initial-secret", "  initial-secret\t"}) {
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    w.Key("password");
    w.String(same);
    w.EndObject();
    Reply r = Exchange(port_, "POST", "/api/v1/setup/change-password", body);
    EXPECT_EQ(r.status, 400) << same;
    EXPECT_EQ(r.body, ErrorBody("the new password must differ from the initial password")) << same;
  }
  EXPECT_EQ(Locked([](const tConfig& c) { return c.pwdHash; }), *initial);
  EXPECT_EQ(ConfigFile(), file_before);
  // Has to stand before the accepted change below, which writes this very message.
  EXPECT_THAT(LogText(), Not(HasSubstr("Password has been changed successfully")));

  // One character more than the initial password is enough: the whole password is compared, not
  // just its beginning.
  Reply other = Exchange(port_, "POST", "/api/v1/setup/change-password", R"({"password":"initial-secret2"})");
  EXPECT_EQ(other.status, 200);
  EXPECT_TRUE(CheckPassword(Locked([](const tConfig& c) { return c.pwdHash; }), "initial-secret2"));
}

TEST(AddressScope, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "IPv4 Loopback"}, {"::ffff:127.0.0.1", "IPv4 Loopback"}, {"169.254.1.1", "IPv4 Link-Local"},
      {"10.0.0.1", "IPv4 Private"},   {"172.31.255.1", "IPv4 Private"},       {"172.15.0.1", "IPv4 Public"},
      {"192.168.0.1", "IPv4 Private"}, {"0.0.0.0", "IPv4 Public"},           {"::1", "IPv6 Loopback"},
      {"fe80::1", "IPv6 Link-Local"}, {"febf::1", "IPv6 Link-Local"},         {"fc00::1", "IPv6 ULA (Private)"},
      {"2a00::1", "IPv6 Global"},     {"3fff::1", "IPv6 Global"},
  };
  // A missing label turns into "none", so it is reported as a mismatch together with its address
  // and the loop goes on.
  for (const auto& [address, label] : cases) EXPECT_EQ(AddressScope(address).value_or("none"), label) << address;
  for (const char* none : {"::", "ff02::1", "fec0::1", "4000::1", "not-an-ip", ""}) {
    EXPECT_FALSE(AddressScope(none).has_value()) << none;
  }
}

}  // namespace
}  // namespace kestova::server
