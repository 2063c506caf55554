// The reply records of the certificate list and details, where the
// configuration uses a certificate, and the tree of issuers.
//
//   auto usages = server::certificateUsages(cfg);          // by UUID, one pass
//   const auto& texts = usages[uuid];                       // "Skupina: A → ..."
//   auto top = server::buildCertificateHierarchy(std::move(rows));
//
// The generation and import routes fill `apiCertificateInfo` too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record.h"
#include "lib/time.h"
#include "x509/pem.h"

namespace kestova::server {

struct tConfig;

// One row of the certificate list.
struct apiCertificateListItem {
  std::string UUID;
  std::string Name;
  std::string Subject;  // common name; "CSR (waiting for signing)" for a pending request
  std::string Issuer;
  std::string ValidFrom;  // UTC, "2006-01-02 15:04:05"; "" without a certificate
  std::string ValidTo;
  bool IsExpired = false;
  std::optional<std::vector<std::string>> KeyUsage;  // null without names
  std::optional<std::vector<std::string>> ExtKeyUsage;
  std::string CertificateType;  // "ca", "cert-key", "cert-only", "csr" or ""
  std::int64_t UsageCount = 0;
  std::vector<std::string> UsageDetails;
  std::string Error;
  bool IsCA = false;
  bool IsPrimaryCA = false;
  std::string IssuerUUID;
  std::string KeyAlgorithm;
  bool Revoked = false;
  std::string RevokedAt;  // in the zone stored with it, "2006-01-02 15:04:05"
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  std::vector<apiCertificateListItem> Children;  // the hierarchical list only
  static const lib::RecordInfo& Describe();
};

// The details of one certificate.
struct apiCertificateInfo {
  std::string UUID;
  std::string Name;
  std::string Subject;
  std::string Issuer;
  std::string SerialNumber;  // decimal
  std::string ValidFrom;
  std::string ValidTo;
  bool IsExpired = false;
  std::string SignatureAlgorithm;
  std::optional<std::vector<std::string>> DNSNames;  // null without names
  std::optional<std::vector<std::string>> IPAddresses;
  std::optional<std::vector<std::string>> KeyUsage;
  std::optional<std::vector<std::string>> ExtKeyUsage;
  std::string CertificateType;  // as in the list, never "ca"
  std::int64_t UsageCount = 0;
  std::string Error;
  bool IsCA = false;
  std::string IssuerUUID;
  std::string KeyAlgorithm;
  bool Revoked = false;
  std::string RevokedAt;
  static const lib::RecordInfo& Describe();
};

// The keys of the details that the certificate itself gives: subject and
// issuer common names, serial number, validity (UTC, "2006-01-02
// 15:04:05"), whether it has expired at `now`, signature algorithm, DNS
// names and IP addresses (null without any). Every other key stays empty.
apiCertificateInfo certificateInfo(const X509Certificate& cert, lib::Time now);

// Where the configuration names each certificate, read in one pass under
// the configuration's read lock: per group in group order its eDoklady
// client certificate (whether or not the source is enabled), its API
// server certificates, the API server's and the mobile reader's client CA;
// then the TLS listener's certificates ("TLS server certifikát #2"); then
// per external CA its EST client and CA certificates and its SCEP CA
// certificate. Each place counts once.
std::map<std::string, std::vector<std::string>, std::less<>> certificateUsages(const tConfig& cfg);

// The texts of certificateUsages for one certificate.
std::vector<std::string> getCertificateUsageDetails(const tConfig& cfg, std::string_view uuid);

// The rows arranged under their issuers: a row whose "issuerUUID" names
// another row is among that row's children (in list order, at any depth),
// every other row stays at the top in list order. Where issuers form a
// loop, the loop's first row in list order stays at the top, so that every
// row is shown once. A top row with children counts the sum of its direct
// children's usages in place of its own.
std::vector<apiCertificateListItem> buildCertificateHierarchy(std::vector<apiCertificateListItem> items);

}  // namespace kestova::server
