// The test OpenID Connect provider (testing/provider, the npm package
// oidc-provider) as a child process over HTTPS on a loopback port, with a
// test CA of its own.
//
//   mojeid::testing::ProviderProcess p(KESTOVA_NODE, KESTOVA_MOJEID_PROVIDER,
//                                      {.clientID = "c", .clientSecret = "s", .redirectURI = uri, .claims = json});
//   ASSERT_TRUE(p.ready()) << p.Log();
//   mojeid::SetSettings({.Endpoint = p.Issuer()});   // with SSL_CERT_FILE = p.CAFile()
#pragma once

#include <memory>
#include <string>

#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::server::mojeid::testing {

struct ProviderSettings {
  std::string clientID, clientSecret, redirectURI;
  std::string claims;  // the signed-in account's claims, a JSON object
};

class ProviderProcess {
 public:
  // Waits up to 60 s for the provider to serve.
  ProviderProcess(const std::string& node, const std::string& script, const ProviderSettings& s);
  ~ProviderProcess();  // SIGTERM, then waits
  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;

  bool ready() const { return ready_; }
  std::string Log() const;
  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The test CA's certificate (PEM file), which signed the provider's.
  std::string CAFile() const { return dir_.Path("ca.pem"); }

 private:
  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testutil::Process> proc_;
  bool ready_ = false;
};

}  // namespace kestova::server::mojeid::testing
