/*
 * Fixes the JSON layout of a stored certificate record and moves its PEM texts between sealed and
 * opened form. An update parses the new texts, seals them and only then touches the record;
 * reading opens the certificate first and the key only if there is a certificate. openCAMaterial
 * builds on that reading path and adds the parsing a signer needs.
 */
#include "server/certificates/store/stored_certificate.h"

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "x509/pem.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {

// The keys and their order are what every stored file holds.
const lib::RecordInfo& tStoredCertificate::Describe() {
  using Self = tStoredCertificate;
  // Built on the first call and shared afterwards. A kOmitEmpty field leaves no key in the text
  // when it is empty, false or 0, while a kAlways field is written even then, so an unset
  // RevokedAt still appears as the zero time.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tStoredCertificate")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Cert, "cert", kOmitEmpty)
                                          .KESTOVA_FIELD(Key, "key", kOmitEmpty)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .KESTOVA_FIELD(IsCA, "isCA", kOmitEmpty)
                                          .KESTOVA_FIELD(IsPrimaryCA, "isPrimaryCA", kOmitEmpty)
                                          .KESTOVA_FIELD(IssuerUUID, "issuerUUID", kOmitEmpty)
                                          .KESTOVA_FIELD(Revoked, "revoked", kOmitEmpty)
                                          .KESTOVA_FIELD(RevokedAt, "revokedAt", kAlways)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kOmitEmpty)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kOmitEmpty)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kOmitEmpty)
                                          .KESTOVA_FIELD(LastRenewalAt, "lastRenewalAt", kAlways)
                                          .KESTOVA_FIELD(RenewalError, "renewalError", kOmitEmpty)
                                          .KESTOVA_FIELD(ExternalCAUUID, "externalCaUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(ExternalOrderID, "externalOrderId", kOmitEmpty)
                                          .KESTOVA_FIELD(Domains, "domains", kOmitEmpty)
                                          .Build();
  return info;
}

void tStoredCertificate::normalize() {
  Name = std::string(lib::TrimSpace(Name));
  Cert = std::string(lib::TrimSpace(Cert));
  Key = std::string(lib::TrimSpace(Key));
}

lib::Result<tStoredCertificate::Material> tStoredCertificate::decodedMaterial() const {
  auto cert = decryptSecret(Cert);
  if (!cert.ok()) return lib::Errorf("error decoding certificate: %w", cert.error());
  Material out;
  // Without a certificate the key is not even opened, so an unreadable Key cannot fail a record
  // that has no certificate.
  if (cert->empty()) return out;
  out.cert = std::move(*cert);
  if (Key.empty()) return out;
  auto key = decryptSecret(Key);
  // The certificate already opened is dropped with `out`, so a caller gets either a complete
  // answer or an error.
  if (!key.ok()) return lib::Errorf("error decoding key: %w", key.error());
  out.key = std::move(*key);
  return out;
}

namespace {

// Seals one PEM text; a failure is logged as the cipher's other callers log it.
lib::Result<std::string> Seal(std::string_view pem, logging::Logger* logger) {
  // The logger may be null; the caller receives the error either way.
  auto sealed = encryptSecret(pem);
  if (!sealed.ok() && logger != nullptr) logger->Errorf("Failed to encrypt secret: %v", sealed.error());
  return sealed;
}

}  // namespace

lib::Status tStoredCertificate::updateSelectedCertificate(std::string_view cert_pem, std::string_view key_pem,
                                                          logging::Logger* logger) {
  if (cert_pem.empty()) return lib::Error("certificate PEM cannot be empty");
  // The parsed certificate serves only as a check. The text is sealed as it was given, so a chain
  // behind the certificate is kept.
  if (auto cert = parseCertificatePEM(cert_pem); !cert.ok()) {
    return lib::Errorf("invalid certificate: %w", cert.error());
  }
  // Stays empty when no key is given, and the assignment to Key below then clears the old one,
  // which belonged to the previous certificate.
  std::string sealed_key;
  if (!key_pem.empty()) {
    if (auto key = parsePrivateKeyPEM(key_pem); !key.ok()) {
      return lib::Errorf("invalid private key: %w", key.error());
    }
    // An empty seal of a non-empty key would silently drop the key, so a
    // sealing failure ends the update like a parse failure.
    auto sealed = Seal(key_pem, logger);
    if (!sealed.ok()) return lib::Errorf("error encoding key: %w", sealed.error());
    sealed_key = std::move(*sealed);
  }
  auto sealed_cert = Seal(cert_pem, logger);
  if (!sealed_cert.ok()) return lib::Errorf("error encoding certificate: %w", sealed_cert.error());
  // Everything that can return an error lies above. Assigning a field any earlier would let a
  // later failure leave a new key beside the old certificate, or the reverse.
  Key = std::move(sealed_key);
  Cert = std::move(*sealed_cert);
  // This trims Name too, so a successful update can change more than the certificate and key.
  normalize();
  return {};
}

lib::Result<CAMaterial> openCAMaterial(const tStoredCertificate& ca) {
  auto material = ca.decodedMaterial();
  if (!material.ok()) return lib::Errorf("failed to decode CA certificate: %w", material.error());
  // decodedMaterial reports an absent certificate or key as "" and not as an error, so it is left
  // to the two parsing steps to turn such a record down.
  auto cert = parseCertificatePEM(material->cert);
  if (!cert.ok()) return lib::Errorf("failed to parse CA certificate: %w", cert.error());
  auto key = parsePrivateKeyPEM(material->key);
  if (!key.ok()) return lib::Errorf("failed to parse CA private key: %w", key.error());
  // The certificate goes out both as text and parsed, the key only in parsed form.
  return CAMaterial{std::move(material->cert), std::move(*cert), std::move(*key)};
}

}  // namespace kestova::server
