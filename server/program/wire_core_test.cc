// The server core as the server program wires it, run in-process on a
// temporary data folder: first-run set-up, TLS on the one port, a port
// change through the configuration route that the serve loop follows, and
// the certificate routes with the CRL tasks.
#include "server/program/wire_certificates.h"
#include "server/program/wire_core.h"
#include "server/program/wire_operations.h"
#include "server/program/wire_serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/json.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/crl_name.h"
#include "server/core/admin/firstrun/firstrun.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/http/router/routes.h"
#include "server/core/platform/secrets/secrets.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
namespace kt = kestova::testing;

using testutil::WaitUntil;
// The longest a test waits for a start, a reload or a log line before it fails.
constexpr std::chrono::seconds kServeWait(20);

// A login check that knows one test session (the login itself is not part
// of this build's core).
void TestSessionCheck(Request& req, Response& res) {
  // Returning without writing a response lets the request go on to its handler. Otherwise the 401
  // is written first and Abort then ends the handling. Curl below sends this cookie with every
  // request.
  if (req.Cookie("login") == "test-admin") return;
  res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
  req.Abort();
}

// A status of 0 means that no HTTP answer was read: either the output had no line break, or curl
// printed 000 because it could not connect.
struct CurlReply {
  int status = 0;
  std::string body;
};

// Runs curl as the logged-in test user and splits its output into body and status. The -w option
// prints a line break and the status code after the body, so the last line break is the border
// even when the body has several lines. A body of OK with status 200 arrives as "OK", a line break
// and "200", which gives body "OK" and status 200.
CurlReply Curl(const std::vector<std::string>& args) {
  // The -k option is needed because the server's certificate comes from the installation's own CA,
  // which curl does not know. The time limit keeps a hanging connection from blocking a test for
  // more than ten seconds.
  std::vector<std::string> argv = {"curl", "-s", "-k", "--noproxy", "*", "--max-time", "10",
                                   "-H", "Cookie: login=test-admin", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kt::RunCommand(argv);
  CurlReply out;
  const std::size_t nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.output.substr(0, nl);
  out.status = std::atoi(r.output.c_str() + nl + 1);
  return out;
}

// The core's routes, the countries and the certificate routes, behind the
// test's login check.
class CoreRoutes final : public HTTPComponent {
 public:
  // Builds the handler table first and then the router over it. A router that cannot be set up is
  // reported to the program as a null pointer.
  std::shared_ptr<HTTPRouter> SetupRouter(Server& srv) override {
    HandlerRegistry handlers;
    CoreHandlers(handlers, srv);
    CertificateHandlers(handlers, srv);
    // A request without the lang parameter is treated like one with an empty language.
    handlers.Register("apiISO3166CountriesGET", [](Request& req, Response& res) {
      res.JSONText(200, iso3166::apiISO3166CountriesGET(req.Query("lang").value_or("")));
    });
    RouterOptions o;
    o.env = {.appLog = srv.Logger.get(), .httpLog = srv.HTTPLogger.get()};
    o.stats = srv.NetStats.get();
    o.checkSession = TestSessionCheck;
    o.archivePath = srv.dataDir() + "/admin.tgz";
    auto router = setupHTTPRouter(o, handlers);
    return router.ok() ? *router : nullptr;
  }
  // This component holds no rate limiter and no event streams, so neither clean-up call has
  // anything to do.
  void CleanupRateLimiter() override {}
  void CloseSSEShutdown() override {}
};

// Builds a complete program on a temporary folder but does not start it; each test calls Start
// itself and waits for the port. The program works on cfg_ through a pointer, so a test that reads
// cfg_ while the server runs must hold cfg_.lock.
class WiredCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    auto captured = testutil::CapturedLogger::New();
    SetAppLogger(std::shared_ptr<logging::Logger>(std::move(captured.logger)));
    // Only the port is set: everything else is a new installation's.
    testutil::WriteFile(dir_.Path("config.json"), lib::Sprintf(R"({"grpcServerPort": %d})", port_));

    auto c = std::make_shared<Subsystems>();
    WireCore(*c);
    WireOperations(*c);
    WireServe(*c);
    WireCertificates(*c);
    c->http = std::make_shared<CoreRoutes>();
    ProgramOptions po;
    po.DataDir = dir_.path();
    po.Config = &cfg_;
    po.Components = c;
    po.InitialPasswordHash = "$2a$10$0123456789012345678901uJxkXqv1Yk0X8pJf5q9bq4m5u3C3Hh2";
    // Records the exit code instead of ending the test process. The initial -1 therefore means
    // that the program has not asked to exit.
    po.Exit = [this](int code) { exit_code_ = code; };
    // SetUp runs after all constructors, so a derived fixture that sets clock_ in its constructor
    // has its clock used here.
    po.Clock = clock_;
    prog_ = std::make_unique<program>(std::move(po));
  }
  // Also runs after a failed ASSERT, so a server left running by a broken test is still stopped.
  // The check is needed because a test may already have released prog_.
  void TearDown() override {
    if (prog_) {
      (void)prog_->Stop();
      prog_->Wait();
    }
  }

  std::string AppLog() const { return testutil::ReadFile(dir_.Path("logs/application.log")); }
  std::string URL(int port, const std::string& path) const { return lib::Sprintf("https://127.0.0.1:%d%s", port, path); }
  // True only when the TLS connection, the request and the handler all worked, since any failure
  // leaves a body other than "OK". This makes it usable both for waiting until a port opens and
  // for waiting until it closes.
  bool Serves(int port) const { return Curl({URL(port, "/healthz")}).body == "OK"; }

  // Members are destroyed in reverse order, so prog_ stays last in the list: it goes first, while
  // the config, the exit code and the data folder it refers to still exist.
  testutil::TempDir dir_;
  tConfig cfg_;
  const lib::Clock* clock_ = nullptr;  // the system clock when null
  int port_ = kt::FreePort();
  std::atomic<int> exit_code_{-1};
  std::unique_ptr<program> prog_;
};

// Follows one installation from its first start to its stop: the first-run set-up creates a
// certificate, the port serves with it, a configuration change moves the server to another port,
// and Stop closes that one. The later steps reuse the certificate UUID read near the beginning.
TEST_F(WiredCoreTest, ANewInstallationServesTLSAndFollowsAPortChange) {
  ASSERT_TRUE(prog_->Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return Serves(port_); }, kServeWait)) << AppLog();
  EXPECT_EQ(exit_code_.load(), -1);
  EXPECT_THAT(AppLog(), HasSubstr("[Init] First-time initialization completed successfully"));
  EXPECT_THAT(AppLog(), HasSubstr("Using only TLS version 1.3"));

  std::string uuid;
  {
    // The server's threads use the same config, so the list is read under the shared lock, and the
    // UUID is copied out for use after the lock is released.
    std::shared_lock lock(cfg_.lock);
    ASSERT_EQ(cfg_.grpcServerCerts.size(), 1u);
    uuid = cfg_.grpcServerCerts[0];
  }
  // The listener offers only TLS 1.3.
  auto tls12 = kt::RunCommand({"openssl", "s_client", "-connect", lib::Sprintf("127.0.0.1:%d", port_), "-tls1_2"});
  // The openssl client exits with a non-zero code when the handshake fails, which is the expected
  // result of offering TLS 1.2 alone.
  EXPECT_NE(tls12.exitCode, 0);

  // The server certificate is offered for the port.
  CurlReply offered = Curl({URL(port_, "/api/v1/config/grpcservercertificate/available")});
  EXPECT_EQ(offered.status, 200);
  EXPECT_THAT(offered.body, HasSubstr("\"uuid\":\"" + uuid + "\",\"name\":\"Kestova Server\",\"subject\":\"Kestova Server\""));

  // Countries: Slovak names on request, Czech ones otherwise.
  for (const char* lang : {"sk", "EN", ""}) {
    // An empty language leaves out the whole query, so "sk" asks for "?lang=sk" while "" tests the
    // route without any parameter. "EN" covers a language that falls back to the Czech names.
    CurlReply countries = Curl({URL(port_, std::string("/api/v1/iso3166/countries") + (*lang ? "?lang=" : "") + lang)});
    ASSERT_EQ(countries.status, 200) << lang;
    auto v = json::Parse(countries.body);
    ASSERT_TRUE(v.ok());
    const auto& list = v->Find("countries")->as_array();
    ASSERT_EQ(list.size(), 193u) << lang;
    EXPECT_EQ(*list[0].Find("alpha3"), json::Value("AFG"));
    const json::Value* slovakia = nullptr;
    // Looked up by its code because the test does not rely on its place in the list; only
    // Afghanistan is expected at a fixed place, the first.
    for (const auto& c : list) {
      if (c.Find("alpha3")->as_string() == "SVK") slovakia = &c;
    }
    ASSERT_NE(slovakia, nullptr);
    if (std::string(lang) == "sk") {
      EXPECT_EQ(*slovakia->Find("name"), json::Value("Slovensko"));
    } else {
      EXPECT_EQ(*list[0].Find("name"), json::Value("Afghánistán")) << lang;
    }
  }

  // A new port: the reply names it, the old port closes and the new one serves.
  const int next = kt::FreePort();
  const std::string body = lib::Sprintf(
      R"({"grpcServerAddress":["127.0.0.1"],"grpcServerPort":%d,"grpcServerCerts":["%s"],)"
      R"("grpcServerTlsVersions":["1.3"],"user":"admin","logLevel":"INFO","transactionMaxIdleTime":15})",
      next, uuid);
  // Sent to the old port, which must still deliver the reply before the reload closes it.
  CurlReply put = Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data", body, URL(port_, "/api/v1/config")});
  ASSERT_EQ(put.status, 200) << put.body;
  // The address starts with http although the port speaks TLS; the listener redirects plain HTTP
  // to HTTPS on the same port.
  EXPECT_THAT(put.body, HasSubstr(lib::Sprintf("\"redirectUrl\":\"http://127.0.0.1:%d\"", next)));
  // The reload goes on after the reply has been sent, so both the opening of the new port and the
  // closing of the old one have to be polled for.
  EXPECT_TRUE(WaitUntil([&] { return Serves(next); }, kServeWait)) << AppLog();
  EXPECT_TRUE(WaitUntil([&] { return !Serves(port_); }, kServeWait));
  EXPECT_THAT(AppLog(), HasSubstr("Scheduled server restart due to configuration change"));
  EXPECT_THAT(AppLog(), HasSubstr(lib::Sprintf("Server listening on address 127.0.0.1:%d (tcp4, TLS=true)", next)));

  // Wait must return before the checks below, so that the last log lines are written and the port
  // is closed. Releasing prog_ afterwards keeps TearDown from stopping the program a second time.
  ASSERT_TRUE(prog_->Stop().ok());
  prog_->Wait();
  EXPECT_THAT(AppLog(), HasSubstr("HTTP server successfully stopped"));
  EXPECT_FALSE(Serves(next));
  prog_.reset();
}

// Creates a second CA through the route, then calls the certificate component's maintenance tasks
// directly rather than waiting for their schedule. The results are checked in the log, as files in
// the data folder, and through the download and list routes.
TEST_F(WiredCoreTest, TheCertificateRoutesAndTheCRLTasksRun) {
  ASSERT_TRUE(prog_->Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return Serves(port_); }, kServeWait)) << AppLog();
  EXPECT_THAT(AppLog(), HasSubstr("[Scheduler] Task registered: certificate-renewal (interval: 24h0m0s) - "
                                  "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)"));
  EXPECT_EQ(Curl({URL(port_, "/api/v1/certificate-settings")}).status, 200);
  CurlReply ca = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", R"({"name":"Wired CA"})",
                       URL(port_, "/api/v1/certificate/generate-ca")});
  ASSERT_EQ(ca.status, 200) << ca.body;

  // The daily task writes the CRL of the first-run CA and of the new one.
  Server& srv = *prog_->server();
  std::shared_ptr<CertificatesComponent> certificates = srv.components().certificates;
  ASSERT_TRUE(certificates);
  ASSERT_TRUE(certificates->RegenerateAllCRLs(srv, lib::Background()).ok());
  EXPECT_THAT(AppLog(), HasSubstr("[CRL] CRL regeneration completed: 2 regenerated, 0 failed"));
  // The CRL files lie directly in the data folder. The space in "Wired CA" becomes an underscore
  // in the file name; the name for the first-run CA is computed by the same function that the
  // server code provides.
  for (const std::string& file : {std::string("Wired_CA.crl"), crlFileName(kLocalCAName)}) {
    // An exit code of 0 shows that openssl could read the file as a DER-encoded CRL.
    auto text = kt::RunCommand({"openssl", "crl", "-inform", "DER", "-in", dir_.Path(file), "-noout", "-text"});
    EXPECT_EQ(text.exitCode, 0) << file << ": " << text.output;
  }
  // Without a login.
  auto download = kt::RunCommand({"curl", "-s", "-k", "--noproxy", "*", "--max-time", "10", "-o",
                                  dir_.Path("downloaded.crl"), "-w", "%{http_code}", URL(port_, "/crl/Wired_CA.crl")});
  // The body goes to a file through -o, so the command's output is the status code alone. The
  // request carries no cookie, unlike those made by Curl.
  EXPECT_EQ(download.output, "200");
  // The route must deliver exactly the bytes that the task wrote to the data folder.
  EXPECT_EQ(testutil::ReadFile(dir_.Path("downloaded.crl")), testutil::ReadFile(dir_.Path("Wired_CA.crl")));

  // Nothing has been revoked in this test, so the clean-up has to succeed with a count of 0.
  ASSERT_TRUE(certificates->CleanupExpiredRevokedCertificates(srv, lib::Background()).ok());
  EXPECT_THAT(AppLog(), HasSubstr("[CRL] Cleanup completed: 0 expired revoked certificates cleaned"));

  // The list sees the first-run records and the listener's use of its certificate.
  CurlReply list = Curl({URL(port_, "/api/v1/certificate?hierarchical=true")});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr(R"("name":"Kestova Server")"));
  EXPECT_THAT(list.body, HasSubstr(R"("usageDetails":["TLS server certifikát #1"])"));
  std::string primary;
  // The UUID of the primary CA is not known to the test, so it is found by its flag. The check
  // after the loop makes sure that the request below names a real record.
  for (const tStoredCertificate& c : NewCertificateStore(srv)->getCertificates()) {
    if (c.IsPrimaryCA) primary = c.UUID;
  }
  ASSERT_FALSE(primary.empty());
  // The primary CA must not be deletable through the route, even for a logged-in user.
  EXPECT_EQ(Curl({"-X", "DELETE", URL(port_, "/api/v1/certificate/" + primary)}).status, 403);
}


// The serial number of what the port presents, as openssl prints it.
std::string PresentedSerial(int port) {
  // Empty standard input makes s_client end after the handshake, and x509 then reads the
  // certificate it printed. When the port presents nothing, the result has no "serial=" in it, so
  // callers look for that prefix before they trust a comparison.
  return kt::RunCommand({"sh", "-c", lib::Sprintf("openssl s_client -connect 127.0.0.1:%d </dev/null 2>/dev/null"
                                                  " | openssl x509 -noout -serial", port)})
      .output;
}

// The x509 command reads only the first certificate of a file, so a PEM text with a chain gives
// the serial number of its first entry. Each call overwrites the same serial.pem.
std::string SerialOfPEM(const testutil::TempDir& dir, const std::string& pem) {
  testutil::WriteFile(dir.Path("serial.pem"), pem);
  return kt::RunCommand({"openssl", "x509", "-noout", "-serial", "-in", dir.Path("serial.pem")}).output;
}

// Revokes the certificate in use and follows the effects in order: the port keeps presenting it
// with a warning at each loading, the configuration route no longer offers or accepts it, and a
// second certificate from the same CA then replaces it. That second one is signed before the
// revocation, so a valid choice is at hand.
TEST_F(WiredCoreTest, ARevokedListenerCertificateIsWarnedAboutRefusedAndReplaced) {
  ASSERT_TRUE(prog_->Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return Serves(port_); }, kServeWait)) << AppLog();
  Server& srv = *prog_->server();
  auto store = NewCertificateStore(srv);
  std::string serving;
  {
    std::shared_lock lock(cfg_.lock);
    ASSERT_EQ(cfg_.grpcServerCerts.size(), 1u);
    serving = cfg_.grpcServerCerts[0];
  }
  // A copy taken before the revocation; its certificate is compared later with what the port
  // presents.
  const tStoredCertificate first = *store->getCertificate(serving);
  ASSERT_FALSE(first.IssuerUUID.empty());
  CurlReply signed_ = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                            R"({"caUUID":")" + first.IssuerUUID + R"(","name":"Spare","ipAddresses":["127.0.0.1"]})",
                            URL(port_, "/api/v1/certificate/sign")});
  ASSERT_EQ(signed_.status, 200) << signed_.body;
  std::string spare;
  // The reply of the sign route is not parsed; the new record is found in the store by the name
  // given in the request.
  for (const tStoredCertificate& c : store->getCertificates()) {
    if (c.Name == "Spare") spare = c.UUID;
  }
  ASSERT_FALSE(spare.empty());

  // The served certificate is revoked: the port stays up, and each reload says so.
  ASSERT_EQ(Curl({"-X", "POST", URL(port_, "/api/v1/certificate/" + serving + "/revoke")}).status, 200);
  const std::string warning = lib::Sprintf(
      "TLS server certificate Kestova Server (UUID: %s) is revoked; choose another one", serving);
  // Counts how often a text occurs in the log as it stands at one moment. The log is read once per
  // call, so lines added meanwhile do not disturb the search.
  auto count = [&](const std::string& line) {
    const std::string log = AppLog();
    int n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  auto warnings = [&] { return count(warning); };
  // Waits until each of the `listeners` has loaded its certificate again
  // after a reload (the line follows the loading).
  const std::string started = "Starting TLS server (with HTTP->HTTPS redirect) on ";
  // The count is taken before the reload is requested, so lines from earlier loadings cannot
  // satisfy the wait. With 2 such lines in the log, reload(2) waits until there are 4 and the port
  // answers again.
  auto reload = [&](int listeners) {
    const int before = count(started);
    prog_->scheduleServerReload();
    return WaitUntil([&] { return count(started) >= before + listeners && Serves(port_); }, kServeWait);
  };
  // A new installation listens on 0.0.0.0 and [::].
  EXPECT_EQ(warnings(), 0);
  // Each of the two listeners warns once per loading, so the total is 2 after the first reload and
  // 4 after the second.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(reload(2)) << AppLog();
    EXPECT_EQ(warnings(), 2 * n);
  }
  // Despite the warnings the port still presents the revoked certificate, because the
  // configuration has not changed.
  EXPECT_EQ(PresentedSerial(port_), SerialOfPEM(dir_, first.decodedMaterial()->cert));

  // Offered no more, and refused by name.
  CurlReply offered = Curl({URL(port_, "/api/v1/config/grpcservercertificate/available")});
  ASSERT_EQ(offered.status, 200);
  EXPECT_THAT(offered.body, ::testing::Not(HasSubstr(serving)));
  EXPECT_THAT(offered.body, HasSubstr(spare));
  // Keeps the port and varies only the certificate. The body names a single address, so once a
  // request is accepted the server has one listener instead of two.
  auto put = [&](const std::string& uuid) {
    const std::string body = lib::Sprintf(
        R"({"grpcServerAddress":["127.0.0.1"],"grpcServerPort":%d,"grpcServerCerts":["%s"],)"
        R"("grpcServerTlsVersions":["1.3"],"user":"admin","logLevel":"INFO","transactionMaxIdleTime":15})",
        port_, uuid);
    return Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data", body, URL(port_, "/api/v1/config")});
  };
  CurlReply refused = put(serving);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"certificate ')" + serving + R"(' is revoked"})");
  {
    // A refused request must leave the configuration as it was, with the old certificate still
    // selected.
    std::shared_lock lock(cfg_.lock);
    EXPECT_EQ(cfg_.grpcServerCerts, std::vector<std::string>{serving});
  }

  // The valid one takes over after the reload.
  const std::string spare_serial = SerialOfPEM(dir_, store->getCertificate(spare)->decodedMaterial()->cert);
  // Without this check, two failed readings could be equal and let the comparison below pass.
  ASSERT_THAT(spare_serial, HasSubstr("serial="));
  CurlReply accepted = put(spare);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The new certificate is presented only after the reload, which runs after the reply, so the
  // serial number is polled for.
  EXPECT_TRUE(WaitUntil([&] { return PresentedSerial(port_) == spare_serial; }, kServeWait))
      << PresentedSerial(port_) << " vs " << spare_serial << "\n" << AppLog();
  // The total so far is the baseline: loading the valid certificate again must add no warning. One
  // listener is expected now, because the accepted configuration has only the address 127.0.0.1.
  const int warned = warnings();
  ASSERT_TRUE(reload(1)) << AppLog();
  EXPECT_EQ(PresentedSerial(port_), spare_serial);
  EXPECT_EQ(warnings(), warned);
}

// The program on an injected clock, so that a day can pass.
class WiredRenewalTest : public WiredCoreTest {
 protected:
  // Starts the fake clock at the present time, cut to whole seconds, so that certificates made
  // under it are also valid for tools that use the real time. Setting clock_ here is early enough,
  // as SetUp reads it later.
  WiredRenewalTest() : fake_(lib::Time::FromUnix(lib::SystemClock().Now().Unix())) { clock_ = &fake_; }

  // The serial number as openssl prints it, of a PEM text or of what the port presents.
  std::string SerialOf(const std::string& pem) {
    testutil::WriteFile(dir_.Path("serial.pem"), pem);
    return kt::RunCommand({"openssl", "x509", "-noout", "-serial", "-in", dir_.Path("serial.pem")}).output;
  }
  // Hides the free function of the same name inside this fixture and always asks port_.
  std::string PresentedSerial() {
    auto shown = kt::RunCommand({"sh", "-c", lib::Sprintf("openssl s_client -connect 127.0.0.1:%d </dev/null 2>/dev/null"
                                                          " | openssl x509 -noout -serial", port_)});
    return shown.output;
  }

  lib::FakeClock fake_;
};

// Replaces the stored first-run certificate with one that is close to its end, lets a day pass on
// the fake clock, and expects the scheduled task to renew it and the listener to present the
// result. The record keeps its UUID throughout, so the configuration needs no change.
TEST_F(WiredRenewalTest, TheFirstRunServerCertificateIsRenewedAndServed) {
  ASSERT_TRUE(prog_->Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return Serves(port_); }, kServeWait)) << AppLog();
  EXPECT_THAT(AppLog(), HasSubstr("[CertRenewal] Initializing certificate renewal service..."));
  EXPECT_THAT(AppLog(), HasSubstr("[CertRenewal] Certificate renewal service initialized"));
  EXPECT_THAT(AppLog(), ::testing::Not(HasSubstr("Certificate renewal is not available yet")));
  Server& srv = *prog_->server();
  auto store = NewCertificateStore(srv);
  std::string uuid;
  {
    std::shared_lock lock(cfg_.lock);
    ASSERT_EQ(cfg_.grpcServerCerts.size(), 1u);
    uuid = cfg_.grpcServerCerts[0];
  }
  // The first-run certificate, issued again by its CA with 30 days left.
  tStoredCertificate record = *store->GetCertificate(uuid);
  ASSERT_EQ(record.Name, "Kestova Server");
  // The record must be marked for renewal and name its issuer, or the steps below would have
  // neither a reason to renew it nor a CA to sign with.
  ASSERT_TRUE(record.AutoRenew);
  ASSERT_FALSE(record.IssuerUUID.empty());
  const tStoredCertificate ca = *store->GetCertificate(record.IssuerUUID);
  auto ca_material = ca.decodedMaterial();
  auto material = record.decodedMaterial();
  ASSERT_TRUE(ca_material.ok() && material.ok());
  auto ca_cert = parseCertificatePEM(ca_material->cert);
  auto ca_key = parsePrivateKeyPEM(ca_material->key);
  auto old = parseCertificatePEM(material->cert);
  auto key = parsePrivateKeyPEM(material->key);
  ASSERT_TRUE(ca_cert.ok() && ca_key.ok() && old.ok() && key.ok());
  CertificateTemplate t;
  // Subject, names, addresses and key usages are copied from the old certificate, so the new one
  // can stand in for it; serial number and validity are its own.
  t.serialNumber = *generateSerialNumber();
  t.subjectDER = certificateSubjectDER(*old);
  // The start lies 335 days back and the end 30 days ahead, a validity of 365 days of which 30 are
  // left.
  t.notBefore = fake_.Now().Add(-335 * std::chrono::hours(24));
  t.notAfter = fake_.Now().Add(30 * std::chrono::hours(24));
  t.dnsNames = certificateDNSNames(*old);
  t.ipAddresses = certificateIPAddresses(*old);
  t.copiedExtensions = {certificateKeyUsageExtension(*old), certificateExtKeyUsageExtension(*old)};
  // Signed with the CA's key but made for the existing private key, so the key already stored in
  // the record still fits.
  auto due = createCertificate(t, *key, &*ca_cert, *ca_key);
  ASSERT_TRUE(due.ok());
  // The server certificate comes first and its CA follows, the order a TLS chain needs. The text
  // is encrypted before it goes into the record, the form that decodedMaterial reads.
  record.Cert = *encryptSecret(*encodeCertificatePEM(*due) + "\n" + ca_material->cert);
  ASSERT_TRUE(store->SetCertificate(record).ok());
  // Read before any renewal, as the value from which the port must later differ.
  const std::string serial_at_start = PresentedSerial();
  ASSERT_THAT(serial_at_start, HasSubstr("serial="));

  // Nothing runs at start; the first run comes a day later.
  ASSERT_TRUE(WaitUntil([&] {
    return AppLog().find("[Scheduler] Task 'certificate-renewal' will run every") != std::string::npos;
  }, kServeWait)) << AppLog();
  EXPECT_THAT(AppLog(), ::testing::Not(HasSubstr("Starting certificate renewal check")));
  // Exactly one interval passes, which leaves the stored certificate 29 of its 30 days.
  fake_.Advance(std::chrono::hours(24));
  ASSERT_TRUE(WaitUntil([&] {
    return AppLog().find("[CertRenewal] Renewal check complete. Renewed: 1, Errors: 0") != std::string::npos;
  }, kServeWait)) << AppLog();
  EXPECT_THAT(AppLog(), HasSubstr("[CertRenewal] TLS server certificate was renewed, scheduling server reload..."));
  const tStoredCertificate renewed = *store->GetCertificate(uuid);
  // The fake clock stands still after the jump, so the renewal time can be compared for equality.
  EXPECT_EQ(renewed.LastRenewalAt, fake_.Now());
  const std::string new_serial = SerialOf(renewed.decodedMaterial()->cert);
  ASSERT_THAT(new_serial, HasSubstr("serial="));
  EXPECT_NE(new_serial, serial_at_start);
  // The renewal only schedules the reload, so the port may present the old certificate for a
  // moment longer.
  EXPECT_TRUE(WaitUntil([&] { return PresentedSerial() == new_serial; }, kServeWait))
      << PresentedSerial() << " vs " << new_serial << "\n" << AppLog();
}

}  // namespace
}  // namespace kestova::server
