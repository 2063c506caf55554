// The daily renewal of stored certificates: every record with auto-renew
// set that has come within its renewal window is issued again, by the local
// CA that signed it (same key) or through the external CA it came from.
// The outcome lands in the record (LastRenewalAt, RenewalError), the
// administrator pages are told "certificates_refresh", and a renewed
// listener certificate schedules one reload of the server's serving.
//
//   CertRenewalOptions o;
//   o.config = &srv.Config;  o.store = store;  o.clock = &srv.clock();
//   o.hub = [] { return CurrentProgram()->hub(); };
//   o.scheduleServerReload = [] { CurrentProgram()->scheduleServerReload(); };
//   initCertRenewalService(scheduler, std::make_shared<CertRenewalService>(std::move(o)));
//
// One run at a time (the scheduler's). The records are read once at the
// start of a run and each renewed or failed record is saved from that copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/certificates/acme/client.h"
#include "server/certificates/store/stored_certificate.h"
#include "server/core/lifecycle/task_scheduler.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class CertificateStore;
class WSHub;
struct tConfig;
struct tConfigExternalCA;

struct CertRenewalOptions {
  tConfig* config = nullptr;
  std::shared_ptr<CertificateStore> store;
  const lib::Clock* clock = nullptr;  // the system clock when null
  logging::Logger* logger = nullptr;  // null logs nothing
  // The hub at the moment of a notification; nothing is posted while null.
  std::function<std::shared_ptr<WSHub>()> hub;
  // The server's reload of its serving; null while no program instance exists.
  std::function<void()> scheduleServerReload;
  // The time-out of each EST and SCEP request of a renewal.
  lib::Duration enrolmentTimeout = std::chrono::seconds(300);
  // What the program sets of an ACME client (resolvers, extra roots); null:
  // the client's defaults.
  std::function<acme::ClientSettings()> acmeSettings;
};

class CertRenewalService {
 public:
  explicit CertRenewalService(CertRenewalOptions o);

  const lib::Duration checkInterval = std::chrono::hours(24);

  // One run over every record. "failed to get certificates: %w"; the
  // context's error when it ends between two records (no summary, no
  // notification, no reload then). Failures of single records go into the
  // records and never fail the run.
  lib::Status CheckAndRenewCertificates(const lib::ContextPtr& ctx);

  struct RenewalCheck {
    bool needed = false;
    std::int64_t daysLeft = 0;
  };
  // The window rule. "failed to decrypt certificate: %w", "failed to decode
  // certificate PEM", "failed to parse certificate: %w"; a record without
  // a certificate is not needed.
  lib::Result<RenewalCheck> needsRenewal(const tStoredCertificate& cert) const;

  // Issues the certificate again by its local CA for the same key and saves
  // the record (the new certificate followed by the issuer's text).
  lib::Status renewLocalCACertificate(const tStoredCertificate& cert);
  // Renews through the record's external CA and saves the record.
  lib::Status renewExternalCACertificate(const lib::ContextPtr& ctx, const tStoredCertificate& cert);

  // Whether the UUID is one of the listener's certificates.
  bool isTLSServerCert(std::string_view uuid) const;

 private:
  lib::Time now() const;
  lib::Status renewACMECertificate(const lib::ContextPtr& ctx, const tConfigExternalCA& ca,
                                   const tStoredCertificate& cert);
  lib::Status renewESTCertificate(const lib::ContextPtr& ctx, const tConfigExternalCA& ca,
                                  const tStoredCertificate& cert);
  lib::Status renewSCEPCertificate(const lib::ContextPtr& ctx, const tConfigExternalCA& ca,
                                   const tStoredCertificate& cert);
  // Saves a renewal's certificate and key, sealed, into `updated` (the
  // record with the renewal's other changes) and stores it as renewed now.
  lib::Status saveRenewed(tStoredCertificate updated, const std::string& cert_pem, const std::string& key_pem);
  // Whether the record as stored now may still take the renewal of `read`.
  static lib::Status stillRenewable(const tStoredCertificate& stored, const tStoredCertificate& read);
  void notifyRefresh();

  CertRenewalOptions o_;
};

// Registers the service's run as "certificate-renewal" every checkInterval.
void initCertRenewalService(TaskScheduler& scheduler, std::shared_ptr<CertRenewalService> service,
                            logging::Logger* logger);

}  // namespace kestova::server
