/*
 * Walks the stored records, works out from each opened certificate and its window whether it is
 * due, and has a due one issued again by its local CA or through its external CA. The run works on
 * copies read at its start, so a local renewal is written through an updater that looks at the
 * record again at the moment of saving. The configuration is shared with the rest of the server:
 * it is read under its shared lock, which is let go before anything is signed or stored. A record
 * that fails is counted and the loop goes on. Notification and reload wait until the loop has
 * ended, so a run posts at most one of each.
 */
#include "server/certificates/renewal/renewal.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <shared_mutex>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/crl_name.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// Used when neither the record nor its external CA gives a window of at least one day.
constexpr std::int64_t kDefaultWindowDays = 30;

// The subject attributes a renewed certificate keeps, in the order they are
// written; every other kind (an e-mail address, for one) is dropped.
constexpr std::array<int, 9> kKeptSubjectKinds = {
    NID_countryName,  NID_organizationName, NID_organizationalUnitName, NID_localityName, NID_stateOrProvinceName,
    NID_streetAddress, NID_postalCode,      NID_serialNumber,           NID_commonName,
};

// The kept attributes of the certificate's subject as a DER name.
lib::Result<std::string> KeptSubjectDER(const X509Certificate& cert) {
  // `old` belongs to the certificate and must not be freed; `name` belongs to this function and is
  // freed on every path below.
  const X509_NAME* old = X509_get_subject_name(cert.get());
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr) return lib::Error("out of memory");
  for (int nid : kKeptSubjectKinds) {
    // The search starts after the position it is given, so -1 finds the first entry and passing
    // `i` back finds the next of the same kind. Two organizational units are thus both kept, in
    // their old order, and a negative result ends the loop.
    for (int i = X509_NAME_get_index_by_NID(old, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(old, nid, i)) {
      // Position -1 appends and set 0 opens a new name component. The entry is copied, so the new
      // name does not depend on the old certificate.
      if (X509_NAME_add_entry(name, X509_NAME_get_entry(old, i), -1, 0) != 1) {
        X509_NAME_free(name);
        return lib::Error("failed to copy the subject");
      }
    }
  }
  // Must start as null: OpenSSL then allocates the buffer itself, where a non-null pointer would
  // be taken as a buffer to write into.
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  X509_NAME_free(name);
  if (n <= 0) return lib::Error("failed to encode the subject");
  // The length is passed because DER may contain zero bytes, at which a plain C string would end.
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The first PEM block of an opened certificate text, parsed.
lib::Result<X509Certificate> FirstCertificate(std::string_view pem) {
  // Looking for the marker first gives text with no PEM block its own error, apart from a block
  // that does not parse.
  if (pem.find("-----BEGIN") == std::string_view::npos) return lib::Error("failed to decode certificate PEM");
  auto cert = parseCertificatePEM(pem);
  if (!cert.ok()) return lib::Errorf("failed to parse certificate: %w", cert.error());
  return cert;
}

}  // namespace

CertRenewalService::CertRenewalService(CertRenewalOptions o) : o_(std::move(o)) {}

// The window rule and the local signing both take the time from here, so an injected clock moves
// them together.
lib::Time CertRenewalService::now() const {
  return o_.clock != nullptr ? o_.clock->Now() : lib::SystemClock().Now();
}

// The window comes from the record first, then from its external CA, then from the default, and is
// compared with the whole days left. Nothing is written, so it can be asked of an unsaved copy.
lib::Result<CertRenewalService::RenewalCheck> CertRenewalService::needsRenewal(const tStoredCertificate& cert) const {
  if (cert.Cert.empty()) return RenewalCheck{};
  auto pem = decryptSecret(cert.Cert);
  if (!pem.ok()) return lib::Errorf("failed to decrypt certificate: %w", pem.error());
  auto parsed = FirstCertificate(*pem);
  if (!parsed.ok()) return parsed.error();

  // A value below 1 counts as not set, here and at the external CA.
  std::int64_t window = cert.RenewBeforeDays;
  if (window < 1) {
    window = 0;
    if (!cert.ExternalCAUUID.empty()) {
      // The number is copied out under the lock, so nothing refers to the list once it is
      // released.
      std::shared_lock lock(o_.config->lock);
      for (const tConfigExternalCA& ca : o_.config->externalCAs) {
        if (ca.uuid == cert.ExternalCAUUID) {
          window = ca.renewBeforeDays;
          break;
        }
      }
    }
    // Reached without an external CA, with one no longer configured, and with one that sets no
    // window itself.
    if (window < 1) window = kDefaultWindowDays;
  }
  const lib::Duration left = certificateNotAfter(*parsed).Sub(now());
  // Both the cast and the division round toward zero. With 30 days and 23 hours left, 743 hours
  // give 30 days, which a window of 30 takes; 745 hours give 31, which it does not. An expired
  // certificate gives zero or less and is due.
  const std::int64_t days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
  return RenewalCheck{.needed = days <= window, .daysLeft = days};
}

bool CertRenewalService::isTLSServerCert(std::string_view uuid) const {
  std::shared_lock lock(o_.config->lock);
  const auto& certs = o_.config->grpcServerCerts;
  return std::find(certs.begin(), certs.end(), uuid) != certs.end();
}

// The issuer and both keys are checked before anything is signed, and the save comes last, so an
// error on the way leaves the stored certificate as it was. `cert` is the copy from the start of
// the run, and its sealed text later shows whether the record was replaced.
lib::Status CertRenewalService::renewLocalCACertificate(const tStoredCertificate& cert) {
  if (cert.IssuerUUID.empty()) return lib::Error("certificate was not signed by a local CA");
  // The issuer is looked up now instead of being taken from the run's list, which may be older.
  std::optional<tStoredCertificate> issuer = o_.store->getCertificate(cert.IssuerUUID);
  if (!issuer) return lib::Error("issuer CA not found");
  if (!issuer->IsCA) return lib::Error("issuer is not a CA");
  if (issuer->Revoked) return lib::Error("issuer CA is revoked");
  auto cert_pem = decryptSecret(cert.Cert);
  if (!cert_pem.ok()) return lib::Errorf("failed to decrypt certificate: %w", cert_pem.error());
  auto key_pem = decryptSecret(cert.Key);
  if (!key_pem.ok()) return lib::Errorf("failed to decrypt private key: %w", key_pem.error());
  auto issuer_material = issuer->decodedMaterial();
  if (!issuer_material.ok()) return lib::Errorf("failed to decode issuer CA: %w", issuer_material.error());
  if (issuer_material->key.empty()) return lib::Error("issuer CA does not have private key");
  auto issuer_cert = parseCertificatePEM(issuer_material->cert);
  if (!issuer_cert.ok()) return lib::Errorf("failed to parse issuer CA certificate: %w", issuer_cert.error());
  // Taken once, so the expiry check, the new validity and LastRenewalAt agree on the same moment.
  const lib::Time t0 = now();
  const lib::Time issuer_end = certificateNotAfter(*issuer_cert);
  // Capped at an end already passed, the new certificate would end before it starts.
  if (issuer_end < t0) return lib::Error("issuer CA is expired");
  auto issuer_key = parsePrivateKeyPEM(issuer_material->key);
  if (!issuer_key.ok()) return lib::Errorf("failed to parse issuer CA private key: %w", issuer_key.error());
  auto old = parseCertificatePEM(*cert_pem);
  if (!old.ok()) return lib::Errorf("failed to parse certificate: %w", old.error());
  auto key = parsePrivateKeyPEM(*key_pem);
  if (!key.ok()) return lib::Errorf("failed to parse certificate private key: %w", key.error());
  if (!isSigningKey(*key)) return lib::Error("unsupported key type");
  // Revocation lists name certificates by serial, so the new one needs its own to be told apart
  // from the old.
  auto serial = generateSerialNumber();
  if (!serial.ok()) return lib::Errorf("failed to generate serial number: %w", serial.error());
  auto subject = KeptSubjectDER(*old);
  if (!subject.ok()) return lib::Errorf("failed to create certificate: %w", subject.error());

  CertificateTemplate t;
  t.serialNumber = *serial;
  t.subjectDER = std::move(*subject);
  // A peer whose clock is up to an hour slow still accepts the new certificate.
  t.notBefore = t0.Add(-std::chrono::hours(1));
  // The old lifetime is counted from t0, not from the earlier start, and then cut at the issuer's
  // end. An old span of 30 days ends 30 days from now, or in 10 days if the issuer ends then.
  t.notAfter = std::min(t0.Add(certificateNotAfter(*old).Sub(certificateNotBefore(*old))), issuer_end);
  t.isCA = false;
  t.dnsNames = certificateDNSNames(*old);
  t.emailAddresses = certificateEmailAddresses(*old);
  t.ipAddresses = certificateIPAddresses(*old);
  t.uris = certificateURIs(*old);
  // An extension the old certificate lacks comes back empty and is left out.
  for (std::string ext : {certificateKeyUsageExtension(*old), certificateExtKeyUsageExtension(*old)}) {
    if (!ext.empty()) t.copiedExtensions.push_back(std::move(ext));
  }
  // The key stays, so its identifier does too; one is derived when the old
  // certificate had none.
  t.subjectKeyID = true;
  t.subjectKeyIDValue = certificateSubjectKeyID(*old);
  // The distribution point that signing writes now for this issuer.
  std::string base;
  {
    // Copies the setting and lets go of the lock before the signing.
    std::shared_lock lock(o_.config->lock);
    base = o_.config->certificateSettings.crlDistributionPoint;
  }
  // Without a configured base the template gets no distribution point, whatever the old
  // certificate had. One trailing slash is dropped so that the join has exactly one: a base ending
  // in "crl/" and the file "Local_CA_2024.crl" give "crl/Local_CA_2024.crl".
  if (!base.empty()) {
    if (base.back() == '/') base.pop_back();
    t.crlDistributionPoint = base + "/" + crlFileName(issuer->Name);
  }
  auto issued = createCertificate(t, *key, &*issuer_cert, *issuer_key);
  if (!issued.ok()) return lib::Errorf("failed to create certificate: %w", issued.error());
  auto pem = encodeCertificatePEM(*issued);
  if (!pem.ok()) return lib::Errorf("failed to create certificate: %w", pem.error());
  // The new certificate must come first. The next check reads the first block, and with the issuer
  // in front it would measure the CA's end instead.
  auto sealed = encryptSecret(*pem + "\n" + issuer_material->cert);
  if (!sealed.ok()) return lib::Errorf("failed to encrypt certificate: %w", sealed.error());

  // Only the renewal's own fields go onto the record as it is stored now: a
  // rename, switch or revocation made meanwhile stays.
  auto saved = o_.store->updateCertificate(cert.UUID, [&](tStoredCertificate& record) -> lib::Status {
    // A refusal here comes back through `saved`, so the run counts the renewal as failed.
    if (lib::Status still = stillRenewable(record, cert); !still.ok()) return still;
    // The key field is left alone, since the certificate was issued for the same key.
    record.Cert = *sealed;
    record.LastRenewalAt = t0;
    record.RenewalError.clear();
    return {};
  });
  if (!saved.ok()) return lib::Errorf("failed to save certificate: %w", saved.error());
  return {};
}

// Compares the sealed text as it is stored, so neither certificate has to be opened.
lib::Status CertRenewalService::stillRenewable(const tStoredCertificate& stored, const tStoredCertificate& read) {
  // A revocation must not be answered with a fresh valid certificate, and a
  // certificate replaced meanwhile is not the one that was renewed.
  if (stored.Revoked) return lib::Error("certificate was revoked during renewal");
  if (stored.Cert != read.Cert) return lib::Error("certificate was replaced during renewal");
  return {};
}

// The shared pointer keeps the hub alive for the length of the post, even if the program lets go
// of it meanwhile.
void CertRenewalService::notifyRefresh() {
  std::shared_ptr<WSHub> hub = o_.hub ? o_.hub() : nullptr;
  if (hub) hub->Post({"certificates_refresh"});
}

lib::Status CertRenewalService::CheckAndRenewCertificates(const lib::ContextPtr& ctx) {
  logging::Logger* log = o_.logger;
  if (log != nullptr) log->Info("[CertRenewal] Starting certificate renewal check...");
  auto records = o_.store->GetAllCertificates();
  if (!records.ok()) return lib::Errorf("failed to get certificates: %w", records.error());

  int renewed = 0;
  int errors = 0;
  bool listener_renewed = false;
  for (tStoredCertificate& cert : *records) {
    // Looked at between records. A local renewal does not take the context, so once begun it runs
    // through to its save.
    if (ctx->Done()) return ctx->Err();
    // Without a known issuer there is nobody to ask for a new certificate.
    if (!cert.AutoRenew || (cert.ExternalCAUUID.empty() && cert.IssuerUUID.empty())) continue;
    // A revoked certificate stays revoked: issuing it again would hand out a
    // valid one under a serial nobody revoked.
    if (cert.Revoked) {
      if (log != nullptr) log->Warnf("[CertRenewal] Skipping revoked certificate %s", cert.Name);
      continue;
    }
    // When a record names both issuers, the external CA is used.
    const bool external = !cert.ExternalCAUUID.empty();
    auto check = needsRenewal(cert);
    if (!check.ok()) {
      if (log != nullptr) log->Warnf("[CertRenewal] Failed to check renewal status for %s: %v", cert.Name, check.error());
      // Not counted as an error and not written to the record, so an earlier RenewalError stays
      // there.
      continue;
    }
    if (!check->needed) continue;
    if (log != nullptr) {
      log->Infof("[CertRenewal] Certificate %s expires in %d days, attempting renewal...", cert.Name, check->daysLeft);
    }
    lib::Status st = external ? renewExternalCACertificate(ctx, cert) : renewLocalCACertificate(cert);
    if (!st.ok()) {
      if (log != nullptr) log->Errorf("[CertRenewal] Failed to renew certificate %s: %v", cert.Name, st);
      const std::string message = st.error().message();
      // Sets the message alone on the record as stored now; its certificate and LastRenewalAt
      // stay.
      auto saved = o_.store->updateCertificate(cert.UUID, [&](tStoredCertificate& record) -> lib::Status {
        record.RenewalError = message;
        return {};
      });
      // A record deleted meanwhile keeps nothing to report on.
      if (!saved.ok() && !lib::Is(saved.error(), ErrCertificateNotFound()) && log != nullptr) {
        log->Errorf("[CertRenewal] Failed to update renewal error for %s: %v", cert.Name, saved.error());
      }
      ++errors;
      continue;
    }
    if (log != nullptr) log->Infof("[CertRenewal] Successfully renewed certificate %s", cert.Name);
    ++renewed;
    // A flag, not a call, so several renewed listener certificates lead to one reload after the
    // loop.
    if (isTLSServerCert(cert.UUID)) listener_renewed = true;
  }
  if (log != nullptr) log->Infof("[CertRenewal] Renewal check complete. Renewed: %d, Errors: %d", renewed, errors);
  // A run with nothing but failures tells the pages nothing.
  if (renewed > 0) notifyRefresh();
  if (listener_renewed && o_.scheduleServerReload) {
    if (log != nullptr) log->Info("[CertRenewal] TLS server certificate was renewed, scheduling server reload...");
    o_.scheduleServerReload();
  }
  return {};
}

// The task holds its own share of the service, which therefore lives as long as the task does. A
// failed registration is logged and not returned, so the caller carries on without renewals.
void initCertRenewalService(TaskScheduler& scheduler, std::shared_ptr<CertRenewalService> service,
                            logging::Logger* logger) {
  if (logger != nullptr) logger->Info("[CertRenewal] Initializing certificate renewal service...");
  const lib::Duration interval = service->checkInterval;
  auto st = scheduler.AddTask("certificate-renewal", interval,
                              "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)",
                              [service](const lib::ContextPtr& ctx) { return service->CheckAndRenewCertificates(ctx); });
  if (!st.ok()) {
    if (logger != nullptr) logger->Errorf("Failed to register task %s: %v", "certificate-renewal", st);
    return;
  }
  if (logger != nullptr) logger->Info("[CertRenewal] Certificate renewal service initialized");
}

}  // namespace kestova::server
