// The certificate list, details, rename, deletion and the auto-renew switch.
#include "server/certificates/routes/certificate_list.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/routes/certificate_routes.h"
#include "server/certificates/routes/reply.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/crl_name.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/config/config.h"
#include "x509/pem.h"

namespace kestova::server {

const lib::RecordInfo& apiCertificateListItem::Describe() {
  using Self = apiCertificateListItem;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateListItem")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Subject, "subject", kAlways)
                                          .KESTOVA_FIELD(Issuer, "issuer", kAlways)
                                          .KESTOVA_FIELD(ValidFrom, "validFrom", kAlways)
                                          .KESTOVA_FIELD(ValidTo, "validTo", kAlways)
                                          .KESTOVA_FIELD(IsExpired, "isExpired", kAlways)
                                          .KESTOVA_FIELD(KeyUsage, "keyUsage", kAlways)
                                          .KESTOVA_FIELD(ExtKeyUsage, "extKeyUsage", kAlways)
                                          .KESTOVA_FIELD(CertificateType, "certificateType", kAlways)
                                          .KESTOVA_FIELD(UsageCount, "usageCount", kAlways)
                                          .KESTOVA_FIELD(UsageDetails, "usageDetails", kAlways)
                                          .KESTOVA_FIELD(Error, "error", kAlways)
                                          .KESTOVA_FIELD(IsCA, "isCA", kAlways)
                                          .KESTOVA_FIELD(IsPrimaryCA, "isPrimaryCA", kOmitEmpty)
                                          .KESTOVA_FIELD(IssuerUUID, "issuerUUID", kOmitEmpty)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kOmitEmpty)
                                          .KESTOVA_FIELD(Revoked, "revoked", kOmitEmpty)
                                          .KESTOVA_FIELD(RevokedAt, "revokedAt", kOmitEmpty)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kOmitEmpty)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kOmitEmpty)
                                          .KESTOVA_FIELD(Children, "children", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& apiCertificateInfo::Describe() {
  using Self = apiCertificateInfo;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateInfo")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Subject, "subject", kAlways)
                                          .KESTOVA_FIELD(Issuer, "issuer", kAlways)
                                          .KESTOVA_FIELD(SerialNumber, "serialNumber", kAlways)
                                          .KESTOVA_FIELD(ValidFrom, "validFrom", kAlways)
                                          .KESTOVA_FIELD(ValidTo, "validTo", kAlways)
                                          .KESTOVA_FIELD(IsExpired, "isExpired", kAlways)
                                          .KESTOVA_FIELD(SignatureAlgorithm, "signatureAlgorithm", kAlways)
                                          .KESTOVA_FIELD(DNSNames, "dnsNames", kAlways)
                                          .KESTOVA_FIELD(IPAddresses, "ipAddresses", kAlways)
                                          .KESTOVA_FIELD(KeyUsage, "keyUsage", kAlways)
                                          .KESTOVA_FIELD(ExtKeyUsage, "extKeyUsage", kAlways)
                                          .KESTOVA_FIELD(CertificateType, "certificateType", kAlways)
                                          .KESTOVA_FIELD(UsageCount, "usageCount", kAlways)
                                          .KESTOVA_FIELD(Error, "error", kAlways)
                                          .KESTOVA_FIELD(IsCA, "isCA", kAlways)
                                          .KESTOVA_FIELD(IssuerUUID, "issuerUUID", kOmitEmpty)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kOmitEmpty)
                                          .KESTOVA_FIELD(Revoked, "revoked", kOmitEmpty)
                                          .KESTOVA_FIELD(RevokedAt, "revokedAt", kOmitEmpty)
                                          .Build();
  return info;
}

namespace {

struct apiCertificateListPayload {
  std::string Status;
  std::vector<apiCertificateListItem> Certificates;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiCertificateListPayload::Describe() {
  using Self = apiCertificateListPayload;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateListPayload")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Certificates, "certificates", kAlways)
                                          .Build();
  return info;
}

struct apiCertificateDetailPayload {
  std::string Status;
  apiCertificateInfo Certificate;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiCertificateDetailPayload::Describe() {
  using Self = apiCertificateDetailPayload;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateDetailPayload")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Certificate, "certificate", kAlways)
                                          .Build();
  return info;
}

struct apiRenameCertificateRequest {
  std::string NewName;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiRenameCertificateRequest::Describe() {
  using Self = apiRenameCertificateRequest;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("apiRenameCertificateRequest").KESTOVA_FIELD(NewName, "newName", kAlways).Build();
  return info;
}

struct apiAutoRenewRequest {
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiAutoRenewRequest::Describe() {
  using Self = apiAutoRenewRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiAutoRenewRequest")
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kAlways)
                                          .Build();
  return info;
}

struct apiAutoRenewStatus {
  std::string Status;
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  bool CanAutoRenew = false;
  lib::Time LastRenewalAt;
  std::string RenewalError;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiAutoRenewStatus::Describe() {
  using Self = apiAutoRenewStatus;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiAutoRenewStatus")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kAlways)
                                          .KESTOVA_FIELD(CanAutoRenew, "canAutoRenew", kAlways)
                                          .KESTOVA_FIELD(LastRenewalAt, "lastRenewalAt", kAlways)
                                          .KESTOVA_FIELD(RenewalError, "renewalError", kAlways)
                                          .Build();
  return info;
}

// {"error", "message"}: the refusals of a deletion.
struct apiErrorWithMessage {
  std::string Error;
  std::string Message;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiErrorWithMessage::Describe() {
  using Self = apiErrorWithMessage;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiErrorWithMessage")
                                          .KESTOVA_FIELD(Error, "error", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .Build();
  return info;
}

constexpr std::string_view kPendingSubject = "CSR (waiting for signing)";
constexpr std::string_view kListTime = "2006-01-02 15:04:05";

std::optional<std::vector<std::string>> NullWhenEmpty(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  return names;
}

// "ca" (the list only, for a CA), "cert-key", "cert-only", "csr" or "".
std::string CertificateType(const tStoredCertificate& r, bool list) {
  if (list && r.IsCA) return "ca";
  const bool cert = !lib::TrimSpace(r.Cert).empty();
  const bool key = !lib::TrimSpace(r.Key).empty();
  if (cert) return key ? "cert-key" : "cert-only";
  return key ? "csr" : "";
}

// The record's fields that the list and the details share, and its
// certificate when one is stored, unseals and parses (else "error" is set
// and the failure logged under `log_prefix`).
template <class Item>
std::optional<X509Certificate> FillFromRecord(const tStoredCertificate& r, bool list, lib::Time now,
                                              std::string_view log_prefix, logging::Logger* log, Item& item) {
  item.UUID = r.UUID;
  item.Name = r.Name;
  item.IsCA = r.IsCA;
  item.IssuerUUID = r.IssuerUUID;
  item.KeyAlgorithm = r.KeyAlgorithm;
  item.Revoked = r.Revoked;
  if (r.Revoked && !r.RevokedAt.IsZero()) item.RevokedAt = lib::FormatLayout(r.RevokedAt, kListTime);
  item.CertificateType = CertificateType(r, list);
  if (item.CertificateType == "csr") item.Subject = std::string(kPendingSubject);
  if (lib::TrimSpace(r.Cert).empty()) return std::nullopt;

  auto material = r.decodedMaterial();
  if (!material.ok()) {
    if (log != nullptr) log->Errorf("%s error decoding certificate %s: %v", log_prefix, r.Name, material.error());
    item.Error = "failed to decode certificate";
    return std::nullopt;
  }
  auto cert = parseCertificatePEM(material->cert);
  if (!cert.ok()) {
    if (log != nullptr) log->Errorf("%s error parsing certificate %s: %v", log_prefix, r.Name, cert.error());
    item.Error = "failed to parse certificate";
    return std::nullopt;
  }
  item.Subject = certificateCommonName(*cert);
  item.Issuer = certificateIssuerCommonName(*cert);
  item.ValidFrom = lib::FormatLayout(certificateNotBefore(*cert).UTC(), kListTime);
  const lib::Time not_after = certificateNotAfter(*cert);
  item.ValidTo = lib::FormatLayout(not_after.UTC(), kListTime);
  item.IsExpired = not_after < now;
  item.KeyUsage = NullWhenEmpty(certificateKeyUsageNames(*cert));
  item.ExtKeyUsage = NullWhenEmpty(certificateExtKeyUsageNames(*cert));
  return std::move(*cert);
}

bool Lists(const std::optional<std::vector<std::string>>& names, std::string_view name) {
  if (!names) return false;
  for (const std::string& n : *names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

apiCertificateInfo certificateInfo(const X509Certificate& cert, lib::Time now) {
  apiCertificateInfo info;
  info.Subject = certificateCommonName(cert);
  info.Issuer = certificateIssuerCommonName(cert);
  info.SerialNumber = certificateSerialDecimal(cert);
  info.ValidFrom = lib::FormatLayout(certificateNotBefore(cert).UTC(), kListTime);
  const lib::Time not_after = certificateNotAfter(cert);
  info.ValidTo = lib::FormatLayout(not_after.UTC(), kListTime);
  info.IsExpired = not_after < now;
  info.SignatureAlgorithm = signatureAlgorithmName(certificateSignatureAlgorithm(cert));
  info.DNSNames = NullWhenEmpty(certificateDNSNames(cert));
  info.IPAddresses = NullWhenEmpty(certificateIPAddresses(cert));
  return info;
}

// Usage places and the tree of issuers ----------------------------------------------

namespace {

// With the configuration's lock held by the caller.
std::map<std::string, std::vector<std::string>, std::less<>> certificateUsagesLocked(const tConfig& cfg) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  auto add = [&out](const std::string& uuid, std::string text) {
    if (!uuid.empty()) out[uuid].push_back(std::move(text));
  };
  for (const tConfigGroup& g : cfg.groups) {
    add(g.datasourceCzEdoklady.certificate, lib::Sprintf("Skupina: %s → eDoklady-CZ klientský certifikát", g.name));
    for (const std::string& uuid : g.dataOutputApiServer.certificateUuids) {
      add(uuid, lib::Sprintf("Skupina: %s → API server certifikát", g.name));
    }
    add(g.dataOutputApiServer.clientCertCaUuid,
        lib::Sprintf("Skupina: %s → API server CA klientských certifikátů", g.name));
    add(g.datasourceMobileReader.clientCertCaUuid,
        lib::Sprintf("Skupina: %s → mobilní čtečka CA klientských certifikátů", g.name));
  }
  for (std::size_t i = 0; i < cfg.grpcServerCerts.size(); ++i) {
    add(cfg.grpcServerCerts[i], lib::Sprintf("TLS server certifikát #%d", i + 1));
  }
  for (const tConfigExternalCA& ca : cfg.externalCAs) {
    if (ca.est) {
      add(ca.est->clientCertUuid, lib::Sprintf("Externí CA: %s → EST klientský certifikát", ca.name));
      add(ca.est->caCertUuid, lib::Sprintf("Externí CA: %s → EST CA certifikát", ca.name));
    }
    if (ca.scep) add(ca.scep->caCertUuid, lib::Sprintf("Externí CA: %s → SCEP CA certifikát", ca.name));
  }
  return out;
}

std::vector<std::string> getCertificateUsageDetailsLocked(const tConfig& cfg, std::string_view uuid) {
  auto usages = certificateUsagesLocked(cfg);
  auto it = usages.find(uuid);
  return it == usages.end() ? std::vector<std::string>{} : std::move(it->second);
}

}  // namespace

std::map<std::string, std::vector<std::string>, std::less<>> certificateUsages(const tConfig& cfg) {
  std::shared_lock lock(cfg.lock);
  return certificateUsagesLocked(cfg);
}

std::vector<std::string> getCertificateUsageDetails(const tConfig& cfg, std::string_view uuid) {
  auto usages = certificateUsages(cfg);
  auto it = usages.find(uuid);
  return it == usages.end() ? std::vector<std::string>{} : std::move(it->second);
}

std::vector<apiCertificateListItem> buildCertificateHierarchy(std::vector<apiCertificateListItem> items) {
  const std::size_t n = items.size();
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index.emplace(items[i].UUID, i);
  // The row of each row's issuer, and each row's children in list order.
  std::vector<std::optional<std::size_t>> parent(n);
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<char> top(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = items[i].IssuerUUID.empty() ? index.end() : index.find(items[i].IssuerUUID);
    if (it == index.end()) {
      top[i] = 1;
    } else {
      parent[i] = it->second;
      children[it->second].push_back(i);
    }
  }
  std::vector<char> placed(n, 0);
  auto place = [&](std::size_t root) {
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      placed[i] = 1;
      for (std::size_t c : children[i]) {
        if (!top[c] && !placed[c]) stack.push_back(c);
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (top[i]) place(i);
  }
  // What is left leads into loops of issuers: the first row of each loop
  // in list order goes to the top.
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    std::size_t j = i;
    bool on_loop = false;
    for (std::size_t step = 0; step < n && parent[j]; ++step) {
      j = *parent[j];
      if (j == i) {
        on_loop = true;
        break;
      }
    }
    if (!on_loop) continue;  // placed once its loop has a top row
    top[i] = 1;
    place(i);
  }

  std::function<apiCertificateListItem(std::size_t)> build = [&](std::size_t i) {
    apiCertificateListItem out = std::move(items[i]);
    for (std::size_t c : children[i]) {
      if (!top[c]) out.Children.push_back(build(c));
    }
    return out;
  };
  std::vector<apiCertificateListItem> result;
  for (std::size_t i = 0; i < n; ++i) {
    if (!top[i]) continue;
    apiCertificateListItem row = build(i);
    if (!row.Children.empty()) {
      row.UsageCount = 0;
      for (const apiCertificateListItem& c : row.Children) row.UsageCount += c.UsageCount;
    }
    result.push_back(std::move(row));
  }
  return result;
}

// Routes --------------------------------------------------------------------------------

void CertificateRoutes::apiCertificateListGET(Request& req, Response& res) {
  const bool client_auth = req.Query("filter").value_or("") == "client-auth";
  const bool hierarchical = req.Query("hierarchical").value_or("") == "true";
  const std::vector<tStoredCertificate> records = o_.store->getCertificates();
  auto usages = certificateUsages(*o_.config);
  const lib::Time t = now();

  apiCertificateListPayload out;
  out.Status = "success";
  for (const tStoredCertificate& r : records) {
    apiCertificateListItem item;
    std::optional<X509Certificate> cert = FillFromRecord(r, true, t, "API-GetCertificates", o_.logger, item);
    item.IsPrimaryCA = r.IsPrimaryCA;
    item.AutoRenew = r.AutoRenew;
    item.RenewBeforeDays = r.RenewBeforeDays;
    if (client_auth && (lib::TrimSpace(r.Key).empty() || !cert || !Lists(item.ExtKeyUsage, "ClientAuth"))) continue;
    if (auto it = usages.find(r.UUID); it != usages.end()) item.UsageDetails = it->second;
    item.UsageCount = static_cast<std::int64_t>(item.UsageDetails.size());
    out.Certificates.push_back(std::move(item));
  }
  if (hierarchical) out.Certificates = buildCertificateHierarchy(std::move(out.Certificates));
  respondRecord(res, 200, out);
}

void CertificateRoutes::apiCertificateDetailGET(Request& req, Response& res) {
  const std::string uuid = req.Param("uuid");
  if (uuid.empty()) return respondBadRequest(req, res, "certificate UUID is required");
  std::optional<tStoredCertificate> r = o_.store->getCertificate(uuid);
  if (!r) return respondNotFound(req, res, "certificate");

  apiCertificateDetailPayload out;
  out.Status = "success";
  apiCertificateInfo& info = out.Certificate;
  if (std::optional<X509Certificate> cert =
          FillFromRecord(*r, false, now(), "API-GetCertificateDetail", o_.logger, info)) {
    const apiCertificateInfo read = certificateInfo(*cert, now());
    info.SerialNumber = read.SerialNumber;
    info.SignatureAlgorithm = read.SignatureAlgorithm;
    info.DNSNames = read.DNSNames;
    info.IPAddresses = read.IPAddresses;
  }
  info.UsageCount = static_cast<std::int64_t>(getCertificateUsageDetails(*o_.config, uuid).size());
  respondRecord(res, 200, out);
}

void CertificateRoutes::apiCertificatePUT(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string uuid = req.Param("uuid");
  if (uuid.empty()) return respondErrorObject(res, 400, "certificate UUID is required");
  apiRenameCertificateRequest body;
  if (!bindJSON(req, res, body)) return;
  const std::string name(lib::TrimSpace(body.NewName));
  if (name.empty()) return respondErrorObject(res, 400, "new certificate name is required");
  if (!isValidCertificateName(name)) return respondErrorObject(res, 400, kCertificateNameRule);
  std::optional<tStoredCertificate> r;
  {
    // The same lock as the name tests and saves of new records; every
    // rename holds it, so the name read here is the one being replaced.
    std::lock_guard lock(o_.locks->names);
    r = o_.store->getCertificate(uuid);
    if (!r) return respondErrorObject(res, 404, "certificate not found");
    for (const tStoredCertificate& other : o_.store->getCertificates()) {
      if (other.UUID != uuid && other.Name == name) return respondErrorObject(res, 409, kCertificateNameTaken);
    }
    // A CA keeps writing the file it writes now; a new file must be its own.
    const std::string form = sanitizeFileName(name);
    if (r->IsCA && (form.empty() || form != sanitizeFileName(r->Name))) {
      if (auto refused = crlFormRefusal(name, uuid)) return respondErrorObject(res, refused->status, refused->message);
    }
    if (auto st = o_.store->renameCertificate(uuid, name); !st.ok()) {
      if (lib::Is(st, ErrCertificateNotFound())) return respondErrorObject(res, 404, "certificate not found");
      if (log != nullptr) log->Errorf("API-RenameCertificate error renaming certificate: %v", st.error());
      return respondErrorObject(res, 500, "failed to rename certificate");
    }
  }
  if (log != nullptr) {
    log->Infof("API-RenameCertificate renamed certificate from '%s' to '%s' (UUID: %s)", r->Name, name, uuid);
  }
  notifyChanged();
  respondSuccess(res, "Certificate renamed successfully");
}

void CertificateRoutes::apiCertificateDELETE(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string uuid = req.Param("uuid");
  if (uuid.empty()) return respondErrorObject(res, 400, "certificate UUID is required");
  std::optional<tStoredCertificate> r;
  // The checks hold at the delete itself: the record is read again inside
  // its write, and the configuration cannot name it meanwhile.
  static const lib::Error kPrimary("primary CA");
  static const lib::Error kInUse("in use");
  std::size_t uses = 0;
  lib::Status st;
  {
    std::shared_lock config_lock(o_.config->lock);
    const std::size_t named = getCertificateUsageDetailsLocked(*o_.config, uuid).size();
    st = o_.store->deleteCertificateIf(uuid, [&](const tStoredCertificate& stored) -> lib::Status {
      r = stored;
      if (stored.IsPrimaryCA) return kPrimary;
      uses = named;
      if (uses > 0) return kInUse;
      return {};
    });
  }
  if (lib::Is(st, ErrCertificateNotFound())) return respondErrorObject(res, 404, "certificate not found");
  if (lib::Is(st, kPrimary)) {
    return respondRecord(res, 403,
                         apiErrorWithMessage{"Cannot delete primary CA",
                                             "The primary Certificate Authority cannot be deleted. It is required "
                                             "for server operation."});
  }
  if (lib::Is(st, kInUse)) {
    return respondRecord(res, 409,
                         apiErrorWithMessage{"Certificate is in use",
                                             lib::Sprintf("Cannot delete certificate because it is used in %d places "
                                                          "of the configuration (groups, TLS server, external CAs)",
                                                          uses)});
  }
  if (!st.ok()) {
    if (log != nullptr) log->Errorf("API-DeleteCertificate error deleting certificate: %v", st.error());
    return respondErrorObject(res, 500, "failed to delete certificate");
  }
  if (log != nullptr) log->Infof("API-DeleteCertificate deleted certificate: %s (UUID: %s)", r->Name, uuid);
  notifyChanged();
  respondSuccess(res, "Certificate deleted successfully");
}

void CertificateRoutes::apiCertificateAutoRenewGET(Request& req, Response& res) {
  const std::string uuid = req.Param("uuid");
  if (uuid.empty()) return respondErrorObject(res, 400, "certificate UUID is required");
  auto r = o_.store->GetCertificate(uuid);
  if (!r.ok()) return respondErrorObject(res, 404, "certificate not found");
  apiAutoRenewStatus out;
  out.Status = "success";
  out.AutoRenew = r->AutoRenew;
  out.RenewBeforeDays = r->RenewBeforeDays;
  out.CanAutoRenew = !r->IssuerUUID.empty() || !r->ExternalCAUUID.empty();
  out.LastRenewalAt = r->LastRenewalAt;
  out.RenewalError = r->RenewalError;
  respondRecord(res, 200, out);
}

void CertificateRoutes::apiCertificateAutoRenewPUT(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string uuid = req.Param("uuid");
  if (uuid.empty()) return respondErrorObject(res, 400, "certificate UUID is required");
  apiAutoRenewRequest body;
  if (!bindJSON(req, res, body)) return;
  std::int64_t days = body.RenewBeforeDays <= 0 ? 30 : body.RenewBeforeDays;
  if (days > 365) return respondErrorObject(res, 400, "renewBeforeDays cannot exceed 365");
  static const lib::Error kCannotRenew("cannot renew");
  auto r = o_.store->updateCertificate(uuid, [&](tStoredCertificate& record) -> lib::Status {
    if (body.AutoRenew && record.IssuerUUID.empty() && record.ExternalCAUUID.empty()) return kCannotRenew;
    record.AutoRenew = body.AutoRenew;
    record.RenewBeforeDays = days;
    return {};
  });
  if (!r.ok()) {
    if (lib::Is(r.error(), ErrCertificateNotFound())) return respondErrorObject(res, 404, "certificate not found");
    if (lib::Is(r.error(), kCannotRenew)) {
      return respondErrorObject(res, 400,
                                "auto-renewal can only be enabled for certificates signed by a local CA or from "
                                "external CA");
    }
    if (log != nullptr) log->Errorf("API-AutoRenew error saving certificate: %v", r.error());
    return respondErrorObject(res, 500, "failed to save certificate");
  }
  if (log != nullptr) {
    log->Infof("API-AutoRenew updated auto-renewal for certificate %s: enabled=%v, renewBeforeDays=%d", r->Name,
               body.AutoRenew, days);
  }
  notifyRefresh();
  respondSuccess(res, "Auto-renewal settings updated");
}

}  // namespace kestova::server
