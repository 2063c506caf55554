// The protocol clients of an external CA, built from its stored settings:
// the secrets unsealed, the stored client and CA certificates loaded. The
// connection test, the certificate requests and the renewal all build their
// clients here.
//
//   auto est = externalca::SetupESTClient(*ca.est, store, std::chrono::seconds(300));
//   if (!est.ok()) reply(est.failure.message);
//   auto acme = externalca::SetupACMEClient(*ca.acme, settings);
//   (*acme.client)->SetAccountKeyCallback(externalca::AccountKeyStoreBack(cfg, ca.uuid, log));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/time.h"
#include "server/certificates/acme/client.h"
#include "server/certificates/est/est.h"
#include "server/certificates/scep/scep.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
struct tConfigACME;
struct tConfigEST;
struct tConfigSCEP;
class CertificateStore;

namespace externalca {

// Why a client could not be built, with the reply text.
struct SetupFailure {
  enum class Kind {
    kUnseal,      // a stored secret could not be opened
    kClientCert,  // the EST client certificate is missing or has no key
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string message;  // "failed to decrypt password: ...", "CA certificate not found", ...
};

template <class C>
struct Setup {
  std::unique_ptr<C> client;
  SetupFailure failure;
  bool ok() const { return client != nullptr; }
};

// Zero `timeout` leaves the client's own default.
Setup<est::Client> SetupESTClient(const tConfigEST& settings, const CertificateStore& store, lib::Duration timeout);

// `challenge` in place of the stored challenge password when not empty.
Setup<scep::Client> SetupSCEPClient(const tConfigSCEP& settings, const CertificateStore& store,
                                    lib::Duration timeout, const std::string& challenge = "",
                                    logging::Logger* log = nullptr);

Setup<acme::Client> SetupACMEClient(const tConfigACME& settings, const acme::ClientSettings& program);

// The account-key store-back of the CA `ca_uuid`: seals the key and stores
// it in the CA's ACME section, then saves the configuration. Failures are
// logged only ("Failed to encrypt ACME account key: %v", "Failed to save
// ACME account key: %v").
std::function<void(const std::string&)> AccountKeyStoreBack(tConfig& cfg, std::string ca_uuid,
                                                            logging::Logger* log);

}  // namespace externalca
}  // namespace kestova::server
