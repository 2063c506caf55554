// The test set-up of the eDoklady client: a CA made in the test, the fake
// API's server certificate, a client certificate with its signer (from
// loadTLSKeyPair), the package pointed at the fake and a captured log.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/time.h"
#include "server/certificates/signers/signer.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/testing/certs.h"
#include "server/identity/edoklady/testing/fake_edoklady.h"
#include "server/identity/edoklady/virtual_service.h"
#include "testutil/testutil.h"
#include "x509/pem.h"

namespace kestova::server::edoklady::testing {

class EDokladyTest : public ::testing::Test {
 protected:
  EDokladyTest()
      : ca_(Issue("eDoklady Test CA", Role::kCA, nullptr)),
        server_(Issue("127.0.0.1", Role::kServer, &ca_)),
        client_(Issue("counter-client", Role::kClient, &ca_)),
        api_({.CertPEM = server_.certPEM, .KeyPEM = server_.keyPEM, .ClientCAPEM = ca_.certPEM}),
        signer_(SignerOf(client_, ca_)) {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    log_ = testutil::CapturedLogger::New();
    logger_ = std::shared_ptr<logging::Logger>(std::move(log_.logger));
    SetLogger(logger_);
    SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM});
    ForgetVirtualServices();
  }
  ~EDokladyTest() override {
    SetLogger(nullptr);
    SetSettings({});
    ForgetVirtualServices();
  }

  std::string LogText() const { return log_.text(); }
  const TLSCertificateSigner& signer() const { return signer_.signer; }

  Issued ca_, server_, client_;
  FakeEDoklady api_;
  CountingSigner signer_;
  testutil::CapturedLogger log_;
  std::shared_ptr<logging::Logger> logger_;
  lib::ContextPtr ctx_ = lib::Background();
};

}  // namespace kestova::server::edoklady::testing
