// The routes of the server's own certificate authority: a new root CA,
// certificates signed under a stored CA, revocation, the CRL files of every
// CA (built here, served without login at "/crl/:filename") and the
// certificate settings. The two daily tasks of the CRL files live here too.
//
//   server::CertificateRoutesOptions o;
//   o.config = &cfg;
//   o.store = store;                            // shared_ptr<CertificateStore>
//   o.dataDir = data_dir;                       // where the CRL files lie
//   o.hub = [] { return CurrentProgram()->hub(); };
//   o.logger = appLogger;
//   server::CertificateRoutes routes(o);
//   for (auto& [name, handler] : routes.Handlers()) handlers.Register(name, handler);
//   routes.RegenerateAllCRLs(ctx);              // the "crl-regeneration" task
//
// Every change made through a route posts "badge_refresh" and then
// "certificates_refresh" to the hub; the auto-renew switch posts
// "certificates_refresh" alone. Error replies are {"error": text}.
//
// Beside the CA, a record may hold a self-signed certificate with its RSA
// key, or only the key of a signing request (the request itself goes to the
// administrator), which the import of the outside CA's certificate
// completes once; certificates made elsewhere are imported as PEM, DER or
// PKCS #12, replacing the certificate and key of a record of the same name
// (never a CA's). A key imported with a certificate must be the
// certificate's.
//
// The same routes list the store (flat or as the tree of issuers), show,
// rename and delete records and switch their automatic renewal. A record
// that the configuration names anywhere (groups, the TLS listener,
// external CAs) is in use and cannot be deleted; renaming a CA follows the
// rules of a new CA's CRL file name, under the same lock.
//
// A CA's CRL is written under the file-name form of its current name and
// under every other form that the CRL distribution point of a certificate
// it issued names, so that a renamed CA keeps the files of its earlier
// certificates fresh. No two CAs write the same form: a new CA whose form
// another CA writes is refused. Builds of one CA are serialised, and one
// lock spans the name tests and the save of a new record; both locks are
// the process's own (`CertificateLocks`), shared by every instance.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/slots.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
struct CertificateTemplate;
struct NameRefusal;
class CertificateStore;
struct tStoredCertificate;
class X509Certificate;
class WSHub;

// The locks that every instance over one data folder must share.
class CertificateLocks {
 public:
  // Held from the name tests of a new record to its save.
  std::mutex names;
  // The lock of one CA's CRL builds.
  std::shared_ptr<std::mutex> crl(std::string_view ca_uuid);

 private:
  std::mutex mu_;  // guards crl_
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> crl_;
};

// The process's one set of locks.
std::shared_ptr<CertificateLocks> ProcessCertificateLocks();

struct CertificateRoutesOptions {
  tConfig* config = nullptr;               // required
  std::shared_ptr<CertificateStore> store;  // required
  std::string dataDir;                      // the CRL files' folder
  // The hub at the moment of a change; nothing is posted while it gives null.
  std::function<std::shared_ptr<WSHub>()> hub;
  logging::Logger* logger = nullptr;  // the application log; may be null
  const lib::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<CertificateLocks> locks;  // ProcessCertificateLocks() when null
  // Restarts the listener with the stored certificates; may be empty.
  std::function<void()> scheduleServerReload;
  // The places of key encryptions for download (Argon2 at 64 MiB each);
  // the process's two (ProcessKeyEncryptionSlots()) when null. A download
  // that finds none free within `keyEncryptionWait` is answered 503.
  std::shared_ptr<lib::Slots> keyEncryptionSlots;
  lib::Duration keyEncryptionWait = std::chrono::seconds(30);
  // Encrypts a key for download; encryptPEMKeyArgon2 when empty.
  std::function<lib::Result<std::string>(std::string_view der, std::string_view pem_type, std::string_view password)>
      encryptKey;
};

// The process's places of key encryptions for download: two.
std::shared_ptr<lib::Slots> ProcessKeyEncryptionSlots();

class CertificateRoutes {
 public:
  explicit CertificateRoutes(CertificateRoutesOptions opts);

  // Every route handler below by its name. The handlers share this object,
  // which must outlive them.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  // Builds and writes the CA's CRL files. "CA certificate not found: %s",
  // "failed to decode CA certificate: %w", "failed to parse CA certificate:
  // %w", "failed to parse CA private key: %w", "CA private key is not a
  // valid signer", "failed to create CRL: %w", "failed to save CRL: %w".
  lib::Status updateCRL(std::string_view ca_uuid);
  // The bodies of the "crl-regeneration" and "crl-cleanup" tasks.
  lib::Status RegenerateAllCRLs(const lib::ContextPtr& ctx);
  lib::Status CleanupExpiredRevokedCertificates(const lib::ContextPtr& ctx);

  void apiCertificateGenerateCAPOST(Request& req, Response& res);
  void apiCertificateSignPOST(Request& req, Response& res);
  void apiCertificateRevokePOST(Request& req, Response& res);
  void apiCRLDownloadGET(Request& req, Response& res);
  void apiCertificateSettingsGET(Request& req, Response& res);
  void apiCertificateSettingsPUT(Request& req, Response& res);
  // The list, details, rename, deletion and auto-renew switch of records
  // (certificate_list.cc).
  void apiCertificateListGET(Request& req, Response& res);
  void apiCertificateDetailGET(Request& req, Response& res);
  void apiCertificatePUT(Request& req, Response& res);
  void apiCertificateDELETE(Request& req, Response& res);
  void apiCertificateAutoRenewGET(Request& req, Response& res);
  void apiCertificateAutoRenewPUT(Request& req, Response& res);
  // Self-signed certificates, signing requests and the two imports
  // (certificate_import.cc).
  void apiCertificateGeneratePOST(Request& req, Response& res);
  void apiCertificateGenerateCSRPOST(Request& req, Response& res);
  void apiCertificatePOST(Request& req, Response& res);
  void apiCertificateImportSignedPUT(Request& req, Response& res);
  // The download of a record as a file (certificate_download.cc). The key
  // password comes in the header "X-Key-Password" or, when that is absent,
  // in the query parameter "password".
  void apiCertificateDownloadGET(Request& req, Response& res);
  // The extension of a record's certificate with its own key
  // (certificate_extend.cc); an end-entity certificate that the listener
  // serves schedules the listener's reload.
  void apiCertificateExtendPOST(Request& req, Response& res);

 private:
  // What a creating route writes in its log lines and replies.
  struct CreatingRoute {
    std::string_view log;           // "API-GenerateCA"
    std::string_view createFailed;  // the reply when the certificate cannot be made
    std::string_view saveFailed;    // the reply when it cannot be stored
  };
  struct Issuer;  // a CA's certificate and key

  // A new key pair of record.KeyAlgorithm and a serial for `t`, the
  // certificate signed by `issuer` (by itself when null), its PEM text with
  // `chain` after it, both texts sealed into `record` with a new UUID, and
  // the record stored while `refuse` still passes under the names lock.
  // Replies to every failure; true when stored.
  bool issue(Response& res, const CreatingRoute& route, CertificateTemplate& t, const Issuer* issuer,
             std::string_view chain, tStoredCertificate& record,
             const std::function<std::optional<NameRefusal>()>& refuse);
  // The CRL distribution point of the CA `ca_name` under the configured
  // base (one trailing "/" dropped); "" when no base is set.
  std::string crlDistributionPointOf(std::string_view ca_name) const;
  // Sets an imported record's issuer link and revocation from the CA records
  // of `all`.
  void keepOwnCAVerdict(tStoredCertificate& record, const X509Certificate& cert,
                        const std::vector<tStoredCertificate>& all) const;
  // The checks of `name` (trimmed in place) as the name of a new record
  // that is no CA ("certificate name is required" when empty), to run before
  // the work and again under the names lock.
  std::function<std::optional<NameRefusal>()> newNameCheck(std::string& name) const;
  // Stores `record` while `refuse` still passes under the names lock.
  // Replies to a refusal, or logs "<route> error saving <what>: <error>" and
  // replies 500 `failed`; true when stored.
  bool storeNew(Response& res, const tStoredCertificate& record,
                const std::function<std::optional<NameRefusal>()>& refuse, std::string_view route,
                std::string_view what, std::string_view failed);
  lib::Time now() const;
  // Re-issue the record's certificate, save it and reply.
  void extendCACertificate(Response& res, tStoredCertificate& record, const std::string& cert_pem,
                           const std::string& key_pem);
  void extendSignedCertificate(Response& res, tStoredCertificate& record, const std::string& cert_pem,
                               const std::string& key_pem);
  bool isNameTaken(std::string_view name) const;
  // The refusal of `name` as the name of a CA (`ca_uuid`, "" for a new
  // one): 400 when its CRL file-name form is empty, 409 when another CA
  // writes that form.
  std::optional<NameRefusal> crlFormRefusal(std::string_view name, std::string_view ca_uuid) const;
  // "badge_refresh" and then "certificates_refresh".
  void notifyChanged() const;
  // "certificates_refresh" alone.
  void notifyRefresh() const;

  CertificateRoutesOptions o_;
};

// The file-name forms under which the CRL of `ca` is written, given every
// stored record: the form of its name (when not empty), then every other
// form named by the last path element ("<form>.crl") of a CRL distribution
// point of a certificate that it issued, in store order.
std::vector<std::string> crlFileForms(const tStoredCertificate& ca, const std::vector<tStoredCertificate>& all);

}  // namespace kestova::server
