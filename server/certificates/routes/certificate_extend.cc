// The extension of a stored certificate: the same key issued again for a
// fresh span, by itself for a CA, by its local CA for an end-entity
// certificate. The record keeps its UUID, name, key and every other field.
#include <algorithm>
#include <shared_mutex>
#include <string>

#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/routes/certificate_routes.h"
#include "server/certificates/routes/reply.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// The certificate's span in whole days: its hours divided by 24, truncated.
std::int64_t SpanDays(const X509Certificate& cert) {
  // The backdated hour vanishes in the truncation: a certificate issued here for 365 days runs
  // 8761 hours from start to end, and 8761 / 24 gives 365 again, so repeated extensions do not
  // grow. A span under one day gives 0, which both callers replace with a default.
  const std::int64_t hours = (certificateNotAfter(cert).Unix() - certificateNotBefore(cert).Unix()) / 3600;
  return hours / 24;
}

}  // namespace

// Screens the record and hands it to one of two issuing paths. Each refusal returns before
// anything is written to the store. The cheap checks on the record come first, and its PEM
// material is decoded only once it is known to exist and not to be revoked.
void CertificateRoutes::apiCertificateExtendPOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  // This is a local value. The helpers below receive it by reference and change only its Cert, and
  // the change reaches the store through their setCertificate call.
  std::optional<tStoredCertificate> record = o_.store->getCertificate(req.Param("uuid"));
  if (!record) return respondErrorObject(res, 404, "certificate not found");
  if (record->Revoked) return respondErrorObject(res, 400, "certificate is revoked");
  auto material = record->decodedMaterial();
  if (!material.ok()) {
    if (log != nullptr) log->Errorf("API-Extend error decoding certificate: %v", material.error());
    return respondErrorObject(res, 500, "failed to decode certificate");
  }
  // A pending request has no certificate, so its key is not opened either.
  if (material->cert.empty() || lib::TrimSpace(material->key).empty()) {
    // One message covers both gaps: a record with a key but no certificate yet, and one with a
    // certificate but a blank key.
    return respondErrorObject(res, 400, "certificate does not have private key, cannot extend");
  }
  // The record's own flag picks the path, not the basic constraints inside the certificate.
  if (record->IsCA) return extendCACertificate(res, *record, material->cert, material->key);
  extendSignedCertificate(res, *record, material->cert, material->key);
}

// Issues the CA certificate again over its own key. Subject, path length, key usage and key
// identifier are taken from the old certificate, while serial and dates are new. Alternative names
// and extended key usage are not carried over on this path.
void CertificateRoutes::extendCACertificate(Response& res, tStoredCertificate& record, const std::string& cert_pem,
                                            const std::string& key_pem) {
  logging::Logger* log = o_.logger;
  auto cert = parseCertificatePEM(cert_pem);
  if (!cert.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCA error parsing CA cert: %v", cert.error());
    return respondErrorObject(res, 500, "failed to parse CA certificate");
  }
  std::int64_t days = SpanDays(*cert);
  // A certificate spanning less than a day gives no usable length, so ten years of 365 days stand
  // in for it.
  if (days <= 0) days = 3650;
  auto key = parsePrivateKeyPEM(key_pem);
  if (!key.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCA error parsing CA key: %v", key.error());
    return respondErrorObject(res, 500, "failed to parse CA private key");
  }
  if (!isSigningKey(*key)) return respondErrorObject(res, 500, "unsupported key type");
  auto serial = generateSerialNumber();
  if (!serial.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCA error generating serial: %v", serial.error());
    return respondErrorObject(res, 500, "failed to generate serial number");
  }
  // The clock is read once, so both ends of the validity are measured from the same instant.
  const lib::Time t0 = now();
  CertificateTemplate t;
  t.serialNumber = *serial;
  // The encoded subject is reused as it is. Certificates signed earlier carry this name as their
  // issuer, and chain building would fail if it changed.
  t.subjectDER = certificateSubjectDER(*cert);
  // Starting an hour in the past lets a peer whose clock runs a little slow accept the certificate
  // at once.
  t.notBefore = t0.Add(-std::chrono::hours(1));
  // The span counts from now, not from the old end, so time still left on the old certificate is
  // not added.
  t.notAfter = t0.Add(std::chrono::hours(24 * days));
  t.isCA = true;
  // -1 stands for no path length constraint and 0 for a constraint of zero, so the two must stay
  // distinct.
  t.maxPathLen = certificatePathLength(*cert);
  // An empty string means the old certificate had no such extension, and then none is added.
  if (std::string ku = certificateKeyUsageExtension(*cert); !ku.empty()) t.copiedExtensions.push_back(std::move(ku));
  // The old identifier stays, so that what the CA signed still names it.
  t.subjectKeyID = true;
  t.subjectKeyIDValue = certificateSubjectKeyID(*cert);
  // No issuer is passed and the same key is given twice, as subject key and as signing key, which
  // makes the result self-signed.
  auto issued = createCertificate(t, *key, nullptr, *key);
  if (!issued.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCA error creating certificate: %v", issued.error());
    return respondErrorObject(res, 500, "failed to create CA certificate");
  }
  auto pem = encodeCertificatePEM(*issued);
  if (!pem.ok() || pem->empty()) return respondErrorObject(res, 500, "failed to encode certificate");
  auto sealed = encryptSecret(*pem);
  if (!sealed.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCA error saving certificate: %v", sealed.error());
    return respondErrorObject(res, 500, "failed to save CA certificate");
  }
  // The record is touched only after issuing, encoding and sealing have succeeded.
  record.Cert = std::move(*sealed);
  if (auto st = o_.store->setCertificate(record); !st.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCA error saving certificate: %v", st.error());
    return respondErrorObject(res, 500, "failed to save CA certificate");
  }
  const std::string duration = formatValidityDuration(days);
  if (log != nullptr) {
    log->Infof("API-ExtendCA extended CA certificate: %s (UUID: %s) for %s", record.Name, record.UUID, duration);
  }
  // Sent after the write, so the change is already stored when listeners hear of it.
  notifyChanged();
  respondSuccess(res, "CA certificate extended for " + duration);
}

// Issues an end-entity certificate again under the CA named by IssuerUUID. That CA must still be
// stored, unrevoked, unexpired and in possession of its key. Names and usages come from the old
// certificate, not from the record.
void CertificateRoutes::extendSignedCertificate(Response& res, tStoredCertificate& record,
                                                const std::string& cert_pem, const std::string& key_pem) {
  logging::Logger* log = o_.logger;
  if (record.IssuerUUID.empty()) {
    return respondErrorObject(res, 400, "certificate was not signed by a local CA, cannot extend");
  }
  // The issuer is read as it stands today. If the CA has itself been extended, its later end and
  // its new certificate are used here.
  std::optional<tStoredCertificate> ca = o_.store->getCertificate(record.IssuerUUID);
  if (!ca) return respondErrorObject(res, 400, "issuer CA not found");
  if (!ca->IsCA) return respondErrorObject(res, 400, "issuer is not a CA");
  if (ca->Revoked) return respondErrorObject(res, 400, "issuer CA is revoked");
  auto ca_material = ca->decodedMaterial();
  if (!ca_material.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error decoding CA: %v", ca_material.error());
    return respondErrorObject(res, 500, "failed to decode issuer CA");
  }
  if (ca_material->cert.empty() || lib::TrimSpace(ca_material->key).empty()) {
    return respondErrorObject(res, 400, "issuer CA does not have private key");
  }
  auto ca_cert = parseCertificatePEM(ca_material->cert);
  if (!ca_cert.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error parsing CA cert: %v", ca_cert.error());
    return respondErrorObject(res, 500, "failed to parse issuer CA certificate");
  }
  const lib::Time t0 = now();
  const lib::Time ca_end = certificateNotAfter(*ca_cert);
  // Capped at an end already passed, the new certificate would end before it starts.
  if (ca_end < t0) return respondErrorObject(res, 400, "issuer CA is expired");
  auto ca_key = parsePrivateKeyPEM(ca_material->key);
  if (!ca_key.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error parsing CA key: %v", ca_key.error());
    return respondErrorObject(res, 500, "failed to parse issuer CA private key");
  }
  // After an earlier extension this text holds the issuer's certificate too. The parse takes the
  // first block, which is why the leaf must be stored first.
  auto cert = parseCertificatePEM(cert_pem);
  if (!cert.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error parsing cert: %v", cert.error());
    return respondErrorObject(res, 500, "failed to parse certificate");
  }
  auto key = parsePrivateKeyPEM(key_pem);
  if (!key.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error parsing cert key: %v", key.error());
    return respondErrorObject(res, 500, "failed to parse certificate private key");
  }
  if (!isSigningKey(*key)) return respondErrorObject(res, 500, "unsupported key type");
  // X.509 requires serials to be unique within one issuer, and revocation lists name certificates
  // by serial, so the old one cannot be reused.
  auto serial = generateSerialNumber();
  if (!serial.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error generating serial: %v", serial.error());
    return respondErrorObject(res, 500, "failed to generate serial number");
  }
  std::int64_t days = SpanDays(*cert);
  if (days < 1) days = 365;

  CertificateTemplate t;
  t.serialNumber = *serial;
  t.subjectDER = certificateSubjectDER(*cert);
  t.notBefore = t0.Add(-std::chrono::hours(1));
  // The leaf must not outlive its issuer: with a 365 day span and a CA ending in 30 days, the new
  // end is 30 days away.
  t.notAfter = std::min(t0.Add(std::chrono::hours(24 * days)), ca_end);
  t.dnsNames = certificateDNSNames(*cert);
  t.emailAddresses = certificateEmailAddresses(*cert);
  t.ipAddresses = certificateIPAddresses(*cert);
  t.uris = certificateURIs(*cert);
  // Each element is copied into the loop variable because an initializer list holds const
  // elements, which could not be moved from.
  for (std::string ext : {certificateKeyUsageExtension(*cert), certificateExtKeyUsageExtension(*cert)}) {
    if (!ext.empty()) t.copiedExtensions.push_back(std::move(ext));
  }
  // The distribution point that signing writes now for this issuer.
  t.crlDistributionPoint = crlDistributionPointOf(ca->Name);
  // The certificate's own key stays its subject key, and the CA's certificate and key supply the
  // issuer and signature.
  auto issued = createCertificate(t, *key, &*ca_cert, *ca_key);
  if (!issued.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error creating certificate: %v", issued.error());
    return respondErrorObject(res, 500, "failed to create certificate");
  }
  auto pem = encodeCertificatePEM(*issued);
  if (!pem.ok() || pem->empty()) return respondErrorObject(res, 500, "failed to encode certificate");
  // Leaf first, issuer after it. The PEM text already ends in a line feed, so the added one leaves
  // an empty line between the blocks.
  auto sealed = encryptSecret(*pem + "\n" + ca_material->cert);
  if (!sealed.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error saving certificate: %v", sealed.error());
    return respondErrorObject(res, 500, "failed to save certificate");
  }
  record.Cert = std::move(*sealed);
  if (auto st = o_.store->setCertificate(record); !st.ok()) {
    if (log != nullptr) log->Errorf("API-ExtendCert error saving certificate: %v", st.error());
    return respondErrorObject(res, 500, "failed to save certificate");
  }
  // This is the span before the cap, so a leaf cut to 30 days by its CA is still reported with its
  // full 365.
  const std::string duration = formatValidityDuration(days);
  if (log != nullptr) {
    log->Infof("API-ExtendCert extended certificate: %s (UUID: %s) for %s", record.Name, record.UUID, duration);
  }
  bool tls = false;
  {
    // The lock covers only the search. It is released before the reload callback runs, so a
    // callback that needs the configuration lock is not blocked by this one.
    std::shared_lock lock(o_.config->lock);
    const auto& certs = o_.config->grpcServerCerts;
    tls = std::find(certs.begin(), certs.end(), record.UUID) != certs.end();
  }
  if (tls) {
    if (log != nullptr) log->Info("API-ExtendCert certificate is used as TLS server cert, scheduling reload...");
    // The reload is requested after the store holds the new certificate, and is skipped when no
    // callback is set.
    if (o_.scheduleServerReload) o_.scheduleServerReload();
  }
  notifyChanged();
  respondSuccess(res, "Certificate extended for " + duration);
}

}  // namespace kestova::server
