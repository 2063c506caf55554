// The certificate routes and the CRL tasks as the server program wires them,
// run in-process on a temporary data folder behind the real serve loop.
#include "server/program/wire_certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/certificates/store/crl_name.h"
#include "server/core/admin/firstrun/firstrun.h"
#include "server/core/http/router/routes.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/program/wire_core.h"
#include "server/program/wire_operations.h"
#include "server/program/wire_serve.h"
#include "server/program/wire_sessions.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
namespace kt = kestova::testing;

// Lets a request pass when its login cookie has the value that Curl sends. Otherwise it answers
// 401 and aborts the request, so that no later handler adds to the response.
void TestSessionCheck(Request& req, Response& res) {
  if (req.Cookie("login") == "test-admin") return;
  res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
  req.Abort();
}

// The wired certificate handlers behind the test's login check.
class CertificateRouter final : public HTTPComponent {
 public:
  // Runs the real CertificateHandlers registration, so a route missing from the wiring shows up as
  // a failed request in the test. A router that cannot be set up is reported as a null pointer.
  std::shared_ptr<HTTPRouter> SetupRouter(Server& srv) override {
    HandlerRegistry handlers;
    CertificateHandlers(handlers, srv);
    RouterOptions o;
    o.env = {.appLog = srv.Logger.get(), .httpLog = srv.HTTPLogger.get()};
    o.checkSession = TestSessionCheck;
    o.archivePath = srv.dataDir() + "/admin.tgz";
    auto router = setupHTTPRouter(o, handlers);
    return router.ok() ? *router : nullptr;
  }
  void CleanupRateLimiter() override {}
  void CloseSSEShutdown() override {}
};

struct CurlReply {
  int status = 0;
  std::string body;
};

// Runs the curl program and splits its output into body and status. The -w option appends a
// newline and the status code, so a body of "a\nb" with status 200 arrives as "a\nb\n200". The -k
// option is needed because the test does not give curl a CA to verify the server with.
CurlReply Curl(std::vector<std::string> args, bool session = true) {
  std::vector<std::string> argv = {"curl", "-s", "-k", "--noproxy", "*", "--max-time", "30", "-w", "\n%{http_code}"};
  if (session) argv.insert(argv.end(), {"-H", "Cookie: login=test-admin"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kt::RunCommand(argv);
  CurlReply out;
  // The search is for the last newline, because the body may contain newlines of its own. Without
  // any newline the reply keeps status 0, which no expectation in this test accepts.
  const std::size_t nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.output.substr(0, nl);
  out.status = std::atoi(r.output.c_str() + nl + 1);
  return out;
}

class WiredCertificatesTest : public ::testing::Test {
 protected:
  // The key material, the logger and config.json are all in place before the program is
  // constructed. The configuration names the free port picked for this fixture, which is the port
  // that URL builds on.
  void SetUp() override {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    auto captured = testutil::CapturedLogger::New();
    SetAppLogger(std::shared_ptr<logging::Logger>(std::move(captured.logger)));
    testutil::WriteFile(dir_.Path("config.json"), lib::Sprintf(R"({"grpcServerPort": %d})", port_));
    components_ = std::make_shared<Subsystems>();
    WireCore(*components_);
    WireOperations(*components_);
    WireServe(*components_);
    WireSessions(*components_);
    WireCertificates(*components_);
    // The http slot is filled after the Wire calls, so the test's router is the one that stays
    // there.
    components_->http = std::make_shared<CertificateRouter>();
    ProgramOptions po;
    po.DataDir = dir_.path();
    po.Config = &cfg_;
    po.Components = components_;
    po.InitialPasswordHash = "$2a$10$0123456789012345678901uJxkXqv1Yk0X8pJf5q9bq4m5u3C3Hh2";
    po.Exit = [this](int code) { exit_code_ = code; };
    prog_ = std::make_unique<program>(std::move(po));
  }
  // Stops the program even when an assertion ended the test early, then waits for it to finish
  // before the members it points to are destroyed. The pointer is null if SetUp did not get as far
  // as making the program.
  void TearDown() override {
    if (prog_) {
      (void)prog_->Stop();
      prog_->Wait();
    }
  }
  std::string URL(const std::string& path) const { return lib::Sprintf("https://127.0.0.1:%d%s", port_, path); }
  CurlReply PostJSON(const std::string& path, const std::string& body) {
    return Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", body, URL(path)});
  }
  std::string AppLog() const { return testutil::ReadFile(dir_.Path("logs/application.log")); }

  // Members are destroyed in reverse order, so prog_ goes first, while the configuration, the exit
  // code and the folder it uses still exist. Keep prog_ last.
  testutil::TempDir dir_;
  tConfig cfg_;
  int port_ = kt::FreePort();
  // The value -1 means that the program has not called its Exit callback.
  std::atomic<int> exit_code_{-1};
  std::shared_ptr<Subsystems> components_;
  std::unique_ptr<program> prog_;
};

TEST_F(WiredCertificatesTest, TheProgramServesTheRoutesAndRunsTheCRLTasks) {
  ASSERT_TRUE(prog_->Start().ok());
  // Start returning does not prove that the listener answers yet, so the settings route is polled
  // for up to 20 seconds.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Curl({URL("/api/v1/certificate-settings")}).status == 200; },
                                  std::chrono::seconds(20)))
      << AppLog();
  EXPECT_THAT(AppLog(), HasSubstr("[Scheduler] Task registered: certificate-renewal (interval: 24h0m0s) - "
                                  "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)"));

  ASSERT_EQ(PostJSON("/api/v1/certificate/generate-ca", R"({"name":"Wired CA"})").status, 200);
  // The first-run CA is there too: the daily task writes both files.
  Server& srv = *prog_->server();
  ASSERT_TRUE(components_->certificates->RegenerateAllCRLs(srv, lib::Background()).ok());
  EXPECT_THAT(AppLog(), HasSubstr("[CRL] CRL regeneration completed: 2 regenerated, 0 failed"));
  // The file name of the first-run CA comes from the same function as the product code uses. The
  // other one is written out to pin the naming rule: "Wired CA" becomes Wired_CA.crl.
  const std::string local_ca = crlFileName(kLocalCAName);
  for (const std::string& file : {std::string("Wired_CA.crl"), local_ca}) {
    auto text = kt::RunCommand({"openssl", "crl", "-inform", "DER", "-in", dir_.Path(file), "-noout", "-text"});
    EXPECT_EQ(text.exitCode, 0) << file << ": " << text.output;
  }
  // Revocation lists are downloaded without a login, while the settings route must refuse the same
  // anonymous client with 401.
  CurlReply download = Curl({URL("/crl/Wired_CA.crl")}, /*session=*/false);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, testutil::ReadFile(dir_.Path("Wired_CA.crl")));
  EXPECT_EQ(Curl({URL("/api/v1/certificate-settings")}, /*session=*/false).status, 401);

  // Nothing has been revoked in this test, so the clean-up succeeds with a count of 0.
  ASSERT_TRUE(components_->certificates->CleanupExpiredRevokedCertificates(srv, lib::Background()).ok());
  EXPECT_THAT(AppLog(), HasSubstr("[CRL] Cleanup completed: 0 expired revoked certificates cleaned"));
  EXPECT_EQ(exit_code_.load(), -1);
}

}  // namespace
}  // namespace kestova::server
