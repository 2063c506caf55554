#include "server/core/admin/firstrun/firstrun.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {

namespace {

constexpr std::string_view kKeyAlgorithm = "ecdsa-p256";

std::string Date(const lib::Time& t) { return lib::FormatLayout(t, "2006-01-02"); }

// Whole days from now until `t`: the hours between them divided by 24,
// the fraction dropped.
std::int64_t DaysLeft(const lib::Time& now, const lib::Time& t) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(t.Sub(now)).count();
  return hours / 24;
}

CertificateSubject Subject(std::string_view common_name) {
  return {.country = "CZ", .organization = "Kestova", .commonName = std::string(common_name)};
}

// The sealed PEM texts of a new record. Sealing failures are errors here:
// a record stored without its material would stand in the store as a
// primary CA or a listener certificate that can never be used.
lib::Status Seal(tStoredCertificate& view, const std::string& cert_pem, const std::string& key_pem) {
  auto cert = encryptSecret(cert_pem);
  if (!cert.ok()) return lib::Errorf("failed to seal certificate: %w", cert.error());
  auto key = encryptSecret(key_pem);
  if (!key.ok()) return lib::Errorf("failed to seal private key: %w", key.error());
  view.Cert = std::move(*cert);
  view.Key = std::move(*key);
  return {};
}

// The parsed certificate of a stored record.
lib::Result<X509Certificate> ParseStored(const tStoredCertificate& view) {
  auto material = view.decodedMaterial();
  if (!material.ok()) return material.error();
  return parseCertificatePEM(material->cert);
}

// A new key and the start of its certificate: a random serial, the
// subject, valid from an hour ago (clocks of clients may lag).
lib::Result<std::pair<PrivateKey, CertificateTemplate>> NewDraft(std::string_view commonName, const lib::Time& now) {
  auto key = generateKeyPair(kKeyAlgorithm);
  if (!key.ok()) return lib::Errorf("failed to generate key pair: %w", key.error());
  auto serial = generateSerialNumber();
  if (!serial.ok()) return lib::Errorf("failed to generate serial number: %w", serial.error());
  CertificateTemplate tmpl;
  tmpl.serialNumber = *serial;
  tmpl.subject = Subject(commonName);
  tmpl.notBefore = now.Add(-std::chrono::hours(1));
  return std::pair<PrivateKey, CertificateTemplate>(std::move(*key), std::move(tmpl));
}

}  // namespace

FirstRunSetup::FirstRunSetup(FirstRunOptions opts) : opts_(opts) {
  if (opts_.clock == nullptr) opts_.clock = &lib::SystemClock();
  if (opts_.host == nullptr) opts_.host = &SystemHost();
}

lib::Time FirstRunSetup::now() const { return opts_.clock->Now(); }

lib::Status FirstRunSetup::runFirstTimeInit() {
  logging::Logger* log = opts_.logger;
  if (log) log->Info("[Init] Starting first-time initialization...");

  HostInfo host;
  if (auto detected = detectHostInfo(*opts_.host, log); detected.ok()) {
    host = std::move(*detected);
  } else {
    if (log) log->Warnf("[Init] Failed to detect host info: %v", detected.error());
    host = StartingHostInfo();
    host.Hostname = "localhost";
  }
  if (log) {
    log->Infof("[Init] Detected hostname: %s, FQDN: %s", host.Hostname, host.FQDN);
    log->Infof("[Init] Detected IP addresses: %v", lib::FormatList(host.IPAddresses));
    log->Infof("[Init] DNS names for certificate: %v", lib::FormatList(host.DNSNames));
  }

  if (auto ca = opts_.store->getPrimaryCA()) {
    if (log) log->Infof("[Init] Primary CA already exists: %s (UUID: %s), skipping certificate generation", ca->Name,
                        ca->UUID);
    bool listener_has_certificate;
    {
      std::shared_lock lock(opts_.config->lock);
      listener_has_certificate = !opts_.config->grpcServerCerts.empty();
    }
    // A set-up that stored the CA but stopped before the listener had its
    // certificate: finish it from that CA, unless the CA can no longer
    // issue one.
    if (!listener_has_certificate) {
      auto parsed = ParseStored(*ca);
      const lib::Time not_after = parsed.ok() ? certificateNotAfter(*parsed) : lib::Time();
      if (parsed.ok() && not_after < now()) {
        if (log) {
          log->Errorf("[Init] Primary CA %s (UUID: %s) expired on %s, no server certificate can be issued; "
                      "the server listens without TLS",
                      ca->Name, ca->UUID, Date(not_after));
        }
      } else if (auto st = issueServerCertificate(host, ca->UUID); !st.ok()) {
        return st;
      }
    }
  } else {
    if (log) log->Info("[Init] Generating Kestova Local CA...");
    auto ca_uuid = generateDefaultCA();
    if (!ca_uuid.ok()) return lib::Errorf("failed to generate default CA: %w", ca_uuid.error());
    if (log) log->Infof("[Init] Kestova Local CA generated successfully (UUID: %s)", *ca_uuid);
    if (auto st = issueServerCertificate(host, *ca_uuid); !st.ok()) return st;
  }

  {
    std::unique_lock lock(opts_.config->lock);
    opts_.config->initialized = true;
  }
  if (auto st = opts_.config->Save(); !st.ok()) return lib::Errorf("failed to save config: %w", st.error());
  if (log) log->Info("[Init] First-time initialization completed successfully");
  return {};
}

lib::Status FirstRunSetup::issueServerCertificate(const HostInfo& host, const std::string& ca_uuid) {
  logging::Logger* log = opts_.logger;
  if (log) log->Info("[Init] Generating server certificate...");
  auto cert_uuid = generateDefaultServerCert(host, ca_uuid);
  if (!cert_uuid.ok()) return lib::Errorf("failed to generate server certificate: %w", cert_uuid.error());
  if (log) log->Infof("[Init] Server certificate generated successfully (UUID: %s)", *cert_uuid);
  if (log) log->Info("[Init] Configuring TLS...");
  configureDefaultTLS(*cert_uuid);
  if (log) log->Infof("[Init] TLS configured with certificate UUID: %s", *cert_uuid);
  return {};
}

lib::Result<std::string> FirstRunSetup::generateDefaultCA() {
  auto draft = NewDraft(kLocalCAName, now());
  if (!draft.ok()) return draft.error();
  auto& [key, tmpl] = *draft;
  const lib::Time t = tmpl.notBefore.Add(std::chrono::hours(1));
  tmpl.notAfter = t.AddDate(10, 0, 0);
  tmpl.isCA = true;
  tmpl.maxPathLen = 0;
  tmpl.keyUsage = kKeyUsageDigitalSignature | kKeyUsageCertSign | kKeyUsageCRLSign;
  tmpl.subjectKeyID = true;
  auto cert = createCertificate(tmpl, key, nullptr, key);
  if (!cert.ok()) return lib::Errorf("failed to create CA certificate: %w", cert.error());

  auto key_pem = encodePrivateKeyToPEM(key);
  if (!key_pem.ok()) return lib::Errorf("failed to encode private key: %w", key_pem.error());
  auto cert_pem = encodeCertificatePEM(*cert);
  if (!cert_pem.ok() || cert_pem->empty() || key_pem->empty()) return lib::Error("failed to encode certificate or key");

  auto uuid = lib::generateUUID();
  if (!uuid.ok()) return lib::Errorf("failed to save CA certificate: %w", uuid.error());
  tStoredCertificate view;
  view.UUID = *uuid;
  view.Name = std::string(kLocalCAName);
  view.IsCA = true;
  view.IsPrimaryCA = true;
  view.KeyAlgorithm = std::string(kKeyAlgorithm);
  view.AutoRenew = false;
  view.RenewBeforeDays = 0;
  if (auto st = Seal(view, *cert_pem, *key_pem); !st.ok()) {
    return lib::Errorf("failed to save CA certificate: %w", st.error());
  }
  if (auto st = opts_.store->setCertificate(view); !st.ok()) {
    return lib::Errorf("failed to save CA certificate: %w", st.error());
  }
  if (opts_.logger) {
    opts_.logger->Infof("[Init] Created CA certificate: %s (UUID: %s, valid until: %s)", kLocalCAName, view.UUID,
                        Date(tmpl.notAfter));
  }
  return view.UUID;
}

lib::Result<std::string> FirstRunSetup::generateDefaultServerCert(const HostInfo& host, const std::string& ca_uuid) {
  auto ca = opts_.store->getCertificate(ca_uuid);
  if (!ca) return lib::Errorf("CA certificate not found (UUID: %s)", ca_uuid);
  if (!ca->IsCA) return lib::Errorf("certificate is not a CA (UUID: %s)", ca_uuid);
  auto signer = openCAMaterial(*ca);
  if (!signer.ok()) return signer.error();

  auto draft = NewDraft(kServerCertificateName, now());
  if (!draft.ok()) return draft.error();
  auto& [key, tmpl] = *draft;
  const lib::Time t = tmpl.notBefore.Add(std::chrono::hours(1));
  tmpl.notAfter = t.AddDate(0, 0, 365);
  if (const lib::Time ca_end = certificateNotAfter(signer->cert); ca_end < tmpl.notAfter) tmpl.notAfter = ca_end;
  tmpl.keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  tmpl.extKeyUsage = {ExtKeyUsage::kServerAuth};
  tmpl.dnsNames = host.DNSNames;
  tmpl.ipAddresses = host.IPsForSAN;
  auto cert = createCertificate(tmpl, key, &signer->cert, signer->key);
  if (!cert.ok()) return lib::Errorf("failed to create server certificate: %w", cert.error());

  auto cert_pem = encodeCertificatePEM(*cert);
  auto key_pem = encodePrivateKeyToPEM(key);
  if (!key_pem.ok()) return lib::Errorf("failed to encode private key: %w", key_pem.error());
  if (!cert_pem.ok() || cert_pem->empty() || key_pem->empty()) return lib::Error("failed to encode certificate or key");
  const std::string chain = *cert_pem + "\n" + signer->certPEM;

  auto uuid = lib::generateUUID();
  if (!uuid.ok()) return lib::Errorf("failed to save server certificate: %w", uuid.error());
  tStoredCertificate view;
  view.UUID = *uuid;
  view.Name = std::string(kServerCertificateName);
  view.IsCA = false;
  view.IsPrimaryCA = false;
  view.IssuerUUID = ca_uuid;
  view.KeyAlgorithm = std::string(kKeyAlgorithm);
  view.AutoRenew = true;
  view.RenewBeforeDays = 30;
  if (auto st = Seal(view, chain, *key_pem); !st.ok()) {
    return lib::Errorf("failed to save server certificate: %w", st.error());
  }
  if (auto st = opts_.store->setCertificate(view); !st.ok()) {
    return lib::Errorf("failed to save server certificate: %w", st.error());
  }
  if (logging::Logger* log = opts_.logger) {
    log->Infof("[Init] Created server certificate: %s (UUID: %s, valid until: %s)", kServerCertificateName,
               view.UUID, Date(tmpl.notAfter));
    log->Infof("[Init] Server certificate DNS names: %v", lib::FormatList(host.DNSNames));
    log->Infof("[Init] Server certificate IP addresses: %v", lib::FormatList(host.IPAddresses));
  }
  return view.UUID;
}

void FirstRunSetup::configureDefaultTLS(const std::string& uuid) {
  {
    std::unique_lock lock(opts_.config->lock);
    opts_.config->grpcServerCerts = {uuid};
    opts_.config->grpcServerTlsVersions = {"1.3"};
  }
  if (opts_.logger) opts_.logger->Infof("[Init] TLS configured with certificate UUID: %s", uuid);
}

void validateCertificatesAtStartup(const CertificateStore& store, const tConfig& cfg, logging::Logger* log,
                                   const lib::Clock& clock) {
  if (log) log->Info("[Cert] Validating certificates at startup...");
  const std::vector<tStoredCertificate> all = store.getCertificates();
  if (all.empty()) {
    if (log) log->Info("[Cert] No certificates found");
    return;
  }
  const lib::Time now = clock.Now();
  const lib::Time limit = now.AddDate(0, 0, 30);
  int expired = 0;
  int expiring = 0;
  for (const tStoredCertificate& c : all) {
    if (c.Cert.empty()) continue;
    auto material = c.decodedMaterial();
    if (!material.ok()) {
      if (log) log->Warnf("[Cert] Failed to decode certificate %s: %v", c.Name, material.error());
      continue;
    }
    auto cert = parseCertificatePEM(material->cert);
    if (!cert.ok()) {
      if (log) log->Warnf("[Cert] Failed to parse certificate %s: %v", c.Name, cert.error());
      continue;
    }
    const lib::Time not_after = certificateNotAfter(*cert);
    if (not_after < now) {
      if (log) log->Errorf("[Cert] Certificate EXPIRED: %s (expired on %s)", c.Name, Date(not_after));
      ++expired;
    } else if (not_after < limit) {
      if (log) {
        log->Warnf("[Cert] Certificate expiring soon: %s (expires in %d days on %s)", c.Name,
                   DaysLeft(now, not_after), Date(not_after));
      }
      ++expiring;
    }
  }
  if (log) {
    if (expired > 0 || expiring > 0) {
      log->Warnf("[Cert] Certificate validation summary: %d expired, %d expiring soon", expired, expiring);
    } else {
      log->Info("[Cert] All certificates are valid");
    }
  }

  std::vector<std::string> listener;
  {
    std::shared_lock lock(cfg.lock);
    listener = cfg.grpcServerCerts;
  }
  for (const std::string& uuid : listener) {
    auto c = store.getCertificate(uuid);
    if (!c) {
      if (log) log->Errorf("[Cert] TLS certificate not found (UUID: %s)", uuid);
      continue;
    }
    auto material = c->decodedMaterial();
    if (!material.ok()) {
      if (log) log->Errorf("[Cert] Failed to decode TLS certificate %s (UUID: %s): %v", c->Name, uuid, material.error());
      continue;
    }
    auto cert = parseCertificatePEM(material->cert);
    if (!cert.ok()) {
      if (log) log->Errorf("[Cert] Failed to parse TLS certificate %s (UUID: %s): %v", c->Name, uuid, cert.error());
      continue;
    }
    const lib::Time not_after = certificateNotAfter(*cert);
    if (not_after < now) {
      if (log) log->Errorf("[Cert] WARNING: TLS certificate %s is EXPIRED! TLS connections may fail.", c->Name);
    } else if (not_after < limit) {
      if (log) log->Warnf("[Cert] WARNING: TLS certificate %s expires in %d days!", c->Name, DaysLeft(now, not_after));
    }
  }
}

}  // namespace kestova::server
