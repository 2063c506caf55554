// The set-up of a new installation and the certificate check of every start.
//
// On the first start the server creates its local CA and a server
// certificate for the names and addresses of the machine, stores both
// (sealed) in the certificate store, serves TLS 1.3 with that certificate
// and marks the configuration as initialised:
//
//   server::FirstRunSetup setup({.config = &cfg, .store = &store, .logger = log, .clock = &clock});
//   if (auto st = setup.runFirstTimeInit(); !st.ok())
//     log->Errorf("First-time initialization failed: %v", st);
//   server::validateCertificatesAtStartup(store, cfg, log, clock);   // every start; only logs
//
// A repeated set-up (the -firstrun flag, or an earlier run that stopped
// half-way) finds the primary CA and makes no new CA. When the listener has
// no certificate yet it issues one from that CA, unless the CA has expired.
#pragma once

#include <string>

#include "lib/error.h"
#include "lib/time.h"
#include "server/core/admin/firstrun/host_info.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class CertificateStore;

inline constexpr std::string_view kLocalCAName = "Kestova Local CA";
inline constexpr std::string_view kServerCertificateName = "Kestova Server";

struct FirstRunOptions {
  tConfig* config = nullptr;            // the shared record; saved with Save
  CertificateStore* store = nullptr;
  logging::Logger* logger = nullptr;    // nullptr logs nothing
  const lib::Clock* clock = nullptr;    // the system clock when null
  const HostSystem* host = nullptr;     // SystemHost() when null
};

class FirstRunSetup {
 public:
  explicit FirstRunSetup(FirstRunOptions opts);

  // The whole set-up. Errors: "failed to generate default CA: %w",
  // "failed to generate server certificate: %w", "failed to save config: %w".
  lib::Status runFirstTimeInit();

  // Creates and stores the local CA; gives its UUID.
  lib::Result<std::string> generateDefaultCA();
  // Issues and stores the server certificate for `host` from the stored CA
  // `ca_uuid`; gives its UUID.
  lib::Result<std::string> generateDefaultServerCert(const HostInfo& host, const std::string& ca_uuid);
  // Makes the listener serve only this certificate, with TLS 1.3 only.
  // The caller saves the configuration.
  void configureDefaultTLS(const std::string& uuid);

 private:
  // Issues the server certificate and configures TLS (steps shared by a
  // new set-up and one that finds a CA but no listener certificate).
  lib::Status issueServerCertificate(const HostInfo& host, const std::string& ca_uuid);
  lib::Time now() const;

  FirstRunOptions opts_;
};

// Logs every stored certificate that has expired or expires within 30
// days, then the state of the listener's certificates. Changes nothing.
void validateCertificatesAtStartup(const CertificateStore& store, const tConfig& cfg, logging::Logger* logger,
                                   const lib::Clock& clock);

}  // namespace kestova::server
