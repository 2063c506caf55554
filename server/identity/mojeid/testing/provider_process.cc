/*
 * Starts the provider script under Node with everything it needs in one temporary directory: a new
 * CA, a server certificate from it and a JSON settings file. The constructor then waits until the
 * child prints "listening". Any step that fails leaves ready_ false, so the owner checks ready()
 * before using Issuer().
 */
#include "server/identity/mojeid/testing/provider_process.h"

#include <csignal>

#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/testing/testca.h"
#include "testutil/port.h"
#include "testutil/wait.h"

namespace kestova::server::mojeid::testing {

ProviderProcess::ProviderProcess(const std::string& node, const std::string& script, const ProviderSettings& s) {
  const enrol::testing::TestCA ca = enrol::testing::MakeTestCA("MojeID Test CA");
  auto key = generateKeyPair("ecdsa-p256");
  if (!key.ok()) return;
  const X509Certificate cert = enrol::testing::IssueTestCert(ca, *key, "127.0.0.1", kKeyUsageDigitalSignature);
  auto ca_pem = encodeCertificatePEM(ca.Cert);
  auto cert_pem = encodeCertificatePEM(cert);
  auto key_pem = encodePrivateKeyToPEM(*key);
  if (!ca_pem.ok() || !cert_pem.ok() || !key_pem.ok()) return;
  testutil::WriteFile(dir_.Path("ca.pem"), *ca_pem);
  testutil::WriteFile(dir_.Path("srv.pem"), *cert_pem);
  testutil::WriteFile(dir_.Path("srv.key"), *key_pem);
  port_ = testutil::FreePort();
  // The strings go in unescaped, so they must hold no quote or backslash. The claims go in without
  // quotes because they are already a JSON object.
  testutil::WriteFile(dir_.Path("settings.json"),
                      R"({"port":)" + std::to_string(port_) + R"(,"cert":")" + dir_.Path("srv.pem") + R"(","key":")" +
                          dir_.Path("srv.key") + R"(","clientId":")" + s.clientID + R"(","clientSecret":")" +
                          s.clientSecret + R"(","redirectUri":")" + s.redirectURI + R"(","claims":)" + s.claims + "}");
  proc_ = std::make_unique<testutil::Process>(
      std::vector<std::string>{node, script, dir_.Path("settings.json")},
      std::vector<std::string>{"NODE_EXTRA_CA_CERTS=" + dir_.Path("ca.pem"), "NO_PROXY=127.0.0.1,localhost"},
      dir_.Path("provider"));
  // The wait also ends when the child exits, so a broken script does not cost the full 60 s. The
  // last search then tells the two endings apart.
  ready_ = proc_->ok() &&
           static_cast<bool>(testutil::WaitUntil(
               [&] { return proc_->out().find("listening") != std::string::npos || !proc_->Running(); },
               std::chrono::seconds(60))) &&
           proc_->out().find("listening") != std::string::npos;
}

ProviderProcess::~ProviderProcess() {
  // proc_ is still null when the constructor returned early.
  if (proc_ && proc_->ok()) {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
}

std::string ProviderProcess::Log() const { return proc_ ? proc_->out() + proc_->err() : std::string(); }

}  // namespace kestova::server::mojeid::testing
