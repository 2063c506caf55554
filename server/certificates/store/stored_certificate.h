// One record of the "certificates" bucket of the system database, stored as
// compact JSON under its UUID. The same record travels through the server:
// the certificate store reads and writes it, first run, the configuration
// routes and the device link look into it. The certificate and key stay
// sealed by the secret cipher while they sit in the record;
// `decodedMaterial` opens them and `updateSelectedCertificate` replaces them.
//
//   tStoredCertificate cert = ...;                        // from the certificate store
//   auto material = cert.decodedMaterial();
//   if (!material.ok()) return material.error();
//   if (material->cert.empty()) ...                       // nothing stored
//
//   auto st = cert.updateSelectedCertificate(cert_pem, key_pem, logger);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "x509/pem.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tStoredCertificate {
  std::string UUID;  // also the bucket key; 36 characters, lower case
  std::string Name;
  std::string Cert;  // sealed PEM certificate, possibly followed by its chain
  std::string Key;   // sealed PEM private key; "" when stored without one
  // Kept by the store: the first and the latest save.
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  bool IsCA = false;
  bool IsPrimaryCA = false;
  std::string IssuerUUID;
  bool Revoked = false;
  lib::Time RevokedAt;
  std::string KeyAlgorithm;
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  lib::Time LastRenewalAt;
  std::string RenewalError;
  std::string ExternalCAUUID;
  std::string ExternalOrderID;
  std::vector<std::string> Domains;

  static const lib::RecordInfo& Describe();
  bool operator==(const tStoredCertificate&) const = default;

  // The opened PEM texts.
  struct Material {
    std::string cert;  // "" when the record holds no certificate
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
  // on any error the record is left as it was.
  lib::Status updateSelectedCertificate(std::string_view cert_pem, std::string_view key_pem,
                                        logging::Logger* logger);
};

// A CA's record opened for signing.
struct CAMaterial {
  std::string certPEM;  // the opened certificate text, chain included
  X509Certificate cert;
  PrivateKey key;
};

// Opens the record's certificate and key and parses both. Errors: "failed
// to decode CA certificate: %w", "failed to parse CA certificate: %w",
// "failed to parse CA private key: %w".
lib::Result<CAMaterial> openCAMaterial(const tStoredCertificate& ca);

}  // namespace kestova::server
