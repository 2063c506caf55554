// The working view of one stored certificate: every field of the record in
// the "certificates" bucket but its creation and update times. The
// certificate and key stay sealed by the secret cipher while they sit in the
// view; `decodedMaterial` opens them and `updateSelectedCertificate`
// replaces them.
//
//   tConfigClientCertificate view = ...;                 // from the certificate store
//   auto material = view.decodedMaterial();
//   if (!material.ok()) return material.error();
//   if (material->cert.empty()) ...                      // nothing stored
//
//   auto st = view.updateSelectedCertificate(cert_pem, key_pem, logger);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfigClientCertificate {
  std::string UUID;
  std::string Name;
  std::string Cert;  // sealed PEM certificate, possibly followed by its chain
  std::string Key;   // sealed PEM private key; "" when stored without one
  bool IsCA = false;
  bool IsPrimaryCA = false;
  std::string IssuerUUID;
  std::string KeyAlgorithm;
  bool Revoked = false;
  lib::Time RevokedAt;
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  lib::Time LastRenewalAt;
  std::string RenewalError;
  std::string ExternalCAUUID;
  std::string ExternalOrderID;
  std::vector<std::string> Domains;

  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigClientCertificate&) const = default;

  // The opened PEM texts.
  struct Material {
    std::string cert;  // "" when the view holds no certificate
    std::string key;   // "" when it holds no key
  };

  // Trims white space from both ends of Name, Cert and Key.
  void normalize();

  // Opens Cert and, when a certificate is present, Key. Errors: "error
  // decoding certificate: %w", "error decoding key: %w" (then neither is
  // returned).
  lib::Result<Material> decodedMaterial() const;

  // Replaces the certificate and key by these PEM texts, sealed. The key may
  // be empty, which empties Key. Errors: "certificate PEM cannot be empty",
  // "invalid certificate: %w", "invalid private key: %w", and "error
  // encoding certificate: %w" / "error encoding key: %w" when sealing fails;
  // on any error the view is left as it was.
  lib::Status updateSelectedCertificate(std::string_view cert_pem, std::string_view key_pem,
                                        logging::Logger* logger);
};

}  // namespace kestova::server
