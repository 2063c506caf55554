// gRPC clients of an independent HTTP/2 stack (@grpc/grpc-js on Node.js)
// against the front door, in clear text and over TLS. The package is
// installed from npm into the build folder on first use; the test is
// skipped when Node.js, npm or the registry is not available.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/format.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

namespace kestova::server {
namespace {

namespace kt = kestova::testing;
using ::testing::HasSubstr;

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// The folder holding node_modules/@grpc/grpc-js, or "" with the reason to skip.
std::string InstallGrpcJs(std::string* why) {
  const std::string dir = testutil::BuildPath(KESTOVA_GRPC_JS_DIR);
  if (kt::RunCommand({"node", "--version"}).exitCode != 0 || kt::RunCommand({"npm", "--version"}).exitCode != 0) {
    *why = "node and npm are not installed (Debian packages nodejs and npm)";
    return "";
  }
  if (Exists(dir + "/node_modules/@grpc/grpc-js/package.json")) return dir;
  auto r = kt::RunCommand({"npm", "install", "--prefix", dir, "--no-audit", "--no-fund", "--no-save", "@grpc/grpc-js@1"},
                          "", std::chrono::seconds(300));
  if (r.exitCode != 0 || !Exists(dir + "/node_modules/@grpc/grpc-js/package.json")) {
    *why = "npm could not install @grpc/grpc-js: " + r.output;
    return "";
  }
  return dir;
}

TEST(GrpcJsTest, IndependentHTTP2ClientCallsUnaryAndBidiInClearTextAndOverTLS) {
  std::string why;
  const std::string modules = InstallGrpcJs(&why);
  if (modules.empty()) GTEST_SKIP() << why;
  const std::string script = testutil::SourcePath(KESTOVA_LISTENER_TESTDATA) + "/grpc_js_client.js";
  auto certs = kt::MakeTestCertificates();
  testutil::TempDir dir;
  const std::string ca = dir.Path("ca.pem");
  testutil::WriteFile(ca, certs.caPEM);

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    kt::TestServerOptions o;
    o.config.addresses = {"127.0.0.1"};
    o.config.port = kt::FreePort();
    if (tls) {
      o.config.certificates = {"srv"};
      o.certificates = [&](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{certs.certPEM, certs.keyPEM});
      };
    }
    const std::string target = lib::Sprintf("127.0.0.1:%d", static_cast<int>(o.config.port));
    kt::TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));
    std::vector<std::string> argv = {"node", script, modules, target};
    if (tls) argv.push_back(ca);
    auto r = kt::RunCommand(argv, "", std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("unary ok"));
    EXPECT_THAT(r.output, HasSubstr("bidi ok"));
    EXPECT_THAT(r.output, HasSubstr("GetQR UNIMPLEMENTED method GetQR not implemented"));
  }
}

}  // namespace
}  // namespace kestova::server
