// The CRL files: their build, the two daily tasks and the download route.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/routes/certificate_routes.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/crl_name.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/web_pages.h"
#include "server/core/platform/config/config.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// The certificate of a record, when its text unseals and parses.
std::optional<X509Certificate> StoredCertificate(const tStoredCertificate& record) {
  // A record whose text does not unseal, is empty or does not parse gives nullopt rather than an
  // error, so callers skip that one record and go on with the rest.
  auto material = record.decodedMaterial();
  if (!material.ok() || material->cert.empty()) return std::nullopt;
  auto cert = parseCertificatePEM(material->cert);
  if (!cert.ok()) return std::nullopt;
  return std::move(*cert);
}

// The form named by the last path element of a CRL address ("<form>.crl"),
// or "" when that element is no file-name form of a CA name.
std::string FormOfURI(std::string_view uri) {
  const std::size_t slash = uri.rfind('/');
  std::string_view last = slash == std::string_view::npos ? uri : uri.substr(slash + 1);
  if (!lib::EndsWith(last, ".crl")) return "";
  last.remove_suffix(4);
  // Only a text that the name filter leaves as it is can be a form: it
  // never leaves the data folder.
  if (last.empty() || sanitizeFileName(last) != last) return "";
  return std::string(last);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

// The CA's own name comes first, then the names in the distribution points of the certificates it
// issued. An issued certificate keeps the address it was signed with, so the CRL has to exist
// under each name found there, even when the CA's current name gives another one.
std::vector<std::string> crlFileForms(const tStoredCertificate& ca, const std::vector<tStoredCertificate>& all) {
  std::vector<std::string> forms;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string form) {
    if (!form.empty() && seen.insert(form).second) forms.push_back(std::move(form));
  };
  add(sanitizeFileName(ca.Name));
  for (const tStoredCertificate& record : all) {
    if (record.IssuerUUID != ca.UUID || record.UUID == ca.UUID) continue;
    std::optional<X509Certificate> cert = StoredCertificate(record);
    if (!cert) continue;
    for (const std::string& uri : certificateCRLDistributionPoints(*cert)) add(FormOfURI(uri));
  }
  return forms;
}

lib::Status CertificateRoutes::updateCRL(std::string_view ca_uuid) {
  // One build at a time per CA, held until the files are written, so that an older snapshot cannot
  // overwrite a newer CRL. The shared pointer is declared before the guard and so keeps the mutex
  // alive until it is unlocked.
  std::shared_ptr<std::mutex> build_lock = o_.locks->crl(ca_uuid);
  std::lock_guard build(*build_lock);

  std::optional<tStoredCertificate> ca = o_.store->getCertificate(ca_uuid);
  if (!ca || !ca->IsCA) return lib::Errorf("CA certificate not found: %s", ca_uuid);

  // One instant serves for the expiry test, the CRL number and both update times, so they agree
  // however long the build takes.
  const lib::Time built = now();
  const std::vector<tStoredCertificate> all = o_.store->getCertificates();
  CRLTemplate t;
  for (const tStoredCertificate& record : all) {
    if (record.IssuerUUID != ca->UUID || !record.Revoked) continue;
    std::optional<X509Certificate> cert = StoredCertificate(record);
    // Expired certificates leave the list; the comparison is strict, so one that ends exactly at
    // the build time is still listed.
    if (!cert || certificateNotAfter(*cert) < built) continue;
    t.revoked.push_back({certificateSerialNumber(*cert), record.RevokedAt});
  }

  auto signer = openCAMaterial(*ca);
  if (!signer.ok()) return signer.error();
  if (!isSigningKey(signer->key)) return lib::Error("CA private key is not a valid signer");

  std::int64_t days = 0;
  {
    std::shared_lock lock(o_.config->lock);
    days = o_.config->certificateSettings.crlRegenDays;
  }
  // Zero or a negative value falls back to 7 days, which puts nextUpdate 168 hours after
  // thisUpdate.
  if (days <= 0) days = 7;
  t.number = built.Unix();
  t.thisUpdate = built;
  t.nextUpdate = built.Add(std::chrono::hours(24 * days));
  auto der = createCRL(t, signer->cert, signer->key);
  if (!der.ok()) return lib::Errorf("failed to create CRL: %w", der.error());

  // Every form gets the same bytes. The list is empty when the CA's name filters to nothing and no
  // issued certificate names a usable form.
  const std::vector<std::string> forms = crlFileForms(*ca, all);
  if (forms.empty()) return lib::Errorf("failed to save CRL: %w", lib::Error("CA name gives an empty CRL file name"));
  for (const std::string& form : forms) {
    const std::string path = JoinPath(o_.dataDir, form + ".crl");
    // Through a temporary file: a download never sees half a CRL.
    if (auto st = lib::WriteFileAtomic(path, *der, 0644); !st.ok()) {
      return lib::Errorf("failed to save CRL: %w", st.error());
    }
    if (o_.logger != nullptr) {
      o_.logger->Infof("Updated CRL for CA %s: %s (%d revoked certificates)", ca->Name, path, t.revoked.size());
    }
  }
  return {};
}

// A CA that fails is logged and counted but does not fail the run; only cancellation returns an
// error.
lib::Status CertificateRoutes::RegenerateAllCRLs(const lib::ContextPtr& ctx) {
  logging::Logger* log = o_.logger;
  if (log != nullptr) log->Info("[CRL] Starting CRL regeneration for all CAs");
  std::vector<tStoredCertificate> cas;
  for (tStoredCertificate& c : o_.store->getCertificates()) {
    // The revoked check is made here alone: updateCRL called directly still builds for a revoked
    // CA.
    if (c.IsCA && !c.Revoked) cas.push_back(std::move(c));
  }
  if (cas.empty()) {
    if (log != nullptr) log->Info("[CRL] No CA certificates found, skipping CRL regeneration");
    return {};
  }
  if (log != nullptr) log->Infof("[CRL] Found %d CA certificates, regenerating CRLs...", cas.size());
  int regenerated = 0;
  int failed = 0;
  for (const tStoredCertificate& ca : cas) {
    // Looked at between CAs, so a started build runs to its end; a null context is never
    // cancelled.
    if (ctx && ctx->Done()) {
      if (log != nullptr) log->Warn("[CRL] CRL regeneration cancelled");
      return ctx->Err();
    }
    // updateCRL loads the CA again by its UUID, so one removed since the list was made counts as
    // failed.
    if (auto st = updateCRL(ca.UUID); !st.ok()) {
      if (log != nullptr) log->Warnf("[CRL] Failed to regenerate CRL for CA %s: %v", ca.Name, st.error());
      ++failed;
    } else {
      ++regenerated;
    }
  }
  if (log != nullptr) log->Infof("[CRL] CRL regeneration completed: %d regenerated, %d failed", regenerated, failed);
  return {};
}

// Revocation is kept after expiry: a record that is no longer revoked could
// be extended and its key would be issued again. The run only reads the
// store, so that a store that cannot be read still fails the task.
lib::Status CertificateRoutes::CleanupExpiredRevokedCertificates(const lib::ContextPtr& ctx) {
  logging::Logger* log = o_.logger;
  if (log != nullptr) log->Info("[CRL] Starting cleanup of expired revoked certificates");
  auto records = o_.store->GetAllCertificates();
  if (!records.ok()) return lib::Errorf("failed to get certificates: %w", records.error());
  if (ctx && ctx->Done()) return ctx->Err();
  if (log != nullptr) log->Infof("[CRL] Cleanup completed: %d expired revoked certificates cleaned", 0);
  return {};
}

void CertificateRoutes::apiCRLDownloadGET(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string name = req.Param("filename");
  if (name.empty()) return respondErrorObject(res, 400, "filename is required");
  if (name.size() < 4 || !lib::EndsWith(name, ".crl")) return respondErrorObject(res, 400, "invalid file extension");
  // A NUL would end the path early: "system.db%00.crl" would read system.db.
  if (name.find("..") != std::string::npos || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return respondErrorObject(res, 400, "invalid filename");
  }
  const std::string path = JoinPath(o_.dataDir, name);
  struct stat st {};
  // stat comes first to tell a missing file (404) from one that cannot be read (500), and its time
  // feeds Last-Modified below.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because later calls such as the logging may overwrite errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return respondErrorObject(res, 404, "CRL not found");
    if (log != nullptr) log->Warnf("Error accessing CRL file %s: %v", path, lib::SysError("stat", path, err));
    return respondErrorObject(res, 500, "failed to access CRL");
  }
  auto data = lib::ReadFile(path);
  if (!data.ok()) {
    if (log != nullptr) log->Warnf("Error reading CRL file %s: %v", path, data.error());
    return respondErrorObject(res, 500, "failed to read CRL");
  }
  res.SetHeader("Content-Disposition", lib::Sprintf("attachment; filename=\"%s\"", name));
  res.SetHeader("Last-Modified", FormatHTTPDate(lib::Time::FromUnix(st.st_mtim.tv_sec).UTC()));
  // Caches may serve a copy for 3600 seconds, so a new revocation can take an hour longer to be
  // seen.
  res.SetHeader("Cache-Control", "public, max-age=3600");
  res.Write(200, "application/pkix-crl", std::move(*data));
}

}  // namespace kestova::server
